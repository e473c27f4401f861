// SPDX-License-Identifier: BSD-3-Clause
// The setup worker: one thread per chosen gateway (or retry), one pass
// holding both locks, from the gateway to a published port mapping.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "log.h"
#include "mapping.h"
#include "own_mark.h"
#include "plugin_internal.h"
#include "raii.h"

namespace {
constexpr unsigned kRetryAlarm = 60;
// Without a device identifier nothing on the gateway can be recognised as
// ours; the description still needs a first word. An empty identifier is
// none: every description would contain it.
constexpr const char *kNoDeviceId = "unidentified";
// When every port of the range may be taken, stop after as many draws as
// the range has ports (at most this many) and handle it like a refused add.
constexpr int64_t kMaxRedraws = 1000;

// This device's identifier, the mark of its mappings on the gateway; NULL
// when it has none.
const char *ownDeviceId(const TraversalConfig &cfg)
{
    return cfg.deviceId && cfg.deviceId[0] ? cfg.deviceId : nullptr;
}

char *formatPort(int port)
{
    char buf[16];
    snprintf(buf, sizeof buf, "%d", port);
    return strdup(buf);
}

// A set of the ports 0-65535: 8 KiB on the worker's stack, no allocation.
class PortSet {
public:
    void add(int port) { bits_[port >> 3] |= static_cast<unsigned char>(1u << (port & 7)); }
    bool has(int port) const { return bits_[port >> 3] & (1u << (port & 7)); }

private:
    unsigned char bits_[(kMaxPort + 1) / 8] = {};
};
} // namespace

char *drawPort(const PortRange &range)
{
    return formatPort(getRandomPort(range.lo, range.hi));
}

int redrawLimit(const PortRange &range)
{
    int64_t size = static_cast<int64_t>(range.hi) - range.lo + 1;
    return static_cast<int>(size < kMaxRedraws ? size : kMaxRedraws);
}

int portConfigured(const TraversalConfig &cfg)
{
    int configured = readPort(cfg.port);
    // Absent, empty and "0" are the usual "no port configured".
    if (!configured && cfg.port && cfg.port[0] && strcmp(cfg.port, "0") != 0) {
        char shown[NT_SHOWN_TEXT];
        ntLog(LOG_WARNING, "Configured external port is not a port in 1-65535, using a random one: %s",
              shownText(cfg.port, shown, sizeof shown));
    }
    return configured;
}

bool RefusedPorts::has(int port) const
{
    for (int i = 0; i < count; ++i)
        if (ports[i] == port)
            return true;
    return false;
}

void RefusedPorts::add(int port)
{
    if (!port || has(port))
        return;
    if (count == kCapacity) {
        memmove(ports, ports + 1, sizeof ports[0] * (kCapacity - 1));
        --count;
    }
    ports[count++] = port;
}

namespace {
// The first port of the range from `from` on (wrapping round) that is
// neither listed nor refused; 0 when there is none. At most 65535 looks.
int firstFreePort(const PortRange &range, int from, const PortSet &used, const RefusedPorts &refused)
{
    const int64_t size = static_cast<int64_t>(range.hi) - range.lo + 1;
    if (from < range.lo || from > range.hi)
        from = range.lo;
    for (int64_t i = 0; i < size; ++i) {
        int port = static_cast<int>(range.lo + (from - range.lo + i) % size);
        if (port >= 1 && port <= kMaxPort && !used.has(port) && !refused.has(port))
            return port;
    }
    return 0;
}
} // namespace

