// SPDX-License-Identifier: BSD-3-Clause
// findUpnpService and the SOAP reply parsing against every file of the
// corpus of real routers' data. The expected results below were written
// down from reading each file; every description is served from
// kGatewayLocation (discovery_test.h).
#include <gtest/gtest.h>

#include <dirent.h>
#include <stdlib.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "discovery_test.h"
#include "igd_test_util.h"
#include "soap_client.h"

namespace {

// Table-driven checks run the service lookup, the service choice and the SOAP readers over a
// directory of XML files that an environment variable names, and skip when there is none. Each
// table is also compared with the directory's listing, so a file without a row or a row without a
// file fails. Descriptions are handed to fakeupnp and fetched back through the lookup. Replies are
// scripted as raw envelopes, and the results are held against the code that replyFromEnvelope
// derives from the same text. The captured log is shared state, so it is cleared before each run
// that is judged by its log lines.
const std::string B = "http://198.18.0.1:5000";
const char *const kIP1 = "urn:schemas-upnp-org:service:WANIPConnection:1";
const char *const kPPP1 = "urn:schemas-upnp-org:service:WANPPPConnection:1";

std::string corpusDir()
{
    // A variable that is unset and one that is set but empty both count as no corpus, which the
    // tests turn into a skip rather than a failure.
    const char *d = getenv("NT_IGD_CORPUS");
    if (!d || !*d)
        return "";
    // Opening the directory is just a probe that it exists and can be read. The handle is closed
    // again and the path returned, because the tests build file names from the path.
    DIR *dir = opendir(d);
    if (!dir)
        return "";
    closedir(dir);
    return d;
}

// This has to be a macro: GTEST_SKIP returns from the function it is expanded in, so inside a
// helper it would leave the helper and the test would run on. It also declares the variable named
// by its argument in the test's own scope, so it takes a whole statement position and cannot be
// the body of an if.
#define REQUIRE_CORPUS(dir)                                                        \
    std::string dir = corpusDir();                                                 \
    if (dir.empty())                                                               \
        GTEST_SKIP() << "corpus not found (NT_IGD_CORPUS)";

// Gives bare names without the directory, matching the file column of the tables. The set makes
// readdir's order irrelevant. A directory that cannot be opened gives an empty set, which then
// fails the comparison with the table instead of passing unnoticed.
std::set<std::string> xmlFiles(const std::string &dir)
{
    std::set<std::string> out;
    DIR *d = opendir(dir.c_str());
    if (!d)
        return out;
    while (dirent *e = readdir(d)) {
        std::string n = e->d_name;
        // The length test must come first: for a name shorter than four characters the subtraction
        // would wrap and compare would throw out_of_range. For "a.xml" the size is 5, so the four
        // characters from position 1 are compared. The entries "." and ".." drop out here too.
        if (n.size() > 4 && n.compare(n.size() - 4, 4, ".xml") == 0)
            out.insert(n);
    }
    closedir(d);
    return out;
}

// ---------------------------------------------------------------------------
// Device descriptions
// ---------------------------------------------------------------------------

struct Found {
    // Rows fill these by position, and three of them are URLs in the order control, event,
    // description. Swapping two still compiles and shows up as a failed comparison.
    std::string serviceType, serviceId, controlURL, eventSubURL, SCPDURL;
};

// The two lookups are judged independently: the newmedia-net row expects both services, the cisco
// rows one, and the TR-064 row neither although it parses. A row with parses false must leave both
// empty, since nothing can be found in a document that did not load.
struct DescCase {
    const char *file;
    bool parses;               // false: the download call reports -107
    std::optional<Found> ip;   // WANIPConnection:1
    std::optional<Found> ppp;  // WANPPPConnection:1
};

// The constants from here to the table are built at run time in the order they are written, each
// from earlier ones. Moving one above a string it uses would read that string before it is
// constructed.
const std::string kIPId = "urn:upnp-org:serviceId:WANIPConn1";
// Shared by the plain file and its variant with the edited namespace, so both must give exactly
// the same service.
const Found kCiscoIP{kIP1, kIPId, B + "/upnp/control/WANIPConnection0",
                     B + "/upnp/event/WANIPConnection0", B + "/WANIPConnectionServiceSCPD.xml"};
const Found kMiniupnpdIP{kIP1, kIPId, B + "/ctl/IPConn", B + "/evt/IPConn", B + "/WANIPCn.xml"};
// Two WAN devices: the first WANIPConnection in document order.
const Found kMikrotikIP{kIP1, kIPId, B + "/upnp/control/yomkmsnooi/wanipconn-1",
                        B + "/upnp/event/veeabhzzva/wanipconn-1", B + "/wanipconn-1.xml"};

const DescCase kDescriptions[] = {
    {"aioupnp-actiontec-GT784WN.xml", true, std::nullopt,
     Found{kPPP1, "urn:upnp-org:serviceId:WANPPPConnection.2",
           B + "/uuid:70f196f9-33f5-f533-f996-f170f1f9f50002/WANPPPConnection:1",
           B + "/uuid:70f196f9-33f5-f533-f996-f170f1f9f50002/WANPPPConnection:1",
           B + "/dynsvc/WANPPPConnection:1.xml"}},
    // The edited root namespace and device type play no part in the lookup.
    {"aioupnp-cisco-CGA4131COM-EDITED-bad-namespace.xml", true, kCiscoIP, std::nullopt},
    {"aioupnp-cisco-CGA4131COM-EDITED-unclosed-root.xml", false, std::nullopt, std::nullopt},
    {"aioupnp-cisco-CGA4131COM.xml", true, kCiscoIP, std::nullopt},
    {"aioupnp-dlink-DIR-890L.xml", true,
     Found{kIP1, kIPId, B + "/soap.cgi?service=WANIPConn1", B + "/gena.cgi?service=WANIPConn1",
           B + "/WANIPConnection.xml"},
     std::nullopt},
    {"aioupnp-netgear-R7500v2.xml", true, kMiniupnpdIP, std::nullopt},
    {"aioupnp-newmedia-net-generic-x86.xml", true,
     Found{kIP1, kIPId, B + "/uuid:dead-beef-deadbeef0000/WANIPConnection:1",
           B + "/uuid:dead-beef-deadbeef0000/WANIPConnection:1",
           B + "/dynsvc/WANIPConnection:1.xml"},
     Found{kPPP1, "urn:upnp-org:serviceId:WANPPPConn1",
           B + "/uuid:dead-beef-deadbeef0000/WANPPPConnection:1",
           B + "/uuid:dead-beef-deadbeef0000/WANPPPConnection:1",
           B + "/dynsvc/WANPPPConnection:1.xml"}},
    {"async_upnp_client-igd-device.xml", true,
     Found{kIP1, kIPId, B + "/WANIPConnection", B + "/WANIPConnection", B + "/WANIPConnection.xml"},
     std::nullopt},
    {"fritzconnection-igddesc.xml", true,
     Found{kIP1, kIPId, B + "/igdupnp/control/WANIPConn1", B + "/igdupnp/control/WANIPConn1",
           B + "/igdconnSCPD.xml"},
     std::nullopt},
    // TR-064: urn:dslforum-org types are not the IGD's.
    {"fritzconnection-tr64desc.xml", true, std::nullopt, std::nullopt},
    // The template's "http://%s:%d/wipconn" holds "://", so it is copied.
    {"libtorrent-root1.xml", true,
     Found{kIP1, kIPId, "http://%s:%d/wipconn", "http://192.168.0.1:9393/wipconn",
           "http://192.168.0.1/WANIPConn1.xml"},
     std::nullopt},
    // URLBase (a template here) is not consulted.
    {"libtorrent-root2.xml", true,
     Found{kIP1, "urn:upnp-org:serviceId:WANIPConnection", B + "/WANIPConnection",
           B + "/WANIPConnection", B + "/WANIPConnection.xml"},
     std::nullopt},
    {"libtorrent-root3.xml", true, std::nullopt, std::nullopt}, // WANIPConnection:2 only
    {"miniupnp-linksys_WAG200G_desc.xml", true, std::nullopt,
     Found{kPPP1, "urn:upnp-org:serviceId:WANPPPConn1", B + "/upnp/control/WANPPPConn1",
           B + "/upnp/event/WANPPPConn1", B + "/pppcfg.xml"}},
    {"miniupnp-new_LiveBox_desc.xml", true, std::nullopt, std::nullopt}, // WANPPPConnection:2
    {"tailscale-googleWifiRootDescXML.xml", true, std::nullopt, std::nullopt}, // :2 only
    {"tailscale-huaweiRootDescXML.xml", true, std::nullopt, std::nullopt},     // dslforum
    {"tailscale-mikrotikRootDescXML.xml", true, kMikrotikIP, std::nullopt},
    {"tailscale-noSupportedServicesRootDesc.xml", true, std::nullopt, std::nullopt},
    {"tailscale-pfSenseRootDescXML.xml", true, kMiniupnpdIP, std::nullopt},
    {"tailscale-testRootDesc.xml", true, kMiniupnpdIP, std::nullopt},
    {"tailscale-testSelectRootDesc.xml", true, kMikrotikIP, std::nullopt},
    {"upnpclient-pannaway-speedtouch-IGD.xml", true, std::nullopt, std::nullopt},
};

class CorpusDescriptions : public DiscoveryTest {};

// The ASSERT below leaves just this function, so a missing service skips its five field
// comparisons while the caller's loop goes on with the next lookup. The caller sets no trace, so
// the text in what is the sole hint at the file and type that failed.
void expectFound(const UpnpServiceDesc *s, const std::optional<Found> &want,
                 const std::string &what)
{
    // An empty expectation is a check of its own: the lookup has to return NULL, and finding some
    // other service is a failure that names the type found.
    if (!want) {
        EXPECT_EQ(s, nullptr) << what << ": found " << str(s ? s->serviceType : nullptr);
        return;
    }
    ASSERT_NE(s, nullptr) << what;
    EXPECT_EQ(str(s->serviceType), want->serviceType) << what;
    EXPECT_EQ(str(s->serviceId), want->serviceId) << what;
    EXPECT_EQ(str(s->controlURL), want->controlURL) << what;
    EXPECT_EQ(str(s->eventSubURL), want->eventSubURL) << what;
    EXPECT_EQ(str(s->SCPDURL), want->SCPDURL) << what;
}

TEST_F(CorpusDescriptions, EveryFileHasAnExpectation)
{
    REQUIRE_CORPUS(dir);
    std::set<std::string> listed;
    for (const auto &c : kDescriptions)
        listed.insert(c.file);
    EXPECT_EQ(xmlFiles(dir + "/descriptions"), listed);
}

TEST_F(CorpusDescriptions, FindUpnpServiceForBothConnectionTypes)
{
    REQUIRE_CORPUS(dir);
    for (const auto &c : kDescriptions) {
        std::string xml = fakeupnp::readFile(dir + "/descriptions/" + c.file);
        // An unreadable file would otherwise look like a description without services and satisfy
        // the rows that expect none. This ASSERT sits in the test body, so it ends the whole test.
        ASSERT_FALSE(xml.empty()) << c.file;
        fakeupnp::serveDescription(kGatewayLocation, xml);
        // The pointers refer to the row itself, which lives in the static table, so nothing is
        // copied. One served description answers both questions.
        const std::pair<const char *, const std::optional<Found> *> asks[] = {{kIP1, &c.ip},
                                                                                {kPPP1, &c.ppp}};
        for (const auto &ask : asks) {
            // Clearing before each lookup rather than each file makes the log expectation hold per
            // lookup: the file with the unclosed root must report -107 twice, once for each type.
            clearCapturedLogs();
            Service s(findUpnpService(disc_, ask.first, nullptr));
            std::string what = std::string(c.file) + " / " + ask.first;
            expectFound(s.get(), *ask.second, what);
            // Left empty for a description that parses, so a lookup that finds nothing there must
            // also log nothing. Looking for the PPP service in a cisco file is such a case.
            std::vector<LogLine> want;
            if (!c.parses)
                want.push_back({3, "Error obtaining device description: -107"});
            EXPECT_EQ(capturedLogs(), want) << what;
        }
    }
}

// The service choice as the plug-in makes it, each description served from
// the address its own absolute URLs name (else the test router's): which
// service and kind are taken, and which descriptions aim a candidate away
// from the router. docs/ROUTERS.md gives the count.
TEST_F(CorpusDescriptions, WanServiceChoiceHoldsTheURLsToTheRouter)
{
    REQUIRE_CORPUS(dir);
    const char *const ip2 = "urn:schemas-upnp-org:service:WANIPConnection:2";
    const char *const ppp2 = "urn:schemas-upnp-org:service:WANPPPConnection:2";
    const char *const tr064 = "urn:dslforum-org:service:WANPPPConnection:1";
    const struct {
        const char *file;
        const char *type; // nullptr: none
        const char *kind;
        const char *refused; // the line at priority 4, or nullptr
    } cases[] = {
        {"aioupnp-actiontec-GT784WN.xml", kPPP1, "IGD:1", nullptr},
        {"aioupnp-cisco-CGA4131COM-EDITED-bad-namespace.xml", kIP1, "IGD:1", nullptr},
        {"aioupnp-cisco-CGA4131COM-EDITED-unclosed-root.xml", nullptr, nullptr, nullptr},
        {"aioupnp-cisco-CGA4131COM.xml", kIP1, "IGD:1", nullptr},
        {"aioupnp-dlink-DIR-890L.xml", kIP1, "IGD:1", nullptr},
        {"aioupnp-netgear-R7500v2.xml", kIP1, "IGD:1", nullptr},
        {"aioupnp-newmedia-net-generic-x86.xml", kIP1, "IGD:1", nullptr},
        {"async_upnp_client-igd-device.xml", kIP1, "IGD:1", nullptr},
        {"fritzconnection-igddesc.xml", kIP1, "IGD:1", nullptr},
        {"fritzconnection-tr64desc.xml", tr064, "TR-064", nullptr},
        // The template's control URL names no host; its other URLs name
        // the router on four other ports.
        {"libtorrent-root1.xml", nullptr, nullptr,
         "Not using urn:schemas-upnp-org:service:WANIPConnection:1: its control URL is not on the router's "
         "address 192.168.0.1: http://%s:%d/wipconn"},
        {"libtorrent-root2.xml", kIP1, "IGD:1", nullptr},
        {"libtorrent-root3.xml", ip2, "IGD:2", nullptr},
        {"miniupnp-linksys_WAG200G_desc.xml", kPPP1, "IGD:1", nullptr},
        {"miniupnp-new_LiveBox_desc.xml", ppp2, "IGD:2", nullptr},
        {"tailscale-googleWifiRootDescXML.xml", ip2, "IGD:2", nullptr},
        {"tailscale-huaweiRootDescXML.xml", tr064, "TR-064", nullptr},
        {"tailscale-mikrotikRootDescXML.xml", kIP1, "IGD:1", nullptr},
        {"tailscale-noSupportedServicesRootDesc.xml", nullptr, nullptr, nullptr},
        {"tailscale-pfSenseRootDescXML.xml", kIP1, "IGD:1", nullptr},
        {"tailscale-testRootDesc.xml", kIP1, "IGD:1", nullptr},
        {"tailscale-testSelectRootDesc.xml", kIP1, "IGD:1", nullptr},
        {"upnpclient-pannaway-speedtouch-IGD.xml", nullptr, nullptr, nullptr},
    };
    // Filled as the cases run and compared after the loop, which ties this second table to the
    // directory as well.
    std::set<std::string> listed;
    int passed = 0, refused = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        listed.insert(c.file);
        std::string xml = fakeupnp::readFile(dir + "/descriptions/" + c.file);
        ASSERT_FALSE(xml.empty());
        const bool absolute = xml.find("<controlURL>http://192.168.0.1") != std::string::npos ||
                              xml.find("<eventSubURL>http://192.168.0.1") != std::string::npos;
        const std::string location = absolute ? "http://192.168.0.1:49152/rootDesc.xml" : kGatewayLocation;
        // The order matters. The reset follows the rediscovery so that the download count checked
        // below covers this lookup alone, the description is served after the reset so that it is
        // there to be fetched, and the log is cleared last.
        rediscover(location);
        fakeupnp::reset();
        fakeupnp::serveDescription(location, xml);
        clearCapturedLogs();
        // Starts as NULL because rows without a service expect no kind either. A leftover from the
        // previous round would otherwise hide a kind that was never set.
        const char *kind = nullptr;
        Service s(findWanService(disc_, nullptr, &kind));
        // A missing service is turned into a word on both sides, so one string comparison covers
        // found and not found and prints readably. The kind goes through str on both sides, which
        // compares text and not pointers.
        EXPECT_EQ(s ? str(s->serviceType) : "(none)", c.type ? c.type : "(none)");
        EXPECT_EQ(str(kind), str(c.kind));
        std::vector<LogLine> warnings;
        // Lines of other priorities are not judged here. The file with the unclosed root, for
        // instance, logs its download error at priority 3 and still has a row without a refusal.
        for (const LogLine &l : capturedLogs())
            if (l.priority == 4)
                warnings.push_back(l);
        std::vector<LogLine> want;
        if (c.refused)
            want.push_back({4, c.refused});
        // An exact match in both directions: a row without a refusal demands that no warning was
        // logged at all.
        EXPECT_EQ(warnings, want);
        // The rows end in five different service types, yet whichever type is taken in the end,
        // the description must have been fetched exactly once.
        EXPECT_EQ(fakeupnp::downloads().size(), 1u);
        // Counted from what the lookup really returned, with the comparison adding 0 or 1. The
        // refusals are counted from the table, whose lines have just been matched against the log.
        passed += s != nullptr;
        refused += c.refused != nullptr;
    }
    EXPECT_EQ(xmlFiles(dir + "/descriptions"), listed);
    // Of the descriptions that offer a connection service we drive, all
    // but the template pass.
    EXPECT_EQ(passed, 19);
    // Of the 23 rows, 19 pass and 1 is refused. The remaining three yield nothing and warn of
    // nothing: the unclosed root, the file without supported services and the speedtouch one. A
    // new row changes these totals.
    EXPECT_EQ(refused, 1);
}

