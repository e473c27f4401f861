// The setup worker: one pass, holding both locks, from a chosen gateway to
// a published port mapping.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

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
    return formatPort(getRandomPort(static_cast<int>(config.minPort), static_cast<int>(config.maxPort)));
}

bool portConfigured(void)
{
    if (!config.port)
        return false;
    char *end = nullptr;
    long port = strtol(config.port, &end, 10);
    return end != config.port && port != 0;
}

int redrawLimit(void)
{
    int64_t size = static_cast<int64_t>(config.maxPort) - static_cast<int64_t>(config.minPort) + 1;
    if (size < 1)
        size = 1;
    return static_cast<int>(size < kMaxRedraws ? size : kMaxRedraws);
}

// 1: currentPort is free; 0: no free port found within the limit; -1: out
// of memory.
int avoidPortsInUse(const MappingList *list)
{
    TraversalState &s = traversalState;
    const int limit = redrawLimit();
    int redraws = 0;
    for (const MappingList *n = list; n;) {
        const char *ext = n->entry ? n->entry->externalPort : nullptr;
        if (!ext || strcmp(ext, s.currentPort) != 0) {
            n = n->next;
            continue;
        }
        ntLog(LOG_INFO, "External port %s already in use!", s.currentPort);
        if (redraws++ == limit) {
            ntLog(LOG_WARNING, "No free external port in %u-%u", config.minPort, config.maxPort);
            return 0;
        }
        char *port = drawPort();
        if (!port)
            return -1;
        free(s.currentPort);
        s.currentPort = port;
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
    for (MappingList *n = list; n; n = n->next) {
        PortMappingEntry *e = n->entry;
        if (!e || !e->description || !strstr(e->description, ours))
            continue;
        (void)deletePortMapping(s.clientHandle, s.wanService, e);
        if (e->externalPort)
            e->externalPort[0] = '\0';
    }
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

    if (!s.wanService) {
        s.wanService = findUpnpService(s.gateway, kWanIP, nullptr);
        if (!s.wanService)
            s.wanService = findUpnpService(s.gateway, kWanPPP, nullptr);
    }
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
    auto giveUp = scopeExit([] {
        ntLog(LOG_ERR, "Out of memory, port-mapping setup abandoned");
        releaseTraversal();
    });

    const char *serverIP = UpnpGetServerIpAddress();
    CString localIP(serverIP ? strdup(serverIP) : nullptr);
    if (!localIP)
        return;

    free(s.currentIP);
    s.currentIP = getExternalIPAddress(s.clientHandle, s.wanService);
    if (!s.currentIP && !(s.currentIP = strdup("")))
        return;

    free(s.currentPort);
    s.currentPort = portConfigured() ? strdup(config.port) : drawPort();
    if (!s.currentPort)
        return;

    subscribe(s.wanService);

    MappingList *list = getPortMappings(s.clientHandle, s.wanService);
    deleteStaleMappings(list);
    int portFree = avoidPortsInUse(list);
    freeMappingList(list);
    if (portFree < 0)
        return;

    if (portFree > 0) {
        s.mapping = buildMapping(localIP.get());
        if (!s.mapping)
            return;
        if (addPortMapping(s.clientHandle, s.wanService, s.mapping, 0) == 0) {
            giveUp.release();
            s.mappingActive = 1;
            updateStatus();
            return;
        }
    }

    ntLog(LOG_WARNING, "Failed to set up portmapping!");
    freePortMapping(s.mapping);
    s.mapping = nullptr;
    char *port = drawPort();
    if (!port)
        return;
    free(s.currentPort);
    s.currentPort = port;
    alarm(kRetryAlarm);
    giveUp.release();
}