PortSearch avoidPortsInUse(TraversalState &s, const PortRange &range, const PortMappingNode *list,
                           const RefusedPorts *refused)
{
    // One pass over the listing, then one look per draw: the locks are held
    // meanwhile. By number: a gateway may list "08080" for 8080. An entry
    // without a port that reads as one takes none.
    PortSet used;
    for (const PortMappingNode *n = list; n; n = n->next) {
        int port = readPort(n->entry ? n->entry->externalPort : nullptr);
        if (port)
            used.add(port);
    }
    const int limit = redrawLimit(range);
    int redraws = 0;
    for (;;) {
        const int port = readPort(s.currentPort);
        const bool listed = used.has(port);
        if (!listed && !(refused && refused->has(port)))
            return PortSearch::Free;
        if (listed)
            ntLog(LOG_INFO, "External port %s already in use!", s.currentPort);
        if (redraws++ == limit) {
            // Random draws can keep missing the few ports left: a port the
            // gateway just refused is asked for again only when no other is.
            int left = refused ? firstFreePort(range, port, used, *refused) : 0;
            if (!left) {
                ntLog(LOG_WARNING, "No free external port in %d-%d", range.lo, range.hi);
                return PortSearch::NoneFree;
            }
            char *text = formatPort(left);
            if (!text)
                return PortSearch::OutOfMemory;
            replaceString(&s.currentPort, text);
            return PortSearch::Free;
        }
        char *drawn = drawPort(range);
        if (!drawn)
            return PortSearch::OutOfMemory;
        replaceString(&s.currentPort, drawn);
    }
}

PortMappingEntry *buildMapping(const TraversalState &s, const TraversalConfig &cfg, const char *localIP)
{
    const char *port = s.currentPort;
    const char *id = ownDeviceId(cfg) ? ownDeviceId(cfg) : kNoDeviceId;
    Owned<PortMappingEntry, freePortMapping> e(
        static_cast<PortMappingEntry *>(calloc(1, sizeof(PortMappingEntry))));
    if (!e)
        return nullptr;
    e->remoteHost = strdup("");
    e->externalPort = strdup(port);
    e->protocol = strdup("TCP");
    e->internalPort = strdup(port);
    e->internalClient = strdup(localIP);
    e->enabled = strdup("1");
    if (asprintf(&e->description, "%s (%s:%s) %s %s", id, localIP, port, port, "TCP") < 0)
        e->description = nullptr;
    e->leaseDuration = strdup("0");
    if (!e->remoteHost || !e->externalPort || !e->protocol || !e->internalPort || !e->internalClient ||
        !e->enabled || !e->description || !e->leaseDuration)
        return nullptr;
    return e.release();
}

