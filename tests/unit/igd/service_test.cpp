// SPDX-License-Identifier: BSD-3-Clause
// findUpnpService over descriptions served by the wrapped download call.
#include <gtest/gtest.h>

#include <string>

#include "discovery_test.h"
#include "igd_internal.h"
#include "igd_test_util.h"

namespace {

// Builds device descriptions as XML text, has the fake library serve them, and checks which
// service the two lookups pick and how they fill its record. The data runs from the string
// builders through fakeupnp into the lookup, which is given the fixture's discovery record, and
// the result is held in a Service that frees it. The reply has to be registered before the lookup
// runs, because the lookup downloads. Besides the record, the tests check the number of downloads
// and the captured log lines, which pile up within a test until cleared.
const char *const kIP1 = "urn:schemas-upnp-org:service:WANIPConnection:1";
const char *const kIP2 = "urn:schemas-upnp-org:service:WANIPConnection:2";
const char *const kPPP1 = "urn:schemas-upnp-org:service:WANPPPConnection:1";

// The URLBase names a host that no test expects in a result, so a URL resolved against it rather
// than against the description's location would show up as a mismatch.
std::string description(const std::string &services)
{
    return "<?xml version=\"1.0\"?>\n"
           "<root xmlns=\"urn:schemas-upnp-org:device-1-0\">\n"
           " <specVersion><major>1</major><minor>0</minor></specVersion>\n"
           " <URLBase>http://10.9.9.9:1/</URLBase>\n"
           " <device>\n"
           "  <deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>\n"
           "  <serviceList>\n" +
           services +
           "  </serviceList>\n"
           " </device>\n"
           "</root>\n";
}

// An empty argument leaves the element out instead of writing an empty one. Tests that need an
// empty, repeated or prefixed element write the service by hand.
std::string service(const std::string &type, const std::string &id, const std::string &ctl,
                    const std::string &evt, const std::string &scpd)
{
    std::string s = "   <service>\n";
    if (!type.empty())
        s += "    <serviceType>" + type + "</serviceType>\n";
    if (!id.empty())
        s += "    <serviceId>" + id + "</serviceId>\n";
    if (!ctl.empty())
        s += "    <controlURL>" + ctl + "</controlURL>\n";
    if (!evt.empty())
        s += "    <eventSubURL>" + evt + "</eventSubURL>\n";
    if (!scpd.empty())
        s += "    <SCPDURL>" + scpd + "</SCPDURL>\n";
    return s + "   </service>\n";
}

// A nullptr here means that the field of the record must be NULL: both sides go through str(),
// which makes them "<NULL>". An empty string in the record would not match it.
struct Want {
    const char *serviceType;
    const char *serviceId;
    const char *controlURL;
    const char *eventSubURL;
    const char *SCPDURL;
};

void expectService(const UpnpServiceDesc *s, const Want &w, const std::string &what)
{
    // A failed ASSERT returns from this helper only, which is enough to keep the lines below from
    // following a null pointer; the calling test goes on.
    ASSERT_NE(s, nullptr) << what;
    EXPECT_EQ(str(s->serviceType), str(w.serviceType)) << what;
    EXPECT_EQ(str(s->serviceId), str(w.serviceId)) << what;
    EXPECT_EQ(str(s->controlURL), str(w.controlURL)) << what;
    EXPECT_EQ(str(s->eventSubURL), str(w.eventSubURL)) << what;
    EXPECT_EQ(str(s->SCPDURL), str(w.SCPDURL)) << what;
    // The lookup must leave the subscription fields zeroed. The whole array is compared, so a
    // stray byte behind a leading NUL counts as well.
    const char zero[sizeof(s->sid)] = {};
    EXPECT_EQ(memcmp(s->sid, zero, sizeof(zero)), 0) << what;
    EXPECT_EQ(s->timeout, 0) << what;
}

class FindUpnpService : public DiscoveryTest {
protected:
    // Registers the XML under the gateway's location first, then looks up through the fixture's
    // discovery. The returned record belongs to the caller and is released with the Service.
    // Without an id there is no filter on serviceId.
    Service find(const std::string &xml, const char *type, const char *id = nullptr)
    {
        fakeupnp::serveDescription(kGatewayLocation, xml);
        return Service(findUpnpService(disc_, type, id));
    }
};

TEST_F(FindUpnpService, NullDiscoveryDownloadsNothing)
{
    // The null check has to come before the download and stay silent: neither a request nor a log
    // line is left behind.
    EXPECT_EQ(findUpnpService(nullptr, kIP1, nullptr), nullptr);
    EXPECT_TRUE(fakeupnp::downloads().empty());
    EXPECT_TRUE(capturedLogs().empty()) << dumpLogs();
}

TEST_F(FindUpnpService, DownloadFailureIsLoggedOnce)
{
    // The code given here is the one that must appear in the log line, -204, at level 3 and only
    // once.
    fakeupnp::failDescription(kGatewayLocation, UPNP_E_SOCKET_CONNECT);
    EXPECT_EQ(findUpnpService(disc_, kIP1, nullptr), nullptr);
    EXPECT_EQ(fakeupnp::downloads(), std::vector<std::string>{kGatewayLocation});
    EXPECT_EQ(capturedLogs(),
              (std::vector<LogLine>{{3, "Error obtaining device description: -204"}}));
}

TEST_F(FindUpnpService, UnparsableDescriptionIsADownloadFailure)
{
    // The elements are never closed, so the text does not parse. The caller sees the same as for a
    // failed connection, null and one log line, with another code in it.
    fakeupnp::serveDescription(kGatewayLocation, "<root><device><serviceList>");
    EXPECT_EQ(findUpnpService(disc_, kIP1, nullptr), nullptr);
    EXPECT_EQ(capturedLogs(),
              (std::vector<LogLine>{{3, "Error obtaining device description: -107"}}));
}

TEST_F(FindUpnpService, FullRecordWithResolvedURLs)
{
    Service s = find(description(service(kIP1, "urn:upnp-org:serviceId:WANIPConn1", "/ctl/IPConn",
                                         "/evt/IPConn", "/WANIPCn.xml")),
                     kIP1);
    expectService(s.get(),
                  {kIP1, "urn:upnp-org:serviceId:WANIPConn1", "http://198.18.0.1:5000/ctl/IPConn",
                   "http://198.18.0.1:5000/evt/IPConn", "http://198.18.0.1:5000/WANIPCn.xml"},
                  "full");
    EXPECT_EQ(fakeupnp::downloads().size(), 1u);
    EXPECT_TRUE(capturedLogs().empty()) << dumpLogs();
}

// The first match sits one device level deeper than the second, yet it comes earlier in the text.
// A search that went level by level would return "second"; the expected walk finishes one embedded
// device before it turns to the next.
TEST_F(FindUpnpService, FirstOfTwoInDocumentOrderAcrossEmbeddedDevices)
{
    std::string xml =
        "<root><device><serviceList>" + service("urn:other:service:X:1", "x", "/x", "", "") +
        "</serviceList><deviceList><device><deviceList><device><serviceList>" +
        service(kIP1, "first", "/first", "/efirst", "/sfirst") +
        "</serviceList></device></deviceList></device><device><serviceList>" +
        service(kIP1, "second", "/second", "/esecond", "/ssecond") +
        "</serviceList></device></deviceList></device></root>";
    Service s = find(xml, kIP1);
    expectService(s.get(),
                  {kIP1, "first", "http://198.18.0.1:5000/first", "http://198.18.0.1:5000/efirst",
                   "http://198.18.0.1:5000/sfirst"},
                  "first");
}

struct MatchCase {
    const char *what;
    std::string services;
    const char *type;
    const char *id;
    const char *wantId; // nullptr: no match expected, "<NULL>": matched without id
};

TEST_F(FindUpnpService, MatchingTable)
{
    // Rows come close to a match and miss in one respect. Appending "0" to the version 1 type
    // gives one that ends in ":10", which a prefix comparison would accept. The id row puts
    // another id and a service with no id before the wanted one, so a lookup that stopped at the
    // first type match would return nothing or the wrong service.
    const MatchCase cases[] = {
        {"v1 does not match v2", service(kIP2, "v2", "/c", "/e", "/s"), kIP1, nullptr, nullptr},
        {"v2 asked, v2 found", service(kIP1, "v1", "/c", "/e", "/s") + service(kIP2, "v2", "/c", "/e", "/s"),
         kIP2, nullptr, "v2"},
        {"PPP only", service(kPPP1, "ppp", "/c", "/e", "/s"), kIP1, nullptr, nullptr},
        {"PPP asked", service(kPPP1, "ppp", "/c", "/e", "/s"), kPPP1, nullptr, "ppp"},
        {"type prefix is not enough", service(kIP1 + std::string("0"), "a", "/c", "", ""), kIP1,
         nullptr, nullptr},
        {"type compared case-sensitively",
         service("urn:schemas-upnp-org:service:wanipconnection:1", "a", "/c", "", ""), kIP1,
         nullptr, nullptr},
        {"id filter passes over other ids and a missing id",
         service(kIP1, "A", "/a", "", "") + service(kIP1, "", "/none", "", "") +
             service(kIP1, "B", "/b", "", ""),
         kIP1, "B", "B"},
        {"id filter with no such id", service(kIP1, "A", "/a", "", ""), kIP1, "C", nullptr},
        {"no id filter takes a service without id", service(kIP1, "", "/c", "", ""), kIP1,
         nullptr, "<NULL>"},
        {"empty serviceType never matches",
         "<service><serviceType></serviceType><controlURL>/c</controlURL></service>", kIP1,
         nullptr, nullptr},
        {"service without children", "<service/>", kIP1, nullptr, nullptr},
        {"prefixed child name is another name",
         "<service xmlns:x=\"urn:x\"><x:serviceType>" + std::string(kIP1) +
             "</x:serviceType></service>",
         kIP1, nullptr, nullptr},
        {"no service elements", "", kIP1, nullptr, nullptr},
        {"comments and text between children",
         "<service><!-- c --><serviceType>" + std::string(kIP1) +
             "</serviceType><!-- d --><serviceId>id</serviceId></service>",
         kIP1, nullptr, "id"},
        {"later serviceType replaces the earlier",
         "<service><serviceType>" + std::string(kIP1) + "</serviceType><serviceType>" + kIP2 +
             "</serviceType><serviceId>twice</serviceId></service>",
         kIP2, nullptr, "twice"},
        {"later empty serviceType replaces the earlier too",
         "<service><serviceType>" + std::string(kIP1) + "</serviceType><serviceType/></service>",
         kIP1, nullptr, nullptr},
        {"empty serviceId gives NULL",
         "<service><serviceType>" + std::string(kIP1) + "</serviceType><serviceId/></service>",
         kIP1, nullptr, "<NULL>"},
    };
    for (const auto &c : cases) {
        // Cleared for each row, so that the check for an empty log at the end of the loop speaks
        // of this row alone.
        clearCapturedLogs();
        Service s = find(description(c.services), c.type, c.id);
        if (!c.wantId) {
            EXPECT_EQ(s.get(), nullptr) << c.what;
        } else {
            ASSERT_NE(s.get(), nullptr) << c.what;
            // The type found must be the type asked for, which matters in the row with two
            // serviceType elements: the record has to carry the later one.
            EXPECT_STREQ(s->serviceType, c.type) << c.what;
            EXPECT_EQ(str(s->serviceId), c.wantId) << c.what;
        }
        EXPECT_TRUE(capturedLogs().empty()) << c.what << "\n" << dumpLogs();
    }
}

TEST_F(FindUpnpService, DuplicateControlURLSecondWins)
{
    // The eventSubURL between the two controlURL elements shows that the later one replaces the
    // earlier even when they are not neighbours, and that the field between them is kept.
    Service s = find(description("<service><serviceType>" + std::string(kIP1) +
                                 "</serviceType><controlURL>/one</controlURL>"
                                 "<eventSubURL>/e</eventSubURL>"
                                 "<controlURL>/two</controlURL></service>"),
                     kIP1);
    expectService(s.get(), {kIP1, nullptr, "http://198.18.0.1:5000/two",
                            "http://198.18.0.1:5000/e", nullptr},
                  "duplicate");
}

TEST_F(FindUpnpService, NoSCPDURL)
{
    // A missing SCPDURL is no reason to pass over the service: it is returned with that field NULL
    // and the others resolved.
    Service s = find(description(service(kIP1, "id", "/c", "/e", "")), kIP1);
    expectService(s.get(),
                  {kIP1, "id", "http://198.18.0.1:5000/c", "http://198.18.0.1:5000/e", nullptr},
                  "no SCPDURL");
}

TEST_F(FindUpnpService, EmptyURLElementsGiveNull)
{
    Service s = find(description("<service><serviceType>" + std::string(kIP1) +
                                 "</serviceType><controlURL/><eventSubURL></eventSubURL>"
                                 "<SCPDURL>/s</SCPDURL></service>"),
                     kIP1);
    expectService(s.get(), {kIP1, nullptr, nullptr, nullptr, "http://198.18.0.1:5000/s"},
                  "empty URLs");
}

TEST_F(FindUpnpService, LocationWithoutPath)
{
    // There is no slash after the host, so there is no place to cut the base for a relative URL:
    // the control and SCPD URLs become NULL, while the absolute event URL is kept. The fixture's
    // find() serves the usual location, so this test registers the reply and calls the lookup
    // itself.
    const char *loc = "http://198.18.0.1:5000";
    rediscover(loc);
    fakeupnp::serveDescription(
        loc, description(service(kIP1, "id", "/ctl", "http://198.18.0.1:5000/evt", "scpd.xml")));
    Service s(findUpnpService(disc_, kIP1, nullptr));
    expectService(s.get(), {kIP1, "id", nullptr, "http://198.18.0.1:5000/evt", nullptr},
                  "no path");
    EXPECT_EQ(fakeupnp::downloads(), std::vector<std::string>{loc});
}

TEST_F(FindUpnpService, URLBaseIsNotConsultedAndAbsoluteURLsAreKept)
{
    // The relative "ctl" is joined to the host as it stands, with no slash put between, hence
    // "5000ctl". The absolute event URL keeps its own host and port.
    Service s = find(description(service(kIP1, "id", "ctl", "http://192.168.1.1:80/evt", "/s")),
                     kIP1);
    expectService(s.get(),
                  {kIP1, "id", "http://198.18.0.1:5000ctl", "http://192.168.1.1:80/evt",
                   "http://198.18.0.1:5000/s"},
                  "URLBase");
}

TEST_F(FindUpnpService, EachCallDownloadsAgain)
{
    // Served once and asked for twice. The first lookup misses, and the second still fetches the
    // description again instead of reusing the document: two downloads in all.
    fakeupnp::serveDescription(kGatewayLocation,
                               description(service(kPPP1, "p", "/c", "/e", "/s")));
    EXPECT_EQ(findUpnpService(disc_, kIP1, nullptr), nullptr);
    Service s(findUpnpService(disc_, kPPP1, nullptr));
    EXPECT_NE(s.get(), nullptr);
    EXPECT_EQ(fakeupnp::downloads().size(), 2u);
}

// findUpnpServiceByChoice: the core's lookup beside findUpnpService.
const char *const kPPP2 = "urn:schemas-upnp-org:service:WANPPPConnection:2";
// These prefixes end in a colon; tree() appends one version character, so '2' gives a type ending
// in "InternetGatewayDevice:2".
const char *const kIgd = "urn:schemas-upnp-org:device:InternetGatewayDevice:";
const char *const kWanDev = "urn:schemas-upnp-org:device:WANDevice:";
const char *const kWanConn = "urn:schemas-upnp-org:device:WANConnectionDevice:";
// Listed from the service's own device outwards to the root, the order in which the parents are
// met when walking up from the service; the nullptr ends the list.
const char *const kV2Tree[] = {"urn:schemas-upnp-org:device:WANConnectionDevice:2",
                               "urn:schemas-upnp-org:device:WANDevice:2",
                               "urn:schemas-upnp-org:device:InternetGatewayDevice:2", nullptr};

// Empty lists are left out entirely. The devices share one UDN, so they can be told apart only by
// their type and place.
std::string device(const std::string &type, const std::string &services,
                   const std::string &devices = "")
{
    std::string d = "<device><deviceType>" + type + "</deviceType><UDN>uuid:x</UDN>";
    if (!services.empty())
        d += "<serviceList>" + services + "</serviceList>";
    if (!devices.empty())
        d += "<deviceList>" + devices + "</deviceList>";
    return d + "</device>";
}

// IGD > WANDevice > WANConnectionDevice at the versions given, the
// connection services in the innermost one.
std::string tree(char igd, char wan, char conn, const std::string &services,
                 const std::string &rootServices = "")
{
    return "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\">" +
           device(kIgd + std::string(1, igd), rootServices,
                  device(kWanDev + std::string(1, wan), "",
                         device(kWanConn + std::string(1, conn), services))) +
           "</root>";
}

class FindByChoice : public DiscoveryTest {
protected:
    // Sets chosen_ to 99 before each lookup, a value no list in these tests can produce, so an
    // index left from an earlier call cannot pass for a result.
    Service find(const std::string &xml, std::vector<ServiceChoice> choices)
    {
        fakeupnp::serveDescription(kGatewayLocation, xml);
        chosen_ = 99;
        return Service(findUpnpServiceByChoice(disc_, choices.data(), choices.size(), &chosen_, nullptr));
    }
    size_t chosen_ = 99;
};

TEST_F(FindByChoice, ChoiceOrderBeforeDocumentOrderOnOneDownload)
{
    // The PPP service stands first in the text, but IP version 2 is the first choice and must win,
    // with index 0. Trying the choices one after another must not cost a download each.
    Service s = find(tree('2', '2', '2',
                          service(kPPP1, "ppp", "/ppp", "/eppp", "") +
                              service(kIP2, "ip", "/ip", "/eip", "/sip")),
                     {{kIP2, kV2Tree}, {kPPP1, kV2Tree}});
    expectService(s.get(),
                  {kIP2, "ip", "http://198.18.0.1:5000/ip", "http://198.18.0.1:5000/eip",
                   "http://198.18.0.1:5000/sip"},
                  "IP:2 first");
    EXPECT_EQ(chosen_, 0u);
    EXPECT_EQ(fakeupnp::downloads().size(), 1u);
    EXPECT_TRUE(capturedLogs().empty()) << dumpLogs();

    // The first two choices are not in this document: PPP version 1 does not accept version 2. The
    // third one matches and its index, 2, is reported.
    s = find(tree('2', '2', '2', service(kPPP2, "ppp", "/ppp", "/eppp", "")),
             {{kIP2, kV2Tree}, {kPPP1, kV2Tree}, {kPPP2, kV2Tree}});
    ASSERT_NE(s.get(), nullptr);
    EXPECT_EQ(str(s->serviceType), kPPP2);
    EXPECT_EQ(chosen_, 2u);
}

// Where the service must stand: each device of the tree, from its own
// upwards, by its deviceType; the version is part of the type.
TEST_F(FindByChoice, TheServiceMustStandInTheTree)
{
    const std::string ip2 = service(kIP2, "ip", "/ip", "/eip", "");
    const struct {
        const char *name;
        std::string xml;
        // The control URL tells apart two services with the same type and id style, as in the last
        // row, where one stands in the root device and one in the innermost.
        const char *control; // of the service found; nullptr: none
    } cases[] = {
        {"v2 tree", tree('2', '2', '2', ip2), "http://198.18.0.1:5000/ip"},
        {"v1 tree", tree('1', '1', '1', ip2), nullptr},
        {"v1 root device", tree('1', '2', '2', ip2), nullptr},
        {"v1 WAN device", tree('2', '1', '2', ip2), nullptr},
        {"v1 connection device", tree('2', '2', '1', ip2), nullptr},
        {"in the root device", tree('2', '2', '2', "", ip2), nullptr},
        {"outside first, inside second",
         tree('2', '2', '2', service(kIP2, "in", "/in", "/ein", ""),
              service(kIP2, "out", "/out", "/eout", "")),
         "http://198.18.0.1:5000/in"},
    };
    // One wrong version at any of the three levels is enough to reject the service. In the last
    // row the misplaced service comes first in the text and must be passed over, not end the
    // search.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The second lookup in this loop drops the tree and must find a service in every row,
        // which shows that a null result here came from the service's place and not from its type.
        Service s = find(c.xml, {{kIP2, kV2Tree}});
        EXPECT_EQ(s ? str(s->controlURL) : "(none)", c.control ? c.control : "(none)");
        // Without a tree, wherever it stands.
        EXPECT_NE(find(c.xml, {{kIP2, nullptr}}).get(), nullptr);
    }
    EXPECT_TRUE(capturedLogs().empty()) << dumpLogs();
}

