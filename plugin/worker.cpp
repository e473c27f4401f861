// SPDX-License-Identifier: BSD-3-Clause
// The setup worker: one thread per chosen gateway (or retry), one pass
// holding both locks, from the gateway to a published port mapping.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "config_internal.h"
#include "log.h"
#include "plugin_internal.h"
#include "raii.h"

namespace {
constexpr const char *kWanIP = "urn:schemas-upnp-org:service:WANIPConnection:1";
constexpr const char *kWanPPP = "urn:schemas-upnp-org:service:WANPPPConnection:1";
constexpr int kSubscriptionTimeout = 60;
constexpr unsigned kRetryAlarm = 60;
// Without a device identifier nothing on the gateway can be recognised as
// ours; the description still needs a first word. An empty identifier is
// none: every description would contain it.
constexpr const char *kNoDeviceId = "unidentified";
// When every port of the range may be taken, stop after as many draws as
// the range has ports (at most this many) and handle it like a refused add.
constexpr int64_t kMaxRedraws = 1000;

const char *deviceIdOf(const TraversalConfig &cfg)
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

PortRange portRangeOf(const TraversalConfig &cfg)
{
    uint32_t a = cfg.minPort, b = cfg.maxPort;
    constexpr uint32_t top = kMaxPort;
    if (!(a >= 1 && a <= top && b >= 1 && b <= top)) {
        ntLog(LOG_WARNING, "Port range %u-%u is not within 1-65535; using %u-%u", a, b, kDefaultMinPort,
              kDefaultMaxPort);
        return {static_cast<int>(kDefaultMinPort), static_cast<int>(kDefaultMaxPort)};
    }
    int lo = static_cast<int>(a), hi = static_cast<int>(b);
    return lo <= hi ? PortRange{lo, hi} : PortRange{hi, lo};
}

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
        char shown[kShownText];
        ntLog(LOG_WARNING, "Configured external port is not a port in 1-65535, using a random one: %s",
              shownText(cfg.port, shown, sizeof shown));
    }
    return configured;
}

int avoidPortsInUse(TraversalState &s, const PortRange &range, const PortMappingNode *list)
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
    while (used.has(readPort(s.currentPort))) {
        ntLog(LOG_INFO, "External port %s already in use!", s.currentPort);
        if (redraws++ == limit) {
            ntLog(LOG_WARNING, "No free external port in %d-%d", range.lo, range.hi);
            return 0;
        }
        char *port = drawPort(range);
        if (!port)
            return -1;
        replaceString(&s.currentPort, port);
    }
    return 1;
}

