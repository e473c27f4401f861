// SPDX-License-Identifier: BSD-3-Clause
// Recovery with no host call: a description that could not be read is
// fetched again on a schedule, the router's announcement sets up a
// traversal that has no gateway, and searches go on while nothing answers.
// The schedules run on the keeper with a unit of 10 ms instead of 1 s.
#include "plugin_test.h"

#include <time.h>

#include <chrono>
#include <thread>

using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

constexpr int kUnitMs = 10;

long long monotonicMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

class Recovery : public PluginTest {
protected:
    void SetUp() override
    {
        PluginTest::SetUp();
        retryUnitMs = kUnitMs;
        pluginFlags.lastIdleAliveSetup = 0;
    }
    void TearDown() override
    {
        PluginTest::TearDown();
        retryUnitMs = 1000;
    }
    static size_t fetches()
    {
        std::lock_guard<std::mutex> g(fakes().m);
        return fakes().findLocations.size();
    }
    static size_t searches()
    {
        std::lock_guard<std::mutex> g(fakes().m);
        return fakes().searches.size();
    }
    static Phase phase()
    {
        ScopedLock l(&traversalState.stateLock);
        return phaseOf(traversalState);
    }
    static void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
    static std::string notRead(int rc, const char *when)
    {
        return std::string("Description of device ") + kGatewayUDN + " not read (" + std::to_string(rc) +
               "): trying again " + when;
    }
    static Discovery announcement(const std::string &location = kGatewayLocation, const char *type = kIgdType)
    {
        Discovery d = makeDiscovery(location, kGatewayUDN);
        UpnpDiscovery_strcpy_DeviceType(d.get(), type);
        return d;
    }
};

// Time-outs and refused connections on the description: the gateway stays
// chosen (Refused, waiting), the download is tried again after 5, 15 and
// 45 units, and the fourth one maps; never the line for a router without a
// usable service, never the alarm.
TEST_F(Recovery, UnreadDescriptionIsFetchedAgainOnAGrowingSchedule)
{
    fakes().descriptionRcs = {UPNP_E_TIMEDOUT, UPNP_E_SOCKET_CONNECT, UPNP_E_SOCKET_READ};
    up();
    long long t0 = monotonicMs();
    deliverSearchResult();
    EXPECT_EQ(countLog(LOG_WARNING, notRead(-207, "in 5 s")), 1) << dumpLogs();
    EXPECT_NE(traversalState.gateway, nullptr);
    EXPECT_EQ(phase(), Phase::Refused);
    waitFor([](Fakes &f) { return !f.added.empty(); });
    long long took = monotonicMs() - t0;
    gateWaitIdle();
    EXPECT_GE(took, (5 + 15 + 45) * kUnitMs);
    EXPECT_EQ(fetches(), 4u);
    EXPECT_EQ(countLog(LOG_WARNING, notRead(-204, "in 15 s")), 1) << dumpLogs();
    EXPECT_EQ(countLog(LOG_WARNING, notRead(-202, "in 45 s")), 1) << dumpLogs();
    EXPECT_EQ(countLog(LOG_INFO, "Fetching the gateway's description again"), 3);
    EXPECT_EQ(countLog(LOG_WARNING, std::string("No connected IP or PPP service found for device ") + kGatewayUDN),
              0);
    EXPECT_EQ(traversalState.mappingActive, 1);
    std::lock_guard<std::mutex> g(fakes().m);
    EXPECT_THAT(fakes().alarms, IsEmpty());
}

