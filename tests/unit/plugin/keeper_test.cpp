// SPDX-License-Identifier: BSD-3-Clause
// The keeper: leases read back and renewed with no host call, and the
// other protocols at the router where no IGD of it serves.
#include "plugin_test.h"

#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <thread>

using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

long long monotonicMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

class Keeper : public PluginTest {
protected:
    // The keeper's renewal deadline from now, ms; -1 when none is set.
    static long long renewalIn()
    {
        KeeperJob job;
        long long at = keeperDeadline(&job);
        return job == KeeperJob::Renew ? at - monotonicMs() : -1;
    }
    static size_t published()
    {
        std::lock_guard<std::mutex> g(fakes().m);
        return fakes().published.size();
    }
};

struct LeaseCase {
    const char *name;
    int specificRc;      // GetSpecificPortMappingEntry's answer
    OptStr leaseRead;    // its NewLeaseDuration
    bool permanentRefused;
    long long lo, hi;    // renewal from now, seconds; lo < 0: none
};
void PrintTo(const LeaseCase &c, std::ostream *os) { *os << c.name; }
class Lease : public Keeper, public ::testing::WithParamInterface<LeaseCase> {};

// Renewed at half what the gateway says is left (less up to an eighth,
// drawn per device), or what was asked when it cannot tell; never for a
// lease for good.
TEST_P(Lease, RenewalAtHalfWhatWasGranted)
{
    const LeaseCase &c = GetParam();
    fakes().specificRc = c.specificRc;
    fakes().specificEntry.leaseDuration = c.leaseRead;
    if (c.permanentRefused)
        fakes().addRcs = {402};
    up();
    deliverSearchResult();
    ASSERT_EQ(traversalState.mappingActive, 1) << dumpLogs();
    long long in = renewalIn();
    if (c.lo < 0) {
        EXPECT_EQ(in, -1);
        return;
    }
    EXPECT_GE(in, c.lo * 1000 - 100);
    EXPECT_LE(in, c.hi * 1000);
}

INSTANTIATE_TEST_SUITE_P(
    Keeper, Lease,
    ::testing::Values(LeaseCase{"ForGood", 0, std::string("0"), false, -1, -1},
                      LeaseCase{"Capped120", 0, std::string("120"), false, 45, 60},
                      LeaseCase{"CappedHour", 0, std::string("3600"), false, 1350, 1800},
                      LeaseCase{"NoNumber", 0, std::string("12x"), false, -1, -1},
                      LeaseCase{"BeyondAWeek", 0, std::string("9999999"), false, 226800, 302400},
                      LeaseCase{"CannotTell", 401, std::nullopt, false, -1, -1},
                      LeaseCase{"WeekAskedCannotTell", 401, std::nullopt, true, 226800, 302400},
                      LeaseCase{"WeekAskedReadAsZero", 0, std::string("0"), true, 226800, 302400}),
    [](const auto &info) { return std::string(info.param.name); });

// A gateway that grants 3 s: the keeper re-adds the same mapping (quietly,
// as the refresh does) before it runs out, and again after that, with no
// host call in between.
TEST_F(Keeper, ShortLeaseIsReaddedBeforeItRunsOut)
{
    fakes().specificRc = 0;
    fakes().specificEntry.leaseDuration = std::string("3");
    up();
    deliverSearchResult();
    ASSERT_EQ(traversalState.mappingActive, 1) << dumpLogs();
    long long mapped = monotonicMs();
    waitFor([](Fakes &f) { return f.added.size() >= 3; });
    long long third = monotonicMs();
    // Two renewals, each at 1.1-1.5 s, well within the 3 s lease.
    EXPECT_GE(third - mapped, 2 * 1125 - 100);
    EXPECT_LT(third - mapped, 2 * 3000);
    std::lock_guard<std::mutex> g(fakes().m);
    EXPECT_EQ(fakes().added[1].mapping, fakes().added[0].mapping);
    EXPECT_EQ(fakes().added[1].quiet, 1);
    // Nothing published inactive since init's, nothing read again.
    EXPECT_THAT(fakes().publishedActive, ElementsAre(0));
    EXPECT_EQ(fakes().published.size(), 1u);
}

