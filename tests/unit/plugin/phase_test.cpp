// SPDX-License-Identifier: BSD-3-Clause
// phaseOf: the phase each combination of the state's members stands for,
// and the phase the entries, the answers and the worker move the plug-in to.
#include "plugin_test.h"

namespace {

// No default label: a compiler that warns about unhandled enumerators can then point here when a
// phase is added.
const char *nameOf(Phase p)
{
    switch (p) {
    case Phase::Down: return "Down";
    case Phase::Idle: return "Idle";
    case Phase::SettingUp: return "SettingUp";
    case Phase::Active: return "Active";
    case Phase::Refused: return "Refused";
    }
    // Reached only by a value outside the enumerators above; without it such a value would run off
    // the end of a non-void function.
    return "?";
}

// phaseOf only tells present from absent: any non-null address will do.
char present;
// The result may be compared with null but never dereferenced or freed: behind it lies a single
// char, whatever T claims.
template <typename T>
T *some() { return reinterpret_cast<T *>(&present); }

// Filled by position, and the seven flags are all bool: two swapped values still compile, so keep
// this order in step with the table's column header.
struct PhaseCase {
    const char *name;
    bool initialised, gateway, service, mapping, active, pending, unconfirmed;
    Phase phase;
};
// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of PhaseCase.
void PrintTo(const PhaseCase &c, std::ostream *os) { *os << c.name; }
class PhaseOf : public ::testing::TestWithParam<PhaseCase> {};

TEST_P(PhaseOf, TheMembersMakeThePhase)
{
    const PhaseCase &c = GetParam();
    // A local state, emptied by the braces: only the members set below differ between rows, and
    // the plug-in need not be up.
    TraversalState s{};
    s.initialised = c.initialised;
    s.gateway = c.gateway ? some<UpnpDiscovery>() : nullptr;
    s.wanService = c.service ? some<UpnpServiceDesc>() : nullptr;
    s.mapping = c.mapping ? some<PortMappingEntry>() : nullptr;
    s.unconfirmed = c.unconfirmed ? some<PortMappingEntry>() : nullptr;
    s.mappingActive = c.active;
    s.setupPending = c.pending;
    // Compared as text so that a failure shows both names. RetryDue, for one, has gateway and
    // service but no mapping: its pending flag makes it SettingUp, while AddLost, the same row
    // without that flag, is Refused.
    EXPECT_STREQ(nameOf(phaseOf(s)), nameOf(c.phase));
}

//                    init   gw     svc    map    active pend   unconf
INSTANTIATE_TEST_SUITE_P(
    States, PhaseOf,
    ::testing::Values(PhaseCase{"AllZero", false, false, false, false, false, false, false, Phase::Down},
                      PhaseCase{"NotInitialisedIsDownWhateverElse", false, true, true, true, true, false, false,
                                Phase::Down},
                      PhaseCase{"NoGateway", true, false, false, false, false, false, false, Phase::Idle},
                      PhaseCase{"NoGatewayStrayFlag", true, false, false, false, false, true, false, Phase::Idle},
                      PhaseCase{"ChosenWorkerDue", true, true, false, false, false, true, false, Phase::SettingUp},
                      PhaseCase{"ServiceFoundWorkerRunning", true, true, true, false, false, true, false,
                                Phase::SettingUp},
                      PhaseCase{"CutShortByAStop", true, true, false, false, false, false, false, Phase::SettingUp},
                      PhaseCase{"AddRefused", true, true, true, false, false, false, false, Phase::Refused},
                      PhaseCase{"AddLost", true, true, true, false, false, false, true, Phase::Refused},
                      PhaseCase{"RetryDue", true, true, true, false, false, true, true, Phase::SettingUp},
                      PhaseCase{"Mapped", true, true, true, true, true, false, false, Phase::Active}),
    [](const auto &info) { return std::string(info.param.name); });

using Phases = PluginTest;

// The phase is worked out from several members, so the lock is held until phaseOf has returned; a
// worker cannot then be seen halfway through a change made under it.
Phase now()
{
    ScopedLock l(&traversalState.stateLock);
    return phaseOf(traversalState);
}

TEST_F(Phases, FollowTheLifecycle)
{
    // Read directly, without the lock, because the plug-in is not up yet; the last check does the
    // same after the exit.
    EXPECT_STREQ(nameOf(phaseOf(traversalState)), "Down");
    up();
    EXPECT_STREQ(nameOf(now()), "Idle");
    // Has to precede the delivery: a worker free to run could reach Active before SettingUp is
    // looked at.
    fakes().holdThreads = true;
    Discovery answer = makeDiscovery(kGatewayLocation, kGatewayUDN);
    deliver(UPNP_DISCOVERY_SEARCH_RESULT, answer.get());
    EXPECT_STREQ(nameOf(now()), "SettingUp"); // chosen, its worker not run yet
    releaseHeldThreads();
    gateWaitIdle();
    EXPECT_STREQ(nameOf(now()), "Active");
    // A stop lets the gateway go but leaves the plug-in initialised, hence Idle; only the exit
    // leads to Down.
    stopPlugin();
    EXPECT_STREQ(nameOf(now()), "Idle");
    exitPlugin();
    EXPECT_STREQ(nameOf(phaseOf(traversalState)), "Down");
}

TEST_F(Phases, RefusedUntilTheAlarmsReloadMapsIt)
{
    // One code for one add: the setup's add gets 606, and the add made by the reload succeeds.
    fakes().addRcs = {606};
    up();
    deliverSearchResult();
    EXPECT_STREQ(nameOf(now()), "Refused");
    // A refresh does not retry the add. The reload does: enabled before and after, same port and
    // Refused give ReloadAction::Retry.
    refreshPlugin();
    EXPECT_STREQ(nameOf(now()), "Refused");
    reloadPlugin();
    gateWaitIdle();
    EXPECT_STREQ(nameOf(now()), "Active");
}

TEST_F(Phases, AGatewayWithoutAServiceLeavesItIdle)
{
    // The gateway is chosen, then let go for want of a service. Were it kept, the phase would read
    // SettingUp, as in the row CutShortByAStop.
    fakes().ipService.reset();
    up();
    deliverSearchResult();
    EXPECT_STREQ(nameOf(now()), "Idle");
}

} // namespace