// After the timed retries, the 60 s alarm as after a refused add: the
// host's reload on it fetches again.
TEST_F(Recovery, AfterThreeRetriesTheAlarmAndTheReloadRetries)
{
    fakes().descriptionRcs = {-207, -207, -207, -207};
    up();
    deliverSearchResult();
    waitFor([](Fakes &f) { return !f.alarms.empty(); });
    gateWaitIdle();
    EXPECT_EQ(fetches(), 4u);
    EXPECT_EQ(countLog(LOG_WARNING, notRead(-207, "on the alarm in 60 s")), 1) << dumpLogs();
    EXPECT_EQ(phase(), Phase::Refused);
    {
        std::lock_guard<std::mutex> g(fakes().m);
        EXPECT_THAT(fakes().alarms, ElementsAre(60u));
    }
    // Nothing more until the alarm.
    sleepMs(100 * kUnitMs);
    EXPECT_EQ(fetches(), 4u);
    reloadPlugin();
    gateWaitIdle();
    EXPECT_EQ(countLog(LOG_INFO, "Retrying the port mapping"), 1);
    EXPECT_EQ(fetches(), 5u);
    EXPECT_EQ(traversalState.mappingActive, 1) << dumpLogs();
}

// A description that was read and offers nothing usable, or an answer that
// is no description (another status than 200, no document, too large, no
// HTTP), is a verdict: the line, the gateway let go, no retry.
class Verdict : public Recovery, public ::testing::WithParamInterface<int> {};
TEST_P(Verdict, IsNotRetried)
{
    if (GetParam() == 0)
        fakes().descriptionFails = true;
    else
        fakes().descriptionRcs = {GetParam()};
    up();
    deliverSearchResult();
    sleepMs(100 * kUnitMs);
    EXPECT_EQ(fetches(), 1u);
    EXPECT_EQ(countLog(LOG_WARNING, std::string("No connected IP or PPP service found for device ") + kGatewayUDN),
              1);
    EXPECT_EQ(traversalState.gateway, nullptr);
    KeeperJob job;
    (void)keeperDeadline(&job);
    EXPECT_NE(job, KeeperJob::Describe);
}
INSTANTIATE_TEST_SUITE_P(Recovery, Verdict,
                         ::testing::Values(0, UPNP_E_INVALID_URL, UPNP_E_INVALID_DESC, UPNP_E_BAD_RESPONSE,
                                           UPNP_E_OUTOF_BOUNDS));

// A stop, an exit or a disabling reload while a retry is pending: nothing
// is fetched after it, nothing mapped, the keeper has nothing due.
TEST_F(Recovery, StopExitOrReloadCancelsAPendingRetry)
{
    for (int how = 0; how < 3; ++how) {
        SCOPED_TRACE(how);
        resetFakes();
        retryUnitMs = kUnitMs;
        fakes().descriptionRcs = {-207};
        up();
        deliverSearchResult();
        ASSERT_EQ(phase(), Phase::Refused) << dumpLogs();
        if (how == 0) {
            stopPlugin();
        } else if (how == 1) {
            gateWaitIdle();
            exitPlugin();
        } else {
            {
                std::lock_guard<std::mutex> g(fakes().m);
                fakes().nextConfig.enabled = 0;
            }
            reloadPlugin();
        }
        if (how != 1) {
            KeeperJob job;
            (void)keeperDeadline(&job);
            EXPECT_NE(job, KeeperJob::Describe);
        }
        sleepMs(20 * kUnitMs);
        EXPECT_EQ(fetches(), 1u);
        {
            std::lock_guard<std::mutex> g(fakes().m);
            EXPECT_THAT(fakes().added, IsEmpty());
        }
        if (how != 1) {
            gateWaitIdle();
            exitPlugin();
        }
    }
    up();
}

struct AliveCase {
    const char *name;
    const char *location;
    const char *type;
    bool setsUp;
};
void PrintTo(const AliveCase &c, std::ostream *os) { *os << c.name; }
class Alive : public Recovery, public ::testing::WithParamInterface<AliveCase> {};

