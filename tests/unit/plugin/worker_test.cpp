// SPDX-License-Identifier: BSD-3-Clause
// setupPortMapping: service choice, port choice, stale mappings, collisions,
// refused adds.
#include "plugin_test.h"

#include <algorithm>

using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

using Worker = PluginTest;

// With its default description this makes an entry of another device: the text does not begin with
// the device id, so a setup leaves the entry alone and counts its port as taken. Callers pass a
// description beginning with the id to get a mapping that the setup treats as its own. Fields not
// set here stay absent.
Mapping other(const char *port, const char *protocol = "TCP", const char *description = "someone else")
{
    Mapping m;
    m.externalPort = std::string(port);
    m.internalPort = std::string(port);
    m.protocol = std::string(protocol);
    m.description = std::string(description);
    return m;
}

// The plain case that the other tests vary: no port configured, a complete IP service and nothing
// listed at the gateway. It pins the mapping sent, what is kept of the subscription and the order
// of the calls.
TEST_F(Worker, AddsTheMappingAndPublishes)
{
    up();
    deliverSearchResult();
    Mapping want;
    want.remoteHost = std::string("");
    want.externalPort = std::string("40000");
    want.protocol = std::string("TCP");
    want.internalPort = std::string("40000");
    want.internalClient = std::string("198.18.0.2");
    want.enabled = std::string("1");
    want.description = std::string("zarn012345 (198.18.0.2:40000) 40000 TCP");
    want.leaseDuration = std::string("0");
    // An assertion that ends the test, because the next lines index the first element and would
    // read past an empty vector.
    ASSERT_EQ(fakes().added.size(), 1u);
    EXPECT_EQ(fakes().added[0].mapping, want);
    EXPECT_EQ(fakes().added[0].quiet, 0);
    EXPECT_EQ(fakes().added[0].handle, 7);
    EXPECT_THAT(fakes().published, ElementsAre(Published{1, str("40000"), str("203.0.113.7")}));
    EXPECT_THAT(fakes().findTypes, ElementsAre(kWanIP));
    EXPECT_THAT(fakes().subscribedURLs, ElementsAre("http://198.18.0.1:5000/evt/IPConn"));
    EXPECT_THAT(fakes().requestedTimeouts, ElementsAre(60));
    EXPECT_TRUE(fakes().sidWasZero);
    // The service record takes over what the gateway granted: 60 s were asked for, yet 1800 is
    // what is stored next to the subscription id.
    EXPECT_STREQ(traversalState.wanService->sid, "uuid:sub-1");
    EXPECT_EQ(traversalState.wanService->timeout, 1800);
    // One draw is enough here, since the port it gives collides with nothing in the listing. A
    // second pair in this list would mean a needless redraw.
    EXPECT_THAT(fakes().randomRanges, ElementsAre(std::make_pair(40000, 40009)));
    // The order matters as much as the calls. The inactive flag is written before the
    // configuration is read, the listing is taken before the add so that a port in use can be
    // avoided, and the active state is published after the gateway accepted the mapping.
    EXPECT_THAT(callLog(), ElementsAre("writeConfigActive 0", "readConfig", "register", "fetch description", "find " + std::string(kWanIP),
                                       "externalIP 7", "subscribe 7", "list 7", "add 40000", "writeConfig 1"));
    EXPECT_EQ(countLog(LOG_INFO, "External port changed to 40000"), 1);
    EXPECT_EQ(countLog(LOG_INFO, "External IP address changed to 203.0.113.7"), 1);
    EXPECT_THAT(fakes().alarms, IsEmpty());
}

// The lookup goes by type, IP first. The PPP type is asked for because the IP service is absent,
// and the service found is then subscribed to and mapped in the same way.
TEST_F(Worker, PppOnlyWhenIpServiceIsMissing)
{
    FakeService ppp{std::string("http://198.18.0.1:5000/ctl/PPP"), std::string("http://198.18.0.1:5000/evt/PPP")};
    fakes().ipService.reset();
    fakes().pppService = ppp;
    up();
    deliverSearchResult();
    EXPECT_THAT(fakes().findTypes, ElementsAre(kWanIP, kWanPPP));
    EXPECT_THAT(fakes().subscribedURLs, ElementsAre("http://198.18.0.1:5000/evt/PPP"));
    EXPECT_EQ(traversalState.mappingActive, 1);
}

// One service lacking one of its URLs. ipPresent selects which of the two carries the control and
// event values below; an absent value leaves that URL out of the service.
struct ServiceCase {
    const char *name;
    bool ipPresent;
    OptStr control;
    OptStr event;
};
void PrintTo(const ServiceCase &c, std::ostream *os) { *os << c.name; }
class UnusableService : public PluginTest, public ::testing::WithParamInterface<ServiceCase> {};

TEST_P(UnusableService, IsRefusedAndTheGatewayReleased)
{
    const ServiceCase &c = GetParam();
    if (c.ipPresent)
        fakes().ipService = FakeService{c.control, c.event};
    else
        fakes().ipService.reset();
    // For the IP cases this complete PPP service stands by unused, which shows that an incomplete
    // IP service ends the v1 lookup instead of handing over to PPP. For the PPP cases the next
    // statement replaces it with the incomplete one.
    fakes().pppService = FakeService{std::string("http://198.18.0.1/c"), std::string("http://198.18.0.1/e")};
    if (!c.ipPresent)
        fakes().pppService = FakeService{c.control, c.event};
    up();
    deliverSearchResult();
    // The whole log is compared, so a line about a chosen service or a failed mapping would make
    // this fail too.
    EXPECT_THAT(capturedLogs(),
                ElementsAre(LogLine{LOG_INFO, std::string("Found gateway: ") + kGatewayLocation},
                            LogLine{LOG_WARNING, std::string("No connected IP or PPP service found for device ") +
                                                     kGatewayUDN}));
    if (c.ipPresent) {
        EXPECT_THAT(fakes().findTypes, ElementsAre(kWanIP)); // a complete PPP service is not tried
    }
    // Gateway and service are both dropped, unlike after a refused add, where they are kept for
    // the retry.
    EXPECT_EQ(traversalState.gateway, nullptr);
    EXPECT_EQ(traversalState.wanService, nullptr);
    EXPECT_THAT(fakes().subscribedURLs, IsEmpty());
    EXPECT_THAT(fakes().added, IsEmpty());
    // Letting the gateway go does not by itself send out another search.
    EXPECT_THAT(fakes().searches, IsEmpty());
}

// Two services times two missing URLs: either URL alone is not enough, whichever service it
// belongs to.
INSTANTIATE_TEST_SUITE_P(
    Services, UnusableService,
    ::testing::Values(ServiceCase{"IpWithoutEventURL", true, std::string("http://198.18.0.1:5000/c"), std::nullopt},
                      ServiceCase{"IpWithoutControlURL", true, std::nullopt, std::string("http://198.18.0.1:5000/e")},
                      ServiceCase{"PppWithoutEventURL", false, std::string("http://198.18.0.1:5000/c"), std::nullopt},
                      ServiceCase{"PppWithoutControlURL", false, std::nullopt, std::string("http://198.18.0.1:5000/e")}),
    [](const auto &info) { return std::string(info.param.name); });

