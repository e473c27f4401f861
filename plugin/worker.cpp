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
#include "upnp_faults.h"

namespace {
constexpr unsigned kRetryAlarm = 60;
// Without a device identifier nothing on the gateway can be recognised as
// ours; the description still needs a first word. An empty identifier is
// none: every description would contain it.
constexpr const char *kNoDeviceId = "unidentified";

// This device's identifier, the mark of its mappings on the gateway; NULL
// when it has none.
const char *ownDeviceId(const TraversalConfig &cfg)
{
    return cfg.deviceId && cfg.deviceId[0] ? cfg.deviceId : nullptr;
}
} // namespace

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

// The gateway's WAN connection service (findWanService: the one choice the
// inspection tool shares); a retry keeps the one it has. *downloadRc: the
// description's download code (0: read, or not needed).
void findService(TraversalState &s, int *downloadRc)
{
    *downloadRc = 0;
    if (s.wanService)
        return;
    const char *kind = nullptr;
    s.wanService = findWanServiceTold(s.gateway, stopAsked, &kind, downloadRc);
    // The type is one of ours, compared exactly: safe to log.
    if (wanServiceUsable(s.wanService))
        ntLog(LOG_INFO, "WAN connection service: %s (%s)", s.wanService->serviceType, kind);
}

// Whether the service found can be used; when not, says so and lets the
// gateway go (Idle, until the next refresh searches again).
bool letGoUnlessUsable(TraversalState &s)
{
    if (wanServiceUsable(s.wanService))
        return true;
    ntLog(LOG_WARNING, "No connected IP or PPP service found for device %s",
          orNull(UpnpString_get_String(UpnpDiscovery_get_DeviceID(s.gateway))));
    freeUpnpService(s.wanService);
    s.wanService = nullptr;
    UpnpDiscovery_delete(s.gateway);
    s.gateway = nullptr;
    s.unreadDescriptions = 0;
    return false;
}

// A description that could not be read says nothing about the router: a
// router that reboots, or that a fleet keeps busy, drops or times out the
// download. So the gateway stays chosen and its setup is tried again after
// 5, 15 and 45 s (the keeper), then on the 60 s alarm as after a refused
// add (the host's reload retries), and so on once a minute; a description
// read is judged as before. Meanwhile the phase is Refused: search
// answers and announcements choose nothing else, and once the timed
// retries are spent the other protocols may be tried at the router.
constexpr int kDescriptionRetryAfter[] = {5, 15, 45};

// Whether the download ended without the router's answer: no connection,
// a socket's failure or the exchange's time-out. An answer that is no
// description (another status than 200, a body that is no document, one
// too large) is the router's verdict, as a description without a usable
// service is.
bool descriptionUnreached(int rc)
{
    switch (rc) {
    case UPNP_E_SOCKET_WRITE:
    case UPNP_E_SOCKET_READ:
    case UPNP_E_SOCKET_CONNECT:
    case UPNP_E_OUTOF_SOCKET:
    case UPNP_E_TIMEDOUT:
    case UPNP_E_SOCKET_ERROR:
        return true;
    default:
        return false;
    }
}

