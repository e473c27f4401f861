// SPDX-License-Identifier: BSD-3-Clause
// initLib and the six entries.
#include "plugin_test.h"

#include <string.h>

using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// The table sits inside a larger buffer filled with 0xA5, so a write outside the seven expected
// fields shows up as a changed byte. The test also proves that initLib has no side effects: it
// makes no host or library call and writes no log line.
TEST(InitLib, FillsVersionAndTheSixEntriesOnly)
{
    // This is a plain TEST without the fixture, so it has to clear the shared fakes and the
    // captured log itself. Leftovers of an earlier test would break the emptiness checks below.
    resetFakes();
    clearCapturedLogs();
    // The extra 32 bytes are two guards of 16, one before the table and one behind it. The offsets
    // in the loops below depend on that split.
    unsigned char buf[sizeof(PluginInterface) + 32];
    memset(buf, 0xA5, sizeof buf);
    auto *table = reinterpret_cast<PluginInterface *>(buf + 16);
    initLib(table);

    EXPECT_EQ(table->version, 1u);
    EXPECT_EQ(table->init, &initPlugin);
    EXPECT_EQ(table->start, &startPlugin);
    EXPECT_EQ(table->stop, &stopPlugin);
    EXPECT_EQ(table->exit, &exitPlugin);
    EXPECT_EQ(table->refresh, &refreshPlugin);
    EXPECT_EQ(table->reload, &reloadPlugin);
    // The table's padding (none on 32-bit) and everything around it stay.
    for (size_t i = 0; i < 16; ++i)
        EXPECT_EQ(buf[i], 0xA5) << i;
    for (size_t i = 16 + sizeof(PluginInterface); i < sizeof buf; ++i)
        EXPECT_EQ(buf[i], 0xA5) << i;
    // Covers the gap between the 4-byte version and the first pointer. If init lies at offset 8, i
    // runs from 20 to 23; if it lies at offset 4, the loop has nothing to check.
    for (size_t i = 16 + sizeof(uint32_t); i < 16 + offsetof(PluginInterface, init); ++i)
        EXPECT_EQ(buf[i], 0xA5) << i;
    EXPECT_THAT(callLog(), IsEmpty());
    EXPECT_THAT(capturedLogs(), IsEmpty());
    // Nothing was brought up: a callback is still turned away.
    Discovery d = makeDiscovery(kGatewayLocation, kGatewayUDN);
    handleUpnpEvent(UPNP_DISCOVERY_SEARCH_RESULT, d.get(), nullptr);
    EXPECT_THAT(capturedLogs(), IsEmpty());
}

using Entries = PluginTest;

TEST_F(Entries, InitPublishesInactiveFirstThenLoadsAndRegisters)
{
    up();
    // ElementsAre checks the order as well as the content. The inactive state goes out before the
    // configuration is read, so a state left over from an earlier run is corrected first.
    EXPECT_THAT(callLog(), ElementsAre("writeConfigActive 0", "readConfig", "register"));
    EXPECT_EQ(fakes().callback, &handleUpnpEvent);
    EXPECT_EQ(fakes().cookie, &traversalState.clientHandle);
    // 7 is the handle the fake registration gives by default. It comes back in later call records
    // such as "search 7" and "delete 7 40000", which show the handle a call was made with.
    EXPECT_EQ(traversalState.clientHandle, 7);
    EXPECT_THAT(capturedLogs(), IsEmpty());
}

TEST_F(Entries, InitFailuresAreLoggedAndItGoesOn)
{
    // Both failures must be set before up(), because init makes the two calls in there. Neither
    // stops it: the registration still follows.
    fakes().writeConfigActiveRc = -1;
    cfg().rc = -1;
    up();
    EXPECT_THAT(capturedLogs(), ElementsAre(LogLine{LOG_ERR, "writeConfigActive failed: -1"},
                                            LogLine{LOG_ERR, "readConfig failed: -1"}));
    EXPECT_THAT(callLog(), ElementsAre("writeConfigActive 0", "readConfig", "register"));
}

TEST_F(Entries, DisabledTraversalDoesNothing)
{
    cfg().enabled = 0;
    up();
    // Even when disabled, init publishes the inactive state and loads the configuration; what is
    // left out is the registration. That is why the exit further down has nothing to unregister.
    EXPECT_THAT(callLog(), ElementsAre("writeConfigActive 0", "readConfig"));
    resetCalls();
    startPlugin();
    refreshPlugin();
    stopPlugin();
    reloadPlugin(); // no port in use: only loads
    EXPECT_THAT(callLog(), ElementsAre("readConfig"));
    resetCalls();
    exitPlugin();
    EXPECT_THAT(callLog(), IsEmpty());
    EXPECT_THAT(capturedLogs(), IsEmpty());
}