TEST_F(CorpusDescriptions, ServiceIdFilterOnARealDescription)
{
    REQUIRE_CORPUS(dir);
    // This file suits the test because it offers both connection types under different
    // identifiers, WANIPConn1 and WANPPPConn1. Type and identifier can then be shown to be
    // required together: each value used below exists in the file, but the second pair belongs to
    // two different services.
    fakeupnp::serveDescription(
        kGatewayLocation,
        fakeupnp::readFile(dir + "/descriptions/aioupnp-newmedia-net-generic-x86.xml"));
    Service ip(findUpnpService(disc_, kIP1, kIPId.c_str()));
    ASSERT_NE(ip.get(), nullptr);
    EXPECT_STREQ(ip->serviceType, kIP1);
    // The IP service's identifier does not select the PPP service.
    EXPECT_EQ(findUpnpService(disc_, kPPP1, kIPId.c_str()), nullptr);
}

// ---------------------------------------------------------------------------
// SOAP replies, through what pupnp's UpnpSendAction makes of them
// ---------------------------------------------------------------------------

enum class Kind {
    ExternalIP, // getExternalIPAddress
    Listing,    // getPortMappings over [this reply, then fault 713]
    Add,        // addPortMapping
    Delete,     // deletePortMapping
    Pairs,      // createNameValueList of the response document's root
};

