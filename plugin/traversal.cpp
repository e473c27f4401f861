// SPDX-License-Identifier: BSD-3-Clause
// The traversal state, its phase, its teardown and the gateway search.
#include <stdint.h>
#include <stdlib.h>

#include "log.h"
#include "mapping.h"
#include "plugin_internal.h"
#include "raii.h"

TraversalState traversalState;
PluginFlags pluginFlags;
int retryUnitMs = 1000;

namespace {
constexpr int kSearchWindow = 30;
// How long the router has to answer IGD:1 or IGD:2 before every root device
// is asked: 5 s, the longest MX the UPnP Device Architecture recommends, so
// a router that answers as it should (at once, or within that MX) never
// costs the extra search; it is also the IGD:2 search's own window, whose
// end pupnp reports on its timer thread (no thread or timer of ours, and
// none left once the client is unregistered).
constexpr int kRouterWait = 5;
// Every device of the LAN answers a root-device search: a short MX keeps
// the answers (and the callbacks) to a few seconds.
constexpr int kRootSearchWindow = 5;
// While no gateway answers, the searches go on: a router reboots in 30-90
// s, and a search sent while it is dark is lost. Each round waits for the
// one before it to end (its 30 s window), then 5, 15, 45 s, then every 2
// minutes, so there is one round in flight at most and a LAN without our
// router hears a search every two and a half minutes per device. The
// router's own announcement (events.cpp) is what brings a rebooted router
// back at once; these are for a router whose announcements we miss.
constexpr int kSearchAgainAfter[] = {5, 15, 45, 120};

// A round as a cookie: odd, so never the address of anything (the client's
// own cookie is an int's).
void *roundCookie(unsigned round)
{
    return reinterpret_cast<void *>((static_cast<uintptr_t>(round) << 1) | 1u);
}
} // namespace

Phase phaseOf(const TraversalState &s)
{
    if (!s.initialised)
        return Phase::Down;
    // A mapping of another protocol has no gateway.
    if (s.mappingActive)
        return Phase::Active;
    if (!s.gateway)
        return Phase::Idle;
    // A gateway whose description could not be read waits for its retry
    // as a refused add does.
    if (s.setupPending || (!s.wanService && !s.unreadDescriptions))
        return Phase::SettingUp;
    return Phase::Refused;
}

Misfit misfitOf(const TraversalState &s, Wants wants, const unsigned *since)
{
    const Phase phase = phaseOf(s);
    bool fits = false;
    switch (wants) {
    case Wants::IdleNotStopping:
        fits = phase == Phase::Idle;
        break;
    case Wants::Gateway:
        fits = phase != Phase::Idle;
        break;
    case Wants::Active:
    case Wants::ActiveNotStopping:
        fits = phase == Phase::Active;
        break;
    case Wants::SetupToTake:
        fits = phase == Phase::SettingUp && s.setupPending;
        break;
    }
    if (!fits)
        return Misfit::Phase;
    if ((wants == Wants::IdleNotStopping || wants == Wants::ActiveNotStopping) && stopAsked())
        return Misfit::Stopping;
    if (since && pluginFlags.generation != *since)
        return Misfit::Gone;
    return Misfit::None;
}

void freeTraversalState(TraversalState &s)
{
    ++pluginFlags.generation;
    pluginFlags.restartDue = false;
    s.setupPending = false;
    freePortMapping(s.mapping);
    s.mapping = nullptr;
    freePortMapping(s.unconfirmed);
    s.unconfirmed = nullptr;
    if (s.gateway)
        UpnpDiscovery_delete(s.gateway);
    s.gateway = nullptr;
    freeUpnpService(s.wanService);
    s.wanService = nullptr;
    clearString(&s.currentIP);
    clearString(&s.currentPort);
    s.mappingActive = 0;
    s.subscription.reset();
    s.client = nullptr;
    s.unreadDescriptions = 0;
    // A check of the gateway the state no longer has is due for nothing.
    keeperForgetCheck();
}