namespace {

bool usable(const UpnpServiceDesc *svc)
{
    return wanServiceUsable(svc);
}

// The gateway's WAN connection service (findWanService: the one choice the
// inspection tool shares); a retry keeps the one it has.
void findService(TraversalState &s)
{
    if (s.wanService)
        return;
    const char *kind = nullptr;
    s.wanService = findWanService(s.gateway, stopAsked, &kind);
    // The type is one of ours, compared exactly: safe to log.
    if (usable(s.wanService))
        ntLog(LOG_INFO, "WAN connection service: %s (%s)", s.wanService->serviceType, kind);
}

// Whether the service found can be used; when not, says so and lets the
// gateway go (Idle, until the next refresh searches again).
bool serviceUsable(TraversalState &s)
{
    if (usable(s.wanService))
        return true;
    ntLog(LOG_WARNING, "No connected IP or PPP service found for device %s",
          orNull(UpnpString_get_String(UpnpDiscovery_get_DeviceID(s.gateway))));
    freeUpnpService(s.wanService);
    s.wanService = nullptr;
    UpnpDiscovery_delete(s.gateway);
    s.gateway = nullptr;
    return false;
}

// Asked for, not waited for: the setup goes on while pupnp subscribes.
void subscribe(TraversalState &s)
{
    subscribeToEvents(s);
}

// The device's own mappings from an earlier run go; their ports count as free.
void deleteStaleMappings(TraversalState &s, const TraversalConfig &cfg, PortMappingNode *list)
{
    const char *ours = ownDeviceId(cfg);
    if (!ours)
        return;
    for (PortMappingNode *n = list; n && !stopAsked(); n = n->next) {
        PortMappingEntry *e = n->entry;
        if (!e || !isOwnDescription(e->description, ours))
            continue;
        // What the gateway listed goes back to it only as a real port.
        if (!readPort(e->externalPort)) {
            char shown[NT_SHOWN_TEXT];
            ntLog(LOG_WARNING, "Not deleting a listed mapping whose external port is no port: %s",
                  shownText(e->externalPort, shown, sizeof shown));
            continue;
        }
        (void)deletePortMappingUntil(s.clientHandle, s.wanService, e, stopAsked);
        if (e->externalPort)
            e->externalPort[0] = '\0';
    }
}

// An add that got no answer (pupnp's negative code, not the gateway's
// fault) may have been made: it is ours, so it goes again at once. Unless
// that is confirmed, it stays recorded for the next setup, teardown or exit.
void undoLostAdd(TraversalState &s, PortMappingEntry *entry)
{
    if (!stopAsked() && deleteOurMapping(s.clientHandle, s.wanService, entry) >= 0) {
        freePortMapping(entry);
        return;
    }
    s.unconfirmed = entry;
}

// The lost add of an earlier attempt goes before anything else is added.
// True when nothing is left unconfirmed.
bool deleteUnconfirmed(TraversalState &s)
{
    if (!s.unconfirmed)
        return true;
    if (deleteOurMapping(s.clientHandle, s.wanService, s.unconfirmed) < 0)
        return false;
    freePortMapping(s.unconfirmed);
    s.unconfirmed = nullptr;
    return true;
}

// The external port for this setup: a configured port when it is one, else
// the port drawn after an earlier refusal (a retry), else a new draw.
char *choosePort(const TraversalState &s, const TraversalConfig &cfg, const PortRange &range)
{
    int configured = portConfigured(cfg);
    if (configured)
        return formatPort(configured);
    // A reload may have moved the range since that draw.
    int drawn = readPort(s.currentPort);
    if (drawn && drawn >= range.lo && drawn <= range.hi)
        return strdup(s.currentPort);
    return drawPort(range);
}

// The gateway refused the mapping (or no port was free): a new port for the
// retry that the host's reload on the alarm makes, none of those it just
// refused with 718 while the range has another. False when out of memory.
bool refuse(TraversalState &s, const PortRange &range, const RefusedPorts &refused)
{
    ntLog(LOG_WARNING, "Failed to set up portmapping!");
    // Only the refused ports to avoid: the retry lists the gateway again.
    int drawn = getRandomPort(range.lo, range.hi);
    for (int i = 0; refused.has(drawn) && i < redrawLimit(range); ++i)
        drawn = getRandomPort(range.lo, range.hi);
    if (refused.has(drawn)) {
        const PortSet none;
        int left = firstFreePort(range, drawn, none, refused);
        // A range of refused ports only: the draw stands.
        if (left)
            drawn = left;
    }
    char *port = formatPort(drawn);
    if (!port)
        return false;
    replaceString(&s.currentPort, port);
    alarm(kRetryAlarm);
    return true;
}

constexpr int kInvalidArgs = 402;
constexpr int kActionFailed = 501;
constexpr int kConflictInMappingEntry = 718;
// Routers that refuse a permanent lease take a timed one (many cap leases
// at a week, and IGD:2 makes a permanent one a week); the host's refresh
// re-adds the mapping before the week is out.
constexpr const char *kTimedLease = "604800";
// A conflict means another host took the port since the listing, or the
// gateway does not list every mapping: a few other ports, then refused.
constexpr int kConflictRetries = 3;

// s.mapping on s.currentPort with the lease it had; false (mapping none)
// when out of memory.
bool remap(TraversalState &s, const TraversalConfig &cfg, const char *localIP)
{
    CString lease(strdup(s.mapping->leaseDuration ? s.mapping->leaseDuration : "0"));
    freePortMapping(s.mapping);
    s.mapping = lease ? buildMapping(s, cfg, localIP) : nullptr;
    if (!s.mapping)
        return false;
    replaceString(&s.mapping->leaseDuration, lease.release());
    return true;
}

void dropMapping(TraversalState &s)
{
    freePortMapping(s.mapping);
    s.mapping = nullptr;
}

} // namespace

