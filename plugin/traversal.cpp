// SPDX-License-Identifier: BSD-3-Clause
// The traversal state, its phase, its teardown and the gateway search.
#include <stdlib.h>

#include "log.h"
#include "mapping.h"
#include "plugin_internal.h"
#include "raii.h"

TraversalState traversalState;
PluginFlags pluginFlags;

namespace {
constexpr int kSearchWindow = 30;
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
    if (s.setupPending || !s.wanService)
        return Phase::SettingUp;
    return Phase::Refused;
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
    s.lastEventSeq = 0;
    s.eventSeqSeen = false;
    s.subscriptionDeclined = false;
    s.client = nullptr;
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

// pupnp keeps delivering answers for the whole search window, and one that
// came in after a stop would map the port again, publish it as active and
// leave it on the gateway after exit; a worker that went on after a stop
// would hold the stop for every exchange it has left.
bool stopAsked(void)
{
    return pluginFlags.stopRequested.load();
}

void searchGateway(void)
{
    pluginFlags.stopRequested.store(false);
    int rc = UpnpSearchAsync(traversalState.clientHandle, kSearchWindow, NT_IGD_DEVICE_TYPE, nullptr);
    if (rc != 0)
        ntLog(LOG_ERR, "Error sending search request: %d", rc);
    keeperSearchStarted();
}