namespace {

// Overloads the Phase version: both unnamed namespaces of a source file are the same one, and the
// argument's type picks the function.
const char *nameOf(ReloadAction a)
{
    switch (a) {
    case ReloadAction::Nothing: return "Nothing";
    case ReloadAction::Disable: return "Disable";
    case ReloadAction::Restart: return "Restart";
    case ReloadAction::Enable: return "Enable";
    case ReloadAction::Retry: return "Retry";
    }
    return "?";
}

// Also filled by position: the enabled setting before and after the reload, then whether the port
// changed.
struct ReloadCase {
    bool wasEnabled, enabled, portChanged;
    Phase phase;
    ReloadAction action;
};

// Every combination that decides something, and the phases a retry needs.
TEST(ReloadDecision, FromTheConfigurationBeforeAndAfterAndThePhase)
{
    // The rows fix a precedence: turning off beats a changed port, a changed port beats turning
    // on, and turning on beats a retry. So false, true, true in Idle gives Restart, not Enable,
    // and false, true, false in Refused gives Enable, not Retry.
    const ReloadCase cases[] = {
        // turned off: a stop, whatever else changed
        {true, false, false, Phase::Active, ReloadAction::Disable},
        {true, false, true, Phase::Active, ReloadAction::Disable},
        {true, false, false, Phase::Refused, ReloadAction::Disable},
        // a new configured port: a restart, also when turned on with it
        {true, true, true, Phase::Active, ReloadAction::Restart},
        {true, true, true, Phase::Refused, ReloadAction::Restart},
        {false, true, true, Phase::Idle, ReloadAction::Restart},
        {false, false, true, Phase::Idle, ReloadAction::Restart},
        // turned on
        {false, true, false, Phase::Idle, ReloadAction::Enable},
        {false, true, false, Phase::Refused, ReloadAction::Enable},
        // the alarm after a refused add: only a Refused traversal retries
        {true, true, false, Phase::Refused, ReloadAction::Retry},
        {true, true, false, Phase::Active, ReloadAction::Nothing},
        {true, true, false, Phase::SettingUp, ReloadAction::Nothing},
        {true, true, false, Phase::Idle, ReloadAction::Nothing},
        {true, true, false, Phase::Down, ReloadAction::Nothing},
        {false, false, false, Phase::Refused, ReloadAction::Nothing},
        {false, false, false, Phase::Idle, ReloadAction::Nothing},
    };
    for (const ReloadCase &c : cases) {
        // These rows have no names, so the trace spells out the inputs of a failing one; it lasts
        // for one pass of the loop.
        SCOPED_TRACE(testing::Message() << "was " << c.wasEnabled << ", now " << c.enabled << ", port changed "
                                        << c.portChanged << ", " << nameOf(c.phase));
        EXPECT_STREQ(nameOf(reloadDecision(c.wasEnabled, c.enabled, c.portChanged, c.phase)), nameOf(c.action));
    }
}

} // namespace