using Pairs = std::vector<std::pair<std::string, std::string>>;

// The kind decides which function is run and which of the last three columns is read; the others
// stay empty. For example, a Delete row is judged by its code alone.
struct SoapCase {
    const char *file;
    Kind kind;
    const char *action;           // action the reply answers (Pairs only)
    // Zero is success, a positive number is the error code carried in the reply's fault, such as
    // 713, and UPNP_E_BAD_RESPONSE stands for a document that is neither response nor fault. Each
    // Pairs row has 0.
    int code;                     // UpnpSendAction's result for the reply
    // Empty together with code 0 means the reply was accepted but held no usable address. The
    // function must then return NULL and log nothing.
    std::optional<std::string> ip;      // ExternalIP
    // The order is that of fields(): remote host, external port, protocol, internal port, internal
    // client, enabled, description, lease. In the actiontec row "3658" therefore appears twice,
    // first external and then internal, on either side of "UDP".
    std::vector<std::string> entry;     // Listing: the eight fields; empty: no entry
    // Compared as a sequence, so the order of the pairs counts as well as the exact spelling of
    // the names: one status reply has NewUptime, its legacy counterpart NewUpTime.
    Pairs pairs;                        // Pairs
};

// The same kind of fault is judged differently by kind: 713 simply ends a Listing, while 714 for a
// Delete is returned to the caller and logged.
const SoapCase kSoap[] = {
    // Text straight inside the response element is no NewExternalIPAddress.
    {"aioupnp-EDITED-GetExternalIPAddress-bare-text.xml", Kind::ExternalIP, nullptr, 0,
     std::nullopt, {}, {}},
    {"aioupnp-EDITED-GetExternalIPAddress-empty.xml", Kind::ExternalIP, nullptr, 0, std::nullopt,
     {}, {}},
    // Addresses are passed on as text; nothing here checks their form.
    {"aioupnp-EDITED-GetExternalIPAddress-ipv6.xml", Kind::ExternalIP, nullptr, 0,
     "2a02:2e02:30c:db00:4a8d:36ff:feb0:5202", {}, {}},
    {"aioupnp-EDITED-GetExternalIPAddress-lowercase-tag.xml", Kind::ExternalIP, nullptr, 0,
     std::nullopt, {}, {}},
    {"aioupnp-EDITED-GetExternalIPAddress-not-an-ip.xml", Kind::ExternalIP, nullptr, 0, "potato",
     {}, {}},
    {"aioupnp-EDITED-GetExternalIPAddress-wrong-tag.xml", Kind::ExternalIP, nullptr, 0,
     std::nullopt, {}, {}},
    // Neither a response nor a fault.
    {"aioupnp-EDITED-empty-body.xml", Kind::ExternalIP, nullptr, UPNP_E_BAD_RESPONSE,
     std::nullopt, {}, {}},
    {"aioupnp-EDITED-empty-response-element.xml", Kind::ExternalIP, nullptr, 0, std::nullopt, {},
     {}},
    {"aioupnp-EDITED-fault-713-no-errorDescription.xml", Kind::Listing, nullptr, 713,
     std::nullopt, {}, {}},
    {"aioupnp-actiontec-GT784WN-GetExternalIPAddress-ok.xml", Kind::ExternalIP, nullptr, 0,
     "11.222.33.111", {}, {}},
    {"aioupnp-actiontec-GT784WN-GetGenericPortMappingEntry-fault.xml", Kind::Listing, nullptr,
     713, std::nullopt, {}, {}},
    {"aioupnp-actiontec-GT784WN-GetGenericPortMappingEntry-ok.xml", Kind::Listing, nullptr, 0,
     std::nullopt,
     {"", "3658", "UDP", "3658", "192.168.0.10", "1", "192.168.0.10:3658 to 3658 (UDP)", "0"},
     {}},
    {"aioupnp-cisco-CGA4131COM-GetExternalIPAddress.xml", Kind::ExternalIP, nullptr, 0,
     "11.22.33.44", {}, {}},
    {"aioupnp-dlink-AddPortMapping.xml", Kind::Add, nullptr, 0, std::nullopt, {}, {}},
    {"aioupnp-dlink-DeletePortMapping.xml", Kind::Delete, nullptr, 0, std::nullopt, {}, {}},
    {"aioupnp-dlink-GetExternalIPAddress.xml", Kind::ExternalIP, nullptr, 0, "11.222.3.44", {},
     {}},
    {"aioupnp-dlink-GetGenericPortMappingEntry.xml", Kind::Listing, nullptr, 0, std::nullopt,
     {"", "9308", "UDP", "9308", "11.2.3.44", "1", "11.2.3.44:9308 to 9308 (UDP)", "0"}, {}},
    {"aioupnp-dlink-GetSpecificPortMappingEntry.xml", Kind::Pairs, "GetSpecificPortMappingEntry",
     0, std::nullopt, {},
     {{"NewInternalPort", "9308"},
      {"NewInternalClient", "11.2.3.55"},
      {"NewEnabled", "1"},
      {"NewPortMappingDescription", "11.2.3.55:9308 to 9308 (UDP)"},
      {"NewLeaseDuration", "0"}}},
    {"aioupnp-dlink-fault-713.xml", Kind::Listing, nullptr, 713, std::nullopt, {}, {}},
    {"aioupnp-dlink-fault-714.xml", Kind::Delete, nullptr, 714, std::nullopt, {}, {}},
    {"aioupnp-newmedia-net-generic-x86-GetExternalIPAddress-ok.xml", Kind::ExternalIP, nullptr, 0,
     "11.222.33.111", {}, {}},
    {"aioupnp-newmedia-net-generic-x86-GetGenericPortMappingEntry-fault.xml", Kind::Listing,
     nullptr, 713, std::nullopt, {}, {}},
    {"aioupnp-tplink-TL-WR940N-GetExternalIPAddress.xml", Kind::ExternalIP, nullptr, 0,
     "100.100.100.100", {}, {}},
    {"async_upnp_client-action_WANCIC_GetTotalBytesReceived.xml", Kind::Pairs,
     "GetTotalBytesReceived", 0, std::nullopt, {}, {{"NewTotalBytesReceived", "1337"}}},
    {"async_upnp_client-action_WANCIC_GetTotalBytesReceived_i4.xml", Kind::Pairs,
     "GetTotalBytesReceived", 0, std::nullopt, {}, {{"NewTotalBytesReceived", "-531985522"}}},
    // The only output argument is commented out: no pairs at all.
    {"async_upnp_client-action_WANCIC_GetTotalPacketsReceived.xml", Kind::Pairs,
     "GetTotalPacketsReceived", 0, std::nullopt, {}, {}},
    {"async_upnp_client-action_WANIPConnection_GetStatusInfoInvalidUptime.xml", Kind::Pairs,
     "GetStatusInfo", 0, std::nullopt, {},
     {{"NewConnectionStatus", "Connected"},
      {"NewLastConnectionError", "ERROR_NONE"},
      {"NewUptime", "0 Days, 01:00:00"}}},
    // Prefix u: is not bound (only u0: is), but ixml does not check
    // namespace well-formedness and pupnp matches by local name: success.
    {"async_upnp_client-action_WANPIPConnection_DeletePortMapping.xml", Kind::Delete, nullptr, 0,
     std::nullopt, {}, {}},
    {"miniupnp-GetExternalIPAddress.xml", Kind::ExternalIP, nullptr, 0, "1.2.3.4", {}, {}},
    {"miniupnp-GetSpecificPortMappingEntryResp.xml", Kind::Pairs, "GetSpecificPortMappingEntry",
     0, std::nullopt, {},
     {{"NewInternalPort", "12345"},
      {"NewInternalClient", "192.168.10.110"},
      {"NewEnabled", "1"},
      {"NewPortMappingDescription", "libminiupnpc"},
      {"NewLeaseDuration", "0"}}},
    {"miniupnp-invalid.xml", Kind::ExternalIP, nullptr, UPNP_E_BAD_RESPONSE, std::nullopt, {},
     {}},
    {"tailscale-testAddPortMappingPermanentLease.xml", Kind::Add, nullptr, 725, std::nullopt, {},
     {}},
    {"tailscale-testAddPortMappingPermanentLease_InvalidArgs.xml", Kind::Add, nullptr, 402,
     std::nullopt, {}, {}},
    {"tailscale-testAddPortMappingResponse.xml", Kind::Add, nullptr, 0, std::nullopt, {}, {}},
    {"tailscale-testGetExternalIPAddressResponse.xml", Kind::ExternalIP, nullptr, 0,
     "123.123.123.123", {}, {}},
    {"tailscale-testGetExternalIPAddressResponseInvalid.xml", Kind::ExternalIP, nullptr, 0,
     "not-an-ip-addr", {}, {}},
    {"tailscale-testGetExternalIPAddressResponsePrivate.xml", Kind::ExternalIP, nullptr, 0,
     "10.9.8.7", {}, {}},
    {"tailscale-testGetStatusInfoResponse.xml", Kind::Pairs, "GetStatusInfo", 0, std::nullopt, {},
     {{"NewConnectionStatus", "Connected"},
      {"NewLastConnectionError", "ERROR_NONE"},
      {"NewUptime", "9999"}}},
    {"tailscale-testGetStatusInfoResponseDisconnected.xml", Kind::Pairs, "GetStatusInfo", 0,
     std::nullopt, {},
     {{"NewConnectionStatus", "Disconnected"},
      {"NewLastConnectionError", "ERROR_NONE"},
      {"NewUptime", "0"}}},
    // pupnp matches the response element by local name, whatever its namespace.
    {"tailscale-testLegacyAddPortMappingResponse.xml", Kind::Add, nullptr, 0, std::nullopt, {},
     {}},
    {"tailscale-testLegacyGetExternalIPAddressResponse.xml", Kind::ExternalIP, nullptr, 0,
     "123.123.123.123", {}, {}},
    {"tailscale-testLegacyGetStatusInfoResponse.xml", Kind::Pairs, "GetStatusInfo", 0,
     std::nullopt, {},
     {{"NewConnectionStatus", "Connected"},
      {"NewLastConnectionError", "ERROR_NONE"},
      {"NewUpTime", "9999"}}},
};