// A re-add that the gateway refuses as a conflict is the refresh's: the
// port is another's now, set up again on a new one.
TEST_F(Keeper, RenewalConflictSetsUpAgain)
{
    fakes().specificRc = 0;
    fakes().specificEntry.leaseDuration = std::string("2");
    fakes().addRcs = {0, 718};
    up();
    deliverSearchResult();
    waitFor([](Fakes &f) { return f.added.size() >= 3; });
    gateWaitIdle();
    EXPECT_EQ(countLog(LOG_INFO, "Port mapping 40000 lost on the gateway: setting it up again"), 1);
    std::lock_guard<std::mutex> g(fakes().m);
    // Published inactive, then set up afresh (a loud add) with nothing deleted.
    EXPECT_THAT(fakes().publishedActive, ElementsAre(0, 0));
    EXPECT_EQ(fakes().added[2].quiet, 0);
    EXPECT_THAT(fakes().deleted, IsEmpty());
}

// A re-add that the gateway refuses with a fault of its own is an answer,
// not a silence: tried again while the lease lasts, and once it ran out
// set up afresh (published inactive, a loud add), with no host call.
TEST_F(Keeper, RenewalRefusedUntilTheLeaseRanOutSetsUpAgain)
{
    fakes().specificRc = 0;
    fakes().specificEntry.leaseDuration = std::string("2");
    fakes().addRcs = {0, 606, 606};
    up();
    deliverSearchResult();
    ASSERT_EQ(traversalState.mappingActive, 1) << dumpLogs();
    waitFor([](Fakes &f) { return f.added.size() >= 4; });
    gateWaitIdle();
    EXPECT_GE(countLog(LOG_WARNING, "Port mapping 40000 not renewed via UPnP: the gateway refused it, trying again"), 1);
    EXPECT_EQ(countLog(LOG_INFO, "Port mapping 40000 ran out on the gateway: setting it up again"), 1);
    EXPECT_EQ(countLog(LOG_INFO, "Port mapping 40000 not renewed via UPnP: trying again"), 0);
    std::lock_guard<std::mutex> g(fakes().m);
    EXPECT_EQ(fakes().added[1].quiet, 1);
    EXPECT_EQ(fakes().added[2].quiet, 1);
    EXPECT_EQ(fakes().added[3].quiet, 0);
    EXPECT_THAT(fakes().publishedActive, ElementsAre(0, 0));
    EXPECT_THAT(fakes().deleted, IsEmpty());
}

#if NT_PCP

TEST_F(Keeper, SearchStartArmsTheOtherProtocolsWithinThreeSeconds)
{
    up();
    long long before = monotonicMs();
    startPlugin();
    KeeperJob job;
    long long at = keeperDeadline(&job);
    EXPECT_EQ(job, KeeperJob::TryOthers);
    EXPECT_GE(at - before, 2000);
    EXPECT_LE(at - before, 3000);
}

struct ProtocolCase {
    const char *name;
    PmpProtocol protocol;
};
void PrintTo(const ProtocolCase &c, std::ostream *os) { *os << c.name; }
class Other : public Keeper, public ::testing::WithParamInterface<ProtocolCase> {};

// No usable service on the router's IGD: mapped at the router with PCP or
// NAT-PMP at once, published as an IGD's mapping is, renewed at half.
TEST_P(Other, NoUsableIgdMapsAndPublishes)
{
    fakes().pmpRc = 0;
    fakes().pmpProtocol = GetParam().protocol;
    fakes().ipService.reset();
    up();
    deliverSearchResult();
    waitFor([](Fakes &f) { return !f.published.empty(); });
    gateWaitIdle();
    std::string name = GetParam().name;
    EXPECT_EQ(countLog(LOG_WARNING, "No connected IP or PPP service found for device uuid:gateway-1"), 1);
    EXPECT_EQ(countLog(LOG_INFO, "Port mapping via " + name + ": 203.0.113.9:40000 to 198.18.0.2:40000 for 7200 s"),
              1)
        << dumpLogs();
    std::lock_guard<std::mutex> g(fakes().m);
    EXPECT_THAT(fakes().published, ElementsAre(Published{1, std::string("40000"), std::string("203.0.113.9")}));
    EXPECT_THAT(fakes().pmpCalls, ElementsAre("map 40000"));
    EXPECT_THAT(fakes().pmpRouters, ElementsAre("198.18.0.1"));
    EXPECT_EQ(phaseOf(traversalState), Phase::Active);
    EXPECT_STREQ(traversalState.client->name, name.c_str());
    // The store is told the protocol by the client's name.
    EXPECT_EQ(fakes().published[0].protocol, std::optional<std::string>(name));
    long long in = renewalIn();
    EXPECT_GE(in, 2700 * 1000 - 100);
    EXPECT_LE(in, 3600 * 1000);
}