int addWithFallbacks(TraversalState &s, const TraversalConfig &cfg, const PortRange &range,
                     const PortMappingNode *list, const char *localIP, RefusedPorts *refused)
{
    bool timedLeaseTried = false;
    int conflicts = 0;
    for (;;) {
        int rc = addPortMappingUntil(s.clientHandle, s.wanService, s.mapping, 0, stopAsked);
        if ((rc == kInvalidArgs || rc == kActionFailed) && !timedLeaseTried &&
            strcmp(orNull(s.mapping->leaseDuration), "0") == 0 && !stopAsked()) {
            timedLeaseTried = true;
            ntLog(LOG_INFO, "Permanent lease refused (%d), adding with a lease of %s s", rc, kTimedLease);
            char *lease = strdup(kTimedLease);
            if (!lease) {
                dropMapping(s);
                return rc;
            }
            replaceString(&s.mapping->leaseDuration, lease);
            continue;
        }
        if (rc == kConflictInMappingEntry)
            refused->add(readPort(s.currentPort));
        if (rc != kConflictInMappingEntry || conflicts == kConflictRetries || stopAsked())
            return rc;
        ++conflicts;
        CString taken(strdup(s.currentPort));
        char *port = drawPort(range);
        if (!taken || !port) {
            free(port);
            dropMapping(s);
            return rc;
        }
        replaceString(&s.currentPort, port);
        PortSearch choice = avoidPortsInUse(s, range, list, refused);
        if (choice == PortSearch::OutOfMemory)
            dropMapping(s);
        if (choice != PortSearch::Free || !remap(s, cfg, localIP))
            return rc;
        ntLog(LOG_INFO, "External port %s taken on the gateway (718), trying %s", taken.get(),
              s.currentPort);
    }
}

namespace {

// How a step of the setup ended. Each step asks stopAsked between its
// exchanges and ends with Stopped once it says true.
enum class SetupResult {
    Next,        // done: on to the next step
    Stopped,     // a stop was asked: its teardown deletes what may be there
    NoService,   // no usable service: the gateway was let go
    OutOfMemory, // the whole traversal goes
    Refused,     // no mapping made: retried on the alarm with a new port
    Active,      // mapped and published
};

// The service step: the chosen gateway's WAN connection service.
SetupResult chooseService(TraversalState &s)
{
    if (stopAsked())
        return SetupResult::Stopped;
    findService(s);
    if (stopAsked())
        return SetupResult::Stopped;
    return serviceUsable(s) ? SetupResult::Next : SetupResult::NoService;
}

// What the gateway says its external address is. A refused address leaves
// what it said before (a retry), or none.
SetupResult readAddress(TraversalState &s)
{
    char *address = queryExternalIPAddressUntil(s.clientHandle, s.wanService, stopAsked, nullptr);
    if (address && !addressAccepted(address, "GetExternalIPAddress"))
        free(address);
    else
        replaceString(&s.currentIP, address);
    if (!s.currentIP && !(s.currentIP = strdup("")))
        return SetupResult::OutOfMemory;
    return stopAsked() ? SetupResult::Stopped : SetupResult::Next;
}

// The port step: a port chosen, the subscription made, what an earlier run
// left on the gateway deleted, and the port moved off every listed one.
SetupResult choosePortOnGateway(TraversalState &s, const TraversalConfig &cfg, const PortRange &range,
                                Owned<PortMappingNode, freeMappingList> &listed)
{
    char *port = choosePort(s, cfg, range);
    if (!port)
        return SetupResult::OutOfMemory;
    replaceString(&s.currentPort, port);

    subscribe(s);
    if (stopAsked())
        return SetupResult::Stopped;

    bool clean = deleteUnconfirmed(s);
    if (stopAsked())
        return SetupResult::Stopped;

    PortMappingNode *list = nullptr;
    (void)listPortMappings(s.clientHandle, s.wanService, stopAsked, &list);
    // Kept for the add: a conflict's new port avoids the listed ones too.
    listed.reset(list);
    if (stopAsked())
        return SetupResult::Stopped;
    deleteStaleMappings(s, cfg, list);
    PortSearch choice = avoidPortsInUse(s, range, list);
    if (choice == PortSearch::OutOfMemory)
        return SetupResult::OutOfMemory;
    if (stopAsked())
        return SetupResult::Stopped;
    // While an earlier lost add cannot be confirmed gone, the gateway is
    // not answering us: adding more could only leave more behind.
    return choice == PortSearch::Free && clean ? SetupResult::Next : SetupResult::Refused;
}

// The add and publish step, with the fallbacks of addWithFallbacks.
SetupResult addAndPublish(TraversalState &s, TraversalConfig &cfg, const PortRange &range,
                          const PortMappingNode *list, const char *localIP, RefusedPorts *refused)
{
    s.mapping = buildMapping(s, cfg, localIP);
    if (!s.mapping)
        return SetupResult::OutOfMemory;
    int rc = addWithFallbacks(s, cfg, range, list, localIP, refused);
    if (!s.mapping)
        return SetupResult::OutOfMemory;
    if (rc == 0) {
        s.mappingActive = 1;
        s.client = &upnpClient;
        updateStatus(s, cfg);
        keeperMapped(s);
        return SetupResult::Active;
    }
    if (rc < 0)
        undoLostAdd(s, s.mapping);
    else
        freePortMapping(s.mapping);
    s.mapping = nullptr;
    return SetupResult::Refused;
}

// The steps in order, up to the first that does not end with Next; *range
// is the range the port step used, *refused the ports refused with 718.
SetupResult runSetup(TraversalState &s, TraversalConfig &cfg, PortRange *range, RefusedPorts *refused)
{
    SetupResult r = chooseService(s);
    if (r != SetupResult::Next)
        return r;
    const char *serverIP = UpnpGetServerIpAddress();
    CString localIP(serverIP ? strdup(serverIP) : nullptr);
    if (!localIP)
        return SetupResult::OutOfMemory;
    if ((r = readAddress(s)) != SetupResult::Next)
        return r;
    *range = readPortRange(cfg);
    Owned<PortMappingNode, freeMappingList> listed;
    if ((r = choosePortOnGateway(s, cfg, *range, listed)) != SetupResult::Next)
        return r;
    return addAndPublish(s, cfg, *range, listed.get(), localIP.get(), refused);
}

// Out of memory: the whole traversal goes, so that the next refresh
// searches again, rather than go on with an absent string. What may be on
// the gateway goes first.
void abandonSetup(TraversalState &s)
{
    ntLog(LOG_ERR, "Out of memory, port-mapping setup abandoned");
    if (s.unconfirmed && !stopAsked())
        (void)deleteUnconfirmed(s);
    freeTraversalState(s);
}

void *workerMain(void *)
{
    {
        BothLocks locks(traversalState, configRecord());
        setupPortMapping(traversalState, configRecord());
    }
    gateLeave();
    return nullptr;
}

} // namespace

