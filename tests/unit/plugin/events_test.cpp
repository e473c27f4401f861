// SPDX-License-Identifier: BSD-3-Clause
// handleUpnpEvent: gateway choice, bye-bye, renewal failure, address events.
#include "plugin_test.h"

#include <errno.h>

using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// Each row pairs a configured router with a location from a search answer. A row with accepted
// false and invalid null must be refused without the address complaint: in OtherAddress both texts
// are proper addresses and merely differ, and in NoSlashes the location has no host to judge.
struct RouterCase {
    const char *name;
    const char *router; // nullptr: absent
    const char *location;
    bool accepted;
    const char *invalid; // expected "One of these..." arguments, or nullptr
};
// GoogleTest finds this overload by argument-dependent lookup, so a failing row is reported by its
// name instead of as the raw bytes of the struct.
void PrintTo(const RouterCase &c, std::ostream *os) { *os << c.name; }

class RouterMatch : public PluginTest, public ::testing::WithParamInterface<RouterCase> {};

TEST_P(RouterMatch, AcceptsOnlyTheConfiguredRouter)
{
    const RouterCase &c = GetParam();
    cfg().router = str(c.router);
    fakes().ipService.reset(); // an accepted gateway then goes at once
    up();
    deliverSearchResult(c.location);

    EXPECT_EQ(countLog(LOG_INFO, std::string("Found gateway: ") + c.location), 1) << dumpLogs();
    auto invalid = logsStartingWith("One of these is not a valid IPv4 address: ");
    if (c.invalid) {
        EXPECT_THAT(invalid, ElementsAre(LogLine{LOG_INFO, std::string("One of these is not a valid IPv4 address: ") +
                                                              c.invalid}));
    } else {
        EXPECT_THAT(invalid, IsEmpty());
    }
    if (c.accepted) {
        EXPECT_THAT(fakes().findLocations, ElementsAre(c.location)); // one download for every candidate
    } else {
        EXPECT_THAT(fakes().findLocations, IsEmpty());
    }
}

// Only an exact dotted quad (inet_pton's form) equal to the router's is the
// router: octal, hexadecimal and padded forms are other texts, and a name
// that begins with the router's numbers is some other host.
const RouterCase kRouterCases[] = {
    {"PortAndPath", "198.18.0.1", "http://198.18.0.1:5000/rootDesc.xml", true, nullptr},
    {"PathOnly", "198.18.0.1", "http://198.18.0.1/rootDesc.xml", true, nullptr},
    {"HostOnly", "198.18.0.1", "http://198.18.0.1", true, nullptr},
    {"PortOnly", "198.18.0.1", "http://198.18.0.1:65535", true, nullptr},
    {"ZeroOctet", "10.0.0.0", "http://10.0.0.0:80/d.xml", true, nullptr},
    {"OtherAddress", "198.18.0.1", "http://198.18.0.2:5000/rootDesc.xml", false, nullptr},
    {"ImpostorName", "198.18.0.1", "http://198.18.0.1.anything.example:5000/rootDesc.xml", false,
     "198.18.0.1.anything.example, 198.18.0.1"},
    {"TrailingTextInHost", "192.168.1.1", "http://192.168.1.1.5/desc.xml", false, "192.168.1.1.5, 192.168.1.1"},
    {"UserInfo", "198.18.0.1", "http://x@198.18.0.1/d.xml", false, "x@198.18.0.1, 198.18.0.1"},
    {"QueryAfterHost", "198.18.0.1", "http://198.18.0.1?a=b", false, "198.18.0.1?a=b, 198.18.0.1"},
    {"OctalLeadingZero", "192.168.1.8", "http://192.168.1.010:80/desc.xml", false, "192.168.1.010, 192.168.1.8"},
    {"LeadingZeroIsNotDecimalEither", "192.168.1.10", "http://192.168.1.010:80/desc.xml", false,
     "192.168.1.010, 192.168.1.10"},
    {"Hexadecimal", "192.168.1.1", "http://0xC0.0xa8.1.1/desc.xml", false, "0xC0.0xa8.1.1, 192.168.1.1"},
    {"ThreeNumbers", "192.168.1.1", "http://192.168.257/desc.xml", false, "192.168.257, 192.168.1.1"},
    {"OctetAbove255", "192.168.1.1", "http://192.168.1.257/desc.xml", false, "192.168.1.257, 192.168.1.1"},
    {"SignedOctet", "192.168.1.1", "http://192.168.1.+1/desc.xml", false, "192.168.1.+1, 192.168.1.1"},
    {"TrailingTextInRouter", "192.168.1.1 (main)", "http://192.168.1.1:1900/desc.xml", false,
     "192.168.1.1, 192.168.1.1 (main)"},
    {"LeadingZeroInRouter", "198.18.0.01", "http://198.18.0.1/d.xml", false, "198.18.0.1, 198.18.0.01"},
    {"HostName", "192.168.1.1", "http://router.lan:5000/desc.xml", false, "router.lan, 192.168.1.1"},
    {"IPv6Literal", "192.168.1.1", "http://[fe80::1]:5000/desc.xml", false, "[fe80, 192.168.1.1"},
    {"RouterNotAnAddress", "gateway", "http://192.168.1.1/desc.xml", false, "192.168.1.1, gateway"},
    {"EmptyRouter", "", "http://192.168.1.1/desc.xml", false, nullptr},
    {"AbsentRouter", nullptr, "http://192.168.1.1/desc.xml", false, nullptr},
    {"NoSlashes", "192.168.1.1", "192.168.1.1:5000", false, nullptr},
};
// The row's name becomes part of the test's name, so it must be unique and made of letters, digits
// and underscores only.
INSTANTIATE_TEST_SUITE_P(Locations, RouterMatch, ::testing::ValuesIn(kRouterCases),
                         [](const auto &info) { return std::string(info.param.name); });