// The name tells replyFromEnvelope which action the envelope is meant to answer. The switch has no
// default, so a compiler can point out a newly added kind that is not handled; the return after it
// covers values outside the enumeration.
const char *actionOf(const SoapCase &c)
{
    switch (c.kind) {
    case Kind::ExternalIP: return "GetExternalIPAddress";
    case Kind::Listing: return "GetGenericPortMappingEntry";
    case Kind::Add: return "AddPortMapping";
    case Kind::Delete: return "DeletePortMapping";
    case Kind::Pairs: return c.action;
    }
    return "";
}

class CorpusSoap : public ::testing::Test {
protected:
    void SetUp() override
    {
        fakeupnp::reset();
        clearCapturedLogs();
        // The members are plain char pointers, hence the casts. They point at string literals, so
        // code under test may read them but must neither write to them nor free them. The
        // remaining members stay NULL from the initialiser of svc_.
        svc_.serviceType = const_cast<char *>(kIP1);
        svc_.controlURL = const_cast<char *>("http://198.18.0.1:5000/ctl/IPConn");
    }
    UpnpServiceDesc svc_{};
};

TEST_F(CorpusSoap, EveryFileHasAnExpectation)
{
    REQUIRE_CORPUS(dir);
    std::set<std::string> listed;
    for (const auto &c : kSoap)
        listed.insert(c.file);
    EXPECT_EQ(xmlFiles(dir + "/soap"), listed);
}