TEST_F(FindByChoice, NoChoiceMetAndFailuresGiveNull)
{
    EXPECT_EQ(find(tree('2', '2', '2', service(kIP1, "ip", "/ip", "/eip", "")), {{kIP2, kV2Tree}}), nullptr);
    // Without a match the index is left untouched. The log stays empty too, since finding nothing
    // is not an error.
    EXPECT_EQ(chosen_, 99u);
    EXPECT_TRUE(capturedLogs().empty()) << dumpLogs();

    // Used with a null pointer for the index as well, which the lookup has to accept when the
    // caller does not want it.
    const ServiceChoice one[] = {{kIP2, nullptr}};
    EXPECT_EQ(findUpnpServiceByChoice(nullptr, one, 1, nullptr, nullptr), nullptr);
    // The one download is that of the find() above; the call with a null discovery adds none.
    EXPECT_EQ(fakeupnp::downloads().size(), 1u);

    fakeupnp::failDescription(kGatewayLocation, UPNP_E_SOCKET_CONNECT);
    EXPECT_EQ(findUpnpServiceByChoice(disc_, one, 1, nullptr, nullptr), nullptr);
    EXPECT_EQ(capturedLogs(),
              (std::vector<LogLine>{{3, "Error obtaining device description: -204"}}));
}

} // namespace