INSTANTIATE_TEST_SUITE_P(Keeper, Other,
                         ::testing::Values(ProtocolCase{"PCP", PmpProtocol::Pcp},
                                           ProtocolCase{"NAT-PMP", PmpProtocol::NatPmp}),
                         [](const auto &info) {
                             return std::string(info.param.protocol == PmpProtocol::Pcp ? "Pcp" : "NatPmp");
                         });

TEST_F(Keeper, EveryIgdAddRefusedMapsAtTheRouterAndLetsTheIgdGo)
{
    fakes().pmpRc = 0;
    fakes().addRcs = {606};
    up();
    deliverSearchResult();
    waitFor([](Fakes &f) { return !f.published.empty(); });
    gateWaitIdle();
    ScopedLock l(&traversalState.stateLock);
    EXPECT_EQ(phaseOf(traversalState), Phase::Active);
    EXPECT_EQ(traversalState.gateway, nullptr);
    EXPECT_EQ(traversalState.wanService, nullptr);
    EXPECT_STREQ(traversalState.client->name, "PCP");
    // A later reload on the refusal's alarm retries nothing.
    EXPECT_THAT(fakes().alarms, ElementsAre(60u));
}

TEST_F(Keeper, StopDeletesAtTheRouterAndPublishesInactive)
{
    fakes().pmpRc = 0;
    fakes().ipService.reset();
    up();
    deliverSearchResult();
    waitFor([](Fakes &f) { return !f.published.empty(); });
    gateWaitIdle();
    resetCalls();
    stopPlugin();
    EXPECT_THAT(fakes().pmpCalls, ElementsAre("delete 40000"));
    EXPECT_THAT(fakes().publishedActive, ElementsAre(0));
    EXPECT_EQ(phaseOf(traversalState), Phase::Idle);
    EXPECT_EQ(traversalState.client, nullptr);
}

TEST_F(Keeper, ExitWithoutStopDeletesAtTheRouter)
{
    fakes().pmpRc = 0;
    fakes().ipService.reset();
    up();
    deliverSearchResult();
    waitFor([](Fakes &f) { return !f.published.empty(); });
    gateWaitIdle();
    resetCalls();
    exitPlugin();
    EXPECT_THAT(fakes().pmpCalls, ElementsAre("delete 40000"));
    up(); // for TearDown's exit
}

// Renewed at half a 2 s lifetime; a reply whose epoch went back means the
// router lost its state: said, and the mapping (made again by that reply)
// published again.
TEST_F(Keeper, RenewalAtHalfAndEpochBack)
{
    fakes().pmpRc = 0;
    fakes().pmpLifetime = 2;
    fakes().pmpEpochBack = {false, true};
    fakes().ipService.reset();
    up();
    deliverSearchResult();
    waitFor([](Fakes &f) { return !f.published.empty(); });
    long long mapped = monotonicMs();
    waitFor([](Fakes &f) { return f.published.size() >= 2; });
    EXPECT_GE(monotonicMs() - mapped, 1000 - 100);
    EXPECT_EQ(countLog(LOG_INFO, "Router lost its mappings (its epoch went back): port mapping set up again via PCP"),
              1)
        << dumpLogs();
    std::lock_guard<std::mutex> g(fakes().m);
    EXPECT_THAT(fakes().pmpCalls, ElementsAre("map 40000", "renew 40000"));
    EXPECT_EQ(fakes().published.back(), (Published{1, std::string("40000"), std::string("203.0.113.9")}));
}