TEST_F(Entries, StartSearchesOnce)
{
    up();
    resetCalls();
    startPlugin();
    EXPECT_THAT(callLog(), ElementsAre("search 7"));
    EXPECT_THAT(fakes().searches, ElementsAre(kIgdType));
    EXPECT_THAT(fakes().searchWaits, ElementsAre(30));
}

TEST_F(Entries, FailedSearchIsLoggedOnceAndNotRetried)
{
    fakes().searchRc = -100;
    up();
    startPlugin();
    EXPECT_THAT(capturedLogs(), ElementsAre(LogLine{LOG_ERR, "Error sending search request: -100"}));
    EXPECT_EQ(fakes().searches.size(), 1u);
}

TEST_F(Entries, StopTearsDownTheActiveMapping)
{
    activate();
    // The configuration owns this string on the heap, so the old one is freed and the new one
    // comes from strdup. The marker differs from the address in use, so the check after the stop
    // can tell that teardown releases the traversal's own strings and leaves the configuration's
    // alone.
    free(config.externalIP);
    config.externalIP = strdup("keep-me");
    stopPlugin();
    EXPECT_THAT(callLog(), ElementsAre("writeConfigActive 0", "delete 7 40000"));
    EXPECT_EQ(fakes().deleted.at(0).externalPort, "40000");
    EXPECT_EQ(fakes().deleted.at(0).protocol, "TCP");
    EXPECT_EQ(fakes().deleted.at(0).remoteHost, "");
    EXPECT_EQ(traversalState.gateway, nullptr);
    EXPECT_EQ(traversalState.wanService, nullptr);
    EXPECT_EQ(traversalState.mapping, nullptr);
    EXPECT_EQ(traversalState.currentIP, nullptr);
    EXPECT_EQ(traversalState.currentPort, nullptr);
    EXPECT_EQ(traversalState.mappingActive, 0);
    EXPECT_STREQ(config.externalIP, "keep-me");
    EXPECT_STREQ(config.port, "40000");

    resetCalls();
    stopPlugin(); // again: publishes again, nothing to release
    EXPECT_THAT(callLog(), ElementsAre("writeConfigActive 0"));
}

TEST_F(Entries, TeardownGoesOnWhenPublishingFails)
{
    activate();
    // A positive result this time, where the init test uses -1: a nonzero result counts as a
    // failure whatever its sign. The mapping must still be deleted, or a failing bus would leave
    // the port open on the gateway.
    fakes().writeConfigActiveRc = 3;
    teardownTraversal();
    EXPECT_THAT(capturedLogs(), ElementsAre(LogLine{LOG_ERR, "writeConfigActive failed: 3"}));
    EXPECT_EQ(fakes().deleted.size(), 1u);
    EXPECT_EQ(traversalState.gateway, nullptr);
}

TEST_F(Entries, TeardownWithoutMappingSendsNothingToTheGateway)
{
    // Refused: gateway and service chosen, no mapping.
    cfg().externalIP = std::string("198.51.100.1");
    cfg().port = std::string("8080");
    fakes().addRcs = {606};
    up();
    deliverSearchResult();
    // These two checks secure the case under test: a service is chosen but no mapping exists.
    // Without them the missing delete after the stop would prove nothing.
    ASSERT_NE(traversalState.wanService, nullptr);
    ASSERT_EQ(traversalState.mapping, nullptr);
    resetCalls();
    stopPlugin();
    EXPECT_THAT(callLog(), ElementsAre("writeConfigActive 0"));
    EXPECT_THAT(fakes().deleted, IsEmpty());
    EXPECT_EQ(traversalState.gateway, nullptr);
    EXPECT_EQ(traversalState.wanService, nullptr);
    EXPECT_EQ(traversalState.currentIP, nullptr);
    EXPECT_EQ(traversalState.currentPort, nullptr);
    EXPECT_STREQ(config.externalIP, "198.51.100.1");
    EXPECT_STREQ(config.port, "8080");
    EXPECT_THAT(capturedLogs(), IsEmpty());
}

TEST_F(Entries, RefreshWithoutGatewaySearches)
{
    up();
    resetCalls();
    refreshPlugin();
    EXPECT_THAT(callLog(), ElementsAre("search 7"));
}