// The router's own address with anything but a port and a path after it is
// not taken either; the line says why.
struct RestCase {
    const char *name;
    const char *location;
};
class LocationRest : public PluginTest, public ::testing::WithParamInterface<RestCase> {};

TEST_P(LocationRest, OnlyAPortAndAPathMayFollowTheHost)
{
    // No router is set here: the test rests on the default configuration naming 198.18.0.1. The
    // host then matches, and only what follows it can be the reason for the refusal.
    fakes().ipService.reset();
    up();
    deliverSearchResult(GetParam().location);
    EXPECT_THAT(fakes().findLocations, IsEmpty());
    EXPECT_EQ(countLog(LOG_INFO, std::string("Location of 198.18.0.1 has more than a port and a path: ") +
                                     GetParam().location),
              1)
        << dumpLogs();
}

INSTANTIATE_TEST_SUITE_P(Locations, LocationRest,
                         ::testing::Values(RestCase{"PortZero", "http://198.18.0.1:0/d.xml"},
                                           RestCase{"PortAbove65535", "http://198.18.0.1:65536/d.xml"},
                                           RestCase{"LongPort", "http://198.18.0.1:123456789/d.xml"},
                                           RestCase{"EmptyPort", "http://198.18.0.1:/d.xml"},
                                           RestCase{"TextAfterPort", "http://198.18.0.1:80x/d.xml"},
                                           RestCase{"UserInfoAfterPort", "http://198.18.0.1:80@10.9.9.9/d.xml"}),
                         [](const auto &info) { return std::string(info.param.name); });

using Events = PluginTest;

TEST_F(Events, HostileTextInTheLogIsCutAndMadePrintable)
{
    fakes().ipService.reset();
    up();
    // The run of a's is a separate string because "a" is a hexadecimal digit: written in the same
    // literal, it would be read as part of the \x01 escape.
    std::string host = "198.18.0.1.\x01" + std::string(200, 'a');
    // The line break comes before the slash and so counts as part of the host. It lies far beyond
    // the cut, which is why only the uncut "Found gateway" line shows a question mark for it.
    std::string location = "http://" + host + "\n/d.xml";
    deliverSearchResult(location);
    EXPECT_THAT(fakes().findLocations, IsEmpty());
    EXPECT_EQ(countLog(LOG_INFO, "Found gateway: http://" + std::string("198.18.0.1.?") + std::string(200, 'a') +
                                     "?/d.xml"),
              1)
        << dumpLogs();
    auto lines = logsStartingWith("One of these is not a valid IPv4 address: ");
    ASSERT_EQ(lines.size(), 1u) << dumpLogs();
    // The address complaint keeps 64 characters of the host: 11 for "198.18.0.1.", one for the
    // replaced control character and 52 a's. The dots that mark the cut come on top of these.
    EXPECT_EQ(lines[0].text, "One of these is not a valid IPv4 address: 198.18.0.1.?" + std::string(52, 'a') +
                                    "..., 198.18.0.1");
}


TEST_F(Events, SearchResultWithErrorIsOnlyLogged)
{
    up();
    Discovery d = makeDiscovery(kGatewayLocation, kGatewayUDN, -7);
    EXPECT_EQ(deliver(UPNP_DISCOVERY_SEARCH_RESULT, d.get()), 0);
    // Lookups run on a worker thread, so the wait must come before the checks; otherwise a lookup
    // started by mistake could be noted after the test had already passed.
    gateWaitIdle();
    EXPECT_THAT(capturedLogs(), ElementsAre(LogLine{LOG_WARNING, "Error in Discovery: -7"}));
    EXPECT_THAT(fakes().findLocations, IsEmpty());
}

// An event the traversal's phase has no use for is said once at priority
// 7, and reaches neither the gateway nor the bus nor the state.
enum class Reach {
    Up,        // init only: no gateway chosen yet
    Active,    // mapped
    AfterStop, // mapped, then stopped: no gateway, and no new search yet
};
enum class Send {
    SearchAnswers, // ours and another device's
    ByeBye,
    FailedRenewal,
    AddressEvent,
};
struct IgnoredCase {
    const char *name;
    Reach reach;
    Send send;
    const char *heldIP; // traversalState.currentIP after it (null: none)
    std::vector<LogLine> logs;
};
void PrintTo(const IgnoredCase &c, std::ostream *os) { *os << c.name; }

class IgnoredInPhase : public PluginTest, public ::testing::WithParamInterface<IgnoredCase> {};