namespace {
void publishInactive(void)
{
    int rc = writeConfigActive(0);
    if (rc != 0)
        ntLog(LOG_ERR, "writeConfigActive failed: %d", rc);
}
} // namespace

void teardownTraversal(void)
{
    // The inactive state goes out before the lock is taken, so a worker
    // that holds the lock meanwhile can still publish its mapping as
    // active after it; the mapping is gone once we have the lock. When
    // anything was published in between, say inactive once more.
    unsigned seen = pluginFlags.statusPublications.load();
    publishInactive();

    TraversalState &s = traversalState;
    {
        ScopedLock l(&s.stateLock);
        removeMappings(s);
        freeTraversalState(s);
    }
    if (pluginFlags.statusPublications.load() != seen)
        publishInactive();
}

void stopTraversal(void)
{
    pluginFlags.stopRequested.store(true);
    // Nothing scheduled outlives the traversal: no retry nor search later.
    keeperCancelRetries();
    teardownTraversal();
}

// pupnp keeps delivering answers for the whole search window, and one that
// came in after a stop would map the port again, publish it as active and
// leave it on the gateway after exit; a worker that went on after a stop
// would hold the stop for every exchange it has left.
bool stopAsked(void)
{
    return pluginFlags.stopRequested.load();
}

namespace {
// One round: IGD:1 and IGD:2, and the next round of the schedule armed.
void sendSearchRound(void)
{
    const unsigned round = ++pluginFlags.searchRound;
    const int handle = traversalState.clientHandle;
    int rc = UpnpSearchAsync(handle, kSearchWindow, NT_IGD_DEVICE_TYPE, nullptr);
    // What makes pupnp refuse one search (no client, no memory, no socket)
    // refuses the next as well: said once.
    if (rc == 0)
        rc = UpnpSearchAsync(handle, kRouterWait, NT_IGD2_DEVICE_TYPE, roundCookie(round));
    if (rc != 0)
        ntLog(LOG_ERR, "Error sending search request: %d", rc);
    keeperSearchStarted();
    constexpr unsigned kSteps = sizeof kSearchAgainAfter / sizeof kSearchAgainAfter[0];
    unsigned step = pluginFlags.searchStep.load();
    int after = kSearchAgainAfter[step < kSteps ? step : kSteps - 1];
    keeperSearchAgain(static_cast<long long>(kSearchWindow + after) * retryUnitMs);
}
} // namespace

void searchGateway(void)
{
    pluginFlags.stopRequested.store(false);
    pluginFlags.searchStep.store(0);
    sendSearchRound();
}

void searchGatewayAgain(void)
{
    TraversalState &s = traversalState;
    {
        BothLocks locks(s, configRecord());
        // A stop's flag is left as it is: a stopped traversal searches no more.
        if (!configRecord().enabled || !traversalFits(s, Wants::IdleNotStopping))
            return;
    }
    unsigned step = ++pluginFlags.searchStep;
    ntLog(LOG_INFO, "No answer from the router yet: searching again (%u)", step);
    sendSearchRound();
}

bool latestSearchRound(const void *cookie, unsigned *round)
{
    const uintptr_t value = reinterpret_cast<uintptr_t>(cookie);
    // A 32-bit pointer carries 31 bits of the round: compared by those.
    constexpr unsigned kMask = ~0u >> 1;
    *round = static_cast<unsigned>(value >> 1) & kMask;
    return (value & 1u) && (pluginFlags.searchRound.load() & kMask) == *round;
}

void searchRootDevices(unsigned round)
{
    unsigned latest = 0;
    if (!latestSearchRound(roundCookie(round), &latest) || stopAsked())
        return;
    if (pluginFlags.rootSearchRound.exchange(latest) == latest)
        return;
    ntLog(LOG_INFO, "No answer from the router to the gateway search within %d s: searching for root devices",
          kRouterWait);
    int rc = UpnpSearchAsync(traversalState.clientHandle, kRootSearchWindow, NT_ROOT_DEVICE_TARGET, nullptr);
    if (rc != 0)
        ntLog(LOG_ERR, "Error sending search request: %d", rc);
}