// Our requests go to the router only: a service whose control or event URL
// names another host is left out of the choice (said at priority 4), and
// the next candidate is taken or none; nothing is sent anywhere meanwhile.
TEST_F(Worker, ServicesWhoseURLsNameAnotherHostAreLeftOut)
{
    const std::string other = "http://198.18.0.3:5000/ctl/IPConn";
    // The gateway description is served on port 5000 in the other URLs, this one on 49152. It has
    // to be accepted, because the comparison is about the host and not the port.
    const std::string router = "http://198.18.0.1:49152/ctl/PPP"; // another port of the router
    // The table has its own plug-in run per row. The ip member is the v1 candidate with one URL
    // elsewhere, fallback is what the later lookup may find, and mapped tells whether the setup is
    // expected to succeed with it.
    const struct {
        const char *name;
        FakeService ip;
        std::optional<FakeService> fallback;
        const char *which; // the URL said to be elsewhere
        std::string url;
        bool mapped;
    } cases[] = {
        {"control elsewhere", FakeService{other, std::string("http://198.18.0.1:5000/evt/IPConn")}, std::nullopt,
         "control", other, false},
        {"event on loopback", FakeService{std::string("http://198.18.0.1:5000/ctl/IPConn"),
                                          std::string("http://127.0.0.1:18181/evt")},
         std::nullopt, "event", "http://127.0.0.1:18181/evt", false},
        {"event on a name, a fallback at the router",
         FakeService{std::string("http://198.18.0.1:5000/ctl/IPConn"), std::string("http://evil.example/evt")},
         FakeService{router, std::string("http://198.18.0.1:49152/evt/PPP")}, "event", "http://evil.example/evt",
         true},
    };
    // The rows share one test body, so the fakes and the captured log are reset at the start of
    // each turn; otherwise the counts below would include those of the row before.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        resetFakes();
        clearCapturedLogs();
        fakes().ipService = c.ip;
        fakes().fallbackService = c.fallback;
        // Counted from 0 in the list of fallback types, so 1 is the WANPPPConnection:1 service of
        // the IGD:2 tree. It has no effect in the rows without a fallback.
        fakes().fallbackChoice = 1;
        up();
        deliverSearchResult();
        EXPECT_EQ(countLog(LOG_WARNING, std::string("Not using ") + kWanIP + ": its " + c.which +
                                            " URL is not on the router's address 198.18.0.1: " + c.url),
                  1)
            << dumpLogs();
        // The description is fetched once, from the gateway's own location, even when the choice
        // moves on to the fallback.
        EXPECT_THAT(fakes().findLocations, ElementsAre(kGatewayLocation));
        // Leaving out one candidate is not yet a failure: the line about finding no service
        // appears when no other candidate was usable, so it is absent in the third row.
        EXPECT_EQ(countLog(LOG_WARNING, std::string("No connected IP or PPP service found for device ") + kGatewayUDN),
                  c.mapped ? 0 : 1);
        if (c.mapped) {
            EXPECT_EQ(traversalState.mappingActive, 1);
            EXPECT_STREQ(traversalState.wanService->controlURL, router.c_str());
            EXPECT_THAT(fakes().subscribedURLs, ElementsAre("http://198.18.0.1:49152/evt/PPP"));
        } else {
            // Not even the address query is sent, so the URL check must come before the first
            // request to the service.
            EXPECT_EQ(fakes().externalIPAsked, 0);
            EXPECT_THAT(fakes().subscribedURLs, IsEmpty());
            EXPECT_THAT(fakes().added, IsEmpty());
            EXPECT_EQ(traversalState.gateway, nullptr);
        }
        // The plug-in was brought up inside the loop and has to be down again before the next turn
        // resets the fakes and calls up() anew.
        gateWaitIdle();
        exitPlugin();
    }
}

// A download that the router answered with no description is fetched
// once: no candidate is looked for, and the gateway is let go as with no
// service (one that got no answer at all is fetched again later:
// recovery_test.cpp).
TEST_F(Worker, AFailedDownloadEndsTheChoice)
{
    // Without a description there is nothing to look services up in, so both the v1 lookups and
    // the fallback lookups must stay empty, and the location appears once in the list of fetches.
    fakes().descriptionFails = true;
    up();
    deliverSearchResult();
    EXPECT_THAT(fakes().findLocations, ElementsAre(kGatewayLocation));
    EXPECT_THAT(fakes().findTypes, IsEmpty());
    EXPECT_THAT(fakes().fallbackLookups, IsEmpty());
    EXPECT_EQ(countLog(LOG_WARNING, std::string("No connected IP or PPP service found for device ") + kGatewayUDN), 1);
    EXPECT_EQ(traversalState.gateway, nullptr);
    EXPECT_THAT(fakes().added, IsEmpty());
}

// The fakes offer no PPP service unless a test sets one, so removing the IP service leaves
// nothing. Both v1 types are asked for, in order, before the gateway is refused.
TEST_F(Worker, NeitherServiceIsRefused)
{
    fakes().ipService.reset();
    up();
    deliverSearchResult();
    EXPECT_THAT(fakes().findTypes, ElementsAre(kWanIP, kWanPPP));
    EXPECT_EQ(countLog(LOG_WARNING, std::string("No connected IP or PPP service found for device ") + kGatewayUDN), 1);
}