TEST_P(IgnoredInPhase, ReachesNothingAndIsSaidAtPriority7)
{
    const IgnoredCase &c = GetParam();
    switch (c.reach) {
    case Reach::Up:
        up();
        resetCalls();
        break;
    case Reach::Active:
        activate();
        break;
    case Reach::AfterStop:
        activate();
        stopPlugin();
        resetCalls();
        break;
    }
    switch (c.send) {
    case Send::SearchAnswers:
        deliverSearchResult();
        deliverSearchResult("http://198.18.0.1:5000/other.xml", "uuid:other");
        break;
    case Send::ByeBye: {
        Discovery bye = makeDiscovery(kGatewayLocation, kGatewayUDN);
        EXPECT_EQ(deliver(UPNP_DISCOVERY_ADVERTISEMENT_BYEBYE, bye.get()), 0);
        break;
    }
    case Send::FailedRenewal:
        EXPECT_EQ(deliver(UPNP_EVENT_AUTORENEWAL_FAILED, nullptr), 0);
        break;
    case Send::AddressEvent: {
        EventRecord ev("uuid:sub-1", propertySet({"<ExternalIPAddress>198.51.100.4</ExternalIPAddress>"}));
        EXPECT_EQ(deliver(UPNP_EVENT_RECEIVED, ev.event), 0);
        break;
    }
    }
    gateWaitIdle();
    EXPECT_THAT(callLog(), IsEmpty());
    EXPECT_THAT(fakes().published, IsEmpty());
    EXPECT_THAT(capturedLogs(), ::testing::ElementsAreArray(c.logs));
    EXPECT_STREQ(traversalState.currentIP, c.heldIP);
}