// Answers of the search before a stop are refused; a new search (start or
// refresh) accepts answers again.
TEST_F(Entries, AnswersAfterStopWaitForTheNextSearch)
{
    // Both entries that send a search must lift the refusal a stop leaves behind. Each pass runs a
    // whole life from activate() to exitPlugin(), and resetFakes() at its end keeps the records of
    // the first pass out of the second.
    for (auto search : {&startPlugin, &refreshPlugin}) {
        activate();
        stopPlugin();
        resetCalls();
        deliverSearchResult();
        gateWaitIdle();
        EXPECT_EQ(traversalState.gateway, nullptr);
        // The refused answer is dropped before its description is fetched, so an old answer costs
        // no exchange with the gateway.
        EXPECT_THAT(fakes().findLocations, IsEmpty());
        EXPECT_THAT(capturedLogs(),
                    ElementsAre(LogLine{LOG_DEBUG, "Ignoring a search answer: the traversal is stopping"}));

        search();
        deliverSearchResult();
        gateWaitIdle();
        EXPECT_EQ(traversalState.mappingActive, 1) << dumpLogs();
        stopPlugin();
        exitPlugin();
        resetFakes();
    }
}

TEST_F(Entries, RefreshWithActiveMappingRefreshesAddressAndAddsAgain)
{
    activate();
    fakes().externalIP = std::string("198.51.100.9");
    refreshPlugin();
    EXPECT_THAT(callLog(), ElementsAre("externalIP 7", "writeConfig 1", "add 40000"));
    EXPECT_THAT(fakes().published, ElementsAre(Published{1, str("40000"), str("198.51.100.9")}));
    EXPECT_EQ(fakes().published[0].protocol, str("UPnP"));
    ASSERT_EQ(fakes().added.size(), 1u);
    EXPECT_EQ(fakes().added[0].quiet, 1);
    EXPECT_EQ(fakes().added[0].mapping.description, "zarn012345 (198.18.0.2:40000) 40000 TCP");
}

TEST_F(Entries, RefreshWithoutAddressStillAddsAgainButPublishesNothing)
{
    activate();
    fakes().externalIP.reset();
    refreshPlugin();
    EXPECT_THAT(callLog(), ElementsAre("externalIP 7", "add 40000"));
    EXPECT_STREQ(traversalState.currentIP, "203.0.113.7");
}

TEST_F(Entries, FailedReAddIsIgnored)
{
    activate();
    fakes().addRcs = {606};
    refreshPlugin();
    EXPECT_THAT(callLog(), ElementsAre("externalIP 7", "writeConfig 1", "add 40000"));
    EXPECT_THAT(capturedLogs(), IsEmpty());
    // A failed repeat must not drop the mapping: the traversal stays active and keeps its record,
    // no alarm is raised, and the next refresh below goes through the same three calls again.
    EXPECT_EQ(traversalState.mappingActive, 1);
    ASSERT_NE(traversalState.mapping, nullptr);
    EXPECT_THAT(fakes().alarms, IsEmpty());
    resetCalls();
    refreshPlugin();
    EXPECT_THAT(callLog(), ElementsAre("externalIP 7", "writeConfig 1", "add 40000"));
}

// A reload loads the configuration once and acts on what changed
// (reloadDecision): the calls that reach the gateway, the bus and pupnp,
// and the lines said, for each decision.
enum class From {
    Up,     // init only
    Mapped, // a gateway's answer set up the port (also when disabled: judged without a client)
};
struct ReloadCase {
    const char *name;
    int wasEnabled;
    OptStr portBefore; // configured before (none: a random one, 40000)
    From from;
    int enabled;
    OptStr port; // what the reload loads
    int rc;      // readConfig's result, also on the restart's own load
    int handle;  // the registration a restart gets
    std::vector<std::string> calls;
    std::vector<LogLine> logs;
    int activeAfter;
};
void PrintTo(const ReloadCase &c, std::ostream *os) { *os << c.name; }

const std::vector<std::string> kRestartCalls = {"readConfig", "writeConfigActive 0", "delete 7 40000", "unregister",
                                                "writeConfigActive 0", "readConfig", "register", "search 8"};
const std::vector<std::string> kTurnOffCalls = {"readConfig", "writeConfigActive 0", "delete 7 40000"};
const LogLine kTurnedOff{LOG_INFO, "NAT traversal turned off"};
const LogLine kFailedLoad{LOG_ERR, "readConfig failed: -2"};

