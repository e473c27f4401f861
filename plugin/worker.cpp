// The setup worker: one pass, holding both locks, from a chosen gateway to
// a published port mapping.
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

const char *deviceId(void)
{
    return config.deviceId && config.deviceId[0] ? config.deviceId : nullptr;
}
// Each redraw rescans the listing in memory while both locks are held; when
// every port of the range may be taken, stop after as many draws as the
// range has ports (at most this many) and handle it like a refused add.
constexpr int64_t kMaxRedraws = 1000;

// The range random ports come from, in order; a range with an end outside
// 1-65535 is not used. Set once per setup.
struct PortRange {
    int lo, hi;
};
PortRange portRange;

void choosePortRange(void)
{
    uint32_t a = config.minPort, b = config.maxPort;
    constexpr uint32_t top = kMaxPort;
    bool valid = a >= 1 && a <= top && b >= 1 && b <= top;
    if (!valid) {
        ntLog(LOG_WARNING, "Port range %u-%u is not within 1-65535; using %u-%u", a, b, kDefaultMinPort,
              kDefaultMaxPort);
        portRange = {static_cast<int>(kDefaultMinPort), static_cast<int>(kDefaultMaxPort)};
        return;
    }
    int lo = static_cast<int>(a), hi = static_cast<int>(b);
    portRange = lo <= hi ? PortRange{lo, hi} : PortRange{hi, lo};
}

using MappingList = PortMappingNode;

void freeMappingList(MappingList *list)
{
    while (list) {
        MappingList *next = list->next;
        freePortMapping(list->entry);
        free(list);
        list = next;
    }
}

char *formatPort(int port)
{
    char buf[16];
    snprintf(buf, sizeof buf, "%d", port);
    return strdup(buf);
}

char *drawPort(void)
{
    return formatPort(getRandomPort(portRange.lo, portRange.hi));
}

int redrawLimit(void)
{
    int64_t size = static_cast<int64_t>(portRange.hi) - portRange.lo + 1;
    return static_cast<int>(size < kMaxRedraws ? size : kMaxRedraws);
}

// 1: currentPort is free; 0: no free port found within the limit; -1: out
// of memory.
int avoidPortsInUse(const MappingList *list)
{
    TraversalState &s = traversalState;
    const int limit = redrawLimit();
    int redraws = 0;
    // By number: a gateway may list "08080" for 8080. An entry without a
    // port that reads as one matches nothing.
    int wanted = readPort(s.currentPort);
    for (const MappingList *n = list; n;) {
        const char *ext = n->entry ? n->entry->externalPort : nullptr;
        if (readPort(ext) == 0 || readPort(ext) != wanted) {
            n = n->next;
            continue;
        }
        ntLog(LOG_INFO, "External port %s already in use!", s.currentPort);
        if (redraws++ == limit) {
            ntLog(LOG_WARNING, "No free external port in %d-%d", portRange.lo, portRange.hi);
            return 0;
        }
        char *port = drawPort();
        if (!port)
            return -1;
        free(s.currentPort);
        s.currentPort = port;
        wanted = readPort(port);
        n = list;
    }
    return 1;
}

char *formatDescription(const char *deviceId, const char *client, const char *port)
{
    int n = snprintf(nullptr, 0, "%s (%s:%s) %s %s", deviceId, client, port, port, "TCP");
    if (n < 0)
        return nullptr;
    char *text = static_cast<char *>(malloc(static_cast<size_t>(n) + 1));
    if (text)
        snprintf(text, static_cast<size_t>(n) + 1, "%s (%s:%s) %s %s", deviceId, client, port, port, "TCP");
    return text;
}

PortMappingEntry *buildMapping(const char *localIP)
{
    const char *port = traversalState.currentPort;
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
    e->description = formatDescription(deviceId() ? deviceId() : kNoDeviceId, localIP, port);
    e->leaseDuration = strdup("0");
    if (!e->remoteHost || !e->externalPort || !e->protocol || !e->internalPort || !e->internalClient ||
        !e->enabled || !e->description || !e->leaseDuration)
        return nullptr;
    return e.release();
}

void subscribe(UpnpServiceDesc *svc)
{
    // A retry keeps the subscription it has (pupnp renews it); a second
    // one would only be ignored.
    if (svc->sid[0])
        return;
    svc->timeout = kSubscriptionTimeout;
    // pupnp reads the SID buffer as input too.
    memset(svc->sid, 0, sizeof svc->sid);
    int rc = UpnpSubscribe(traversalState.clientHandle, svc->eventSubURL, &svc->timeout, svc->sid);
    if (rc != 0) {
        ntLog(LOG_WARNING, "Error in UpnpSubscribe: %d", rc);
        // No subscription: no event may pass for ours.
        memset(svc->sid, 0, sizeof svc->sid);
    }
}