const LogLine kAnswerWhileActive{LOG_DEBUG, "Ignoring a search answer: the traversal is active"};
const IgnoredCase kIgnoredCases[] = {
    {"SearchAnswersWhileActive", Reach::Active, Send::SearchAnswers, "203.0.113.7",
     {kAnswerWhileActive, kAnswerWhileActive}},
    {"ByeByeWhileIdle", Reach::Up, Send::ByeBye, nullptr,
     {{LOG_DEBUG, "Ignoring a bye-bye: the traversal is idle"}}},
    {"FailedRenewalWhileActive", Reach::Active, Send::FailedRenewal, "203.0.113.7",
     {{LOG_DEBUG, "Ignoring a failed renewal: the traversal is active"}}},
    // A subscription made before the stop may still fail to renew: a new
    // search would map the port after the stop and leave it at exit.
    {"FailedRenewalWhileStopping", Reach::AfterStop, Send::FailedRenewal, nullptr,
     {{LOG_DEBUG, "Ignoring a failed renewal: the traversal is stopping"}}},
    {"AddressEventWhileIdle", Reach::AfterStop, Send::AddressEvent, nullptr,
     {{LOG_DEBUG, "Ignoring an address event: the traversal is idle"}}},
};
INSTANTIATE_TEST_SUITE_P(EventByPhase, IgnoredInPhase, ::testing::ValuesIn(kIgnoredCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Events, RefusedGatewayLetsALaterResultBeAccepted)
{
    fakes().ipService.reset();
    up();
    deliverSearchResult();
    EXPECT_EQ(countLog(LOG_WARNING, std::string("No connected IP or PPP service found for device ") + kGatewayUDN), 1);
    EXPECT_EQ(traversalState.gateway, nullptr);
    EXPECT_THAT(fakes().searches, IsEmpty()); // no new search by itself
    // Once the service is back, the same answer must lead to an active mapping. That works only if
    // the refusal has released the gateway, since answers are ignored while one is chosen.
    fakes().ipService = FakeService{};
    deliverSearchResult();
    EXPECT_EQ(traversalState.mappingActive, 1) << dumpLogs();
}

TEST_F(Events, ByeByeOfTheGatewayRestarts)
{
    activate();
    Discovery bye = makeDiscovery(kGatewayLocation, kGatewayUDN);
    EXPECT_EQ(deliver(UPNP_DISCOVERY_ADVERTISEMENT_BYEBYE, bye.get()), 0);
    EXPECT_EQ(countLog(LOG_INFO, "Bye bye IGD"), 1);
    // The order is part of the check: the status goes inactive first, then port 40000 is deleted
    // with client handle 7, and only then does the new search start. Deleting later would be too
    // late, as the restart forgets the gateway and the mapping.
    EXPECT_THAT(callLog(), ElementsAre("writeConfigActive 0", "delete 7 40000", "search 7"));
    EXPECT_THAT(fakes().searches, ElementsAre(kIgdType));
    EXPECT_EQ(traversalState.gateway, nullptr);
    EXPECT_EQ(traversalState.mapping, nullptr);
    EXPECT_EQ(traversalState.mappingActive, 0);
}

TEST_F(Events, ByeByeOfAnotherDeviceChangesNothing)
{
    activate();
    Discovery other = makeDiscovery("http://198.18.0.9:80/d.xml", "uuid:printer");
    deliver(UPNP_DISCOVERY_ADVERTISEMENT_BYEBYE, other.get());
    EXPECT_THAT(callLog(), IsEmpty());
    EXPECT_THAT(capturedLogs(), IsEmpty());
    EXPECT_EQ(traversalState.mappingActive, 1);
}

TEST_F(Events, ByeByeWithErrorIsOnlyLogged)
{
    activate();
    Discovery bye = makeDiscovery(kGatewayLocation, kGatewayUDN, -3);
    deliver(UPNP_DISCOVERY_ADVERTISEMENT_BYEBYE, bye.get());
    EXPECT_THAT(capturedLogs(), ElementsAre(LogLine{LOG_WARNING, "Error in Discovery ByeBye: -3"}));
    EXPECT_THAT(callLog(), IsEmpty());
}

TEST_F(Events, ByeByeWhileDisabledNeitherTearsDownNorSearches)
{
    cfg().enabled = 0;
    up();
    deliverSearchResult(); // results are still judged without a client
    ASSERT_EQ(traversalState.mappingActive, 1);
    // The mapping was made active just above, so its calls must be dropped before the bye-bye; the
    // empty call log below then speaks for the bye-bye alone.
    resetCalls();
    Discovery bye = makeDiscovery(kGatewayLocation, kGatewayUDN);
    deliver(UPNP_DISCOVERY_ADVERTISEMENT_BYEBYE, bye.get());
    EXPECT_EQ(countLog(LOG_INFO, "Bye bye IGD"), 1);
    // The bye-bye is still recognised and logged, but with enabled at 0 no status change, delete
    // or search may follow from it.
    EXPECT_THAT(callLog(), IsEmpty());
}

// No gateway chosen (here: none answered yet) restarts the traversal.
TEST_F(Events, RenewalFailureWithoutGatewayRestarts)
{
    up();
    resetCalls();
    deliver(UPNP_EVENT_AUTORENEWAL_FAILED, nullptr);
    EXPECT_THAT(capturedLogs(), ElementsAre(LogLine{LOG_INFO, "IGD restarted"}));
    EXPECT_THAT(callLog(), ElementsAre("writeConfigActive 0", "search 7"));
}

// A failed renewal turned away after a stop (IgnoredInPhase) leaves the
// traversal to the next search: after it, one restarts as usual.
TEST_F(Events, RenewalFailureAfterStopAndStartRestarts)
{
    activate();
    stopPlugin();
    EXPECT_EQ(deliver(UPNP_EVENT_AUTORENEWAL_FAILED, nullptr), 0);
    startPlugin();
    resetCalls();
    deliver(UPNP_EVENT_AUTORENEWAL_FAILED, nullptr);
    EXPECT_THAT(capturedLogs(), ElementsAre(LogLine{LOG_INFO, "IGD restarted"}));
    EXPECT_THAT(callLog(), ElementsAre("writeConfigActive 0", "search 7"));
}

TEST_F(Events, RenewalFailureWhileDisabledOnlyLogs)
{
    cfg().enabled = 0;
    up();
    resetCalls();
    EXPECT_EQ(deliver(UPNP_EVENT_AUTORENEWAL_FAILED, nullptr), 0);
    // The restart is logged although nothing is sent: while disabled, this line is no proof that a
    // search went out.
    EXPECT_THAT(capturedLogs(), ElementsAre(LogLine{LOG_INFO, "IGD restarted"}));
    EXPECT_THAT(callLog(), IsEmpty());
}

TEST_F(Events, ActionCompleteLogsOnlyAnError)
{
    up();
    clearCapturedLogs();
    UpnpActionComplete *ac = UpnpActionComplete_new();
    deliver(UPNP_CONTROL_ACTION_COMPLETE, ac);
    EXPECT_THAT(capturedLogs(), IsEmpty());
    // The same record goes in twice. Newly made it carries error code 0 and must stay silent; only
    // the code set here brings the warning.
    UpnpActionComplete_set_ErrCode(ac, 501);
    deliver(UPNP_CONTROL_ACTION_COMPLETE, ac);
    EXPECT_THAT(capturedLogs(), ElementsAre(LogLine{LOG_WARNING, "Error in Action Complete: 501"}));
    UpnpActionComplete_delete(ac);
}

TEST_F(Events, OtherEventTypesDoNothing)
{
    activate();
    // Every type goes in with a null record, so the handler must pass these over before it touches
    // the record.
    for (int t : {0, 2, 3, 4, 7, 8, 10, 11, 12, 14, 15, 99})
        EXPECT_EQ(deliver(static_cast<Upnp_EventType>(t), nullptr), 0);
    EXPECT_THAT(callLog(), IsEmpty());
    EXPECT_THAT(capturedLogs(), IsEmpty());
}

TEST_F(Events, CallbacksWhileDownTouchNothing)
{
    Discovery d = makeDiscovery(kGatewayLocation, kGatewayUDN);
    // The identifier is the one the fake subscription hands out by default, so the event cannot be
    // turned down merely for carrying a foreign one.
    EventRecord ev("uuid:sub-1", propertySet({"<ExternalIPAddress>1.2.3.4</ExternalIPAddress>"}));
    // The first round runs before any start and the second after a full start and exit, so the
    // handler must behave the same with state never set up and with state torn down.
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(deliver(UPNP_DISCOVERY_SEARCH_RESULT, d.get()), 0);
        EXPECT_EQ(deliver(UPNP_DISCOVERY_ADVERTISEMENT_BYEBYE, d.get()), 0);
        EXPECT_EQ(deliver(UPNP_EVENT_RECEIVED, ev.event), 0);
        EXPECT_EQ(deliver(UPNP_EVENT_AUTORENEWAL_FAILED, nullptr), 0);
        gateWaitIdle();
        EXPECT_THAT(capturedLogs(), IsEmpty());
        EXPECT_THAT(callLog(), IsEmpty());
        // and again after a life cycle
        up();
        exitPlugin();
        // Without this the second round would find the calls of up() and exitPlugin() in the log
        // and fail.
        resetCalls();
    }
}

