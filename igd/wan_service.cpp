// SPDX-License-Identifier: BSD-3-Clause
// The choice of a gateway's WAN connection service, in a file of its own so
// that the plug-in's tests can replace the lookups it calls.
#include <string.h>
#include <strings.h>

#include "igd_internal.h"
#include "lan_checks.h"
#include "log.h"
#include "names.h"

namespace {
// When the v1 types give nothing usable. An IGD:2 gateway's connection
// services keep every v1 action with its arguments (UPnP Device
// Architecture 1.1, device description: a type's version is backward
// compatible with the lower ones), so they are driven with the v1 actions;
// they count only inside the v2 tree. WANPPPConnection stays at version 1
// in IGD:2, but a LiveBox spells it :2.
constexpr const char *kIgd2Tree[] = {"urn:schemas-upnp-org:device:WANConnectionDevice:2",
                                     "urn:schemas-upnp-org:device:WANDevice:2",
                                     "urn:schemas-upnp-org:device:InternetGatewayDevice:2", nullptr};
// Last, the TR-064 spelling of WANPPPConnection:1: same actions, same
// arguments. Some DSL routers (a Huawei HG531 among the routers we test
// with) offer nothing else; Tailscale's control point uses it for them,
// after every standard type, while miniupnpc never does. As the very last
// choice it changes nothing for a router that offers a standard service.
// Its WANIPConnection twin is left out: no router we know needs it.
const ServiceChoice kFallbacks[] = {
    {"urn:schemas-upnp-org:service:WANIPConnection:2", kIgd2Tree},
    {"urn:schemas-upnp-org:service:WANPPPConnection:1", kIgd2Tree},
    {"urn:schemas-upnp-org:service:WANPPPConnection:2", kIgd2Tree},
    {"urn:dslforum-org:service:WANPPPConnection:1", nullptr},
};
constexpr const char *kFallbackKinds[] = {"IGD:2", "IGD:2", "IGD:2", "TR-064"};
static_assert(sizeof kFallbacks / sizeof kFallbacks[0] == sizeof kFallbackKinds / sizeof kFallbackKinds[0],
              "a kind for each fallback");

const ServiceChoice kIP1[] = {{NT_WANIP_SERVICE_TYPE, nullptr}};
const ServiceChoice kPPP1[] = {{NT_WANPPP_SERVICE_TYPE, nullptr}};

// The location's host, when it is a dotted quad's length at most, as text.
bool locationHost(const char *location, char (&host)[16])
{
    NtHostPort parts;
    if (splitHostPort(location, &parts) == NT_URL_NO_AUTHORITY || parts.hostLength >= sizeof host)
        return false;
    memcpy(host, parts.host, parts.hostLength);
    host[parts.hostLength] = '\0';
    return true;
}

// findServiceIn's accept: a service we would send requests to only at the
// router. A description can name any host in an absolute URL (or in a
// relative one that resolves oddly: "1/ctl" after "http://198.18.0.1" is
// 198.18.0.11); the router check held only the location to the router.
bool atLocationHost(const UpnpServiceDesc *service, const char *location)
{
    const char *which = nullptr, *url = nullptr;
    if (service->controlURL && !urlOnLocationHost(service->controlURL, location)) {
        which = "control";
        url = service->controlURL;
    } else if (service->eventSubURL && !urlOnLocationHost(service->eventSubURL, location)) {
        which = "event";
        url = service->eventSubURL;
    } else {
        return true;
    }
    char host[16] = "";
    char shownHost[NT_SHOWN_TEXT], shownURL[NT_SHOWN_LOCATION];
    const char *hostText = locationHost(location, host) ? host : location;
    // The type is one of ours, compared exactly: safe to log.
    ntLog(LOG_WARNING, "Not using %s: its %s URL is not on the router's address %s: %s", service->serviceType,
          which, shownText(hostText, shownHost, sizeof shownHost), shownText(url, shownURL, sizeof shownURL));
    return false;
}
} // namespace

extern "C" {

bool wanServiceUsable(const UpnpServiceDesc *service)
{
    return service && service->controlURL && service->eventSubURL;
}

bool urlOnLocationHost(const char *url, const char *location)
{
    if (!url || !location)
        return false;
    // As the description's own fetch refuses them: no byte that could end
    // or split a request line, and no other scheme.
    for (const char *c = url; *c; c++)
        if (static_cast<unsigned char>(*c) <= 0x20 || static_cast<unsigned char>(*c) >= 0x7f)
            return false;
    if (strncasecmp(url, "http://", 7) != 0)
        return false;
    char host[16];
    if (!locationHost(location, host))
        return false;
    // The router's own rule: exactly its dotted quad, then nothing but a
    // port and a path. The port is the router's to choose: real routers
    // serve control and events on other ports than the description.
    const char *urlHost = nullptr;
    size_t urlHostLength = 0;
    return matchRouterLocation(url, host, &urlHost, &urlHostLength) == NT_LOCATION_IS_ROUTER;
}

UpnpServiceDesc *findWanService(const UpnpDiscovery *gateway, bool (*stop)(void), const char **kind)
{
    return findWanServiceTold(gateway, stop, kind, nullptr);
}

UpnpServiceDesc *findWanServiceTold(const UpnpDiscovery *gateway, bool (*stop)(void), const char **kind,
                                    int *downloadRc)
{
    if (kind)
        *kind = nullptr;
    if (downloadRc)
        *downloadRc = 0;
    // One download for every candidate; when it fails there is nothing to
    // choose from, and a second try would only cost another budget.
    Owned<DeviceDescription, freeDeviceDescription> d(fetchDeviceDescription(gateway, stop, downloadRc));
    if (!d)
        return nullptr;
    UpnpServiceDesc *service = findServiceIn(d.get(), kIP1, 1, nullptr, atLocationHost);
    if (!service)
        service = findServiceIn(d.get(), kPPP1, 1, nullptr, atLocationHost);
    const char *found = service ? "IGD:1" : nullptr;
    if (!wanServiceUsable(service)) {
        size_t chosen = 0;
        UpnpServiceDesc *other = findServiceIn(d.get(), kFallbacks, sizeof kFallbacks / sizeof kFallbacks[0],
                                               &chosen, atLocationHost);
        if (other) {
            freeUpnpService(service);
            service = other;
            found = kFallbackKinds[chosen];
        }
    }
    if (kind)
        *kind = found;
    return service;
}

} // extern "C"