// When the v1 types give nothing usable, one more lookup: the IGD:2 tree's
// connection services, then the TR-064 spelling of WANPPPConnection:1.
TEST_F(Worker, FallbacksAreLookedForOnlyWithoutAUsableV1Service)
{
    // The order is part of the expectation, and the position of an entry is the number that
    // fallbackChoice selects in the tests below: 0 for WANIPConnection:2 up to 3 for the TR-064
    // type.
    const std::vector<std::string> choices = {
        "urn:schemas-upnp-org:service:WANIPConnection:2@tree",
        "urn:schemas-upnp-org:service:WANPPPConnection:1@tree",
        "urn:schemas-upnp-org:service:WANPPPConnection:2@tree",
        "urn:dslforum-org:service:WANPPPConnection:1"};
    // A default FakeService is complete, an absent optional means the type is not found. The third
    // row matters most: a complete PPP service is present, yet the fallbacks are looked for,
    // because an incomplete IP service keeps PPP from being tried.
    const struct {
        const char *name;
        std::optional<FakeService> ip, ppp;
        bool lookedFor;
    } cases[] = {
        {"usable IP", FakeService{}, std::nullopt, false},
        {"usable PPP", std::nullopt, FakeService{}, false},
        {"IP without event URL", FakeService{std::string("http://198.18.0.1:5000/c"), std::nullopt}, FakeService{}, true},
        {"PPP without control URL", std::nullopt, FakeService{std::nullopt, std::string("http://198.18.0.1:5000/e")}, true},
        {"neither", std::nullopt, std::nullopt, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        resetFakes();
        clearCapturedLogs();
        fakes().ipService = c.ip;
        fakes().pppService = c.ppp;
        up();
        deliverSearchResult();
        if (c.lookedFor) {
            // No fallback service is set in this test, so the lookup goes through the entire list
            // and finds nothing. That is why the mapping stays inactive in these rows.
            EXPECT_THAT(fakes().fallbackLookups, ElementsAre(choices));
        } else {
            EXPECT_THAT(fakes().fallbackLookups, IsEmpty());
        }
        EXPECT_EQ(traversalState.mappingActive, c.lookedFor ? 0 : 1);
        // In the rows with a usable service this is the one that must be named in the log. In the
        // others the same text is built just to show that it is absent.
        const std::string named = std::string("WAN connection service: ") + (c.ip ? kWanIP : kWanPPP) + " (IGD:1)";
        EXPECT_EQ(countLog(LOG_INFO, named), c.lookedFor ? 0 : 1) << dumpLogs();
        gateWaitIdle();
        exitPlugin();
    }
}

// choice is the position in the list of fallback types, type is what the service record must hold
// afterwards, and kind is the label the log puts in parentheses after it.
struct FallbackCase {
    const char *name;
    size_t choice;
    const char *type, *kind;
};
void PrintTo(const FallbackCase &c, std::ostream *os) { *os << c.name; }
class FallbackService : public PluginTest, public ::testing::WithParamInterface<FallbackCase> {};

// The service found is driven as a v1 one: subscribed, listed, added, published.
TEST_P(FallbackService, IsDrivenAndNamedInTheLog)
{
    const FallbackCase &c = GetParam();
    // The missing event URL makes the v1 choice fail, which is the condition for the fallback
    // lookup to run at all.
    fakes().ipService = FakeService{std::string("http://198.18.0.1:5000/ctl/IPConn"), std::nullopt};
    fakes().fallbackService = FakeService{std::string("http://198.18.0.1:5000/ctl/v2"),
                                          std::string("http://198.18.0.1:5000/evt/v2")};
    fakes().fallbackChoice = c.choice;
    up();
    deliverSearchResult();
    EXPECT_EQ(traversalState.mappingActive, 1);
    ASSERT_NE(traversalState.wanService, nullptr);
    // The stored type is the plain service type without the tree suffix seen in the lookup list.
    EXPECT_STREQ(traversalState.wanService->serviceType, c.type);
    EXPECT_STREQ(traversalState.wanService->controlURL, "http://198.18.0.1:5000/ctl/v2");
    EXPECT_THAT(fakes().subscribedURLs, ElementsAre("http://198.18.0.1:5000/evt/v2"));
    EXPECT_EQ(fakes().added.size(), 1u);
    // The label is needed to tell the services apart: WANPPPConnection:1 found in the v2 tree has
    // the same type string as the v1 service, but is logged with IGD:2 and not IGD:1.
    EXPECT_EQ(countLog(LOG_INFO, std::string("WAN connection service: ") + c.type + " (" + c.kind + ")"), 1)
        << dumpLogs();
    EXPECT_EQ(countLog(LOG_WARNING, std::string("No connected IP or PPP service found for device ") + kGatewayUDN), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Choices, FallbackService,
    ::testing::Values(FallbackCase{"WANIPConnection2", 0, "urn:schemas-upnp-org:service:WANIPConnection:2", "IGD:2"},
                      FallbackCase{"WANPPPConnection1InV2", 1, "urn:schemas-upnp-org:service:WANPPPConnection:1", "IGD:2"},
                      FallbackCase{"WANPPPConnection2", 2, "urn:schemas-upnp-org:service:WANPPPConnection:2", "IGD:2"},
                      FallbackCase{"TR064", 3, "urn:dslforum-org:service:WANPPPConnection:1", "TR-064"}),
    [](const auto &info) { return std::string(info.param.name); });

// A fallback service has to meet the same condition as a v1 one. This one has no event URL, so no
// service is named in the log, nothing is subscribed to and the gateway is released.
TEST_F(Worker, AnUnusableFallbackIsRefusedLikeAV1Service)
{
    fakes().ipService.reset();
    fakes().fallbackService = FakeService{std::string("http://198.18.0.1:5000/ctl/v2"), std::nullopt};
    up();
    deliverSearchResult();
    EXPECT_THAT(capturedLogs(),
                ElementsAre(LogLine{LOG_INFO, std::string("Found gateway: ") + kGatewayLocation},
                            LogLine{LOG_WARNING, std::string("No connected IP or PPP service found for device ") +
                                                     kGatewayUDN}));
    EXPECT_EQ(traversalState.gateway, nullptr);
    EXPECT_EQ(traversalState.wanService, nullptr);
    EXPECT_THAT(fakes().subscribedURLs, IsEmpty());
}

// used is the port expected in the mapping, random tells whether a draw is made, and portMessage
// whether the log reports a change. That report depends on the text: 08080 is used as 8080 without
// a draw, but it differs from the configured text and so is reported.
struct PortCase {
    const char *name;
    OptStr configured;
    std::string used;
    bool random;
    bool portMessage;
    bool refused; // a priority-4 line names the value
};
void PrintTo(const PortCase &c, std::ostream *os) { *os << c.name; }
class PortChoice : public PluginTest, public ::testing::WithParamInterface<PortCase> {};

// Only decimal digits that make 1-65535 are a configured port; absent, empty
// and "0" mean none; anything else is said so and a random port is used.
TEST_P(PortChoice, ConfiguredWhenItIsAPortElseRandom)
{
    const PortCase &c = GetParam();
    cfg().port = c.configured;
    // Differs from 40000, the low end the fake returns when its queue is empty, so a port of 40007
    // can have come from nowhere but this queue.
    fakes().randomPorts = {40007};
    up();
    deliverSearchResult();
    ASSERT_EQ(fakes().added.size(), 1u) << dumpLogs();
    EXPECT_EQ(fakes().added[0].mapping.externalPort, c.used);
    // The same number is used on both sides of the mapping, also when it was drawn at random.
    EXPECT_EQ(fakes().added[0].mapping.internalPort, c.used);
    EXPECT_EQ(fakes().added[0].mapping.description, "zarn012345 (198.18.0.2:" + c.used + ") " + c.used + " TCP");
    EXPECT_EQ(fakes().randomRanges.size(), c.random ? 1u : 0u);
    EXPECT_STREQ(traversalState.currentPort, c.used.c_str());
    EXPECT_EQ(countLog(LOG_INFO, "External port changed to " + c.used), c.portMessage ? 1 : 0);
    // Matched by its beginning, because the value that follows can be cut short and is checked
    // separately below.
    auto refusals = logsStartingWith("Configured external port is not a port in 1-65535, using a random one: ");
    if (c.refused) {
        ASSERT_EQ(refusals.size(), 1u) << dumpLogs();
        EXPECT_EQ(refusals[0].priority, LOG_WARNING);
        // Values over 64 characters are logged as their first 64 and three dots. The case of 60000
        // nines thus gives 67 characters, while 4294967297 is shown in full.
        std::string shown = c.configured->size() > 64 ? c.configured->substr(0, 64) + "..." : *c.configured;
        EXPECT_EQ(refusals[0].text, "Configured external port is not a port in 1-65535, using a random one: " + shown);
    } else {
        EXPECT_THAT(refusals, IsEmpty());
    }
    EXPECT_EQ(fakes().published.at(0).port, c.used);
}

// The values sit at the edges of a plain number parser. 1 and 65535 are kept and 65536 is refused;
// a sign or a leading blank, which strtol would accept, is refused too; and 4294967297 is 2^32 +
// 1, which cut to 32 bits would pass as port 1.
INSTANTIATE_TEST_SUITE_P(
    Ports, PortChoice,
    ::testing::Values(PortCase{"Absent", std::nullopt, "40007", true, true, false},
                      PortCase{"Empty", std::string(""), "40007", true, true, false},
                      PortCase{"Zero", std::string("0"), "40007", true, true, false},
                      PortCase{"Number", std::string("8080"), "8080", false, false, false},
                      PortCase{"Lowest", std::string("1"), "1", false, false, false},
                      PortCase{"Highest", std::string("65535"), "65535", false, false, false},
                      PortCase{"LeadingZeroIsWrittenPlain", std::string("08080"), "8080", false, true, false},
                      PortCase{"NotANumber", std::string("abc"), "40007", true, true, true},
                      PortCase{"TrailingText", std::string("12ab"), "40007", true, true, true},
                      PortCase{"BlankAndTrailingText", std::string(" 8080x"), "40007", true, true, true},
                      PortCase{"LeadingBlank", std::string(" 8080"), "40007", true, true, true},
                      PortCase{"Negative", std::string("-5"), "40007", true, true, true},
                      PortCase{"MinusOne", std::string("-1"), "40007", true, true, true},
                      PortCase{"Plus", std::string("+8080"), "40007", true, true, true},
                      PortCase{"Above65535", std::string("65536"), "40007", true, true, true},
                      PortCase{"Seventy000", std::string("70000"), "40007", true, true, true},
                      PortCase{"Overflowing", std::string("4294967297"), "40007", true, true, true},
                      PortCase{"Endless", std::string(60000, '9'), "40007", true, true, true}),
    [](const auto &info) { return std::string(info.param.name); });

// A range is used only when both ends are ports; reversed ends are put in
// order. Otherwise the default range, said at priority 4.
struct RangeCase {
    // minPort and maxPort are the configured ends, lo and hi the range that must reach the random
    // draw. When refused is set, the default range is expected together with its warning.
    const char *name;
    uint32_t minPort, maxPort;
    int lo, hi;
    bool refused;
};
void PrintTo(const RangeCase &c, std::ostream *os) { *os << c.name; }
class RangeChoice : public PluginTest, public ::testing::WithParamInterface<RangeCase> {};

TEST_P(RangeChoice, OnlyPortsMakeARange)
{
    const RangeCase &c = GetParam();
    cfg().minPort = c.minPort;
    cfg().maxPort = c.maxPort;
    up();
    deliverSearchResult();
    EXPECT_THAT(fakes().randomRanges, ElementsAre(std::make_pair(c.lo, c.hi))) << dumpLogs();
    // The warning shows the ends as configured, in their own order and unsigned: the largest value
    // appears as 4294967295, not as -1.
    std::string line = "Port range " + std::to_string(c.minPort) + "-" + std::to_string(c.maxPort) +
                       " is not within 1-65535; using 32768-65535";
    EXPECT_EQ(countLog(LOG_WARNING, line), c.refused ? 1 : 0) << dumpLogs();
    // the fake draws the low end
    ASSERT_EQ(fakes().added.size(), 1u);
    EXPECT_EQ(fakes().added[0].mapping.externalPort, std::to_string(c.lo));
    EXPECT_EQ(fakes().published.at(0).port, std::to_string(c.lo));
}

// One bad end discards both. 40000-65536 becomes 32768-65535 and is not trimmed to 40000-65535,
// and 0-100 is not raised to 1-100. A range of a single port is accepted.
INSTANTIATE_TEST_SUITE_P(Ranges, RangeChoice,
                         ::testing::Values(RangeCase{"InOrder", 40000, 40009, 40000, 40009, false},
                                           RangeCase{"Reversed", 40009, 40000, 40000, 40009, false},
                                           RangeCase{"Whole", 1, 65535, 1, 65535, false},
                                           RangeCase{"OnePort", 5000, 5000, 5000, 5000, false},
                                           RangeCase{"AboveTheTop", 70000, 70010, 32768, 65535, true},
                                           RangeCase{"OneEndAbove", 40000, 65536, 32768, 65535, true},
                                           RangeCase{"Zeros", 0, 0, 32768, 65535, true},
                                           RangeCase{"ZeroLowEnd", 0, 100, 32768, 65535, true},
                                           RangeCase{"AllOnes", 4294967295u, 4294967295u, 32768, 65535, true}),
                         [](const auto &info) { return std::string(info.param.name); });

// A missing answer to the address query does not stop the setup. The mapping is made and counts as
// active inside the plug-in, while the published flag is 0 because there is no address to publish
// with it.
TEST_F(Worker, NoAddressFromTheGatewayGoesOnAndPublishesInactive)
{
    fakes().externalIP.reset();
    up();
    deliverSearchResult();
    EXPECT_STREQ(traversalState.currentIP, "");
    EXPECT_EQ(traversalState.mappingActive, 1);
    EXPECT_THAT(fakes().published, ElementsAre(Published{0, str("40000"), str("")}));
}

// The mapping does not depend on events: after a refused subscription the setup goes on to the
// add, and the service record is left without a subscription id.
TEST_F(Worker, RefusedSubscriptionGoesOn)
{
    fakes().subscribeRc = -203;
    up();
    deliverSearchResult();
    EXPECT_EQ(countLog(LOG_WARNING, "Error in UpnpSubscribe: -203"), 1);
    EXPECT_EQ(traversalState.mappingActive, 1);
    EXPECT_EQ(traversalState.wanService->sid[0], '\0');
}

// pupnp renews at the pace of the time-out granted, not the one asked for:
// one that would make it renew without pause, or hardly ever, is given up.
struct GrantCase {
    // granted is what the gateway answers to the subscription. shown is the wording expected in
    // the warning, with its unit, since an infinite time-out is written as a word and not as a
    // number.
    const char *name;
    int granted;
    const char *shown; // nullptr: kept
};
void PrintTo(const GrantCase &c, std::ostream *os) { *os << c.name; }
class GrantedTimeout : public PluginTest, public ::testing::WithParamInterface<GrantCase> {};

TEST_P(GrantedTimeout, OnlyATimeOutWithinTheBoundsIsKept)
{
    const GrantCase &c = GetParam();
    fakes().grantedTimeout = c.granted;
    up();
    deliverSearchResult();
    EXPECT_EQ(traversalState.mappingActive, 1) << dumpLogs();
    // A subscription that was given up is not replaced by a second attempt within the same setup.
    EXPECT_EQ(fakes().subscribedURLs.size(), 1u);
    auto lines = logsStartingWith("Subscription time-out ");
    if (!c.shown) {
        EXPECT_THAT(lines, IsEmpty());
        EXPECT_THAT(fakes().unsubscribed, IsEmpty());
        EXPECT_STREQ(traversalState.wanService->sid, "uuid:sub-1");
        return;
    }
    EXPECT_THAT(lines, ElementsAre(LogLine{LOG_WARNING, std::string("Subscription time-out ") + c.shown +
                                                            " granted by the gateway is outside 30-86400 s: "
                                                            "going on without events"}));
    // The id is still needed to unsubscribe at the gateway, so it can be cleared only after that
    // call. Once it is empty, an event carrying the old id no longer matches the service.
    EXPECT_THAT(fakes().unsubscribed, ElementsAre("uuid:sub-1"));
    EXPECT_EQ(traversalState.wanService->sid[0], '\0');
    // Its events are not ours any more.
    resetCalls();
    // The address in the event is well formed, so nothing but the id it arrives under can be the
    // reason that it is not taken over.
    EventRecord ev("uuid:sub-1", propertySet({"<ExternalIPAddress>6.6.6.6</ExternalIPAddress>"}));
    deliver(UPNP_EVENT_RECEIVED, ev.event);
    EXPECT_STREQ(traversalState.currentIP, "203.0.113.7");
    EXPECT_THAT(fakes().published, IsEmpty());
}

// Both bounds are tested from each side: 29 and 86401 are given up, 30 and 86400 are kept.
// 1215752191 is what remains of 99999999999 after 23 times 2^32 is taken off; it is still positive
// as an int, so it needs the upper bound to be caught.
INSTANTIATE_TEST_SUITE_P(Grants, GrantedTimeout,
                         ::testing::Values(GrantCase{"Zero", 0, "0 s"}, GrantCase{"One", 1, "1 s"},
                                           GrantCase{"JustBelow", 29, "29 s"}, GrantCase{"Floor", 30, nullptr},
                                           GrantCase{"Asked", 60, nullptr}, GrantCase{"Ceiling", 86400, nullptr},
                                           GrantCase{"JustAbove", 86401, "86401 s"},
                                           // "Second-99999999999" as pupnp reads it into an int
                                           GrantCase{"Years", 1215752191, "1215752191 s"},
                                           GrantCase{"Infinite", -1, "infinite"}),
                         [](const auto &info) { return std::string(info.param.name); });

// A subscription that was given up for its time-out is remembered as declined, so a retry on the
// same gateway leaves it alone. A subscription that failed is treated differently: the retry asks
// for that one again.
TEST_F(Worker, DeclinedSubscriptionIsNotAskedForAgainByARetry)
{
    fakes().grantedTimeout = 1;
    // The first add is refused with this code and later ones succeed, so the reload below finds a
    // refused setup that it can complete.
    fakes().addRcs = {718};
    up();
    deliverSearchResult(); // Refused
    ASSERT_EQ(fakes().subscribedURLs.size(), 1u);
    reloadPlugin();
    gateWaitIdle();
    EXPECT_EQ(traversalState.mappingActive, 1) << dumpLogs();
    // The counters were not reset since the first setup, so 1 means that the retry added no
    // subscription of its own.
    EXPECT_EQ(fakes().subscribedURLs.size(), 1u);
    EXPECT_EQ(fakes().unsubscribed.size(), 1u);

    // A new traversal asks again.
    stopPlugin();
    // Stopping discards the traversal and with it the memory of the declined subscription, which
    // is why the count rises to 2 after the new search result.
    startPlugin();
    deliverSearchResult();
    EXPECT_EQ(fakes().subscribedURLs.size(), 2u);
}

TEST_F(Worker, StaleMappingsOfTheDeviceAreDeletedAndTheirPortsFree)
{
    Mapping mine = other("40000", "TCP", "zarn012345 (198.18.0.3:40000) 40000 TCP");
    // The plug-in adds TCP mappings, but an entry with its id is removed whatever the protocol.
    Mapping mineUdp = other("40004", "UDP", "zarn012345 (198.18.0.9:40004) 40004 UDP");
    Mapping foreign = other("40001", "UDP");
    Mapping noDescription = other("40002");
    // An entry without a description cannot be matched to the id. It must be skipped without being
    // read as a string, and it stays at the gateway.
    noDescription.description.reset();
    fakes().mappings = {foreign, mine, noDescription, mineUdp};
    up();
    deliverSearchResult();
    ASSERT_EQ(fakes().deleted.size(), 2u);
    // The complete listed entry is handed to the delete, in the order of the listing.
    EXPECT_EQ(fakes().deleted[0], mine);
    EXPECT_EQ(fakes().deleted[1], mineUdp);
    // The digit in the prefix keeps out the line about the port having changed, which begins with
    // the same two words, so this looks for collision messages only.
    EXPECT_THAT(logsStartingWith("External port 4"), IsEmpty());
    ASSERT_EQ(fakes().added.size(), 1u);
    EXPECT_EQ(fakes().added[0].mapping.externalPort, "40000");
}

// Only our id as the description's first word marks a mapping as ours:
// a longer id that begins with ours (another product line's serial), ours
// inside another's text, or another case, is another device's mapping. It
// stays, and its port counts as taken.
TEST_F(Worker, AnotherDevicesMappingWithALongerIdSurvivesASetup)
{
    Mapping mine = other("40003", "TCP", "zarn012345 (198.18.0.3:40003) 40003 TCP");
    // Near misses of the id: one digit longer, one digit shorter, the id as the second word, the
    // id in capitals, and the id followed by a tab. The last shows that the first word must end
    // with a space.
    const Mapping others[] = {
        other("40000", "TCP", "zarn0123456 (198.18.0.4:40000) 40000 TCP"),
        other("40001", "TCP", "zarn01234 (198.18.0.5:40001) 40001 TCP"),
        other("40002", "TCP", "old zarn012345 entry"),
        other("40004", "TCP", "ZARN012345 (198.18.0.6:40004) 40004 TCP"),
        other("40005", "TCP", "zarn012345\t(198.18.0.7:40005) 40005 TCP"),
    };
    fakes().mappings.assign(std::begin(others), std::end(others));
    // Put in the middle, so that entries of other devices are passed both before and after the one
    // that is deleted.
    fakes().mappings.insert(fakes().mappings.begin() + 2, mine);
    // The five taken ports come first, so each is drawn, found in use and reported. The sixth
    // draw, 40003, is free because the stale mapping on it was deleted. Five redraws stay within
    // the limit of ten for this range.
    fakes().randomPorts = {40000, 40001, 40002, 40004, 40005, 40003};
    up();
    deliverSearchResult();
    EXPECT_THAT(fakes().deleted, ElementsAre(mine));
    for (const char *taken : {"40000", "40001", "40002", "40004", "40005"})
        EXPECT_EQ(countLog(LOG_INFO, std::string("External port ") + taken + " already in use!"), 1) << taken;
    ASSERT_EQ(fakes().added.size(), 1u);
    EXPECT_EQ(fakes().added[0].mapping.externalPort, "40003");
    EXPECT_EQ(traversalState.mappingActive, 1);
}

// The delete is answered with an error, yet the port is not counted as taken: one draw gives 40000
// and it is used at once. Adding over a mapping of the device's own is left for the gateway to
// accept or refuse.
TEST_F(Worker, FailedStaleDeleteStillFreesThePort)
{
    fakes().deleteRc = 501;
    fakes().mappings = {other("40000", "TCP", "zarn012345 (198.18.0.3:40000) 40000 TCP")};
    up();
    deliverSearchResult();
    EXPECT_EQ(fakes().deleted.size(), 1u);
    EXPECT_THAT(logsStartingWith("External port "), ElementsAre(LogLine{LOG_INFO, "External port changed to 40000"}));
    EXPECT_THAT(fakes().randomRanges, ElementsAre(std::make_pair(40000, 40009)));
    ASSERT_EQ(fakes().added.size(), 1u);
    EXPECT_EQ(fakes().added[0].mapping.externalPort, "40000");
    EXPECT_EQ(traversalState.mappingActive, 1);
}

class WithoutDeviceId : public PluginTest, public ::testing::WithParamInterface<OptStr> {};

TEST_P(WithoutDeviceId, NothingIsOurs)
{
    cfg().deviceId = GetParam();
    // The first entry begins with the word that stands in for a missing id in this device's own
    // descriptions. It still must not be deleted, since that word would fit any device without an
    // id.
    fakes().mappings = {other("40005", "TCP", "unidentified (198.18.0.3:40005) 40005 TCP"), other("40006")};
    up();
    deliverSearchResult();
    EXPECT_THAT(fakes().deleted, IsEmpty());
    ASSERT_EQ(fakes().added.size(), 1u);
    EXPECT_EQ(fakes().added[0].mapping.description, "unidentified (198.18.0.2:40000) 40000 TCP");
}

// The parameter is an optional, so the condition tests whether a value is there and not what it
// contains.
INSTANTIATE_TEST_SUITE_P(Ids, WithoutDeviceId, ::testing::Values(std::nullopt, std::string("")),
                         [](const auto &info) { return std::string(info.param ? "Empty" : "Absent"); });

TEST_F(Worker, EmptyListingUsesThePortAsChosen)
{
    cfg().port = std::string("8080");
    up();
    deliverSearchResult();
    EXPECT_THAT(fakes().deleted, IsEmpty());
    EXPECT_THAT(fakes().randomRanges, IsEmpty());
    EXPECT_EQ(fakes().added.at(0).mapping.externalPort, "8080");
}

// After a redraw the new port must be compared with the entire listing, not just with the entries
// after the one that collided.
TEST_F(Worker, CollisionRescansFromTheFirstEntry)
{
    Mapping noPort = other("0");
    // An entry without an external port occupies none and must be passed over.
    noPort.externalPort.reset();
    fakes().mappings = {noPort, other("40001"), other("40002", "UDP")};
    // The first port collides with the third entry and the second port with the one before it,
    // which a search going on from the point of the collision would miss. 40002 is listed for UDP,
    // so a port counts as taken whatever its protocol.
    fakes().randomPorts = {40002, 40001, 40005};
    up();
    deliverSearchResult();
    EXPECT_THAT(logsStartingWith("External port "),
                ElementsAre(LogLine{LOG_INFO, "External port 40002 already in use!"},
                            LogLine{LOG_INFO, "External port 40001 already in use!"},
                            LogLine{LOG_INFO, "External port changed to 40005"}));
    EXPECT_EQ(fakes().added.at(0).mapping.externalPort, "40005");
}

// A configured port is a preference as far as collisions go: when another device holds it, the
// setup draws from the range instead of failing.
TEST_F(Worker, ConfiguredPortInUseIsReplacedByARandomOne)
{
    cfg().port = std::string("8080");
    fakes().mappings = {other("8080")};
    fakes().randomPorts = {40003};
    up();
    deliverSearchResult();
    EXPECT_EQ(countLog(LOG_INFO, "External port 8080 already in use!"), 1);
    EXPECT_EQ(fakes().added.at(0).mapping.externalPort, "40003");
}

struct FullCase {
    const char *name;
    uint32_t minPort, maxPort;
    // A range of ten ports allows ten redraws, so with the port it started from there are 11
    // lines. The redraws are capped at 1000, which gives 1001 for the whole port space.
    int messages; // "already in use" lines: one per redraw, plus the last
};
void PrintTo(const FullCase &c, std::ostream *os) { *os << c.name; }
class AllPortsTaken : public PluginTest, public ::testing::WithParamInterface<FullCase> {};

TEST_P(AllPortsTaken, StopsAfterABoundAndHandlesItLikeARefusedAdd)
{
    const FullCase &c = GetParam();
    cfg().minPort = c.minPort;
    cfg().maxPort = c.maxPort;
    const uint32_t lo = std::min(c.minPort, c.maxPort), hi = std::max(c.minPort, c.maxPort);
    fakes().mappings.push_back(other(std::to_string(lo).c_str()));
    // At most 20 ports are listed even for the whole range. That is enough, because the fake keeps
    // answering with the low end, which is among them.
    for (uint32_t p = lo + 1; p <= hi && p < lo + 20; ++p)
        fakes().mappings.push_back(other(std::to_string(p).c_str()));
    // getRandomPort answers its low end whenever its queue is empty
    up();
    deliverSearchResult();
    std::string port = std::to_string(lo);
    EXPECT_EQ(countLog(LOG_INFO, "External port " + port + " already in use!"), c.messages);
    EXPECT_EQ(countLog(LOG_WARNING, "No free external port in " + std::to_string(lo) + "-" + std::to_string(hi)), 1)
        << dumpLogs();
    EXPECT_EQ(countLog(LOG_WARNING, "Failed to set up portmapping!"), 1);
    EXPECT_THAT(fakes().added, IsEmpty());
    EXPECT_THAT(fakes().published, IsEmpty());
    // The host is asked to call back in 60 s, as after a refused add. Together with the gateway
    // that is kept, this lets the later reload try again without a new search.
    EXPECT_THAT(fakes().alarms, ElementsAre(60u));
    EXPECT_EQ(traversalState.mapping, nullptr);
    EXPECT_EQ(traversalState.mappingActive, 0);
    EXPECT_NE(traversalState.gateway, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Ranges, AllPortsTaken,
                         ::testing::Values(FullCase{"OnePort", 40000, 40000, 2}, FullCase{"TenPorts", 40000, 40009, 11},
                                           FullCase{"WholeRangeIsCapped", 1, 65535, 1001},
                                           FullCase{"Reversed", 40009, 40000, 11}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Worker, RefusedAddArmsTheAlarmAndDrawsANewPort)
{
    fakes().addRcs = {606};
    // 40001 goes into the add that is refused. 40008 is drawn straight after the refusal and waits
    // in the state as the port for the next attempt.
    fakes().randomPorts = {40001, 40008};
    up();
    deliverSearchResult();
    EXPECT_EQ(countLog(LOG_WARNING, "Failed to set up portmapping!"), 1);
    EXPECT_THAT(fakes().alarms, ElementsAre(60u));
    EXPECT_THAT(fakes().published, IsEmpty());
    EXPECT_STREQ(traversalState.currentPort, "40008");
    EXPECT_EQ(traversalState.mapping, nullptr);
    EXPECT_EQ(traversalState.mappingActive, 0);
    EXPECT_NE(traversalState.gateway, nullptr);
    // Gateway, service and external address survive the refusal; the mapping alone is gone. The
    // retry builds on them.
    EXPECT_NE(traversalState.wanService, nullptr);
    EXPECT_STREQ(traversalState.currentIP, "203.0.113.7");

    // Refused stays as it is on refresh.
    resetCalls();
    refreshPlugin();
    EXPECT_THAT(callLog(), IsEmpty());
}

// The setup is called directly, with the plug-in up but no search result delivered. The calls
// listed are those of bringing it up, so the setup itself returned without making one.
TEST_F(Worker, NothingWithoutGateway)
{
    up();
    {
        // Both records are locked for the call, and the inner scope releases them before the
        // check.
        BothLocks locks(traversalState, config);
        setupPortMapping(traversalState, config);
    }
    EXPECT_THAT(callLog(), ElementsAre("writeConfigActive 0", "readConfig", "register"));
}

} // namespace

namespace {

// An add that got no answer may have been made: the worker deletes it at
// once (it is ours) and keeps it on record while that is not confirmed. One
// that was never sent made nothing.
struct LostCase {
    // addRc is the result of the add and deleteRcs are the results of the deletes that follow it,
    // in order. keptOnRecord means the mapping is still held as unconfirmed after the setup.
    const char *name;
    int addRc;
    std::vector<int> deleteRcs;
    bool deletedAtOnce;
    bool keptOnRecord;
};
void PrintTo(const LostCase &c, std::ostream *os) { *os << c.name; }
class LostAdd : public PluginTest, public ::testing::WithParamInterface<LostCase> {};

TEST_P(LostAdd, IsDeletedUnlessTheGatewayAnswered)
{
    const LostCase &c = GetParam();
    fakes().addRcs = {c.addRc};
    fakes().deleteRcs = std::deque<int>(c.deleteRcs.begin(), c.deleteRcs.end());
    fakes().randomPorts = {40001, 40008};
    up();
    deliverSearchResult();
    EXPECT_EQ(countLog(LOG_WARNING, "Failed to set up portmapping!"), 1);
    EXPECT_THAT(fakes().alarms, ElementsAre(60u));
    EXPECT_STREQ(traversalState.currentPort, "40008");
    if (c.deletedAtOnce) {
        ASSERT_EQ(fakes().deleted.size(), 1u);
        // The delete must name exactly the mapping that was sent. By this time the current port is
        // already the newly drawn one, so it cannot be rebuilt from the state.
        EXPECT_EQ(fakes().deleted[0], fakes().added.at(0).mapping);
    } else {
        EXPECT_THAT(fakes().deleted, IsEmpty());
    }
    EXPECT_EQ(traversalState.unconfirmed != nullptr, c.keptOnRecord);
    // The stop deletes what may still be there, once.
    resetCalls();
    stopPlugin();
    if (c.keptOnRecord) {
        // The port deleted is 40001, the one of the lost add, and not 40008, which was drawn but
        // not yet sent to the gateway.
        EXPECT_THAT(callLog(), ElementsAre("writeConfigActive 0", "delete 7 40001"));
    } else {
        EXPECT_THAT(callLog(), ElementsAre("writeConfigActive 0"));
    }
    EXPECT_EQ(traversalState.unconfirmed, nullptr);
}

// Positive codes are faults the gateway answered with, so no mapping was made. After a read error
// or a time-out the request may have arrived, hence the delete; 714 says that no such entry
// exists, which settles the matter as well as a success does. A delete that is lost too leaves the
// mapping on record.
INSTANTIATE_TEST_SUITE_P(
    Answers, LostAdd,
    ::testing::Values(LostCase{"Fault606", 606, {}, false, false}, LostCase{"Fault725", 725, {}, false, false},
                      LostCase{"ReadFailedDeleted", UPNP_E_SOCKET_READ, {0}, true, false},
                      LostCase{"TimedOutNotThere", UPNP_E_TIMEDOUT, {714}, true, false},
                      LostCase{"OutOfMemoryAfterSending", UPNP_E_OUTOF_MEMORY, {0}, true, false},
                      // Never sent: nothing can have been made, nothing
                      // to delete or keep on record.
                      LostCase{"NeverSentNoConnection", UPNP_E_SOCKET_CONNECT, {UPNP_E_SOCKET_CONNECT}, false, false},
                      LostCase{"NeverSentNoSocket", UPNP_E_OUTOF_SOCKET, {UPNP_E_OUTOF_SOCKET}, false, false},
                      LostCase{"NeverSentBadUrl", UPNP_E_INVALID_URL, {UPNP_E_INVALID_URL}, false, false},
                      LostCase{"NeverSentLocal", -1, {-1}, false, false},
                      LostCase{"ClosedDeleteLostToo", UPNP_E_SOCKET_READ, {UPNP_E_SOCKET_READ}, true, true},
                      LostCase{"BadResponseDeleteLost", UPNP_E_BAD_RESPONSE, {UPNP_E_SOCKET_WRITE}, true, true}),
    [](const auto &info) { return std::string(info.param.name); });

// Leaving the plug-in makes one more attempt at the delete. It has to come before the client is
// unregistered, because the request is sent with that client's handle.
TEST_F(Worker, ExitDeletesAnUnconfirmedAdd)
{
    fakes().addRcs = {UPNP_E_SOCKET_READ};
    fakes().deleteRcs = {UPNP_E_SOCKET_READ};
    up();
    deliverSearchResult();
    ASSERT_NE(traversalState.unconfirmed, nullptr);
    resetCalls();
    exitPlugin();
    EXPECT_THAT(callLog(), ElementsAre("writeConfigActive 0", "delete 7 40000", "unregister"));
}

// The host's reload on the alarm retries a refused setup on the same
// gateway with the port drawn after the refusal, without a restart.
class Retry : public PluginTest, public ::testing::WithParamInterface<OptStr> {};

TEST_P(Retry, TheAlarmsReloadRetriesWithTheDrawnPort)
{
    // None of the parameters is a usable port, so the port drawn after the refusal stands and the
    // reload has no reason to restart.
    cfg().port = GetParam();
    fakes().addRcs = {606};
    fakes().randomPorts = {40001, 40008};
    up();
    deliverSearchResult();
    ASSERT_STREQ(traversalState.currentPort, "40008");
    resetCalls();
    // A different address from the first setup, so that the publication shows whether the retry
    // asked the gateway again.
    fakes().externalIP = std::string("198.51.100.3");
    reloadPlugin();
    gateWaitIdle();
    // The shortened path of a retry: no registration, no description, no service lookup and no
    // second subscription, but a new address query and a new listing, since both may have changed
    // in the meantime.
    EXPECT_THAT(callLog(), ElementsAre("readConfig", "externalIP 7", "list 7", "add 40008", "writeConfig 1"));
    EXPECT_EQ(countLog(LOG_INFO, "Retrying the port mapping"), 1);
    EXPECT_EQ(countLog(LOG_INFO, "Restarting..."), 0);
    EXPECT_THAT(fakes().published, ElementsAre(Published{1, str("40008"), str("198.51.100.3")}));
    // The port was drawn at the time of the refusal and is used as it stands.
    EXPECT_THAT(fakes().randomRanges, IsEmpty());
    EXPECT_EQ(fakes().added.at(0).mapping.description, "zarn012345 (198.18.0.2:40008) 40008 TCP");
    EXPECT_EQ(traversalState.mappingActive, 1);
    // Active now: a reload finds nothing to do.
    resetCalls();
    // The configuration now names the port in use, so the reload sees no difference that would
    // call for a restart.
    cfg().port = std::string("40008");
    reloadPlugin();
    EXPECT_THAT(callLog(), ElementsAre("readConfig"));
}

INSTANTIATE_TEST_SUITE_P(Unconfigured, Retry,
                         ::testing::Values(std::nullopt, std::string("0"), std::string(""), std::string("70000")),
                         [](const auto &info) {
                             // A test name cannot be empty, so the absent and the empty value get
                             // words. The two others consist of digits and serve as names
                             // themselves.
                             return std::string(!info.param ? "Absent" : info.param->empty() ? "Empty" : info.param->c_str());
                         });

TEST_F(Worker, RetryRefusedAgainDrawsAgainAndArmsTheAlarmAgain)
{
    fakes().addRcs = {606, 606};
    // 40001 is refused in the first setup, 40008 in the retry, and 40003 is what remains for the
    // attempt after that.
    fakes().randomPorts = {40001, 40008, 40003};
    fakes().subscribeRc = -203;
    up();
    deliverSearchResult();
    resetCalls();
    // From here the subscription succeeds. The retry must ask for it again, because the first
    // attempt left the service without an id.
    fakes().subscribeRc = 0;
    reloadPlugin();
    gateWaitIdle();
    // the failed subscription is tried again, the refused port is not
    EXPECT_THAT(callLog(), ElementsAre("readConfig", "externalIP 7", "subscribe 7", "list 7", "add 40008", "alarm 60"));
    EXPECT_STREQ(traversalState.currentPort, "40003");
    EXPECT_STREQ(traversalState.wanService->sid, "uuid:sub-1");
}

TEST_F(Worker, RetryDeletesTheUnconfirmedAddFirst)
{
    fakes().addRcs = {UPNP_E_SOCKET_READ};
    fakes().deleteRcs = {UPNP_E_SOCKET_READ};
    fakes().randomPorts = {40001, 40008};
    up();
    deliverSearchResult();
    resetCalls();
    reloadPlugin();
    gateWaitIdle();
    // The leftover on 40001 is deleted before the listing is taken, and the new add follows both.
    // If the delete came later, an old mapping could still show up in the listing.
    EXPECT_THAT(callLog(),
                ElementsAre("readConfig", "externalIP 7", "delete 7 40001", "list 7", "add 40008", "writeConfig 1"));
    EXPECT_EQ(traversalState.unconfirmed, nullptr);
    resetCalls();
    stopPlugin();
    // The record was cleared when the delete succeeded, so the stop removes the active mapping and
    // does not ask for 40001 a second time.
    EXPECT_THAT(callLog(), ElementsAre("writeConfigActive 0", "delete 7 40008"));
}

// While the earlier lost add cannot be deleted, nothing more is added.
TEST_F(Worker, NoAddWhileAnEarlierLostAddStaysUnconfirmed)
{
    fakes().addRcs = {UPNP_E_SOCKET_READ};
    // One failure for the delete right after the lost add and one for the delete at the start of
    // the retry.
    fakes().deleteRcs = {UPNP_E_SOCKET_READ, UPNP_E_SOCKET_READ};
    fakes().randomPorts = {40001, 40008, 40003};
    up();
    deliverSearchResult();
    resetCalls();
    reloadPlugin();
    gateWaitIdle();
    // The listing is still taken, but no add follows; the alarm is armed so that a later reload
    // can try the delete again.
    EXPECT_THAT(callLog(), ElementsAre("readConfig", "externalIP 7", "delete 7 40001", "list 7", "alarm 60"));
    EXPECT_EQ(countLog(LOG_WARNING, "Failed to set up portmapping!"), 1);
    ASSERT_NE(traversalState.unconfirmed, nullptr);
    // The record still names the port that was sent, although another port has been drawn since.
    EXPECT_STREQ(traversalState.unconfirmed->externalPort, "40001");
}

// With a usable port configured, the reload does not go on with the port drawn after the refusal.
// It restarts, and the configured port is offered to the gateway again.
TEST_F(Worker, ConfiguredPortRefusedRestartsOnTheAlarmsReload)
{
    cfg().port = std::string("8080");
    fakes().addRcs = {606};
    up();
    deliverSearchResult();
    resetCalls();
    reloadPlugin();
    EXPECT_EQ(countLog(LOG_INFO, "Restarting..."), 1);
    EXPECT_EQ(countLog(LOG_INFO, "Retrying the port mapping"), 0);
    // A restart gives up the gateway, so the setup does not run again until a search result
    // arrives.
    deliverSearchResult();
    EXPECT_EQ(fakes().added.at(0).mapping.externalPort, "8080");
}

// The gateway's answer to GetExternalIPAddress is used only when it is an
// address; otherwise what was known before stays.
TEST_F(Worker, AddressThatIsNoAddressIsNotUsed)
{
    // The text appears in the warning as received, but goes neither into the state nor into what
    // is published. The mapping is still made and published as inactive.
    fakes().externalIP = std::string("not-an-ip;$(reboot)");
    up();
    deliverSearchResult();
    EXPECT_EQ(countLog(LOG_WARNING,
                       "Ignoring external IP address from GetExternalIPAddress, not an IPv4 address: not-an-ip;$(reboot)"),
              1);
    EXPECT_STREQ(traversalState.currentIP, "");
    EXPECT_THAT(fakes().published, ElementsAre(Published{0, str("40000"), str("")}));
}

TEST_F(Worker, RetryKeepsTheAddressKnownWhenTheNewOneIsNoAddress)
{
    fakes().addRcs = {606};
    up();
    deliverSearchResult();
    // Four parts separated by dots, but with signs, so it is not an IPv4 address. The address from
    // the first setup remains and is published as active with the retried mapping.
    fakes().externalIP = std::string("-1.-1.-1.-1");
    reloadPlugin();
    gateWaitIdle();
    EXPECT_STREQ(traversalState.currentIP, "203.0.113.7");
    EXPECT_EQ(fakes().published.back(), (Published{1, str("40000"), str("203.0.113.7")}));
}

} // namespace

namespace {
TEST_F(Worker, RetryWhoseWorkerCannotStartStaysRefused)
{
    fakes().addRcs = {606};
    fakes().randomPorts = {40001, 40008};
    up();
    deliverSearchResult();
    // The reload decides to retry, but the thread meant to do the work fails to start once.
    fakes().threadStartFailures = 1;
    resetCalls();
    reloadPlugin();
    EXPECT_THAT(callLog(), ElementsAre("readConfig"));
    EXPECT_NE(traversalState.gateway, nullptr);
    // The phase must fall back to refused. If it stayed at a setup in progress, the second reload
    // below would not start the retry.
    EXPECT_EQ(phaseOf(traversalState), Phase::Refused);
    reloadPlugin();
    gateWaitIdle();
    EXPECT_EQ(traversalState.mappingActive, 1) << dumpLogs();
    EXPECT_EQ(fakes().added.at(0).mapping.externalPort, "40008");
}
} // namespace

namespace {
// Ports the gateway lists are read as numbers: "08080" is 8080 in use; a
// listed mapping of ours whose port is no port is not sent back.
TEST_F(Worker, ListedPortsAreReadAsPorts)
{
    cfg().port = std::string("8080");
    Mapping padded = other("08080");
    // This and the next entry carry the device's id, so they would be deleted if their ports were
    // usable. The test expects a warning for each instead of a request to the gateway.
    Mapping oursNoPort = other("70000", "TCP", "zarn012345 (198.18.0.3:70000) 70000 TCP");
    Mapping oursEmpty = other("", "TCP", "zarn012345 old");
    fakes().mappings = {oursNoPort, oursEmpty, padded};
    fakes().randomPorts = {40003};
    up();
    deliverSearchResult();
    EXPECT_THAT(fakes().deleted, IsEmpty());
    // Complete lines are counted here: the text of the next check is the beginning of this one,
    // and each is still expected once.
    EXPECT_EQ(countLog(LOG_WARNING, "Not deleting a listed mapping whose external port is no port: 70000"), 1);
    EXPECT_EQ(countLog(LOG_WARNING, "Not deleting a listed mapping whose external port is no port: "), 1);
    EXPECT_EQ(countLog(LOG_INFO, "External port 8080 already in use!"), 1);
    EXPECT_EQ(fakes().added.at(0).mapping.externalPort, "40003");
}
} // namespace

namespace {
TEST_F(Worker, RetryDrawsAgainWhenTheRangeMovedAwayFromTheDrawnPort)
{
    fakes().addRcs = {606};
    // 40001 is refused and 40008 is drawn from the old range. After the reload has read
    // 50000-50009, 40008 lies outside, so the retry draws once more and gets 50005.
    fakes().randomPorts = {40001, 40008, 50005};
    up();
    deliverSearchResult();
    cfg().minPort = 50000;
    cfg().maxPort = 50009;
    reloadPlugin();
    gateWaitIdle();
    EXPECT_EQ(fakes().added.back().mapping.externalPort, "50005");
    EXPECT_EQ(fakes().randomRanges.back(), std::make_pair(50000, 50009));
}
} // namespace

// The worker's steps on records of the test's own: no plug-in brought up,
// no global state read.
namespace {

// Calls the steps of the setup directly on a state and a listing that belong to the fixture, so
// each rule can be tested without a gateway, a search or a worker thread.
class WorkerStep : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The fakes and the captured log outlive a single test, so they are emptied first.
        resetFakes();
        clearCapturedLogs();
    }
    void TearDown() override
    {
        // The state holds its port as a heap string and the listing is a chain of heap nodes. Both
        // are released here, whatever port the step under test has left behind.
        clearString(&state.currentPort);
        freeMappingList(list);
    }
    void setPort(const char *port) { replaceString(&state.currentPort, strdup(port)); }
    // The gateway's listing, in this order; an absent port gives an entry
    // without one.
    void listPorts(const std::vector<OptStr> &ports)
    {
        // Points at the link to be filled next, which keeps the given order and needs no special
        // case for the first node. It starts at the head, so a second call in the same test would
        // overwrite the first listing and leak it.
        PortMappingNode **tail = &list;
        for (const OptStr &p : ports) {
            auto *e = static_cast<PortMappingEntry *>(calloc(1, sizeof(PortMappingEntry)));
            e->externalPort = p ? strdup(p->c_str()) : nullptr;
            *tail = static_cast<PortMappingNode *>(calloc(1, sizeof(PortMappingNode)));
            (*tail)->entry = e;
            tail = &(*tail)->next;
        }
    }
    // Lists the ports from lo to hi, both included, without the one in except. Passing 0 leaves
    // none out, as 0 lies in none of the ranges used.
    void listRange(int lo, int hi, int except)
    {
        std::vector<OptStr> ports;
        for (int p = lo; p <= hi; ++p)
            if (p != except)
                ports.push_back(std::to_string(p));
        listPorts(ports);
    }
    TraversalState state{};
    PortMappingNode *list = nullptr;
};

TEST_F(WorkerStep, DrawPortAsksTheRangeAndFormatsTheAnswer)
{
    fakes().randomPorts = {40007};
    // The caller owns the string returned, so it goes into a wrapper that frees it.
    CString port(drawPort(PortRange{40000, 40009}));
    EXPECT_STREQ(port.get(), "40007");
    EXPECT_THAT(fakes().randomRanges, ElementsAre(std::make_pair(40000, 40009)));
}

// The limit is hi - lo + 1, at most 1000: 1000-1998 has 999 ports and 1000-1999 exactly 1000, so
// these two sit on either side of the point where the cap begins to matter.
TEST_F(WorkerStep, RedrawLimitIsTheRangesSizeUpTo1000)
{
    EXPECT_EQ(redrawLimit(PortRange{5000, 5000}), 1);
    EXPECT_EQ(redrawLimit(PortRange{40000, 40009}), 10);
    EXPECT_EQ(redrawLimit(PortRange{1000, 1998}), 999);
    EXPECT_EQ(redrawLimit(PortRange{1000, 1999}), 1000);
    EXPECT_EQ(redrawLimit(PortRange{1, 65535}), 1000);
}

struct ConfiguredCase {
    const char *name;
    OptStr port;
    // 0 stands for no port configured. It cannot be mistaken for a port, since valid ones begin at
    // 1.
    int result;
    bool said; // at priority 4
};
void PrintTo(const ConfiguredCase &c, std::ostream *os) { *os << c.name; }
class PortConfigured : public WorkerStep, public ::testing::WithParamInterface<ConfiguredCase> {};

TEST_P(PortConfigured, IsAPortOrNoneAndSaysWhatIsNoPort)
{
    const ConfiguredCase &c = GetParam();
    TraversalConfig cfg{};
    CString port(c.port ? strdup(c.port->c_str()) : nullptr);
    // The configuration borrows the pointer and the wrapper keeps ownership, so nothing in the
    // configuration has to be freed at the end.
    cfg.port = port.get();
    EXPECT_EQ(portConfigured(cfg), c.result);
    if (c.said)
        EXPECT_THAT(capturedLogs(), ElementsAre(LogLine{LOG_WARNING, "Configured external port is not a port in "
                                                                     "1-65535, using a random one: " + *c.port}));
    else
        EXPECT_THAT(capturedLogs(), IsEmpty());
    // The message speaks of a random port, but this step just decides that none is configured. The
    // draw is left to the caller.
    EXPECT_THAT(fakes().randomRanges, IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Values, PortConfigured,
                         ::testing::Values(ConfiguredCase{"Absent", std::nullopt, 0, false},
                                           ConfiguredCase{"Empty", std::string(""), 0, false},
                                           ConfiguredCase{"Zero", std::string("0"), 0, false},
                                           ConfiguredCase{"Port", std::string("8080"), 8080, false},
                                           ConfiguredCase{"LeadingZero", std::string("08080"), 8080, false},
                                           ConfiguredCase{"Above", std::string("65536"), 0, true},
                                           ConfiguredCase{"Text", std::string("12ab"), 0, true}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(WorkerStep, AFreePortIsKeptWithoutADraw)
{
    setPort("40003");
    // One neighbour of the port and three entries whose port is absent or unreadable. None of them
    // occupies 40003, and the unreadable ones cause neither a collision nor a message.
    listPorts({std::string("40004"), std::nullopt, std::string("abc"), std::string("")});
    EXPECT_EQ(avoidPortsInUse(state, PortRange{40000, 40009}, list), PortSearch::Free);
    EXPECT_STREQ(state.currentPort, "40003");
    EXPECT_THAT(fakes().randomRanges, IsEmpty());
    EXPECT_THAT(capturedLogs(), IsEmpty());
}

TEST_F(WorkerStep, AllButOnePortUsedFindsThatOne)
{
    setPort("40003");
    listRange(40000, 40009, 40007);
    // The state starts at 40003, which is taken, then 40009 and 40000 are drawn and are taken too.
    // 40007 is the gap in the listing, so 40001 stays in the queue, giving three messages and
    // three draws.
    fakes().randomPorts = {40009, 40000, 40007, 40001};
    EXPECT_EQ(avoidPortsInUse(state, PortRange{40000, 40009}, list), PortSearch::Free);
    EXPECT_STREQ(state.currentPort, "40007");
    EXPECT_THAT(capturedLogs(), ElementsAre(LogLine{LOG_INFO, "External port 40003 already in use!"},
                                            LogLine{LOG_INFO, "External port 40009 already in use!"},
                                            LogLine{LOG_INFO, "External port 40000 already in use!"}));
    EXPECT_EQ(fakes().randomRanges.size(), 3u);
}

// The ends of the port space: 65535 is the set's last bit.
TEST_F(WorkerStep, TheOnlyFreePortOfTheWholeSpaceIsFound)
{
    setPort("1");
    // Lists 1 to 65534 and leaves out the top port. From port 1 the search draws 65534, then
    // 65535, so two collisions are reported. A set one entry too small would go wrong exactly
    // here.
    listRange(1, 65535, 65535);
    fakes().randomPorts = {65534, 65535};
    EXPECT_EQ(avoidPortsInUse(state, PortRange{1, 65535}, list), PortSearch::Free);
    EXPECT_STREQ(state.currentPort, "65535");
    EXPECT_EQ(logsStartingWith("External port ").size(), 2u);
}

struct FullRangeCase {
    const char *name;
    int lo, hi;
    size_t draws; // redrawLimit
};
void PrintTo(const FullRangeCase &c, std::ostream *os) { *os << c.name; }
class FullRange : public WorkerStep, public ::testing::WithParamInterface<FullRangeCase> {};

TEST_P(FullRange, EndsAfterTheLimitAsToday)
{
    const FullRangeCase &c = GetParam();
    setPort(std::to_string(c.lo).c_str());
    // No port is left out, so the search can end only by reaching its limit.
    listRange(c.lo, c.hi, 0);
    // getRandomPort answers the low end whenever its queue is empty
    EXPECT_EQ(avoidPortsInUse(state, PortRange{c.lo, c.hi}, list), PortSearch::NoneFree);
    EXPECT_EQ(fakes().randomRanges.size(), c.draws);
    std::string port = std::to_string(c.lo);
    // One message for the port it started with and one for each draw. With the warning at the end
    // that makes draws + 2 lines, so 12 for the range of ten ports.
    EXPECT_EQ(countLog(LOG_INFO, "External port " + port + " already in use!"), int(c.draws) + 1);
    EXPECT_EQ(countLog(LOG_WARNING, "No free external port in " + port + "-" + std::to_string(c.hi)), 1);
    EXPECT_EQ(capturedLogs().size(), c.draws + 2);
    // A search that finds nothing leaves the last port drawn in the state; it does not clear it.
    EXPECT_STREQ(state.currentPort, port.c_str());
}

INSTANTIATE_TEST_SUITE_P(Ranges, FullRange,
                         ::testing::Values(FullRangeCase{"OnePort", 5000, 5000, 1},
                                           FullRangeCase{"TenPorts", 40000, 40009, 10},
                                           FullRangeCase{"WholeSpace", 1, 65535, 1000}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(WorkerStep, BuildMappingDescribesThePortForTheDevice)
{
    setPort("40002");
    TraversalConfig cfg{};
    CString id(strdup("zarn012345"));
    cfg.deviceId = id.get();
    // The port comes from the state, the id from the configuration and the client address from the
    // argument. The entry returned belongs to the caller and is freed by the wrapper.
    Owned<PortMappingEntry, freePortMapping> e(buildMapping(state, cfg, "198.18.0.2"));
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->remoteHost, "");
    EXPECT_STREQ(e->externalPort, "40002");
    EXPECT_STREQ(e->protocol, "TCP");
    EXPECT_STREQ(e->internalPort, "40002");
    EXPECT_STREQ(e->internalClient, "198.18.0.2");
    EXPECT_STREQ(e->enabled, "1");
    EXPECT_STREQ(e->description, "zarn012345 (198.18.0.2:40002) 40002 TCP");
    // In the port mapping protocol a lease of 0 means a mapping without an expiry time, which is
    // why the plug-in has to delete its mappings itself.
    EXPECT_STREQ(e->leaseDuration, "0");

    id.reset(strdup(""));
    // The reset above freed the string the configuration pointed to, so the pointer has to be set
    // again before the next call reads it.
    cfg.deviceId = id.get();
    e.reset(buildMapping(state, cfg, "198.18.0.2"));
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->description, "unidentified (198.18.0.2:40002) 40002 TCP");
}

} // namespace