// Address events ------------------------------------------------------

class AddressEvents : public PluginTest {
protected:
    // The default identifier equals the one the fakes grant, so events count as the plugin's own
    // unless a test says otherwise. The record is destroyed when send() returns, so the handler
    // must have finished with the document by then.
    void send(const std::vector<std::string> &props, const std::string &sid = "uuid:sub-1")
    {
        EventRecord ev(sid, propertySet(props));
        EXPECT_EQ(deliver(UPNP_EVENT_RECEIVED, ev.event), 0);
    }
    static std::string ip(const std::string &v) { return "<ExternalIPAddress>" + v + "</ExternalIPAddress>"; }
};

// An evented address is never published as it stands: anyone who knows
// the SID can send one. One that differs from what the gateway told makes
// the plug-in ask the router, whose answer alone is published.
TEST_F(AddressEvents, ANewAddressIsAskedOfTheRouterAndItsAnswerPublished)
{
    struct Case {
        const char *evented;
        OptStr answer; // the router's (none: no answer)
        const char *held;
        bool published;
    };
    const Case cases[] = {
        {"198.51.100.4", std::string("198.51.100.4"), "198.51.100.4", true}, // the router's own event
        {"6.6.6.6", std::string("203.0.113.7"), "203.0.113.7", false},       // forged: the router disagrees
        {"6.6.6.6", std::string("198.51.100.9"), "198.51.100.9", true},      // the router's word, not the event's
        {"6.6.6.6", std::nullopt, "203.0.113.7", false},                     // no answer tells nothing
        {"", std::string(""), "", true},                                     // the router has none either
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.evented) + " / " + c.answer.value_or("(no answer)"));
        activate();
        fakes().externalIP = c.answer;
        send({ip(c.evented)});
        EXPECT_EQ(fakes().externalIPAsked, 1);
        EXPECT_STREQ(traversalState.currentIP, c.held);
        if (c.published)
            EXPECT_THAT(fakes().published, ElementsAre(Published{*c.held ? 1 : 0, str("40000"), str(c.held)}));
        else
            EXPECT_THAT(fakes().published, IsEmpty());
        EXPECT_EQ(countLog(LOG_INFO, "Asking the gateway for its external address after an event"), 1);
        EXPECT_EQ(countLog(LOG_INFO, "External IP address changed to 6.6.6.6"), 0);
        gateWaitIdle();
        exitPlugin();
        resetFakes();
        clearCapturedLogs();
    }
}

// What the gateway told already needs no question.
TEST_F(AddressEvents, TheKnownAddressAsksNothing)
{
    activate();
    send({ip("203.0.113.7")});
    EXPECT_THAT(callLog(), IsEmpty());
}

TEST_F(AddressEvents, OneQuestionForAMessageOfSeveralProperties)
{
    activate();
    fakes().externalIP = std::string("198.51.100.5");
    send({"<PortMappingNumberOfEntries>3</PortMappingNumberOfEntries>", ip("198.51.100.4"),
          "<ConnectionStatus>Connected</ConnectionStatus>", ip("198.51.100.5")});
    EXPECT_EQ(fakes().externalIPAsked, 1);
    EXPECT_STREQ(traversalState.currentIP, "198.51.100.5");
    EXPECT_THAT(fakes().published, ElementsAre(Published{1, str("40000"), str("198.51.100.5")}));
}

TEST_F(AddressEvents, AnyPrefixOnTheVariableButOnlyEColonOnTheProperty)
{
    activate();
    fakes().externalIP = std::string("198.51.100.6");
    send({"<s:ExternalIPAddress xmlns:s=\"urn:x\">198.51.100.6</s:ExternalIPAddress>"});
    EXPECT_STREQ(traversalState.currentIP, "198.51.100.6");

    resetCalls();
    EventRecord ev("uuid:sub-1", "<e:propertyset xmlns:e=\"urn:schemas-upnp-org:event-1-0\" xmlns:p=\"urn:p\">"
                                 "<p:property><ExternalIPAddress>9.9.9.9</ExternalIPAddress></p:property>"
                                 "<e:property/></e:propertyset>");
    deliver(UPNP_EVENT_RECEIVED, ev.event);
    EXPECT_STREQ(traversalState.currentIP, "198.51.100.6");
    EXPECT_THAT(callLog(), IsEmpty());
}

TEST_F(AddressEvents, ZeroAddressAsksTheGateway)
{
    activate();
    fakes().externalIP = std::string("198.51.100.8");
    send({ip("0.0.0.0")});
    EXPECT_EQ(fakes().externalIPAsked, 1);
    EXPECT_THAT(fakes().published, ElementsAre(Published{1, str("40000"), str("198.51.100.8")}));

    // The gateway answers that it has none: published as inactive with an
    // empty address.
    resetCalls();
    fakes().externalIP.reset();
    fakes().externalIPRc = 0;
    send({ip("0.0.0.0")});
    EXPECT_STREQ(traversalState.currentIP, "");
    EXPECT_THAT(fakes().published, ElementsAre(Published{0, str("40000"), str("")}));
}