void resubscribe(TraversalState &s)
{
    subscribe(s);
}

void startWorker(TraversalState &s)
{
    s.setupPending = true;
    gateHold();
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, workerMain, nullptr);
    pthread_attr_destroy(&attr);
    if (rc == 0)
        return;
    ntLog(LOG_ERR, "Failed to start the port-mapping worker: %d", rc);
    s.setupPending = false;
    gateLeave();
    // A retry stays Refused, so that the next reload tries again. A new
    // gateway without a worker would never be used or released: let it go,
    // so that a later search answer can be accepted.
    if (s.wanService)
        return;
    UpnpDiscovery_delete(s.gateway);
    s.gateway = nullptr;
}

void setupPortMapping(TraversalState &s, TraversalConfig &cfg)
{
    // Setting up, and not yet taken by another worker (see setupPending).
    if (phaseOf(s) != Phase::SettingUp || !s.setupPending)
        return;
    // Pending until this run ends, whichever way it ends.
    auto ended = scopeExit([&s] { s.setupPending = false; });
    PortRange range{};
    RefusedPorts refused{};
    SetupResult r = runSetup(s, cfg, &range, &refused);
    // A refusal that a stop overtook is the stop's.
    if (r == SetupResult::Refused && stopAsked())
        r = SetupResult::Stopped;
    switch (r) {
    case SetupResult::Stopped:
        ntLog(LOG_INFO, "Port-mapping setup abandoned: the traversal is stopping");
        return;
    case SetupResult::OutOfMemory:
        abandonSetup(s);
        return;
    case SetupResult::Refused:
        if (!refuse(s, range, refused))
            abandonSetup(s);
        else
            keeperIgdFailed();
        return;
    case SetupResult::NoService:
        keeperIgdFailed();
        return;
    case SetupResult::Next:
    case SetupResult::Active:
        return;
    }
}