// The router's announcement (it restarted, or its address changed): the
// mapping is made again within the announcement's spread.
TEST_F(Keeper, AnnouncementFromTheRouterSetsTheMappingUpAgain)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0, sv), 0);
    fakes().announcementFd = sv[0];
    fakes().pmpRc = 0;
    fakes().ipService.reset();
    up();
    deliverSearchResult();
    waitFor([](Fakes &f) { return !f.published.empty(); });
    // The keeper opens the socket when it next waits: give it a moment.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_EQ(write(sv[1], "a", 1), 1);
    waitFor([](Fakes &f) { return f.pmpCalls.size() >= 2; });
    EXPECT_EQ(countLog(LOG_INFO, "Announcement from the router (epoch 5): setting the mapping up again"), 1)
        << dumpLogs();
    {
        std::lock_guard<std::mutex> g(fakes().m);
        EXPECT_THAT(fakes().pmpCalls, ElementsAre("map 40000", "renew 40000"));
        EXPECT_THAT(fakes().announcementRouters, ElementsAre("198.18.0.1"));
    }
    gateWaitIdle();
    exitPlugin();
    up(); // for TearDown's exit
    close(sv[0]);
    close(sv[1]);
}

// UPnP first: an IGD chosen while the router's answer was on its way keeps
// the mapping, and the other protocol's goes again.
TEST_F(Keeper, IgdChosenDuringTheAttemptWins)
{
    fakes().pmpRc = 0;
    up();
    Discovery d = makeDiscovery(kGatewayLocation, kGatewayUDN);
    fakes().onPmpMap = [&d] { deliver(UPNP_DISCOVERY_SEARCH_RESULT, d.get()); };
    keeperIgdFailed();
    waitFor([](Fakes &f) { return f.pmpCalls.size() >= 2; });
    gateWaitIdle();
    EXPECT_EQ(countLog(LOG_INFO, "Mapping via PCP not used: an IGD of the router was chosen meanwhile"), 1)
        << dumpLogs();
    std::lock_guard<std::mutex> g(fakes().m);
    EXPECT_THAT(fakes().pmpCalls, ElementsAre("map 40000", "delete 40000"));
    EXPECT_EQ(traversalState.client, &upnpClient);
    EXPECT_EQ(fakes().added.size(), 1u);
}

// A usable IGD answering the search: the router is never asked otherwise.
TEST_F(Keeper, UsableIgdMeansNoOtherProtocol)
{
    fakes().pmpRc = 0;
    up();
    startPlugin();
    KeeperJob job;
    long long at = keeperDeadline(&job);
    ASSERT_EQ(job, KeeperJob::TryOthers);
    deliverSearchResult();
    std::this_thread::sleep_for(std::chrono::milliseconds(at - monotonicMs() + 300));
    gateWaitIdle();
    EXPECT_EQ(keeperDeadline(&job), 0);
    std::lock_guard<std::mutex> g(fakes().m);
    EXPECT_THAT(fakes().pmpCalls, IsEmpty());
    EXPECT_EQ(traversalState.client, &upnpClient);
}

// No answer at all: inactive, said once at priority 4 however often tried.
TEST_F(Keeper, NoAnswerSaidOnce)
{
    fakes().pmpRc = kPmpNoAnswer;
    fakes().ipService.reset();
    up();
    deliverSearchResult();
    waitFor([](Fakes &f) { return f.pmpCalls.size() >= 1; });
    gateWaitIdle();
    keeperIgdFailed();
    waitFor([](Fakes &f) { return f.pmpCalls.size() >= 2; });
    gateWaitIdle();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(countLog(LOG_WARNING, "No answer from the router to PCP or NAT-PMP mapping"), 1) << dumpLogs();
    EXPECT_EQ(phaseOf(traversalState), Phase::Idle);
    EXPECT_THAT(fakes().published, IsEmpty());
}

TEST_F(Keeper, OffSwitchBuildsTheOtherProtocolsIn)
{
    EXPECT_TRUE(otherProtocolsBuiltIn);
}

#else

// Built with NT_PCP=OFF: nothing tries the other protocols.
TEST_F(Keeper, OffSwitchLeavesTheOtherProtocolsOut)
{
    EXPECT_FALSE(otherProtocolsBuiltIn);
    up();
    startPlugin();
    KeeperJob job;
    EXPECT_EQ(keeperDeadline(&job), 0);
    EXPECT_FALSE(tryOtherProtocols());
}

#endif

} // namespace