// The device's own mappings from an earlier run go; their ports count as free.
void deleteStaleMappings(MappingList *list)
{
    TraversalState &s = traversalState;
    const char *ours = deviceId();
    if (!ours)
        return;
    for (MappingList *n = list; n && !stopAsked(); n = n->next) {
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
void undoLostAdd(PortMappingEntry *entry)
{
    TraversalState &s = traversalState;
    if (!stopAsked() && deletePortMapping(s.clientHandle, s.wanService, entry) >= 0) {
        freePortMapping(entry);
        return;
    }
    s.unconfirmed = entry;
}

// The lost add of an earlier attempt goes before anything else is added.
// True when nothing is left unconfirmed.
bool deleteUnconfirmed(void)
{
    TraversalState &s = traversalState;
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
char *choosePort(void)
{
    TraversalState &s = traversalState;
    int configured = readPort(config.port);
    if (configured)
        return formatPort(configured);
    // Absent, empty and "0" are the usual "no port configured".
    if (config.port && config.port[0] && strcmp(config.port, "0") != 0) {
        char shown[kShownText];
        ntLog(LOG_WARNING, "Configured external port is not a port in 1-65535, using a random one: %s",
              shownText(config.port, shown, sizeof shown));
    }
    // A reload may have moved the range since that draw.
    int drawn = readPort(s.currentPort);
    if (drawn && drawn >= portRange.lo && drawn <= portRange.hi)
        return strdup(s.currentPort);
    return drawPort();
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
} // namespace

void setupPortMapping(void)
{
    TraversalState &s = traversalState;
    ScopedLock sl(&s.stateLock);
    ScopedLock cl(&config.lock);
    if (!s.gateway || !setupPending)
        return;
    setupPending = false;
    if (givingUp())
        return;

    if (!s.wanService) {
        s.wanService = findUpnpService(s.gateway, kWanIP, nullptr);
        if (!s.wanService && !stopAsked())
            s.wanService = findUpnpService(s.gateway, kWanPPP, nullptr);
    }
    if (givingUp())
        return;
    if (!s.wanService || !s.wanService->controlURL || !s.wanService->eventSubURL) {
        ntLog(LOG_WARNING, "No connected IP or PPP service found for device %s",
              orNull(UpnpString_get_String(UpnpDiscovery_get_DeviceID(s.gateway))));
        freeUpnpService(s.wanService);
        s.wanService = nullptr;
        UpnpDiscovery_delete(s.gateway);
        s.gateway = nullptr;
        return;
    }

    // Out of memory anywhere below: let the whole traversal go, so that the
    // next refresh searches again, rather than go on with an absent string.
    // What may be on the gateway goes first.
    auto giveUp = scopeExit([] {
        ntLog(LOG_ERR, "Out of memory, port-mapping setup abandoned");
        if (traversalState.unconfirmed && !stopAsked())
            (void)deleteUnconfirmed();
        releaseTraversal();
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
    if (address && !addressAccepted(address, "GetExternalIPAddress")) {
        free(address);
    } else {
        free(s.currentIP);
        s.currentIP = address;
    }
    if (!s.currentIP && !(s.currentIP = strdup("")))
        return;
    if (stopping())
        return;

    choosePortRange();
    char *port = choosePort();
    if (!port)
        return;
    free(s.currentPort);
    s.currentPort = port;

    subscribe(s.wanService);
    if (stopping())
        return;

    bool clean = deleteUnconfirmed();
    if (stopping())
        return;

    MappingList *list = listPortMappings(s.clientHandle, s.wanService, keepListing);
    if (stopping()) {
        freeMappingList(list);
        return;
    }
    deleteStaleMappings(list);
    int portFree = avoidPortsInUse(list);
    freeMappingList(list);
    if (portFree < 0 || stopping())
        return;

    // While an earlier lost add cannot be confirmed gone, the gateway is
    // not answering us: adding more could only leave more behind.
    if (!clean)
        portFree = 0;

    if (portFree > 0) {
        s.mapping = buildMapping(localIP.get());
        if (!s.mapping)
            return;
        int rc = addPortMapping(s.clientHandle, s.wanService, s.mapping, 0);
        if (rc == 0) {
            giveUp.release();
            s.mappingActive = 1;
            updateStatus();
            return;
        }
        if (rc < 0) {
            undoLostAdd(s.mapping);
            s.mapping = nullptr;
        }
    }
    freePortMapping(s.mapping);
    s.mapping = nullptr;
    if (stopping())
        return;

    ntLog(LOG_WARNING, "Failed to set up portmapping!");
    port = drawPort();
    if (!port)
        return;
    free(s.currentPort);
    s.currentPort = port;
    alarm(kRetryAlarm);
    giveUp.release();
}