const ReloadCase kReloadCases[] = {
    // Nothing: the port the traversal holds is the configured one
    {"SamePortOnlyLoads", 1, std::nullopt, From::Mapped, 1, std::string("40000"), 0, 7, {"readConfig"}, {}, 1},
    {"NoPortOnlyLoads", 1, std::nullopt, From::Mapped, 1, std::nullopt, 0, 7, {"readConfig"}, {}, 1},
    {"NoPortInUseOnlyLoads", 1, std::string("8080"), From::Up, 1, std::string("8080"), 0, 7, {"readConfig"}, {}, 0},
    {"FailedLoadOfTheSamePortOnlyLoads", 1, std::nullopt, From::Mapped, 1, std::string("40000"), -2, 7,
     {"readConfig"}, {kFailedLoad}, 1},
    // Restart: stop, exit, init, search
    {"NewPortRestarts", 1, std::nullopt, From::Mapped, 1, std::string("8081"), 0, 8, kRestartCalls,
     {{LOG_INFO, "Restarting..."}}, 0},
    // loaded twice, each failure said, the restart goes on
    {"FailedLoadOfANewPortRestarts", 1, std::nullopt, From::Mapped, 1, std::string("8081"), -2, 7,
     {"readConfig", "writeConfigActive 0", "delete 7 40000", "unregister", "writeConfigActive 0", "readConfig",
      "register", "search 7"},
     {kFailedLoad, {LOG_INFO, "Restarting..."}, kFailedLoad}, 0},
    // turned on with a new port: one restart, one registration
    {"EnablingWithANewPortRestartsOnce", 0, std::string("8080"), From::Mapped, 1, std::string("8081"), 0, 7,
     {"readConfig", "writeConfigActive 0", "delete 0 8080", "writeConfigActive 0", "readConfig", "register",
      "search 7"},
     {{LOG_INFO, "Restarting..."}}, 0},
    // Disable: as a stop, whatever the port; the bus hears "inactive"
    {"DisablingWithTheSamePortTearsDown", 1, std::nullopt, From::Mapped, 0, std::string("40000"), 0, 7,
     kTurnOffCalls, {kTurnedOff}, 0},
    {"DisablingWithANewPortTearsDown", 1, std::nullopt, From::Mapped, 0, std::string("8081"), 0, 7, kTurnOffCalls,
     {kTurnedOff}, 0},
    // Enable: registered and searching, as init and start
    {"EnablingRegistersAndSearches", 0, std::nullopt, From::Up, 1, std::nullopt, 0, 7,
     {"readConfig", "register", "search 7"}, {}, 0},
};

class Reload : public PluginTest, public ::testing::WithParamInterface<ReloadCase> {};

TEST_P(Reload, ActsOnWhatChanged)
{
    const ReloadCase &c = GetParam();
    cfg().enabled = c.wasEnabled;
    cfg().port = c.portBefore;
    if (c.from == From::Mapped) {
        activate();
    } else {
        up();
        resetCalls();
    }
    cfg().enabled = c.enabled;
    cfg().port = c.port;
    cfg().rc = c.rc;
    fakes().handleToGive = c.handle;
    reloadPlugin();
    gateWaitIdle();
    EXPECT_THAT(callLog(), ::testing::ElementsAreArray(c.calls));
    EXPECT_THAT(capturedLogs(), ::testing::ElementsAreArray(c.logs));
    EXPECT_EQ(traversalState.mappingActive, c.activeAfter);
}

INSTANTIATE_TEST_SUITE_P(Decisions, Reload, ::testing::ValuesIn(kReloadCases),
                         [](const auto &info) { return std::string(info.param.name); });

// What each decision leaves for what follows.
TEST_F(Entries, RestartingReloadRegistersAgainAndMapsTheNewPort)
{
    activate();
    cfg().port = std::string("8081");
    fakes().handleToGive = 8;
    reloadPlugin();
    EXPECT_THAT(fakes().unregistered, ElementsAre(7));
    EXPECT_EQ(fakes().readConfigs, 2);
    EXPECT_EQ(traversalState.gateway, nullptr);
    EXPECT_EQ(traversalState.clientHandle, 8);
    // The new search's answer sets up the configured port.
    deliverSearchResult();
    EXPECT_EQ(fakes().added.at(0).mapping.externalPort, "8081");
}

TEST_F(Entries, DisablingReloadLeavesNothingToSetUp)
{
    for (OptStr port : {OptStr("40000"), OptStr("8081")}) {
        SCOPED_TRACE(*port);
        activate();
        cfg().port = port;
        cfg().enabled = 0;
        reloadPlugin();
        EXPECT_EQ(traversalState.gateway, nullptr);
        EXPECT_EQ(traversalState.mapping, nullptr);
        // Late answers of the old search set nothing up.
        resetCalls();
        deliverSearchResult();
        EXPECT_THAT(callLog(), IsEmpty());
        exitPlugin();
        EXPECT_THAT(fakes().unregistered, ElementsAre(7)); // the registration of init
        resetFakes();
    }
}

