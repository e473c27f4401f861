// SPDX-License-Identifier: BSD-3-Clause
// What real routers answer beyond the letter of the standard: a refused
// permanent lease, a conflict, a mapping that is gone or another host's
// after a router's restart.
#include "plugin_test.h"

using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

using Field = PluginTest;

// Gives the lease of each recorded add in call order, with "(null)" for an unset one. Fakes::m is
// not taken, so the tests call it once the workers are idle.
std::vector<std::string> addedLeases()
{
    std::vector<std::string> out;
    for (const Added &a : fakes().added)
        out.push_back(a.mapping.leaseDuration.value_or("(null)"));
    return out;
}
std::vector<std::string> addedPorts()
{
    std::vector<std::string> out;
    for (const Added &a : fakes().added)
        out.push_back(a.mapping.externalPort.value_or("(null)"));
    return out;
}

// The parameter is the code with which the gateway refuses the first add.
class PermanentLease : public PluginTest, public ::testing::WithParamInterface<int> {};

// Only the first add is refused, as addRcs answers 0 once it is used up. The lease goes from "0"
// to "604800" (7 * 24 * 3600 s) and stays in traversalState.mapping, where the refresh finds it.
TEST_P(PermanentLease, RefusedOnceThenAWeekKeptForTheRefresh)
{
    const int code = GetParam();
    fakes().addRcs = {code};
    up();
    deliverSearchResult();
    ASSERT_EQ(traversalState.mappingActive, 1) << dumpLogs();
    EXPECT_THAT(addedLeases(), ElementsAre("0", "604800"));
    EXPECT_EQ(countLog(LOG_INFO, "Permanent lease refused (" + std::to_string(code) +
                                     "), adding with a lease of 604800 s"),
              1);
    EXPECT_STREQ(traversalState.mapping->leaseDuration, "604800");
    // Drops the two adds of the setup from the record, so that added[0] below is the refresh's
    // own.
    resetCalls();
    refreshPlugin();
    ASSERT_EQ(fakes().added.size(), 1u);
    EXPECT_EQ(fakes().added[0].mapping.leaseDuration, std::string("604800"));
    EXPECT_EQ(fakes().added[0].quiet, 1);
}

INSTANTIATE_TEST_SUITE_P(Codes, PermanentLease, ::testing::Values(402, 501));

// Covers a refusal with no way on: either the timed lease is refused as well, or the first code is
// one that brings no timed attempt. Both end with one warning, no active mapping and an alarm of
// 60.
TEST_F(Field, TimedLeaseRefusedTooOr725IsRefused)
{
    for (std::deque<int> rcs : {std::deque<int>{402, 402}, std::deque<int>{501, 725}, std::deque<int>{725}}) {
        resetFakes();
        clearCapturedLogs();
        fakes().addRcs = rcs;
        up();
        deliverSearchResult();
        EXPECT_EQ(traversalState.mappingActive, 0);
        // 402 or 501 as the first answer leads to a second add with a timed lease; 725 as the
        // first ends the setup after one.
        EXPECT_EQ(fakes().added.size(), rcs.front() == 725 ? 1u : 2u);
        EXPECT_EQ(countLog(LOG_WARNING, "Failed to set up portmapping!"), 1);
        EXPECT_THAT(fakes().alarms, ElementsAre(60u));
        // Each round takes its own plug-in down, because the next one resets the fakes and calls
        // up() again.
        gateWaitIdle();
        exitPlugin();
    }
}

// The first draw gives 40000, and each 718 draws the next port within the same setup: 40003 is
// refused too, 40005 is accepted. No alarm is set, so the retries do not wait for a later attempt.
TEST_F(Field, ConflictDrawsAnotherPortAtOnceThreeTimesAtMost)
{
    fakes().addRcs = {718, 718};
    fakes().randomPorts = {40000, 40003, 40005};
    up();
    deliverSearchResult();
    ASSERT_EQ(traversalState.mappingActive, 1) << dumpLogs();
    EXPECT_THAT(addedPorts(), ElementsAre("40000", "40003", "40005"));
    EXPECT_EQ(countLog(LOG_INFO, "External port 40000 taken on the gateway (718), trying 40003"), 1);
    EXPECT_EQ(countLog(LOG_INFO, "External port 40003 taken on the gateway (718), trying 40005"), 1);
    EXPECT_STREQ(traversalState.currentPort, "40005");
    EXPECT_THAT(fakes().alarms, IsEmpty());
}