TEST_F(AddressEvents, OtherSubscriptionsAreNotTrusted)
{
    activate();
    send({ip("6.6.6.6")}, "uuid:old-subscription");
    // An empty identifier must be refused too, not read as "any subscription".
    send({ip("6.6.6.6")}, "");
    EXPECT_STREQ(traversalState.currentIP, "203.0.113.7");
    EXPECT_THAT(callLog(), IsEmpty());
    EXPECT_EQ(countLog(LOG_DEBUG, "Ignoring event of subscription uuid:old-subscription"), 1);
}

// Our subscription's sequence: a message that repeats it or goes back (its
// SEQ again, an older one, or 0 after the first) is a replay, said at
// priority 7; the sequence wraps from 4294967295 to 1. In sequence or not,
// an address that differs from the router's is only ever asked about.
TEST_F(AddressEvents, TheSequenceIsKeptAndEveryNewAddressIsAsked)
{
    activate();
    fakes().externalIP = std::string("198.51.100.50");
    struct Step {
        uint32_t seq;
        bool inSequence;
        uint32_t last; // in the refusal's line
    };
    const Step steps[] = {{0, true, 0},           {5, true, 0},           {5, false, 5},
                          {4, false, 5},          {0, false, 5},          {6, true, 0},
                          // more than half the ring ahead is behind
                          {4294967295u, false, 6}, {2147483653u, true, 0}, {4294967295u, true, 0},
                          {1, true, 0},           {4294967295u, false, 1}, {0, false, 1}};
    for (const Step &st : steps) {
        resetCalls();
        EventRecord ev("uuid:sub-1", propertySet({ip("7.7.7." + std::to_string(st.seq % 200))}), st.seq);
        deliver(UPNP_EVENT_RECEIVED, ev.event);
        EXPECT_EQ(countLog(LOG_DEBUG, "Ignoring event " + std::to_string(st.seq) + " of subscription uuid:sub-1: not after " +
                                          std::to_string(st.last)),
                  st.inSequence ? 0 : 1)
            << "SEQ " << st.seq << dumpLogs();
        EXPECT_EQ(fakes().externalIPAsked, 1) << "SEQ " << st.seq;
        EXPECT_STREQ(traversalState.currentIP, "198.51.100.50") << "SEQ " << st.seq;
    }
}

// The comparison alone: SEQ counts 1 to 4294967295 and wraps to 1, 0 comes
// only first, and less than half the ring ahead is after.
TEST(SeqIsNewer, SerialNumberOrderOnTheRingWithoutZero)
{
    const struct {
        uint32_t seq, last;
        bool newer;
    } cases[] = {
        {1, 0, true},            // after the initial event, anything but 0
        {4294967295u, 0, true},
        {0, 0, false},           // 0 again
        {0, 5, false},           // 0 after the first
        {0, 4294967295u, false}, // the wrap skips 0
        {6, 5, true},
        {5, 5, false}, // equal
        {4294967295u, 4294967295u, false},
        {4, 5, false},
        {1, 4294967295u, true}, // the wrap: 4294967295, then 1
        {2, 4294967294u, true},
        {4294967295u, 1, false}, // one behind, across the wrap
        {2147483648u, 1, true},  // 2^31 - 1 ahead: the farthest still after
        {2147483649u, 1, false}, // 2^31 ahead: behind
        {2147483653u, 6, true},
        {4294967295u, 6, false}, // far ahead is behind
        {1, 2147483647u, false}, // far behind
        {2147483646u, 2147483647u, false},
        {1, 2147483649u, true},  // 2^31 - 1 ahead, across the wrap
        {1, 2147483648u, false}, // 2^31 ahead, across the wrap
    };
    for (const auto &c : cases)
        EXPECT_EQ(seqIsNewer(c.seq, c.last), c.newer) << "SEQ " << c.seq << " after " << c.last;
}

// A sender who knows the SID picks a SEQ far ahead: its address is not
// published, and the router's own next event, now refused as old, still
// gets the router's new address published.
TEST_F(AddressEvents, AForgedSequenceNeitherPublishesNorSilencesTheRouter)
{
    activate();
    {
        EventRecord router("uuid:sub-1", propertySet({ip("203.0.113.7")}), 0);
        deliver(UPNP_EVENT_RECEIVED, router.event);
        EventRecord forged("uuid:sub-1", propertySet({ip("6.6.6.6")}), 2147483647u);
        deliver(UPNP_EVENT_RECEIVED, forged.event);
    }
    EXPECT_EQ(fakes().externalIPAsked, 1);
    EXPECT_THAT(fakes().published, IsEmpty());
    fakes().externalIP = std::string("198.51.100.9");
    EventRecord next("uuid:sub-1", propertySet({ip("198.51.100.9")}), 1);
    deliver(UPNP_EVENT_RECEIVED, next.event);
    EXPECT_EQ(countLog(LOG_DEBUG, "Ignoring event 1 of subscription uuid:sub-1: not after 2147483647"), 1);
    EXPECT_EQ(fakes().externalIPAsked, 2);
    EXPECT_THAT(fakes().published, ElementsAre(Published{1, str("40000"), str("198.51.100.9")}));
    EXPECT_EQ(countLog(LOG_INFO, "External IP address changed to 6.6.6.6"), 0);
}

