// SPDX-License-Identifier: BSD-3-Clause
// findUpnpService against the fake gateway's description shapes, fetched
// over HTTP inside the test namespaces.
#include "igd_gateway_support.h"

#include <ctype.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>

#include "download.h"

using nlohmann::json;

namespace {

struct Shape {
    const char *name;
    json description;
    const char *type;
    // Paths on the gateway, or nullptr where the member must be null;
    // control == nullptr means no service is found at all.
    const char *control, *event, *scpd, *serviceId;
};

void PrintTo(const Shape &s, std::ostream *os) { *os << s.name; }

const Shape kShapes[] = {
    {"ip_embedded", json::object(), kIP1, "/ctl/IPConn", "/evt/IPConn", "/scpd/IPConn.xml",
     "urn:upnp-org:serviceId:WANIPConn1"},
    {"ip_flat", {{"layout", "flat"}}, kIP1, "/ctl/IPConn", "/evt/IPConn", "/scpd/IPConn.xml",
     "urn:upnp-org:serviceId:WANIPConn1"},
    {"ppp_only_asked_ip", {{"variant", "ppp"}}, kIP1, nullptr, nullptr, nullptr, nullptr},
    {"ppp_only_asked_ppp", {{"variant", "ppp"}}, kPPP1, "/ctl/PPPConn", "/evt/PPPConn",
     "/scpd/PPPConn.xml", "urn:upnp-org:serviceId:WANPPPConn1"},
    {"ppp_before_ip", {{"variant", "ppp-and-ip"}}, kIP1, "/ctl/IPConn", "/evt/IPConn",
     "/scpd/IPConn.xml", "urn:upnp-org:serviceId:WANIPConn1"},
    {"ip_without_eventSubURL", {{"eventSubURL", false}}, kIP1, "/ctl/IPConn", nullptr,
     "/scpd/IPConn.xml", "urn:upnp-org:serviceId:WANIPConn1"},
    {"ip2_only_asked_ip1", {{"variant", "ip2"}}, kIP1, nullptr, nullptr, nullptr, nullptr},
    {"ip2_only_asked_ip2", {{"variant", "ip2"}}, kIP2, "/ctl/IP2Conn", "/evt/IP2Conn",
     "/scpd/IP2Conn.xml", "urn:upnp-org:serviceId:WANIPConn1"},
    {"absolute_urls", {{"urls", "absolute"}}, kIP1, "/ctl/IPConn", "/evt/IPConn",
     "/scpd/IPConn.xml", "urn:upnp-org:serviceId:WANIPConn1"},
    {"absolute_urls_flat", {{"urls", "absolute"}, {"layout", "flat"}}, kIP1, "/ctl/IPConn",
     "/evt/IPConn", "/scpd/IPConn.xml", "urn:upnp-org:serviceId:WANIPConn1"},
    {"no_SCPDURL", {{"SCPDURL", false}}, kIP1, "/ctl/IPConn", "/evt/IPConn", nullptr,
     "urn:upnp-org:serviceId:WANIPConn1"},
    // The first service element wins, and within it the later controlURL.
    {"duplicates", {{"duplicates", true}}, kIP1, "/ctl/IPConn", "/evt/IPConn",
     "/scpd/IPConn.xml", "urn:upnp-org:serviceId:WANIPConn1"},
    // URLBase points elsewhere; relative URLs still follow the location.
    {"urlBase_ignored", {{"urlBase", "http://198.18.0.77:1/"}}, kIP1, "/ctl/IPConn",
     "/evt/IPConn", "/scpd/IPConn.xml", "urn:upnp-org:serviceId:WANIPConn1"},
    // Above pupnp's default 16,000-byte limit, within our own bound.
    {"description_above_16000_bytes", {{"padding", 20000}}, kIP1, "/ctl/IPConn", "/evt/IPConn",
     "/scpd/IPConn.xml", "urn:upnp-org:serviceId:WANIPConn1"},
};

class FindServiceOnGateway : public GatewayTest, public ::testing::WithParamInterface<Shape> {};

TEST_P(FindServiceOnGateway, FindsTheServiceTheDescriptionHolds)
{
    const Shape &s = GetParam();
    startGateway({{"description", s.description}});
    DiscoveryOwner d(gw->location());
    ServiceOwner svc(findUpnpService(d.get(), s.type, nullptr));
    if (!s.control) {
        EXPECT_EQ(svc, nullptr);
    } else {
        ASSERT_NE(svc, nullptr);
        EXPECT_STREQ(svc->serviceType, s.type);
        EXPECT_STREQ(svc->serviceId, s.serviceId);
        EXPECT_EQ(svc->controlURL, url(s.control));
        if (s.event) {
            EXPECT_EQ(svc->eventSubURL, url(s.event));
        } else {
            EXPECT_EQ(svc->eventSubURL, nullptr);
        }
        if (s.scpd) {
            EXPECT_EQ(svc->SCPDURL, url(s.scpd));
        } else {
            EXPECT_EQ(svc->SCPDURL, nullptr);
        }
        EXPECT_EQ(svc->timeout, 0);
        EXPECT_EQ(std::string(svc->sid, sizeof svc->sid), std::string(sizeof svc->sid, '\0'));
    }
    // Found or not, a lookup is one download and no message.
    json reqs = gw->requests();
    ASSERT_EQ(reqs.size(), 1u) << reqs.dump(1);
    EXPECT_EQ(reqs[0]["method"], "GET");
    EXPECT_EQ(reqs[0]["path"], "/rootDesc.xml");
    EXPECT_EQ(reqs[0]["status"], 200);
    EXPECT_TRUE(capturedLogs().empty()) << dumpLogs();
}

INSTANTIATE_TEST_SUITE_P(Shapes, FindServiceOnGateway, ::testing::ValuesIn(kShapes),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(GatewayTest, EveryLookupDownloadsTheDescriptionAgain)
{
    startGateway({{"description", {{"variant", "ppp"}}}});
    DiscoveryOwner d(gw->location());
    // The worker's order: IP first, then PPP.
    EXPECT_EQ(ServiceOwner(findUpnpService(d.get(), kIP1, nullptr)), nullptr);
    ServiceOwner ppp(findUpnpService(d.get(), kPPP1, nullptr));
    ASSERT_NE(ppp, nullptr);
    EXPECT_EQ(ppp->controlURL, url("/ctl/PPPConn"));
    int gets = 0;
    for (const json &r : gw->requests())
        gets += r["method"] == "GET" && r["path"] == "/rootDesc.xml";
    EXPECT_EQ(gets, 2);
}

TEST_F(GatewayTest, ServiceIdNarrowsTheMatch)
{
    startGateway(json::object());
    DiscoveryOwner d(gw->location());
    EXPECT_EQ(ServiceOwner(findUpnpService(d.get(), kIP1, "urn:upnp-org:serviceId:Other")),
              nullptr);
    ServiceOwner s(findUpnpService(d.get(), kIP1, "urn:upnp-org:serviceId:WANIPConn1"));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->controlURL, url("/ctl/IPConn"));
    EXPECT_TRUE(capturedLogs().empty()) << dumpLogs();
}

// A description that cannot be had: one error line with pupnp's code.
struct BadDescription {
    const char *name;
    const char *mode; // fake-gateway misbehaviour of "description"
    int code;         // pupnp 1.8.4's code, 0 where any negative code will do
};

void PrintTo(const BadDescription &b, std::ostream *os) { *os << b.name; }

const BadDescription kBadDescriptions[] = {
    {"garbage_xml", "garbage", 0},
    {"truncated_xml", "truncated", 0},
    {"not_found", "http:404", 0},
    {"dropped_connection", "drop", 0},
};

class FindServiceFailure : public GatewayTest,
                           public ::testing::WithParamInterface<BadDescription> {};

TEST_P(FindServiceFailure, LogsTheDownloadErrorAndFindsNothing)
{
    startGateway({{"misbehave", {{"description", GetParam().mode}}}});
    DiscoveryOwner d(gw->location());
    EXPECT_EQ(ServiceOwner(findUpnpService(d.get(), kIP1, nullptr)), nullptr);
    auto logs = capturedLogs();
    ASSERT_EQ(logs.size(), 1u) << dumpLogs();
    EXPECT_EQ(logs[0].priority, LOG_ERR);
    const std::string prefix = "Error obtaining device description: ";
    ASSERT_EQ(logs[0].text.rfind(prefix, 0), 0u) << logs[0].text;
    int code = std::stoi(logs[0].text.substr(prefix.size()));
    if (GetParam().code) {
        EXPECT_EQ(code, GetParam().code);
    } else {
        EXPECT_LT(code, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, FindServiceFailure, ::testing::ValuesIn(kBadDescriptions),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(GatewayTest, ClosedPortFailsAtOnceWithOneErrorLine)
{
    startGateway(json::object());
    // Port 1 on the gateway: nothing listens there.
    DiscoveryOwner d(url("/rootDesc.xml").replace(url("").find(std::to_string(gw->port())),
                                                  std::to_string(gw->port()).size(), "1"));
    EXPECT_EQ(ServiceOwner(findUpnpService(d.get(), kIP1, nullptr)), nullptr);
    EXPECT_EQ(logsStartingWith("Error obtaining device description: ").size(), 1u) << dumpLogs();
    EXPECT_EQ(capturedLogs().size(), 1u) << dumpLogs();
}

// The description's bound is ours, whatever the host gave pupnp and
// whether the length is stated or the body chunked: within it a
// description is found, past it refused with pupnp's code for a body over
// its limit (-506), an endless one as soon as the bound is reached.
struct SizeCase {
    const char *name;
    size_t padding;
    const char *mode; // misbehaviour of "description", or "off"
    bool found;
};

void PrintTo(const SizeCase &c, std::ostream *os) { *os << c.name; }

const SizeCase kSizeCases[] = {
    {"above_pupnp_default_stated", 20000, "off", true},
    {"above_pupnp_default_chunked", 20000, "chunked", true},
    {"near_the_bound_stated", kDescriptionLimit - 8192, "off", true},
    {"near_the_bound_chunked", kDescriptionLimit - 8192, "chunked", true},
    {"past_the_bound_stated", kDescriptionLimit, "off", false},
    {"past_the_bound_chunked", kDescriptionLimit, "chunked", false},
    {"endless_chunked", 0, "endless-chunked:0", false},
};

class DescriptionBound : public GatewayTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(DescriptionBound, FoundWithinRefusedPast)
{
    const SizeCase &c = GetParam();
    startGateway({{"description", {{"padding", c.padding}}}, {"misbehave", {{"description", c.mode}}}});
    DiscoveryOwner d(gw->location());
    // pupnp's default limit: it no longer decides for descriptions.
    ASSERT_EQ(UpnpSetMaxContentLength(16000), UPNP_E_SUCCESS);
    ServiceOwner s(findUpnpService(d.get(), kIP1, nullptr));
    ASSERT_EQ(UpnpSetMaxContentLength(kMaxContentLength), UPNP_E_SUCCESS);
    if (c.found) {
        ASSERT_NE(s, nullptr) << dumpLogs();
        EXPECT_EQ(s->controlURL, url("/ctl/IPConn"));
        EXPECT_TRUE(capturedLogs().empty()) << dumpLogs();
    } else {
        EXPECT_EQ(s, nullptr);
        EXPECT_EQ(capturedLogs(), (std::vector<LogLine>{{LOG_ERR, "Error obtaining device description: -506"}}));
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, DescriptionBound, ::testing::ValuesIn(kSizeCases),
                         [](const auto &info) { return std::string(info.param.name); });

// The request names the host and port of the location (pupnp 1.8.4's own
// GET sends heap bytes there) and asks for the connection to be closed.
TEST_F(GatewayTest, DescriptionRequestCarriesTheLocationsHost)
{
    startGateway(json::object());
    DiscoveryOwner d(gw->location() + "?v=1");
    ASSERT_NE(ServiceOwner(findUpnpService(d.get(), kIP1, nullptr)), nullptr) << dumpLogs();
    json reqs = gw->requests();
    ASSERT_EQ(reqs.size(), 1u) << reqs.dump(1);
    std::map<std::string, std::string> h;
    for (auto &[k, v] : reqs[0]["headers"].items()) {
        std::string key = k;
        for (char &ch : key)
            ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
        h[key] = v.get<std::string>();
    }
    const std::string loc = gw->location();
    const size_t hostAt = loc.find("://") + 3;
    EXPECT_EQ(h["host"], loc.substr(hostAt, loc.find('/', hostAt) - hostAt));
    EXPECT_EQ(h["connection"], "close");
    EXPECT_EQ(h["user-agent"].rfind("Linux, UPnP/1.0, libnat_traversal/", 0), 0u) << h["user-agent"];
    EXPECT_EQ(reqs[0]["path"], "/rootDesc.xml");
}

// A stop asked while the gateway keeps the download waiting ends it without
// a line: the caller says why it stops.
std::atomic<bool> stopNow{false};
bool stopRequested() { return stopNow.load(); }

TEST_F(GatewayTest, StopEndsAStalledDownloadSilently)
{
    startGateway({{"misbehave", {{"description", "stall"}}}});
    DiscoveryOwner d(gw->location());
    stopNow = false;
    std::thread stopper([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        stopNow = true;
    });
    ServiceOwner s(findUpnpServiceUntil(d.get(), kIP1, nullptr, stopRequested));
    stopper.join();
    EXPECT_EQ(s, nullptr);
    EXPECT_TRUE(capturedLogs().empty()) << dumpLogs();
    EXPECT_EQ(gw->requests().size(), 1u) << gw->requests().dump(1);
}

// A location that could change the request, or needs a name look-up, is
// refused before anything is sent.
TEST_F(GatewayTest, LocationsThatCannotBeSentAreRefusedUnsent)
{
    startGateway(json::object());
    const std::string loc = gw->location();
    const std::string authority = loc.substr(7, loc.find('/', 7) - 7);
    const std::string host = authority.substr(0, authority.find(':'));
    const std::vector<std::string> bad = {
        loc + "\r\nX-Injected: 1",
        "http://" + authority + "/rootDesc.xml HTTP/1.0\r\n\r\nGET /x",
        "https://" + authority + "/rootDesc.xml",
        "http://user@" + authority + "/rootDesc.xml",
        "http://" + host + ":0/rootDesc.xml",
        "http://" + host + ":65536/rootDesc.xml",
        "http://" + host + ":/rootDesc.xml",
        "http://gateway.invalid/rootDesc.xml",
        "http:///rootDesc.xml",
        "http://" + authority + "?x",
        std::string("http://") + authority + "/\xc3\xa9",
    };
    for (const std::string &b : bad) {
        SCOPED_TRACE(b);
        DiscoveryOwner d(b);
        EXPECT_EQ(ServiceOwner(findUpnpService(d.get(), kIP1, nullptr)), nullptr);
        EXPECT_EQ(capturedLogs(), (std::vector<LogLine>{{LOG_ERR, "Error obtaining device description: -108"}}));
        clearCapturedLogs();
    }
    EXPECT_EQ(gw->requests().size(), 0u) << gw->requests().dump(1);
}

// Real routers' descriptions from the shared corpus, served verbatim: their
// relative URLs follow our location, whatever their URLBase says.
TEST_F(GatewayTest, CorpusDescriptionsServedOverHttp)
{
    const char *dir = getenv("NT_CORPUS_DIR");
    if (!dir || !*dir)
        dir = NT_DEFAULT_CORPUS_DIR;
    if (access((std::string(dir) + "/descriptions").c_str(), R_OK) != 0)
        GTEST_SKIP() << "corpus absent";
    const struct {
        const char *file, *type, *control;
    } cases[] = {
        {"tailscale-pfSenseRootDescXML.xml", kIP1, "/ctl/IPConn"},
        {"miniupnp-linksys_WAG200G_desc.xml", kPPP1, "/upnp/control/WANPPPConn1"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        startGateway({{"description", {{"file", std::string(dir) + "/descriptions/" + c.file}}}});
        DiscoveryOwner d(gw->location());
        ServiceOwner s(findUpnpService(d.get(), c.type, nullptr));
        ASSERT_NE(s, nullptr);
        EXPECT_STREQ(s->serviceType, c.type);
        EXPECT_EQ(s->controlURL, url(c.control));
        EXPECT_TRUE(capturedLogs().empty()) << dumpLogs();
        EXPECT_EQ(gw->stop(), 0);
    }
}

} // namespace
