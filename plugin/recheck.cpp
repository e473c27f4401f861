// SPDX-License-Identifier: BSD-3-Clause
// Whether our mapping is still on the gateway, and what follows when a
// router that restarted without a bye-bye has lost it: a router keeps its
// mappings in memory, and one that comes back empty says so only by
// refusing our subscription's renewal or by announcing itself again.
#include <string.h>
#include <time.h>

#include "log.h"
#include "plugin_internal.h"
#include "raii.h"

namespace {

constexpr int kNoSuchEntry = 714;
// A gateway may keep and list only the first bytes of a description
// (miniupnpd keeps 64): a cut this long of ours still names ours.
constexpr size_t kShortestDescriptionCut = 32;
// One announcement of a gateway comes as one NOTIFY per device and
// service type, a dozen callbacks within milliseconds: one check for them
// all.
constexpr time_t kAliveCheckInterval = 2;

bool sameDescription(const char *listed, const char *ours)
{
    if (!listed || !ours)
        return false;
    size_t n = strlen(listed);
    if (strcmp(listed, ours) == 0)
        return true;
    return n >= kShortestDescriptionCut && n < strlen(ours) && strncmp(listed, ours, n) == 0;
}

UpnpServiceDesc *controlOf(const UpnpServiceDesc *svc)
{
    Owned<UpnpServiceDesc, freeUpnpService> copy(
        static_cast<UpnpServiceDesc *>(calloc(1, sizeof(UpnpServiceDesc))));
    if (!copy || !(copy->serviceType = strdup(svc->serviceType ? svc->serviceType : "")))
        return nullptr;
    if (svc->controlURL && !(copy->controlURL = strdup(svc->controlURL)))
        return nullptr;
    return copy.release();
}

PortMappingEntry *copyEntry(const PortMappingEntry *e)
{
    Owned<PortMappingEntry, freePortMapping> copy(
        static_cast<PortMappingEntry *>(calloc(1, sizeof(PortMappingEntry))));
    if (!copy)
        return nullptr;
    char *PortMappingEntry::*const fields[] = {
        &PortMappingEntry::remoteHost,     &PortMappingEntry::externalPort,
        &PortMappingEntry::protocol,       &PortMappingEntry::internalPort,
        &PortMappingEntry::internalClient, &PortMappingEntry::enabled,
        &PortMappingEntry::description,    &PortMappingEntry::leaseDuration,
    };
    for (auto f : fields)
        if (e->*f && !(copy.get()->*f = strdup(e->*f)))
            return nullptr;
    return copy.release();
}

time_t monotonicSeconds(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec;
}

bool enabledNow(void)
{
    BothLocks locks(traversalState, config);
    return config.enabled != 0;
}

} // namespace

MappingOnGateway checkMapping(int handle, const UpnpServiceDesc *svc, const PortMappingEntry *ours)
{
    PortMappingEntry *raw = nullptr;
    int rc = getSpecificPortMapping(handle, svc, ours, &raw);
    Owned<PortMappingEntry, freePortMapping> found(raw);
    if (rc == kNoSuchEntry)
        return MappingOnGateway::Gone;
    if (rc != 0) {
        ntLog(LOG_DEBUG, "GetSpecificPortMappingEntry for port %s: %d", orNull(ours->externalPort), rc);
        return MappingOnGateway::Unknown;
    }
    const char *client = found->internalClient;
    if (client && ours->internalClient && strcmp(client, ours->internalClient) == 0 &&
        sameDescription(found->description, ours->description))
        return MappingOnGateway::Ours;
    char shownClient[kShownText], shownDescription[kShownText];
    ntLog(LOG_INFO, "Port %s on the gateway is not ours: it maps to %s (%s)", orNull(ours->externalPort),
          shownText(client, shownClient, sizeof shownClient),
          shownText(found->description, shownDescription, sizeof shownDescription));
    return MappingOnGateway::Elsewhere;
}

int deleteOurMapping(int handle, const UpnpServiceDesc *svc, const PortMappingEntry *ours)
{
    switch (checkMapping(handle, svc, ours)) {
    case MappingOnGateway::Gone:
        return 0;
    case MappingOnGateway::Elsewhere:
        ntLog(LOG_INFO, "Not deleting port %s: the gateway's entry for it is another's",
              orNull(ours->externalPort));
        return 0;
    default:
        // Ours, or not known: the answer lost on the way is the common case.
        return deletePortMapping(handle, svc, ours);
    }
}

void setUpAgain(TraversalState &s)
{
    int rc = writeConfigActive(0);
    if (rc != 0)
        ntLog(LOG_ERR, "writeConfigActive failed: %d", rc);
    // What the gateway holds for the port is not ours (or nothing): never
    // deleted by us.
    freePortMapping(s.mapping);
    s.mapping = nullptr;
    s.mappingActive = 0;
    // The old subscription, if the gateway still knows it, goes; the
    // setup subscribes anew (a restarted router knows none).
    if (s.wanService && s.wanService->sid[0]) {
        (void)UpnpUnSubscribe(s.clientHandle, s.wanService->sid);
        memset(s.wanService->sid, 0, sizeof s.wanService->sid);
    }
    startWorker(s);
}

bool aliveCheckDue(void)
{
    time_t now = monotonicSeconds();
    if (pluginFlags.lastAliveCheck && now - pluginFlags.lastAliveCheck < kAliveCheckInterval)
        return false;
    pluginFlags.lastAliveCheck = now;
    return true;
}

void recheckGateway(const char *evidence, bool locationChanged)
{
    TraversalState &s = traversalState;
    Owned<UpnpServiceDesc, freeUpnpService> target;
    Owned<PortMappingEntry, freePortMapping> ours;
    int handle;
    unsigned generation;
    {
        ScopedLock sl(&s.stateLock);
        if (phaseOf(s) != Phase::Active || stopAsked() || pluginFlags.checking)
            return;
        target.reset(controlOf(s.wanService));
        ours.reset(copyEntry(s.mapping));
        if (!target || !ours)
            return;
        handle = s.clientHandle;
        generation = pluginFlags.generation;
        pluginFlags.checking = true;
    }
    ntLog(LOG_INFO, "Checking port mapping %s on the gateway after %s", orNull(ours->externalPort),
          evidence);
    // Without stateLock: a stop meanwhile deletes at once.
    MappingOnGateway found = checkMapping(handle, target.get(), ours.get());
    {
        BothLocks locks(s, config);
        pluginFlags.checking = false;
        if (phaseOf(s) != Phase::Active || pluginFlags.generation != generation || stopAsked())
            return;
        if (found == MappingOnGateway::Ours)
            return;
        // Unknown where the description stayed: the gateway does not
        // answer now; its next announcement or refresh asks again.
        if (found == MappingOnGateway::Unknown && !locationChanged)
            return;
        if (!locationChanged) {
            ntLog(LOG_INFO, "Port mapping %s lost on the gateway: setting it up again",
                  orNull(ours->externalPort));
            setUpAgain(s);
            return;
        }
    }
    // The description moved: what we know of the gateway's URLs is stale.
    ntLog(LOG_INFO, "Gateway's description moved: searching for it again");
    if (enabledNow()) {
        pluginFlags.stopRequested.store(true);
        teardownTraversal();
    }
    if (enabledNow())
        searchGateway();
}