TEST_F(AddressEvents, ANewSubscriptionCountsFromZeroAgain)
{
    activate();
    send({ip("198.51.100.1")}, "uuid:sub-1");
    {
        EventRecord ev("uuid:sub-1", propertySet({ip("198.51.100.2")}), 900);
        deliver(UPNP_EVENT_RECEIVED, ev.event);
    }
    // Another subscription's events are not ours, and count for nothing.
    {
        EventRecord ev("uuid:other", propertySet({ip("7.7.7.7")}), 901);
        deliver(UPNP_EVENT_RECEIVED, ev.event);
    }
    stopPlugin();
    startPlugin();
    deliverSearchResult();
    ASSERT_EQ(traversalState.mappingActive, 1);
    resetCalls();
    fakes().externalIP = std::string("198.51.100.3");
    EventRecord first("uuid:sub-1", propertySet({ip("198.51.100.3")}), 0);
    deliver(UPNP_EVENT_RECEIVED, first.event);
    EXPECT_STREQ(traversalState.currentIP, "198.51.100.3");
    fakes().externalIP = std::string("198.51.100.4");
    EventRecord second("uuid:sub-1", propertySet({ip("198.51.100.4")}), 1);
    deliver(UPNP_EVENT_RECEIVED, second.event);
    EXPECT_STREQ(traversalState.currentIP, "198.51.100.4");
    EXPECT_THAT(logsStartingWith("Ignoring event "), IsEmpty());
}

TEST_F(AddressEvents, NothingIsTrustedWithoutASubscription)
{
    // The subscription fails but the mapping still becomes active, so only the missing
    // subscription can be the reason for ignoring the events below.
    fakes().subscribeRc = -1;
    activate();
    // With no subscription there is no identifier to compare with, and an empty one in the event
    // must not pass for a match. The next event carries the identifier the fake would have
    // granted, and that must not help either.
    send({ip("6.6.6.6")}, "");
    send({ip("6.6.6.6")}, "uuid:sub-1");
    EXPECT_STREQ(traversalState.currentIP, "203.0.113.7");
    EXPECT_THAT(callLog(), IsEmpty());
}

TEST_F(AddressEvents, NotYetActiveTakesTheRoutersAnswerWithoutPublishing)
{
    fakes().addRcs = {606};
    up();
    deliverSearchResult(); // Refused
    ASSERT_EQ(traversalState.mappingActive, 0);
    resetCalls();
    fakes().externalIP = std::string("198.51.100.4");
    send({ip("6.6.6.6")});
    EXPECT_STREQ(traversalState.currentIP, "198.51.100.4");
    EXPECT_THAT(callLog(), ElementsAre("externalIP 7"));
}

} // namespace

namespace {
// pupnp copies the event URL into a buffer of 256 bytes before it
// subscribes: a longer one would be cut and another path asked. No request
// then; the setup goes on without events.
TEST_F(Events, AnEventURLThatPupnpWouldCutIsNotSubscribedTo)
{
    for (size_t length : {255u, 256u}) {
        SCOPED_TRACE(length);
        std::string url = "http://198.18.0.1:5000/";
        url += std::string(length - url.size(), 'e');
        fakes().ipService->eventSubURL = url;
        up();
        deliverSearchResult();
        EXPECT_EQ(traversalState.mappingActive, 1);
        if (length < 256) {
            EXPECT_THAT(fakes().subscribedURLs, ElementsAre(url));
        } else {
            EXPECT_THAT(fakes().subscribedURLs, IsEmpty());
            EXPECT_EQ(countLog(LOG_WARNING, "Event URL longer than 255 bytes: going on without events"), 1);
        }
        gateWaitIdle();
        exitPlugin();
        resetFakes();
        clearCapturedLogs();
    }
}

TEST_F(Events, WorkerThatCannotStartReleasesTheGateway)
{
    fakes().threadStartFailures = 1;
    up();
    deliverSearchResult();
    EXPECT_EQ(countLog(LOG_ERR, "Failed to start the port-mapping worker: " + std::to_string(EAGAIN)), 1);
    // The gateway has to be released when its worker cannot start; otherwise the answer delivered
    // next would be ignored as if a traversal were active.
    EXPECT_EQ(traversalState.gateway, nullptr);
    EXPECT_THAT(fakes().findTypes, IsEmpty());
    deliverSearchResult();
    EXPECT_EQ(traversalState.mappingActive, 1) << dumpLogs();
}
} // namespace