// The order has to stay in step with SoapCase::entry. A NULL member becomes "<NULL>", which keeps
// a missing field apart from an empty one: the listed entries have "" as remote host, while the
// record test below expects "<NULL>" there.
std::vector<std::string> fields(const PortMappingEntry *e)
{
    return {str(e->remoteHost),   str(e->externalPort),   str(e->protocol),
            str(e->internalPort), str(e->internalClient), str(e->enabled),
            str(e->description),  str(e->leaseDuration)};
}

TEST_F(CorpusSoap, RepliesParseAsWrittenDown)
{
    REQUIRE_CORPUS(dir);
    // Writable arrays, because the entry's members are non-const char pointers. The entry borrows
    // them, so it must not go to freePortMapping as the listed entries do.
    static char rh[] = "", ep[] = "8080", pr[] = "TCP", ip[] = "8080", ic[] = "198.18.0.2",
                en[] = "1", de[] = "d", ld[] = "0";
    PortMappingEntry entry{rh, ep, pr, ip, ic, en, de, ld};

    for (const auto &c : kSoap) {
        SCOPED_TRACE(c.file);
        // Needed in each round: a Listing whose first reply is a fault never uses its second
        // scripted reply, which must not answer the next case, and the number of requests sent is
        // checked per case.
        fakeupnp::reset();
        clearCapturedLogs();
        std::string body = fakeupnp::readFile(dir + "/soap/" + c.file);
        ASSERT_FALSE(body.empty());
        // What pupnp made of it, and our reader behind the transport must
        // come to the same: the reply goes out as the gateway sent it.
        fakeupnp::Reply reply = fakeupnp::replyFromEnvelope(body, actionOf(c));
        // Checks the table against pupnp's reading before our own code runs. A mismatch ends the
        // test, since the later expectations are built on this code.
        ASSERT_EQ(reply.code, c.code);
        // The scripted code is 0 even for a fault, and the envelope goes along untouched. The
        // error must therefore be read out of the body by the code under test: for the dlink 714
        // file the transport reports 0 and deletePortMapping still has to return 714.
        const fakeupnp::Reply wire(0, "", body);

        std::vector<LogLine> wantLogs;
        const std::string failed = "UpnpSendAction failed: " + std::to_string(c.code);
        switch (c.kind) {
        case Kind::ExternalIP: {
            fakeupnp::script({wire});
            CStr got(getExternalIPAddress(1, &svc_));
            // The NULL marker differs from an empty string, so the reply with an empty address
            // element must give NULL and not "".
            EXPECT_EQ(str(got.get()), c.ip ? *c.ip : "<NULL>");
            if (c.code)
                wantLogs.push_back({3, failed});
            break;
        }
        case Kind::Listing: {
            // The listing keeps asking until it meets a fault, so one good reply needs a 713
            // behind it to stop. That makes one node and two requests; if the file is itself a
            // fault, the list is empty after one request.
            fakeupnp::script({wire, {713, ""}});
            PortMappingNode *head = getPortMappings(1, &svc_);
            if (c.entry.empty()) {
                EXPECT_EQ(head, nullptr);
            } else {
                ASSERT_NE(head, nullptr);
                EXPECT_EQ(head->next, nullptr);
                EXPECT_EQ(fields(head->entry), c.entry);
            }
            // The successor is read before the node is freed. A second node is merely a failed
            // expectation above and does not end the test, so the loop releases a list of whatever
            // length came back.
            while (head) {
                PortMappingNode *n = head->next;
                freePortMapping(head->entry);
                free(head);
                head = n;
            }
            // The listing ends at a fault without a word.
            EXPECT_EQ(fakeupnp::sent().size(), c.code ? 1u : 2u);
            break;
        }
        case Kind::Add:
            fakeupnp::script({wire});
            EXPECT_EQ(addPortMapping(1, &svc_, &entry, 1), c.code);
            if (c.code)
                wantLogs.push_back({3, failed});
            break;
        case Kind::Delete:
            fakeupnp::script({wire});
            // The fault's code comes back unchanged, and unlike in a listing it is also logged, so
            // the 714 file expects "UpnpSendAction failed: 714" at priority 3.
            EXPECT_EQ(deletePortMapping(1, &svc_, &entry), c.code);
            if (c.code)
                wantLogs.push_back({3, failed});
            break;
        case Kind::Pairs: {
            // The same reply goes through two readers that must agree: createNameValueList on the
            // parsed document, then readSoapReply on the raw text. The root element belongs to d,
            // which has to outlive its use.
            Doc d = parse(reply.xml);
            ASSERT_NE(d.get(), nullptr);
            auto *root = reinterpret_cast<IXML_Element *>(
                ixmlNode_getFirstChild(reinterpret_cast<IXML_Node *>(d.get())));
            NameValuePair *list = createNameValueList(root);
            Pairs got;
            // An entry with a NULL name ends the list, and a reply without arguments gives no list
            // at all, so the pointer is tested before the name.
            for (NameValuePair *p = list; p && p->name; p++)
                got.emplace_back(p->name, p->value);
            EXPECT_EQ(got, c.pairs);
            // The loop above cannot tell a NULL list from one that holds just the end marker; this
            // check insists on NULL.
            if (c.pairs.empty()) {
                EXPECT_EQ(list, nullptr);
            }
            freeNameValueList(list);
            // Starts as NULL because a failing return value below does not stop the test, and the
            // loop and the release after it still use the pointer.
            NameValuePair *ours = nullptr;
            EXPECT_EQ(readSoapReply(200, true, body.c_str(), body.size(), c.action, &ours), 0);
            Pairs read;
            for (NameValuePair *p = ours; p && p->name; p++)
                read.emplace_back(p->name, p->value);
            EXPECT_EQ(read, c.pairs);
            freeNameValueList(ours);
            break;
        }
        }
        // The match is exact, so Listing and Pairs, which add no expected line, must stay silent,
        // even when a listing ends at fault 713.
        EXPECT_EQ(capturedLogs(), wantLogs);
    }
}