TEST_F(Entries, EnablingReloadRegistersOnce)
{
    cfg().enabled = 0;
    up();
    cfg().enabled = 1;
    reloadPlugin();
    EXPECT_EQ(fakes().callback, &handleUpnpEvent);
    deliverSearchResult();
    EXPECT_EQ(traversalState.mappingActive, 1) << dumpLogs();
    // on again: nothing more
    resetCalls();
    reloadPlugin();
    EXPECT_THAT(callLog(), ElementsAre("readConfig"));
    exitPlugin();
    EXPECT_EQ(fakes().registered, 1);
    EXPECT_THAT(fakes().unregistered, ElementsAre(7));
}

TEST_F(Entries, EnablingReloadWithANewPortRegistersOnce)
{
    cfg().enabled = 0;
    cfg().port = std::string("8080");
    activate();
    cfg().enabled = 1;
    cfg().port = std::string("8081");
    reloadPlugin();
    EXPECT_EQ(fakes().registered, 1);
}

TEST_F(Entries, RegistrationAndUnregistrationStayPaired)
{
    // Disabled by a reload: the registration still goes at exit, once.
    up();
    cfg().enabled = 0;
    reloadPlugin();
    exitPlugin();
    EXPECT_THAT(fakes().unregistered, ElementsAre(7));
    exitPlugin();
    EXPECT_THAT(fakes().unregistered, ElementsAre(7));

    // Off, on, off, on: one registration, released once.
    resetFakes();
    cfg().enabled = 0;
    up();
    // up() starts disabled, so the first pass registers, the second turns traversal off but keeps
    // the client, and the third uses that client again. A second registration here would leave one
    // that exit never releases.
    for (int enabled : {1, 0, 1}) {
        cfg().enabled = enabled;
        reloadPlugin();
    }
    exitPlugin();
    EXPECT_EQ(fakes().registered, 1);
    EXPECT_THAT(fakes().unregistered, ElementsAre(7));
}

TEST_F(Entries, ExitEmptiesStateAndConfig)
{
    activate();
    stopPlugin();
    resetCalls();
    exitPlugin();
    // The stop has already published and deleted, so exit repeats neither and just gives the
    // registration back.
    EXPECT_THAT(callLog(), ElementsAre("unregister"));
    EXPECT_THAT(fakes().unregistered, ElementsAre(7));
    static const TraversalState zeroState{};
    static const TraversalConfig zeroConfig{};
    // The comparison covers the whole object byte by byte, so a field added later is checked too.
    // The static objects are zero throughout, which makes them a usable pattern.
    EXPECT_EQ(memcmp(&traversalState, &zeroState, sizeof zeroState), 0);
    EXPECT_EQ(memcmp(&config, &zeroConfig, sizeof zeroConfig), 0);
    // The strings and records were freed, not forgotten: the leak checker
    // of the sanitizer build sees to that.
}

// A host that exits without stopping leaves nothing open either.
TEST_F(Entries, ExitWithoutStopDeletesTheMapping)
{
    activate();
    exitPlugin();
    // Exit does the teardown itself when no stop came before. The delete has to precede the
    // unregister, because it is sent with the client handle that the unregister gives up.
    EXPECT_THAT(callLog(), ElementsAre("writeConfigActive 0", "delete 7 40000", "unregister"));
    static const TraversalState zeroState{};
    EXPECT_EQ(memcmp(&traversalState, &zeroState, sizeof zeroState), 0);
}

TEST_F(Entries, FailedRegistrationEndsTheProcess)
{
    // In this style the child process runs the test again from its start, so the settings made
    // below before EXPECT_EXIT hold there too. It avoids a bare fork, which is unreliable once
    // other threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    fakes().registerRc = -104;
    // EXPECT_EXIT matches what the child writes to stderr, and this variable makes the log appear
    // there. The pattern also demands the order: the error is logged first, then the library is
    // shut down, then the process ends with code 1.
    setenv("NT_LOG_ECHO", "1", 1);
    EXPECT_EXIT(initPlugin(), ::testing::ExitedWithCode(1),
                "\\[log 2\\] Error registering client: -104  \nUpnpFinish called");
    unsetenv("NT_LOG_ECHO");
}

} // namespace