namespace {

// This fixture serves TEST_P and TEST_F alike. Only the former may call GetParam(), which has no
// value in the plain tests. send() puts all its values into one event, one property for each.
class AddressChecks : public PluginTest, public ::testing::WithParamInterface<std::string> {
protected:
    static void send(const std::vector<std::string> &values)
    {
        std::vector<std::string> props;
        for (const auto &v : values)
            props.push_back("<ExternalIPAddress>" + v + "</ExternalIPAddress>");
        EventRecord ev("uuid:sub-1", propertySet(props));
        deliver(UPNP_EVENT_RECEIVED, ev.event);
    }
};

// Anything but a dotted quad (or "") from the gateway is logged and
// refused: the address known before stays, nothing is published.
TEST_P(AddressChecks, EventedTextThatIsNoAddressIsRefused)
{
    const std::string &value = GetParam();
    activate();
    send({value});
    EXPECT_STREQ(traversalState.currentIP, "203.0.113.7");
    EXPECT_THAT(callLog(), IsEmpty());
    std::string shown;
    for (char ch : value.substr(0, 64))
        shown += ch >= 0x20 && ch < 0x7f ? ch : '?';
    if (value.size() > 64)
        shown += "...";
    EXPECT_THAT(capturedLogs(),
                ElementsAre(LogLine{LOG_WARNING, "Ignoring external IP address from an event, not an IPv4 address: " + shown}));
}

// The values hold characters that test names may not contain, so the names are built from
// positions; inserting a value renumbers the cases after it.
INSTANTIATE_TEST_SUITE_P(Values, AddressChecks,
                         ::testing::Values("not-an-ip;$(reboot)", "-1.-1.-1.-1", std::string(60000, '7'), "1.2.3",
                                           "1.2.3.4.5", "01.2.3.4", "1.2.3.04", " 1.2.3.4", "1.2.3.4 ", "256.1.1.1",
                                           "0x7f.0.0.1", "::1", "1.2.3.4/24", "1.2.3.4\n"),
                         [](const auto &info) { return "Case" + std::to_string(info.index); });

TEST_F(AddressChecks, ZeroAddressWithAnAnswerThatIsNoAddressChangesNothing)
{
    activate();
    fakes().externalIP = std::string("203.0.113.999");
    send({"0.0.0.0"});
    EXPECT_EQ(fakes().externalIPAsked, 1);
    EXPECT_STREQ(traversalState.currentIP, "203.0.113.7");
    EXPECT_THAT(fakes().published, IsEmpty());
    EXPECT_EQ(countLog(LOG_WARNING,
                       "Ignoring external IP address from GetExternalIPAddress, not an IPv4 address: 203.0.113.999"),
              1);
}

TEST_F(AddressChecks, ZeroAddressAsksTheGatewayOncePerMessage)
{
    activate();
    fakes().externalIP = std::string("198.51.100.8");
    // Three zero addresses in one event cost one question and one publication. The limit holds for
    // one event only: the next event asks again and brings the count to 2.
    send({"0.0.0.0", "0.0.0.0", "0.0.0.0"});
    EXPECT_EQ(fakes().externalIPAsked, 1);
    EXPECT_THAT(fakes().published, ElementsAre(Published{1, str("40000"), str("198.51.100.8")}));
    send({"0.0.0.0"});
    EXPECT_EQ(fakes().externalIPAsked, 2);
}

// A stop waiting for the lock is not kept waiting by an exchange.
TEST_F(AddressChecks, ZeroAddressAsksNothingOnceAStopIsAsked)
{
    activate();
    // The flag is set by hand, without stopPlugin(), to hold the moment when a stop has been asked
    // for but has not yet run.
    pluginFlags.stopRequested.store(true);
    send({"0.0.0.0"});
    pluginFlags.stopRequested.store(false);
    EXPECT_THAT(callLog(), IsEmpty());
    EXPECT_STREQ(traversalState.currentIP, "203.0.113.7");
}

TEST_F(AddressChecks, RefreshRefusesAnAnswerThatIsNoAddressButAddsAgain)
{
    activate();
    fakes().externalIP = std::string("1.2.3.4; rm -rf /");
    refreshPlugin();
    // The unusable answer, which starts with a proper address, costs only the address update. The
    // port is still added again after it, so the mapping itself is renewed.
    EXPECT_THAT(callLog(), ElementsAre("externalIP 7", "add 40000"));
    EXPECT_STREQ(traversalState.currentIP, "203.0.113.7");
    EXPECT_EQ(countLog(LOG_WARNING,
                       "Ignoring external IP address from GetExternalIPAddress, not an IPv4 address: 1.2.3.4; rm -rf /"),
              1);
}

// A gateway that did not answer the address query is not asked the add
// too: the host's next entry would wait for that exchange as well.
TEST_F(AddressChecks, RefreshAddsAgainOnlyWhenTheGatewayAnswered)
{
    struct {
        int rc;
        bool added;
    } cases[] = {{501, true}, {714, true}, {UPNP_E_SOCKET_READ, false}, {UPNP_E_SOCKET_CONNECT, false}};
    // A positive code is an error the gateway itself sent, so it is reachable and the add follows.
    // The library's negative socket codes mean that no answer came, and the add is left out.
    for (const auto &c : cases) {
        activate();
        fakes().externalIP.reset();
        fakes().externalIPRc = c.rc;
        refreshPlugin();
        EXPECT_EQ(fakes().added.size(), c.added ? 1u : 0u) << c.rc;
        EXPECT_THAT(fakes().published, IsEmpty());
        exitPlugin();
        // Clears the recorded adds and the failing address answer, so that the next case can
        // activate normally.
        resetFakes();
    }
}

} // namespace
