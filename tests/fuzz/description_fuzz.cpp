// SPDX-License-Identifier: BSD-3-Clause
// The description walk: findUpnpService, findUpnpServiceByChoice (the
// tree walk up from each service) and the core's choice findWanService
// (whose result never names a host but the location's) over any
// description served from any location. Input: an optional first line with the location (present
// when the input does not begin with '<'), then the description, so the
// routers' descriptions are seeds as they are.
#include <string.h>

#include "fake_upnp.h"
#include "fuzz_support.h"
#include "igd_internal.h"

namespace {

const char *const kDefaultLocation = "http://198.18.0.1:5000/rootDesc.xml";
const char *const kIP = "urn:schemas-upnp-org:service:WANIPConnection:1";
const char *const kPPP = "urn:schemas-upnp-org:service:WANPPPConnection:1";
const char *const kIPId = "urn:upnp-org:serviceId:WANIPConn1";

void checkURL(const char *url, const char *which)
{
    FUZZ_CHECK(!url || strstr(url, "://"), "%s \"%s\" is not absolute", which, url);
}

// A null id means that a service of the type matches whatever its id, so the id check below is
// skipped for it.
void lookUp(const std::string &location, const std::string &xml, const char *type, const char *id)
{
    // Each lookup starts from reset fakes, since the download count below must be of this lookup
    // alone and one input drives five of them.
    fakeupnp::reset();
    fakeupnp::serveDescription(location, xml);
    s_UpnpDiscovery *d = fakeupnp::makeDiscovery(location);
    UpnpServiceDesc *s = findUpnpService(d, type, id);
    const std::vector<std::string> &got = fakeupnp::downloads();
    // The count is checked before got[0] is read, as that element exists only once a download was
    // recorded.
    FUZZ_CHECK(got.size() == 1, "%zu downloads for one lookup", got.size());
    FUZZ_CHECK(got[0] == location, "downloaded \"%s\", not the location \"%s\"", got[0].c_str(),
               location.c_str());
    if (s) {
        FUZZ_CHECK(s->serviceType && strcmp(s->serviceType, type) == 0, "wrong service type");
        FUZZ_CHECK(!id || (s->serviceId && strcmp(s->serviceId, id) == 0), "wrong service id");
        checkURL(s->controlURL, "controlURL");
        checkURL(s->eventSubURL, "eventSubURL");
        checkURL(s->SCPDURL, "SCPDURL");
        // Looks at the whole array, not just its first byte, so leftovers behind an empty string
        // count too.
        for (size_t i = 0; i < sizeof s->sid; ++i)
            FUZZ_CHECK(s->sid[i] == 0, "a SID before any subscription");
    }
    freeUpnpService(s);
    fakeupnp::freeDiscovery(d);
}

// The core's fallbacks: a result is of the choice it names.
const char *const kV2Tree[] = {"urn:schemas-upnp-org:device:WANConnectionDevice:2",
                               "urn:schemas-upnp-org:device:WANDevice:2",
                               "urn:schemas-upnp-org:device:InternetGatewayDevice:2", nullptr};
// The position here is the number reported through chosen, 0 to 2. The last entry has no device
// tree to match.
const ServiceChoice kChoices[] = {
    {"urn:schemas-upnp-org:service:WANIPConnection:2", kV2Tree},
    {"urn:schemas-upnp-org:service:WANPPPConnection:2", kV2Tree},
    {"urn:dslforum-org:service:WANPPPConnection:1", nullptr},
};

void lookUpByChoice(const std::string &location, const std::string &xml)
{
    fakeupnp::reset();
    fakeupnp::serveDescription(location, xml);
    s_UpnpDiscovery *d = fakeupnp::makeDiscovery(location);
    // 99 lies outside the three choices, so a value left alone can be told from a real index, 0
    // included.
    size_t chosen = 99;
    UpnpServiceDesc *s = findUpnpServiceByChoice(d, kChoices, sizeof kChoices / sizeof kChoices[0], &chosen, nullptr);
    FUZZ_CHECK(fakeupnp::downloads().size() == 1, "%zu downloads for one lookup", fakeupnp::downloads().size());
    if (s) {
        FUZZ_CHECK(chosen < sizeof kChoices / sizeof kChoices[0], "no choice named");
        FUZZ_CHECK(s->serviceType && strcmp(s->serviceType, kChoices[chosen].serviceType) == 0,
                   "not of the choice named");
        checkURL(s->controlURL, "controlURL");
        checkURL(s->eventSubURL, "eventSubURL");
    } else {
        FUZZ_CHECK(chosen == 99, "a choice named without a result");
    }
    // Reached with s null as well, when no choice matched.
    freeUpnpService(s);
    fakeupnp::freeDiscovery(d);
}

void chooseWanService(const std::string &location, const std::string &xml)
{
    fakeupnp::reset();
    fakeupnp::serveDescription(location, xml);
    s_UpnpDiscovery *d = fakeupnp::makeDiscovery(location);
    const char *kind = nullptr;
    UpnpServiceDesc *s = findWanService(d, nullptr, &kind);
    FUZZ_CHECK(fakeupnp::downloads().size() == 1, "%zu downloads for one choice", fakeupnp::downloads().size());
    // Both are null or both are set; comparing the negations tests that in one step.
    FUZZ_CHECK(!s == !kind, "a kind without a service, or a service without one");
    if (s) {
        // Either URL may be null. One that is present must be on the location's host, whatever the
        // description says.
        for (const char *url : {s->controlURL, s->eventSubURL})
            FUZZ_CHECK(!url || urlOnLocationHost(url, location.c_str()), "\"%s\" is not on the host of \"%s\"",
                       url, location.c_str());
    }
    freeUpnpService(s);
    fakeupnp::freeDiscovery(d);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string input = asText(data, size);
    std::string location = kDefaultLocation;
    std::string xml = input;
    if (!input.empty() && input[0] != '<') {
        size_t nl = input.find('\n');
        location = input.substr(0, nl);
        xml = nl == std::string::npos ? "" : input.substr(nl + 1);
    }
    // pupnp's strings (and ixml's input) end at the first NUL.
    location = location.c_str();
    // The cut follows the split, so a NUL in the first line shortens only the location and leaves
    // the description whole.
    xml = xml.c_str();
    // Must come before the first lookup, because each of the five hands this same text to the
    // parser.
    if (hitsIxmlCdataOverread(xml))
        return 0;
    lookUp(location, xml, kIP, nullptr);
    lookUp(location, xml, kPPP, nullptr);
    lookUp(location, xml, kIP, kIPId);
    lookUpByChoice(location, xml);
    chooseWanService(location, xml);
    return 0;
}