TEST_F(Field, EndlessConflictIsRefusedAfterThreeRetries)
{
    fakes().addRcs = {718, 718, 718, 718, 718};
    // Five ports for four adds: the first try and three retries use 40000 to 40003. The fourth
    // refusal still draws 40004, which stays in currentPort without having been asked of the
    // gateway.
    fakes().randomPorts = {40000, 40001, 40002, 40003, 40004};
    up();
    deliverSearchResult();
    EXPECT_EQ(traversalState.mappingActive, 0);
    EXPECT_THAT(addedPorts(), ElementsAre("40000", "40001", "40002", "40003"));
    EXPECT_EQ(countLog(LOG_WARNING, "Failed to set up portmapping!"), 1);
    EXPECT_THAT(fakes().alarms, ElementsAre(60u));
    EXPECT_STREQ(traversalState.currentPort, "40004");
}

// A port the gateway refused with 718 is not asked for again in the same
// setup while the range has another: not by the retries, whose draws may
// repeat it, nor by the port drawn for the alarm's retry.
struct RefusedCase {
    const char *name;
    uint32_t minPort, maxPort;
    std::deque<int> addRcs;
    std::deque<int> randomPorts; // then the low end
    std::vector<std::string> added;
    const char *next; // the port drawn for the alarm's retry (refused only)
};
void PrintTo(const RefusedCase &c, std::ostream *os) { *os << c.name; }
class RefusedPort : public PluginTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedPort, IsNotAskedForAgainWhileAnotherIsLeft)
{
    const RefusedCase &c = GetParam();
    cfg().minPort = c.minPort;
    cfg().maxPort = c.maxPort;
    fakes().addRcs = c.addRcs;
    fakes().randomPorts = c.randomPorts;
    up();
    deliverSearchResult();
    EXPECT_THAT(addedPorts(), ::testing::ElementsAreArray(c.added)) << dumpLogs();
    for (size_t i = 1; i < c.added.size(); ++i)
        EXPECT_EQ(countLog(LOG_INFO, "External port " + c.added[i - 1] + " taken on the gateway (718), trying " +
                                         c.added[i]),
                  1);
    // The gateway does not list them: they are not "in use".
    EXPECT_THAT(logsStartingWith("External port 4"), ::testing::SizeIs(c.added.size() - 1));
    if (c.next) {
        EXPECT_EQ(traversalState.mappingActive, 0);
        EXPECT_STREQ(traversalState.currentPort, c.next);
        EXPECT_THAT(fakes().alarms, ElementsAre(60u));
    } else {
        EXPECT_EQ(traversalState.mappingActive, 1);
        EXPECT_STREQ(traversalState.currentPort, c.added.back().c_str());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Draws, RefusedPort,
    ::testing::Values(
        // The draws come back to a refused port: drawn again.
        RefusedCase{"RedrawnWhenDrawnAgain", 40000, 40099, {718, 718}, {40013, 40063, 40013, 40043, 40063, 40013, 40043},
                    {"40013", "40063", "40043"}, nullptr},
        // The draws keep giving the one refused port: the range is looked
        // through for another.
        RefusedCase{"FoundWhenTheDrawsMissIt", 40000, 40002, {718, 718}, {}, {"40000", "40001", "40002"}, nullptr},
        // Every retry refused: the alarm's retry gets the one port left.
        RefusedCase{"AlarmRetryGetsThePortLeft", 40000, 40004, {718, 718, 718, 718}, {},
                    {"40000", "40001", "40002", "40003"}, "40004"},
        // Nothing but refused ports: the retry's draw stands.
        RefusedCase{"OnlyRefusedPortsLeft", 40000, 40003, {718, 718, 718, 718}, {},
                    {"40000", "40001", "40002", "40003"}, "40000"}),
    [](const auto &info) { return std::string(info.param.name); });

// A configured port that the gateway refused is not drawn again by the
// retries, and the alarm's retry asks for it again, as it always did.
TEST_F(Field, RefusedConfiguredPortIsNotDrawnAgainButStaysConfigured)
{
    cfg().port = std::string("40005");
    cfg().minPort = 40000;
    cfg().maxPort = 40009;
    fakes().addRcs = {718, 718, 718, 718};
    fakes().randomPorts = {40005, 40006, 40005, 40006, 40007, 40005, 40008, 40005};
    up();
    deliverSearchResult();
    EXPECT_THAT(addedPorts(), ElementsAre("40005", "40006", "40007", "40008"));
    EXPECT_EQ(traversalState.mappingActive, 0);
    // The drawn port differs from the configured one: the reload restarts.
    resetCalls();
    reloadPlugin();
    gateWaitIdle();
    deliverSearchResult();
    ASSERT_FALSE(fakes().added.empty());
    EXPECT_EQ(fakes().added.at(0).mapping.externalPort, "40005");
    EXPECT_EQ(traversalState.mappingActive, 1) << dumpLogs();
}

// The two fallbacks add up: 501 repeats port 40000 with the timed lease, then 718 changes the port
// to 40007 and keeps that lease instead of starting over with "0".
TEST_F(Field, ConflictAfterATimedLeaseKeepsTheLease)
{
    fakes().addRcs = {501, 718};
    fakes().randomPorts = {40000, 40007};
    up();
    deliverSearchResult();
    ASSERT_EQ(traversalState.mappingActive, 1) << dumpLogs();
    EXPECT_THAT(addedPorts(), ElementsAre("40000", "40000", "40007"));
    EXPECT_THAT(addedLeases(), ElementsAre("0", "604800", "604800"));
}

// The stop's delete names only the port: it goes only when the gateway's
// entry for it is ours, or cannot be read.
struct DeleteCase {
    const char *name;
    // Result of the lookup by port; client and description count only when it is 0.
    int rc;
    // Left unset, these come back as the plug-in asked for them, which makes the entry its own.
    OptStr client, description;
    bool deleted;
};
// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the
// bytes of the struct.
void PrintTo(const DeleteCase &c, std::ostream *os) { *os << c.name; }
class StopDelete : public PluginTest, public ::testing::WithParamInterface<DeleteCase> {};

TEST_P(StopDelete, OnlyWhatIsOurs)
{
    const DeleteCase &c = GetParam();
    activate();
    fakes().specificRc = c.rc;
    fakes().specificEntry.internalClient = c.client;
    fakes().specificEntry.description = c.description;
    stopPlugin();
    // The lookup happens in every case, also where no delete follows.
    EXPECT_THAT(fakes().specificAsked, ElementsAre("40000"));
    EXPECT_EQ(fakes().deleted.size(), c.deleted ? 1u : 0u);
}

// A description cut to 32 characters still counts as ours, but the bare "zarn012345" is too short
// to prove it. 714 says that the entry is gone, so there is nothing to delete; 401 and a socket
// error say nothing about the owner, and the delete goes out.
INSTANTIATE_TEST_SUITE_P(
    Entries, StopDelete,
    ::testing::Values(DeleteCase{"Ours", 0, std::nullopt, std::nullopt, true},
                      DeleteCase{"OursCutTo32", 0, std::nullopt, std::string("zarn012345 (198.18.0.2:40000) 40"), true},
                      DeleteCase{"OtherClient", 0, std::string("198.18.0.77"), std::nullopt, false},
                      DeleteCase{"OtherDescription", 0, std::nullopt, std::string("someone else"), false},
                      DeleteCase{"ShortCut", 0, std::nullopt, std::string("zarn012345"), false},
                      DeleteCase{"Gone", 714, std::nullopt, std::nullopt, false},
                      DeleteCase{"NotImplemented", 401, std::nullopt, std::nullopt, true},
                      DeleteCase{"NoAnswer", UPNP_E_SOCKET_READ, std::nullopt, std::nullopt, true}),
    [](const auto &info) { return std::string(info.param.name); });

// A 718 on the refresh's add means that another host now holds 40000. Unlike in a setup, the port
// is not just redrawn: the mapping is published as inactive and a whole setup follows, which draws
// 40004. Deleting 40000 would remove the other host's entry.
TEST_F(Field, RefreshConflictSetsUpAgainWithoutADelete)
{
    activate();
    fakes().addRcs = {718};
    fakes().mappings = {};
    Mapping taken;
    taken.externalPort = taken.internalPort = std::string("40000");
    taken.description = std::string("someone else");
    fakes().mappings.push_back(taken);
    fakes().randomPorts = {40004};
    refreshPlugin();
    gateWaitIdle();
    EXPECT_EQ(countLog(LOG_INFO, "Port mapping 40000 lost on the gateway: setting it up again"), 1);
    EXPECT_THAT(fakes().publishedActive, ElementsAre(0));
    EXPECT_THAT(fakes().deleted, IsEmpty());
    EXPECT_EQ(traversalState.mappingActive, 1);
    EXPECT_STREQ(traversalState.currentPort, "40004");
    EXPECT_THAT(addedPorts(), ElementsAre("40000", "40004"));
}

// A refused renewal of our own subscription: the mapping is asked for, and
// set up again when it is gone; another subscription's changes nothing.
TEST_F(Field, RefusedRenewalOfOurSubscriptionChecksTheMapping)
{
    activate();
    fakes().specificRc = 714;
    UpnpEventSubscribe *other = UpnpEventSubscribe_new();
    UpnpEventSubscribe_strcpy_SID(other, "uuid:sub-old");
    deliver(UPNP_EVENT_AUTORENEWAL_FAILED, other);
    UpnpEventSubscribe_delete(other);
    gateWaitIdle();
    EXPECT_THAT(fakes().specificAsked, IsEmpty());
    EXPECT_EQ(traversalState.mappingActive, 1);

    UpnpEventSubscribe *ours = UpnpEventSubscribe_new();
    UpnpEventSubscribe_strcpy_SID(ours, "uuid:sub-1");
    deliver(UPNP_EVENT_AUTORENEWAL_FAILED, ours);
    UpnpEventSubscribe_delete(ours);
    gateWaitIdle();
    // The check, the port asked for alone (the same router: no listing),
    // then the new mapping's lease read back.
    EXPECT_THAT(fakes().specificAsked, ElementsAre("40000", "40000", "40000"));
    EXPECT_EQ(fakes().listed, 0);
    EXPECT_THAT(fakes().publishedActive, ElementsAre(0));
    EXPECT_EQ(traversalState.mappingActive, 1);
    EXPECT_THAT(fakes().subscribedURLs, ElementsAre("http://198.18.0.1:5000/evt/IPConn"));
    EXPECT_THAT(addedPorts(), ElementsAre("40000"));
    EXPECT_THAT(fakes().deleted, IsEmpty());
}

// The lookup answers 0 with the entry as asked, so the mapping stands: only the subscription is
// made anew, with no add and no status published.
TEST_F(Field, RefusedRenewalWithTheMappingKeptSubscribesAgain)
{
    activate();
    fakes().specificRc = 0;
    // Changed after activate(), so the old subscription keeps "uuid:sub-1" and the new one can be
    // told from it.
    fakes().sidToGive = "uuid:sub-2";
    UpnpEventSubscribe *ours = UpnpEventSubscribe_new();
    UpnpEventSubscribe_strcpy_SID(ours, "uuid:sub-1");
    deliver(UPNP_EVENT_AUTORENEWAL_FAILED, ours);
    UpnpEventSubscribe_delete(ours);
    gateWaitIdle();
    EXPECT_THAT(fakes().specificAsked, ElementsAre("40000"));
    EXPECT_THAT(fakes().subscribedURLs, ElementsAre("http://198.18.0.1:5000/evt/IPConn"));
    EXPECT_STREQ(traversalState.wanService->sid, "uuid:sub-2");
    EXPECT_THAT(fakes().publishedActive, IsEmpty());
    EXPECT_THAT(fakes().published, IsEmpty());
    EXPECT_THAT(fakes().added, IsEmpty());
}

TEST_F(Field, AnnouncementOnlyFromTheRouterWithItsUdn)
{
    activate();
    fakes().specificRc = 714;
    const std::pair<const char *, const char *> strangers[] = {
        {"http://198.18.0.9:5000/rootDesc.xml", kGatewayUDN},
        {kGatewayLocation, "uuid:someone-else"},
        {"http://198.18.0.1.example:5000/rootDesc.xml", kGatewayUDN},
    };
    for (const auto &[location, udn] : strangers) {
        Discovery d = makeDiscovery(location, udn);
        deliver(UPNP_DISCOVERY_ADVERTISEMENT_ALIVE, d.get());
    }
    gateWaitIdle();
    EXPECT_THAT(fakes().specificAsked, IsEmpty());
    EXPECT_THAT(fakes().publishedActive, IsEmpty());

    Discovery router = makeDiscovery(kGatewayLocation, kGatewayUDN);
    deliver(UPNP_DISCOVERY_ADVERTISEMENT_ALIVE, router.get());
    // The rest of one announcement's burst asks nothing more.
    deliver(UPNP_DISCOVERY_ADVERTISEMENT_ALIVE, router.get());
    gateWaitIdle();
    // One check for the burst, the port asked for alone, then the new
    // mapping's lease read back.
    EXPECT_THAT(fakes().specificAsked, ElementsAre("40000", "40000", "40000"));
    EXPECT_THAT(fakes().publishedActive, ElementsAre(0));
    EXPECT_EQ(traversalState.mappingActive, 1);
}

// Setting up again on the router we last mapped on costs it one question
// for the port, not a listing of every mapping it holds; a new router, an
// add refused, or a first setup after the host's stop is listed.
Mapping another(const char *port)
{
    Mapping m;
    m.externalPort = m.internalPort = std::string(port);
    m.internalClient = std::string("198.18.0.99");
    m.description = std::string("zarn999 (198.18.0.99:") + port + ") " + port + " TCP";
    return m;
}

TEST_F(Field, SettingUpAgainOnTheSameRouterAsksForThePortAndListsNothing)
{
    fakes().mappings = {another("40001")};
    activate();
    fakes().specificRc = 714;
    Discovery router = makeDiscovery(kGatewayLocation, kGatewayUDN);
    deliver(UPNP_DISCOVERY_ADVERTISEMENT_ALIVE, router.get());
    gateWaitIdle();
    EXPECT_EQ(fakes().listed, 0);
    EXPECT_THAT(fakes().specificAsked, ElementsAre("40000", "40000", "40000"));
    EXPECT_THAT(addedPorts(), ElementsAre("40000"));
    EXPECT_EQ(traversalState.mappingActive, 1);
}

TEST_F(Field, SettingUpAgainListsWhenTheAddIsRefused)
{
    fakes().mappings = {another("40001")};
    activate();
    fakes().specificRc = 714;
    fakes().addRcs = {718};
    fakes().randomPorts = {40001, 40005};
    Discovery router = makeDiscovery(kGatewayLocation, kGatewayUDN);
    deliver(UPNP_DISCOVERY_ADVERTISEMENT_ALIVE, router.get());
    gateWaitIdle();
    // The port asked for was free, the add refused it: the listing shows
    // what is taken, and 40001 is passed over.
    EXPECT_EQ(fakes().listed, 1);
    EXPECT_THAT(addedPorts(), ElementsAre("40000", "40005"));
    EXPECT_STREQ(traversalState.currentPort, "40005");
    EXPECT_EQ(traversalState.mappingActive, 1);
}

TEST_F(Field, SettingUpAgainListsWhenThePortIsAnothers)
{
    activate();
    fakes().specificRc = 0;
    fakes().specificEntry.internalClient = std::string("198.18.0.99");
    fakes().specificEntry.description = std::string("zarn999 (198.18.0.99:40000) 40000 TCP");
    fakes().mappings = {another("40000")};
    fakes().randomPorts = {40006};
    Discovery router = makeDiscovery(kGatewayLocation, kGatewayUDN);
    deliver(UPNP_DISCOVERY_ADVERTISEMENT_ALIVE, router.get());
    gateWaitIdle();
    EXPECT_EQ(fakes().listed, 1);
    EXPECT_THAT(addedPorts(), ElementsAre("40006"));
    EXPECT_THAT(fakes().deleted, IsEmpty());
}

TEST_F(Field, ARefusedSettingUpAgainListsOnTheAlarmsRetry)
{
    activate();
    fakes().specificRc = 714;
    fakes().addRcs = {606};
    fakes().randomPorts = {40007};
    Discovery router = makeDiscovery(kGatewayLocation, kGatewayUDN);
    deliver(UPNP_DISCOVERY_ADVERTISEMENT_ALIVE, router.get());
    gateWaitIdle();
    EXPECT_EQ(fakes().listed, 0);
    EXPECT_THAT(fakes().alarms, ElementsAre(60u));
    reloadPlugin();
    gateWaitIdle();
    EXPECT_EQ(fakes().listed, 1);
    EXPECT_THAT(addedPorts(), ElementsAre("40000", "40007"));
}

// After a bye-bye the restart path searches again: the same router (its
// UDN) is set up with no listing; another is listed.
TEST_F(Field, TheSameRouterAfterARestartIsNotListedAnotherIs)
{
    for (bool same : {true, false}) {
        resetFakes();
        clearCapturedLogs();
        fakes().randomPorts = {40003};
        activate();
        ASSERT_STREQ(traversalState.currentPort, "40003");
        fakes().specificRc = 714;
        Discovery bye = makeDiscovery(kGatewayLocation, kGatewayUDN);
        deliver(UPNP_DISCOVERY_ADVERTISEMENT_BYEBYE, bye.get());
        gateWaitIdle();
        resetCalls();
        deliverSearchResult("http://198.18.0.1:5001/rootDesc.xml", same ? kGatewayUDN : "uuid:gateway-2");
        gateWaitIdle();
        EXPECT_EQ(fakes().listed, same ? 0 : 1) << same;
        // The port published before is the one configured now.
        EXPECT_THAT(addedPorts(), ElementsAre("40003")) << same;
        exitPlugin();
    }
}

TEST_F(Field, AfterTheHostsStopTheFirstSetupLists)
{
    activate();
    stopPlugin();
    startPlugin();
    resetCalls();
    deliverSearchResult();
    EXPECT_EQ(fakes().listed, 1);
    EXPECT_EQ(traversalState.mappingActive, 1);
}

// A router that answers the check with a fault (401: it has no
// GetSpecificPortMappingEntry) answers where it did: our mapping is added
// again as a refresh adds it, and nothing is torn down or searched for.
TEST_F(Field, CheckAnsweredWithAFaultAddsTheMappingAgain)
{
    for (bool renewal : {false, true}) {
        resetFakes();
        clearCapturedLogs();
        activate();
        fakes().specificRc = 401;
        fakes().sidToGive = "uuid:sub-2";
        if (renewal) {
            UpnpEventSubscribe *ours = UpnpEventSubscribe_new();
            UpnpEventSubscribe_strcpy_SID(ours, "uuid:sub-1");
            deliver(UPNP_EVENT_AUTORENEWAL_FAILED, ours);
            UpnpEventSubscribe_delete(ours);
        } else {
            Discovery router = makeDiscovery(kGatewayLocation, kGatewayUDN);
            deliver(UPNP_DISCOVERY_ADVERTISEMENT_ALIVE, router.get());
        }
        gateWaitIdle();
        EXPECT_THAT(fakes().specificAsked, ElementsAre("40000")) << renewal;
        ASSERT_EQ(fakes().added.size(), 1u) << renewal;
        EXPECT_EQ(fakes().added[0].quiet, 1);
        EXPECT_EQ(countLog(LOG_INFO, "Gateway cannot tell about port mapping 40000: adding it again"), 1);
        EXPECT_EQ(countLog(LOG_INFO, "Gateway does not answer where it did: searching for it again"), 0);
        EXPECT_THAT(fakes().searches, IsEmpty());
        EXPECT_THAT(fakes().publishedActive, IsEmpty());
        EXPECT_EQ(traversalState.mappingActive, 1);
        // A refused renewal's subscription is made again.
        if (renewal) {
            EXPECT_THAT(fakes().subscribedURLs, ElementsAre("http://198.18.0.1:5000/evt/IPConn"));
        } else {
            EXPECT_THAT(fakes().subscribedURLs, IsEmpty());
        }
        exitPlugin();
    }
}

// The check after the gateway's evidence waits a delay drawn per device,
// at most gatewayCheckSpreadMs, on the keeper's thread; evidence meanwhile
// joins it; a stop or exit drops it, and nothing is asked.
class Spread : public PluginTest {
protected:
    void TearDown() override
    {
        PluginTest::TearDown();
        gatewayCheckSpreadMs = 0;
    }
    static long long nowMs()
    {
        struct timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
    }
    static void announce()
    {
        Discovery router = makeDiscovery(kGatewayLocation, kGatewayUDN);
        deliver(UPNP_DISCOVERY_ADVERTISEMENT_ALIVE, router.get());
    }
    static size_t asked()
    {
        std::lock_guard<std::mutex> g(fakes().m);
        return fakes().specificAsked.size();
    }
};

TEST_F(Spread, TheCheckIsDueWithinTheBoundAndAStopDropsIt)
{
    gatewayCheckSpreadMs = 60000;
    activate();
    fakes().specificRc = 714;
    const long long before = nowMs();
    announce();
    const long long after = nowMs();
    KeeperJob job;
    const long long at = keeperDeadline(&job);
    ASSERT_EQ(job, KeeperJob::CheckGateway);
    EXPECT_GE(at, before);
    EXPECT_LE(at, after + 60000);
    EXPECT_EQ(asked(), 0u);
    stopPlugin();
    (void)keeperDeadline(&job);
    EXPECT_NE(job, KeeperJob::CheckGateway);
    EXPECT_EQ(asked(), 1u); // the stop's own, before its delete
    EXPECT_EQ(countLog(LOG_INFO, "Checking port mapping 40000 on the gateway after an announcement from "
                                 "http://198.18.0.1:5000/rootDesc.xml"),
              0);
    EXPECT_THAT(fakes().added, IsEmpty());
}

TEST_F(Spread, ExitDropsTheCheckThatIsDue)
{
    gatewayCheckSpreadMs = 60000;
    activate();
    announce();
    KeeperJob job;
    (void)keeperDeadline(&job);
    ASSERT_EQ(job, KeeperJob::CheckGateway);
    // Exit wakes the keeper and joins it: no check is left to come.
    exitPlugin();
    (void)keeperDeadline(&job);
    EXPECT_EQ(job, KeeperJob::None);
    EXPECT_EQ(asked(), 1u); // the stop's own check before its delete
    EXPECT_EQ(countLog(LOG_INFO, "Checking port mapping 40000 on the gateway after an announcement from "
                                 "http://198.18.0.1:5000/rootDesc.xml"),
              0);
}

TEST_F(Spread, TheCheckComesOnceForAllTheEvidenceOfItsDelay)
{
    gatewayCheckSpreadMs = 300;
    activate();
    fakes().specificRc = 0; // the mapping is still there
    fakes().sidToGive = "uuid:sub-2";
    announce();
    UpnpEventSubscribe *ours = UpnpEventSubscribe_new();
    UpnpEventSubscribe_strcpy_SID(ours, "uuid:sub-1");
    deliver(UPNP_EVENT_AUTORENEWAL_FAILED, ours);
    UpnpEventSubscribe_delete(ours);
    waitFor([](Fakes &f) { return !f.specificAsked.empty(); });
    gateWaitIdle();
    EXPECT_THAT(fakes().specificAsked, ElementsAre("40000"));
    // It acts on the evidence that asks most: the refused renewal's
    // subscription is made again.
    EXPECT_EQ(countLog(LOG_INFO, "Checking port mapping 40000 on the gateway after a refused subscription renewal"),
              1);
    EXPECT_THAT(fakes().subscribedURLs, ElementsAre("http://198.18.0.1:5000/evt/IPConn"));
    EXPECT_THAT(fakes().publishedActive, IsEmpty());
}

TEST_F(Spread, AfterTheDelayALostMappingIsSetUpAgain)
{
    gatewayCheckSpreadMs = 300;
    activate();
    fakes().specificRc = 714;
    announce();
    waitFor([](Fakes &f) { return !f.added.empty(); });
    gateWaitIdle();
    EXPECT_EQ(countLog(LOG_INFO, "Port mapping 40000 lost on the gateway: setting it up again"), 1);
    EXPECT_THAT(fakes().publishedActive, ElementsAre(0));
    EXPECT_EQ(traversalState.mappingActive, 1);
}

} // namespace