// While no gateway is chosen, only an IGD's announcement whose location
// names the configured router sets it up; one that names another host, or
// another device type of the router, sends nothing.
TEST_P(Alive, WithNoGatewayOnlyTheRoutersIgdSetsUp)
{
    const AliveCase &c = GetParam();
    up();
    Discovery d = announcement(c.location, c.type);
    deliver(UPNP_DISCOVERY_ADVERTISEMENT_ALIVE, d.get());
    gateWaitIdle();
    if (c.setsUp) {
        EXPECT_EQ(traversalState.mappingActive, 1) << dumpLogs();
        EXPECT_EQ(countLog(LOG_INFO, std::string("Announcement of the router's gateway at ") + c.location +
                                         ": setting it up"),
                  1);
        EXPECT_EQ(fetches(), 1u);
    } else {
        EXPECT_EQ(traversalState.gateway, nullptr);
        EXPECT_EQ(fetches(), 0u);
        EXPECT_EQ(searches(), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Recovery, Alive,
    ::testing::Values(AliveCase{"RouterIgd1", kGatewayLocation, kIgdType, true},
                      AliveCase{"RouterIgd2", kGatewayLocation, "urn:schemas-upnp-org:device:InternetGatewayDevice:2",
                                true},
                      AliveCase{"OtherHost", "http://198.18.0.66:5000/rootDesc.xml", kIgdType, false},
                      AliveCase{"RouterNumbersInAName", "http://198.18.0.1.evil.example:5000/rootDesc.xml", kIgdType,
                                false},
                      AliveCase{"RouterWanDevice", kGatewayLocation, "urn:schemas-upnp-org:device:WANDevice:1", false},
                      AliveCase{"RouterRootDevice", kGatewayLocation, "", false}),
    [](const auto &info) { return std::string(info.param.name); });

// A flood of the router's announcements makes one setup, not one each:
// here every setup ends back in Idle (a description without a service),
// so each announcement could start another.
TEST_F(Recovery, AFloodOfAnnouncementsMakesOneSetup)
{
    fakes().descriptionFails = true;
    up();
    Discovery d = announcement();
    for (int i = 0; i < 200; ++i) {
        deliver(UPNP_DISCOVERY_ADVERTISEMENT_ALIVE, d.get());
        gateWaitIdle();
    }
    EXPECT_EQ(fetches(), 1u);
    EXPECT_EQ(searches(), 0u);
    EXPECT_EQ(countLog(LOG_INFO, std::string("Announcement of the router's gateway at ") + kGatewayLocation +
                                     ": setting it up"),
              1);
}

// After a stop, the router's announcement sets nothing up.
TEST_F(Recovery, AStoppedTraversalIgnoresTheAnnouncement)
{
    up();
    startPlugin();
    stopPlugin();
    Discovery d = announcement();
    deliver(UPNP_DISCOVERY_ADVERTISEMENT_ALIVE, d.get());
    gateWaitIdle();
    EXPECT_EQ(fetches(), 0u);
    EXPECT_EQ(traversalState.gateway, nullptr);
}

// Nothing answers: each round waits for the one before it to end (its
// 30-unit window), then 5, 15, 45, then 120 units; an answer ends them.
TEST_F(Recovery, SearchesGoOnWithAGrowingDelayUntilTheRouterAnswers)
{
    up();
    long long t0 = monotonicMs();
    startPlugin();
    std::vector<long long> at;
    for (size_t n = 2; n <= 5; ++n) {
        waitFor([n](Fakes &f) { return f.searches.size() >= n; });
        at.push_back(monotonicMs() - t0);
    }
    const long long expected[] = {35, 35 + 45, 35 + 45 + 75, 35 + 45 + 75 + 150};
    for (size_t i = 0; i < at.size(); ++i) {
        EXPECT_GE(at[i], expected[i] * kUnitMs) << i;
        // Loaded machines are slow, never early.
        EXPECT_LT(at[i], expected[i] * kUnitMs + 2000) << i;
    }
    EXPECT_EQ(countLog(LOG_INFO, "No answer from the router yet: searching again (4)"), 1) << dumpLogs();
    deliverSearchResult();
    ASSERT_EQ(traversalState.mappingActive, 1);
    size_t seen = searches();
    sleepMs(200 * kUnitMs);
    EXPECT_EQ(searches(), seen);
    KeeperJob job;
    (void)keeperDeadline(&job);
    EXPECT_NE(job, KeeperJob::Search);
}

// A stop ends the searches.
TEST_F(Recovery, StopEndsTheSearches)
{
    up();
    startPlugin();
    stopPlugin();
    sleepMs(60 * kUnitMs);
    EXPECT_EQ(searches(), 1u);
}

} // namespace