PortMappingEntry *buildMapping(const TraversalState &s, const TraversalConfig &cfg, const char *localIP)
{
    const char *port = s.currentPort;
    const char *id = deviceIdOf(cfg) ? deviceIdOf(cfg) : kNoDeviceId;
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

// The WAN IP service, else the WAN PPP one (not looked for once a stop is
// asked); a retry keeps the one it has.
void findService(TraversalState &s)
{
    if (s.wanService)
        return;
    s.wanService = findUpnpService(s.gateway, kWanIP, nullptr);
    if (!s.wanService && !stopAsked())
        s.wanService = findUpnpService(s.gateway, kWanPPP, nullptr);
}

// Whether the service found can be used; when not, says so and lets the
// gateway go (Idle, until the next refresh searches again).
bool serviceUsable(TraversalState &s)
{
    if (s.wanService && s.wanService->controlURL && s.wanService->eventSubURL)
        return true;
    ntLog(LOG_WARNING, "No connected IP or PPP service found for device %s",
          orNull(UpnpString_get_String(UpnpDiscovery_get_DeviceID(s.gateway))));
    freeUpnpService(s.wanService);
    s.wanService = nullptr;
    UpnpDiscovery_delete(s.gateway);
    s.gateway = nullptr;
    return false;
}

void subscribe(TraversalState &s)
{
    UpnpServiceDesc *svc = s.wanService;
    // A retry keeps the subscription it has (pupnp renews it); a second
    // one would only be ignored.
    if (svc->sid[0])
        return;
    svc->timeout = kSubscriptionTimeout;
    // pupnp reads the SID buffer as input too.
    memset(svc->sid, 0, sizeof svc->sid);
    int rc = UpnpSubscribe(s.clientHandle, svc->eventSubURL, &svc->timeout, svc->sid);
    if (rc != 0) {
        ntLog(LOG_WARNING, "Error in UpnpSubscribe: %d", rc);
        // No subscription: no event may pass for ours.
        memset(svc->sid, 0, sizeof svc->sid);
    }
}

// The device's own mappings from an earlier run go; their ports count as free.
void deleteStaleMappings(TraversalState &s, const TraversalConfig &cfg, PortMappingNode *list)
{
    const char *ours = deviceIdOf(cfg);
    if (!ours)
        return;
    for (PortMappingNode *n = list; n && !stopAsked(); n = n->next) {
        PortMappingEntry *e = n->entry;
        if (!e || !e->description || !strstr(e->description, ours))
            continue;
        // What the gateway listed goes back to it only as a real port.
        if (!readPort(e->externalPort)) {
            char shown[kShownText];
            ntLog(LOG_WARNING, "Not deleting a listed mapping whose external port is no port: %s",
                  shownText(e->externalPort, shown, sizeof shown));
            continue;
        }
        (void)deletePortMapping(s.clientHandle, s.wanService, e);
        if (e->externalPort)
            e->externalPort[0] = '\0';
    }
}

// An add that got no answer (pupnp's negative code, not the gateway's
// fault) may have been made: it is ours, so it goes again at once. Unless
// that is confirmed, it stays recorded for the next setup, teardown or exit.
void undoLostAdd(TraversalState &s, PortMappingEntry *entry)
{
    if (!stopAsked() && deletePortMapping(s.clientHandle, s.wanService, entry) >= 0) {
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
    if (deletePortMapping(s.clientHandle, s.wanService, s.unconfirmed) < 0)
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
// retry that the host's reload on the alarm makes. False when out of memory.
bool refuse(TraversalState &s, const PortRange &range)
{
    ntLog(LOG_WARNING, "Failed to set up portmapping!");
    char *port = drawPort(range);
    if (!port)
        return false;
    replaceString(&s.currentPort, port);
    alarm(kRetryAlarm);
    return true;
}

bool givingUp(void)
{
    if (!stopAsked())
        return false;
    ntLog(LOG_INFO, "Port-mapping setup abandoned: the traversal is stopping");
    return true;
}

bool keepListing(void)
{
    return !stopAsked();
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
    if (givingUp())
        return;
    findService(s);
    if (givingUp() || !serviceUsable(s))
        return;

    // Out of memory anywhere below: let the whole traversal go, so that the
    // next refresh searches again, rather than go on with an absent string.
    // What may be on the gateway goes first.
    auto giveUp = scopeExit([&s] {
        ntLog(LOG_ERR, "Out of memory, port-mapping setup abandoned");
        if (s.unconfirmed && !stopAsked())
            (void)deleteUnconfirmed(s);
        freeTraversalState(s);
    });
    // A stop takes over from here: its teardown deletes what may be there.
    auto stopping = [&giveUp] {
        if (!givingUp())
            return false;
        giveUp.release();
        return true;
    };

    const char *serverIP = UpnpGetServerIpAddress();
    CString localIP(serverIP ? strdup(serverIP) : nullptr);
    if (!localIP)
        return;

    // A refused address leaves what the gateway said before (a retry), or
    // none.
    char *address = getExternalIPAddress(s.clientHandle, s.wanService);
    if (address && !addressAccepted(address, "GetExternalIPAddress"))
        free(address);
    else
        replaceString(&s.currentIP, address);
    if (!s.currentIP && !(s.currentIP = strdup("")))
        return;
    if (stopping())
        return;

    const PortRange range = portRangeOf(cfg);
    char *port = choosePort(s, cfg, range);
    if (!port)
        return;
    replaceString(&s.currentPort, port);

    subscribe(s);
    if (stopping())
        return;

    bool clean = deleteUnconfirmed(s);
    if (stopping())
        return;

    PortMappingNode *list = listPortMappings(s.clientHandle, s.wanService, keepListing);
    if (stopping()) {
        freeMappingList(list);
        return;
    }
    deleteStaleMappings(s, cfg, list);
    int portFree = avoidPortsInUse(s, range, list);
    freeMappingList(list);
    if (portFree < 0 || stopping())
        return;

    // While an earlier lost add cannot be confirmed gone, the gateway is
    // not answering us: adding more could only leave more behind.
    if (!clean)
        portFree = 0;

    if (portFree > 0) {
        s.mapping = buildMapping(s, cfg, localIP.get());
        if (!s.mapping)
            return;
        int rc = addPortMapping(s.clientHandle, s.wanService, s.mapping, 0);
        if (rc == 0) {
            giveUp.release();
            s.mappingActive = 1;
            updateStatus(s, cfg);
            return;
        }
        if (rc < 0) {
            undoLostAdd(s, s.mapping);
            s.mapping = nullptr;
        }
    }
    freePortMapping(s.mapping);
    s.mapping = nullptr;
    if (stopping())
        return;
    if (refuse(s, range))
        giveUp.release();
}
