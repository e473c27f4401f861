// SPDX-License-Identifier: BSD-3-Clause
// The WAN connection service choice: the URL rule that holds our requests
// to the router, and the choice over descriptions served by the wrapped
// download call (one download, whatever the candidates).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "discovery_test.h"
#include "igd_internal.h"
#include "igd_test_util.h"

namespace {

TEST(UrlOnLocationHost, OnlyTheLocationsDottedQuadOnAnyPort)
{
    const char *const loc = "http://198.18.0.1:5000/rootDesc.xml";
    const struct {
        const char *url;
        const char *location;
        bool on;
    } cases[] = {
        {"http://198.18.0.1:5000/ctl/IPConn", loc, true},
        // Real routers serve control and events on other ports.
        {"http://198.18.0.1:4444/ctl", loc, true},
        {"http://198.18.0.1/ctl", loc, true},
        {"http://198.18.0.1", loc, true},
        {"HTTP://198.18.0.1:5000/ctl", loc, true},
        {"http://198.18.0.1:5000/soap.cgi?service=WANIPConn1", loc, true},
        {"http://198.18.0.1:5000/uuid:1-2/WANIPConnection:1", loc, true},
        {"http://198.18.0.1:5000/ctl", "http://198.18.0.1/rootDesc.xml", true},
        // Another LAN host, the device itself, a name.
        {"http://198.18.0.3:5000/ctl", loc, false},
        {"http://127.0.0.1:18181/ctl", loc, false},
        {"http://0.0.0.0:5000/ctl", loc, false},
        {"http://evil.example:5000/ctl", loc, false},
        {"http://localhost:5000/ctl", loc, false},
        // What a relative URL can resolve to: "1/ctl", ".evil.example/ctl"
        // and "@evil.example/ctl" after a location without a path's slash.
        {"http://198.18.0.11/ctl", "http://198.18.0.1/rootDesc.xml", false},
        {"http://198.18.0.1.evil.example/ctl", "http://198.18.0.1/rootDesc.xml", false},
        {"http://198.18.0.1:5000@evil.example/ctl", loc, false},
        {"http://198.18.0.1@evil.example/ctl", loc, false},
        // Other spellings of the router's numbers are other texts.
        {"http://198.018.0.1:5000/ctl", loc, false},
        {"http://0xc6.18.0.1:5000/ctl", loc, false},
        {"http://3323068417:5000/ctl", loc, false},
        {"http://198.18.0.1.:5000/ctl", loc, false},
        {"http://[::ffff:198.18.0.1]:5000/ctl", loc, false},
        // Ports: 1-65535, digits only; nothing but a path after them.
        {"http://198.18.0.1:0/ctl", loc, false},
        {"http://198.18.0.1:65536/ctl", loc, false},
        {"http://198.18.0.1:/ctl", loc, false},
        {"http://198.18.0.1:+80/ctl", loc, false},
        {"http://198.18.0.1?x=/ctl", loc, false},
        {"http://198.18.0.1#/ctl", loc, false},
        // Schemes, and bytes that could split a request.
        {"https://198.18.0.1:5000/ctl", loc, false},
        {"ftp://198.18.0.1:5000/ctl", loc, false},
        {"//198.18.0.1:5000/ctl", loc, false},
        {"/ctl", loc, false},
        {"x http://198.18.0.1:5000/ctl", loc, false},
        {"http://198.18.0.1:5000/ctl HTTP/1.1", loc, false},
        {"http://198.18.0.1:5000/ctl\r\nHost: evil", loc, false},
        {"http://198.18.0.1:5000/c\x7ftl", loc, false},
        {"http://198.18.0.1:5000/c\xc3\xa9", loc, false},
        {"", loc, false},
        {nullptr, loc, false},
        // A location whose host is no dotted quad has no URL on it.
        {"http://router.example:5000/ctl", "http://router.example:5000/rootDesc.xml", false},
        {"http://198.18.0.1:5000/ctl", "no location", false},
        {"http://198.18.0.1:5000/ctl", nullptr, false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(urlOnLocationHost(c.url, c.location), c.on)
            << str(c.url) << " from " << str(c.location);
}

const char *const kIP1 = "urn:schemas-upnp-org:service:WANIPConnection:1";
const char *const kIP2 = "urn:schemas-upnp-org:service:WANIPConnection:2";
const char *const kPPP1 = "urn:schemas-upnp-org:service:WANPPPConnection:1";

std::string svc(const char *type, const std::string &ctl, const std::string &evt)
{
    std::string s = std::string("<service><serviceType>") + type + "</serviceType>";
    if (!ctl.empty())
        s += "<controlURL>" + ctl + "</controlURL>";
    if (!evt.empty())
        s += "<eventSubURL>" + evt + "</eventSubURL>";
    return s + "</service>";
}

// IGD > WANDevice > WANConnectionDevice at version v, the services in the
// innermost; urlBase, when given, at the root.
std::string igd(char v, const std::string &services, const std::string &urlBase = "")
{
    const std::string dev = "<device><deviceType>urn:schemas-upnp-org:device:";
    const std::string ver(1, v);
    return "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\">" +
           (urlBase.empty() ? "" : "<URLBase>" + urlBase + "</URLBase>") + dev +
           "InternetGatewayDevice:" + ver + "</deviceType><deviceList>" + dev + "WANDevice:" + ver +
           "</deviceType><deviceList>" + dev + "WANConnectionDevice:" + ver +
           "</deviceType><serviceList>" + services +
           "</serviceList></device></deviceList></device></deviceList></device></root>";
}

std::string notUsing(const char *type, const char *which, const std::string &url,
                     const char *router = "198.18.0.1")
{
    return std::string("Not using ") + type + ": its " + which + " URL is not on the router's address " +
           router + ": " + url;
}

class FindWanService : public DiscoveryTest {
protected:
    struct Chosen {
        std::string type, kind, control, event;
    };
    Chosen choose(const std::string &xml, const char *location = kGatewayLocation)
    {
        rediscover(location);
        fakeupnp::serveDescription(location, xml);
        const char *kind = nullptr;
        Service s(findWanService(disc_, nullptr, &kind));
        if (!s)
            return {"(none)", str(kind), "", ""};
        return {str(s->serviceType), str(kind), str(s->controlURL), str(s->eventSubURL)};
    }
};

// The choice's order, with services whose URLs are not on the router left
// out as if the description did not hold them: each is said once.
TEST_F(FindWanService, ServicesAwayFromTheRouterAreLeftOut)
{
    const std::string R = "http://198.18.0.1:5000";
    const std::string other = "http://198.18.0.3:5000/ctl", name = "http://evil.example/evt",
                      loop = "http://127.0.0.1:18181/ctl";
    const struct {
        const char *name;
        std::string xml;
        const char *location;
        const char *type; // chosen; nullptr: none
        const char *kind;
        std::string control;
        std::vector<std::string> lines; // at priority 4
    } cases[] = {
        {"at the router", igd('1', svc(kIP1, "/ctl", "/evt")), kGatewayLocation, kIP1, "IGD:1", R + "/ctl", {}},
        {"another port of the router", igd('1', svc(kIP1, "http://198.18.0.1:4444/ctl", "http://198.18.0.1:9393/evt")),
         kGatewayLocation, kIP1, "IGD:1", "http://198.18.0.1:4444/ctl", {}},
        {"control on another host", igd('1', svc(kIP1, other, "/evt")), kGatewayLocation, nullptr, "<NULL>", "",
         {notUsing(kIP1, "control", other)}},
        {"event on a name", igd('1', svc(kIP1, "/ctl", name)), kGatewayLocation, nullptr, "<NULL>", "",
         {notUsing(kIP1, "event", name)}},
        {"both on loopback: control said", igd('1', svc(kIP1, loop, "http://127.0.0.1:18181/evt")), kGatewayLocation,
         nullptr, "<NULL>", "", {notUsing(kIP1, "control", loop)}},
        // Relative URLs resolve against the location, whatever URLBase says.
        {"URLBase elsewhere", igd('1', svc(kIP1, "/ctl", "/evt"), "http://198.18.0.3:5000/"), kGatewayLocation,
         kIP1, "IGD:1", R + "/ctl", {}},
        {"relative URL that resolves to another address", igd('1', svc(kIP1, "1/ctl", "/evt")),
         "http://198.18.0.1/rootDesc.xml", nullptr, "<NULL>", "", {notUsing(kIP1, "control", "http://198.18.0.11/ctl")}},
        {"relative URL that resolves to a name", igd('1', svc(kIP1, "/ctl", ".evil.example/evt")),
         "http://198.18.0.1/rootDesc.xml", nullptr, "<NULL>", "",
         {notUsing(kIP1, "event", "http://198.18.0.1.evil.example/evt")}},
        // The next candidate is taken: the next of the type, the PPP type
        // once no IP service is left, the fallbacks.
        {"second IP service", igd('1', svc(kIP1, other, "/e1") + svc(kIP1, "/c2", "/e2")), kGatewayLocation, kIP1,
         "IGD:1", R + "/c2", {notUsing(kIP1, "control", other)}},
        {"PPP after the only IP service", igd('1', svc(kIP1, other, "/e1") + svc(kPPP1, "/c2", "/e2")),
         kGatewayLocation, kPPP1, "IGD:1", R + "/c2", {notUsing(kIP1, "control", other)}},
        {"IGD:2 fallback", igd('2', svc(kIP1, other, "/e1") + svc(kIP2, "/c2", "/e2")), kGatewayLocation, kIP2,
         "IGD:2", R + "/c2", {notUsing(kIP1, "control", other)}},
        // A PPP:1 service in an IGD:2 tree meets a v1 and a fallback
        // choice: judged, and said, once.
        {"judged once", igd('2', svc(kPPP1, other, "/e1")), kGatewayLocation, nullptr, "<NULL>", "",
         {notUsing(kPPP1, "control", other)}},
        // A missing URL is no URL elsewhere: taken and unusable, as before.
        {"IP without an event URL", igd('1', svc(kIP1, "/ctl", "") + svc(kPPP1, "/c2", "/e2")), kGatewayLocation,
         kIP1, "IGD:1", R + "/ctl", {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        clearCapturedLogs();
        fakeupnp::reset();
        Chosen got = choose(c.xml, c.location);
        EXPECT_EQ(got.type, c.type ? c.type : "(none)");
        EXPECT_EQ(got.kind, c.kind);
        if (c.type) {
            EXPECT_EQ(got.control, c.control);
        }
        std::vector<LogLine> want;
        for (const std::string &l : c.lines)
            want.push_back({4, l});
        EXPECT_EQ(capturedLogs(), want);
        EXPECT_EQ(fakeupnp::downloads().size(), 1u);
    }
}

// However many candidates are looked at, one download; when it fails,
// none of them is looked for and the error is said once.
TEST_F(FindWanService, OneDownloadAndAFailureEndsTheChoice)
{
    // Nothing usable in v1, the fallbacks looked for: still one download.
    fakeupnp::serveDescription(kGatewayLocation, igd('2', svc("urn:dslforum-org:service:WANPPPConnection:1", "/c", "/e")));
    const char *kind = nullptr;
    Service s(findWanService(disc_, nullptr, &kind));
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(kind, "TR-064");
    EXPECT_EQ(fakeupnp::downloads().size(), 1u);

    for (int code : {UPNP_E_SOCKET_CONNECT, UPNP_E_TIMEDOUT, UPNP_E_OUTOF_BOUNDS, UPNP_E_INVALID_DESC}) {
        SCOPED_TRACE(code);
        fakeupnp::reset();
        clearCapturedLogs();
        fakeupnp::failDescription(kGatewayLocation, code);
        kind = "unchanged";
        EXPECT_EQ(findWanService(disc_, nullptr, &kind), nullptr);
        EXPECT_EQ(kind, nullptr);
        EXPECT_EQ(fakeupnp::downloads().size(), 1u);
        EXPECT_EQ(capturedLogs(),
                  (std::vector<LogLine>{{3, "Error obtaining device description: " + std::to_string(code)}}));
    }

    // A stop during the download: nothing more, and no line.
    fakeupnp::reset();
    clearCapturedLogs();
    fakeupnp::failDescription(kGatewayLocation, UPNP_E_CANCELED);
    EXPECT_EQ(findWanService(disc_, [] { return true; }, &kind), nullptr);
    EXPECT_EQ(fakeupnp::downloads().size(), 1u);
    EXPECT_TRUE(capturedLogs().empty()) << dumpLogs();
}

// What is shown of a URL from the LAN: printable, cut.
TEST_F(FindWanService, TheRefusedURLIsShownSafely)
{
    const std::string longPath(300, 'p');
    choose(igd('1', svc(kIP1, "http://198.18.0.3:5000/\t\xc3\xa9" + longPath, "/evt")));
    const auto logs = capturedLogs();
    ASSERT_EQ(logs.size(), 1u) << dumpLogs();
    const std::string prefix = notUsing(kIP1, "control", "http://198.18.0.3:5000/???p");
    EXPECT_EQ(logs[0].text.substr(0, prefix.size()), prefix);
    EXPECT_EQ(logs[0].text.size(), notUsing(kIP1, "control", "").size() + 256 + 3);
    EXPECT_EQ(logs[0].text.substr(logs[0].text.size() - 3), "...");
}

} // namespace