// True while the timed retries last; false once it is the alarm's.
bool retryDescriptionLater(TraversalState &s, int rc)
{
    constexpr unsigned kTimed = sizeof kDescriptionRetryAfter / sizeof kDescriptionRetryAfter[0];
    const unsigned n = ++s.unreadDescriptions;
    const char *udn = orNull(UpnpString_get_String(UpnpDiscovery_get_DeviceID(s.gateway)));
    char shown[NT_SHOWN_TEXT];
    shownText(udn, shown, sizeof shown);
    if (n <= kTimed) {
        const int after = kDescriptionRetryAfter[n - 1];
        ntLog(LOG_WARNING, "Description of device %s not read (%d): trying again in %d s", shown, rc, after);
        keeperRetryDescription(static_cast<long long>(after) * retryUnitMs, pluginFlags.generation);
        return true;
    }
    ntLog(LOG_WARNING, "Description of device %s not read (%d): trying again on the alarm in %u s", shown, rc,
          kRetryAlarm);
    alarm(kRetryAlarm);
    return false;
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

// The UDN of the chosen gateway, or NULL.
const char *gatewayUdn(const TraversalState &s)
{
    return s.gateway ? UpnpString_get_String(UpnpDiscovery_get_DeviceID(s.gateway)) : nullptr;
}

// Whether the chosen gateway is the router our mapping was last made on.
bool knownRouter(const TraversalState &s)
{
    const char *udn = gatewayUdn(s);
    const PluginFlags::KnownRouter &known = pluginFlags.knownRouter;
    return udn && known.udn[0] && strcmp(udn, known.udn) == 0;
}

void rememberRouter(const TraversalState &s)
{
    PluginFlags::KnownRouter &known = pluginFlags.knownRouter;
    const char *udn = gatewayUdn(s);
    // One too long to keep is no router we know: the next setup lists.
    if (!udn || strlen(udn) >= sizeof known.udn) {
        known.forget();
        return;
    }
    memcpy(known.udn, udn, strlen(udn) + 1);
}

// The list of a setup that has not read it yet, read, and our stale
// mappings on it deleted. True unless a stop was asked.
bool listAndClear(TraversalState &s, const TraversalConfig &cfg, Owned<PortMappingNode, freeMappingList> &listed)
{
    PortMappingNode *list = nullptr;
    (void)listPortMappings(s.clientHandle, s.wanService, stopAsked, &list);
    listed.reset(list);
    if (stopAsked())
        return false;
    deleteStaleMappings(s, cfg, list);
    return true;
}

// A router that restarted, or lost our mapping, holds what it did before
// or less: our stale mappings went at the first setup, and the listing
// costs it (and every other device behind it) an exchange per mapping
// held. So on a known router only the candidate port is asked for; free,
// or ours, it is taken. Anything else, or no answer, and the setup lists.
bool candidateFree(TraversalState &s, const TraversalConfig &cfg, const char *localIP)
{
    Owned<PortMappingEntry, freePortMapping> candidate(buildMapping(s, cfg, localIP));
    if (!candidate)
        return false;
    MappingOnGateway found = checkMapping(s.clientHandle, s.wanService, candidate.get());
    if (found != MappingOnGateway::Gone && found != MappingOnGateway::Ours)
        return false;
    ntLog(LOG_DEBUG, "Port %s is free on the gateway we knew: its mappings not listed", orNull(s.currentPort));
    return true;
}

// An add that got no answer (pupnp's negative code, not the gateway's
// fault) may have been made: it is ours, so it goes again at once. Unless
// that is confirmed, it stays recorded for the next setup, teardown or exit.
void undoLostAdd(TraversalState &s, PortMappingEntry *entry)
{
    if (!stopAsked() && gatewayAnswered(deleteOurMapping(s.clientHandle, s.wanService, entry))) {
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
    if (!gatewayAnswered(deleteOurMapping(s.clientHandle, s.wanService, s.unconfirmed)))
        return false;
    freePortMapping(s.unconfirmed);
    s.unconfirmed = nullptr;
    return true;
}

// The gateway refused the mapping (or no port was free): a new port for the
// retry that the host's reload on the alarm makes, none of those it just
// refused with 718 while the range has another. False when out of memory.
bool drawPortAndArmRetry(TraversalState &s, const PortRange &range, const RefusedPorts &refused)
{
    ntLog(LOG_WARNING, "Failed to set up portmapping!");
    char *port = drawRetryPort(range, refused);
    if (!port)
        return false;
    replaceString(&s.currentPort, port);
    alarm(kRetryAlarm);
    return true;
}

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

// Adds s.mapping; when the gateway refuses a permanent lease (402, 501),
// once more with a week's lease, which the mapping keeps for the refresh's
// re-adds; on a conflict (718), up to three other ports, each said at
// priority 6. The last add's result; s.mapping none when out of memory.
// Each port refused with 718 goes into *refused, and no retry asks for one
// of them again while another port of the range is left. A setup that did
// not list (a known router) lists at its first conflict.
int addWithFallbacks(TraversalState &s, const TraversalConfig &cfg, const PortRange &range,
                     Owned<PortMappingNode, freeMappingList> &listed, bool listedYet, const char *localIP,
                     RefusedPorts *refused)
{
    bool timedLeaseTried = false;
    int conflicts = 0;
    for (;;) {
        int rc = addPortMappingUntil(s.clientHandle, s.wanService, s.mapping, 0, stopAsked);
        if ((rc == kUpnpInvalidArgs || rc == kUpnpActionFailed) && !timedLeaseTried &&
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
        if (rc == kUpnpConflictInMappingEntry)
            refused->add(readPort(s.currentPort));
        if (rc != kUpnpConflictInMappingEntry || conflicts == kConflictRetries || stopAsked())
            return rc;
        ++conflicts;
        if (!listedYet) {
            listedYet = true;
            if (!listAndClear(s, cfg, listed))
                return rc;
        }
        CString taken(strdup(s.currentPort));
        char *port = drawPort(range);
        if (!taken || !port) {
            free(port);
            dropMapping(s);
            return rc;
        }
        replaceString(&s.currentPort, port);
        PortSearch choice = avoidPortsInUse(s, range, listed.get(), refused);
        if (choice == PortSearch::OutOfMemory)
            dropMapping(s);
        if (choice != PortSearch::Free || !remap(s, cfg, localIP))
            return rc;
        ntLog(LOG_INFO, "External port %s taken on the gateway (718), trying %s", taken.get(),
              s.currentPort);
    }
}

} // namespace

int readdMapping(TraversalState &s)
{
    int rc = addPortMappingUntil(s.clientHandle, s.wanService, s.mapping, 1, stopAsked);
    // ConflictInMappingEntry: the gateway gave the port to another host.
    // It is not ours any more (a stop must not delete it): set up again.
    if (rc == kUpnpConflictInMappingEntry) {
        ntLog(LOG_INFO, "Port mapping %s lost on the gateway: setting it up again", orNull(s.currentPort));
        setUpAgain(s);
    }
    return rc;
}

namespace {

// How a step of the setup ended. Each step asks stopAsked between its
// exchanges and ends with Stopped once it says true.
enum class SetupResult {
    Next,        // done: on to the next step
    Stopped,     // a stop was asked: its teardown deletes what may be there
    NoService,   // no usable service: the gateway was let go
    Unread,      // the description could not be read: tried again later
    OutOfMemory, // the whole traversal goes
    Refused,     // no mapping made: retried on the alarm with a new port
    Active,      // mapped and published
};

// The service step: the chosen gateway's WAN connection service.
SetupResult chooseService(TraversalState &s, int *downloadRc)
{
    if (stopAsked())
        return SetupResult::Stopped;
    findService(s, downloadRc);
    if (stopAsked())
        return SetupResult::Stopped;
    if (!s.wanService && descriptionUnreached(*downloadRc))
        return SetupResult::Unread;
    s.unreadDescriptions = 0;
    return letGoUnlessUsable(s) ? SetupResult::Next : SetupResult::NoService;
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
// left on the gateway deleted, and the port moved off every listed one. On
// the router we last mapped on, the port is asked for alone
// (candidateFree); *listedYet says whether the gateway was listed.
SetupResult subscribeClearAndChoosePort(TraversalState &s, const TraversalConfig &cfg, const PortRange &range,
                                        const char *localIP, Owned<PortMappingNode, freeMappingList> &listed,
                                        bool *listedYet)
{
    const bool known = knownRouter(s);
    char *port = choosePort(s, cfg, range);
    if (!port)
        return SetupResult::OutOfMemory;
    replaceString(&s.currentPort, port);

    // Asked for, not waited for: the setup goes on while pupnp subscribes.
    subscribeToEvents(s);
    if (stopAsked())
        return SetupResult::Stopped;

    bool clean = deleteUnconfirmed(s);
    if (stopAsked())
        return SetupResult::Stopped;

    *listedYet = false;
    if (known && clean && candidateFree(s, cfg, localIP))
        return stopAsked() ? SetupResult::Stopped : SetupResult::Next;
    if (stopAsked())
        return SetupResult::Stopped;
    *listedYet = true;
    // Kept for the add: a conflict's new port avoids the listed ones too.
    if (!listAndClear(s, cfg, listed))
        return SetupResult::Stopped;
    PortSearch choice = avoidPortsInUse(s, range, listed.get());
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
                          Owned<PortMappingNode, freeMappingList> &listed, bool listedYet, const char *localIP,
                          RefusedPorts *refused)
{
    s.mapping = buildMapping(s, cfg, localIP);
    if (!s.mapping)
        return SetupResult::OutOfMemory;
    int rc = addWithFallbacks(s, cfg, range, listed, listedYet, localIP, refused);
    if (!s.mapping)
        return SetupResult::OutOfMemory;
    if (rc == 0) {
        rememberRouter(s);
        s.mappingActive = 1;
        s.client = &upnpClient;
        updateStatus(s, cfg);
        keeperMapped(s);
        return SetupResult::Active;
    }
    if (mayHaveReachedGateway(rc))
        undoLostAdd(s, s.mapping);
    else
        freePortMapping(s.mapping);
    s.mapping = nullptr;
    return SetupResult::Refused;
}

// The steps in order, up to the first that does not end with Next; *range
// is the range the port step used, *refused the ports refused with 718.
SetupResult runSetup(TraversalState &s, TraversalConfig &cfg, PortRange *range, RefusedPorts *refused,
                     int *downloadRc)
{
    SetupResult r = chooseService(s, downloadRc);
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
    bool listedYet = false;
    if ((r = subscribeClearAndChoosePort(s, cfg, *range, localIP.get(), listed, &listedYet)) != SetupResult::Next)
        return r;
    return addAndPublish(s, cfg, *range, listed, listedYet, localIP.get(), refused);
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

void startWorker(TraversalState &s)
{
    // A gateway is chosen: the searches for one end.
    keeperSearchSettled();
    s.setupPending = true;
    int rc = startInsideGate(GatedThread::Worker, workerMain, nullptr);
    if (rc == 0)
        return;
    ntLog(LOG_ERR, "Failed to start the port-mapping worker: %d", rc);
    s.setupPending = false;
    // A retry stays Refused, so that the next reload tries again. A new
    // gateway without a worker would never be used or released: let it go,
    // so that a later search answer can be accepted.
    if (s.wanService)
        return;
    UpnpDiscovery_delete(s.gateway);
    s.gateway = nullptr;
}

void retryUnreadDescription(unsigned generation)
{
    TraversalState &s = traversalState;
    BothLocks locks(s, configRecord());
    // A stop, a new gateway, a mapping by another protocol or the host's
    // reload meanwhile: nothing of this retry is left to do.
    if (!configRecord().enabled || pluginFlags.generation != generation || stopAsked() || !s.gateway ||
        s.wanService || s.setupPending || !s.unreadDescriptions)
        return;
    ntLog(LOG_INFO, "Fetching the gateway's description again");
    startWorker(s);
}

void setupPortMapping(TraversalState &s, TraversalConfig &cfg)
{
    // Setting up, and not yet taken by another worker (see setupPending).
    if (!traversalFits(s, Wants::SetupToTake))
        return;
    // Pending until this run ends, whichever way it ends.
    auto ended = scopeExit([&s] { s.setupPending = false; });
    PortRange range{};
    RefusedPorts refused{};
    int downloadRc = 0;
    SetupResult r = runSetup(s, cfg, &range, &refused, &downloadRc);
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
        // The retry on the alarm lists the gateway, as a first setup does.
        pluginFlags.knownRouter.forget();
        if (!drawPortAndArmRetry(s, range, refused))
            abandonSetup(s);
        else
            keeperIgdFailed();
        return;
    case SetupResult::NoService:
        keeperIgdFailed();
        return;
    case SetupResult::Unread:
        // The router's IGD is most likely there but busy or booting: the
        // other protocols (whose attempt holds the keeper up to 12 s) only
        // once the timed retries are spent.
        if (!retryDescriptionLater(s, downloadRc))
            keeperIgdFailed();
        return;
    case SetupResult::Next:
    case SetupResult::Active:
        return;
    }
}