// A GetSpecificPortMappingEntry reply read into an entry: the five output
// arguments it has, the three it lacks NULL.
TEST_F(CorpusSoap, SpecificEntryIntoARecord)
{
    REQUIRE_CORPUS(dir);
    fakeupnp::Reply r = fakeupnp::replyFromEnvelope(
        fakeupnp::readFile(dir + "/soap/miniupnp-GetSpecificPortMappingEntryResp.xml"),
        "GetSpecificPortMappingEntry");
    ASSERT_EQ(r.code, 0);
    Doc d = parse(r.xml);
    auto *root = reinterpret_cast<IXML_Element *>(
        ixmlNode_getFirstChild(reinterpret_cast<IXML_Node *>(d.get())));
    NameValuePair *list = createNameValueList(root);
    // Zeroed so that members the reply does not mention stay NULL and show as "<NULL>". Remote
    // host, external port and protocol are inputs of this action, so its reply does not repeat
    // them.
    PortMappingEntry e{};
    parsePortMappingParam(&e, list);
    EXPECT_EQ(fields(&e), (std::vector<std::string>{"<NULL>", "<NULL>", "<NULL>", "12345",
                                                    "192.168.10.110", "1", "libminiupnpc", "0"}));
    // The list can go before the record because the record's strings are allocations of their own,
    // released separately below. The record itself lies on the stack, so its five filled members
    // are freed one by one.
    freeNameValueList(list);
    for (char **m : {&e.internalPort, &e.internalClient, &e.enabled, &e.description,
                     &e.leaseDuration})
        free(*m);
}

} // namespace
