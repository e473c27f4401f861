/* SPDX-License-Identifier: BSD-3-Clause */
/* The router's mappings, found as the plug-in finds its gateway: an IGD
 * search, the first answer whose LOCATION is the configured router, its
 * WAN connection service chosen by the plug-in's own choice (wan_service.h,
 * compiled in), then the listing through the plug-in's exported functions. */
#include <errno.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <upnp.h>
#include <upnptools.h>
/* pupnp 1.8.4's list.h defines these. */
#undef bool
#undef true
#undef false

#include "nat_traversal.h"
#include "tool.h"
#include "wan_service.h"

/* The host daemon's limit: real descriptions exceed pupnp's 16,000 bytes. */
#define MAX_CONTENT_LENGTH (256 * 1024)
/* At most this long for the router to answer the IGD searches before the
 * root-device search (seconds). */
#define ROUTER_WAIT 5

/* What the search callback shares with the waiting thread. pupnp may run
 * the callback after the client is unregistered, so it lives as long as
 * the process and `open` turns it away once the wait is over. */
static pthread_mutex_t searchLock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t searchDone;
static struct {
    int open;
    const char *router;
    UpnpDiscovery *chosen;
    int answers, others;
    char *otherLocation;
} search;

static int onUpnpEvent(Upnp_EventType type, const void *event, void *cookie)
{
    const UpnpDiscovery *d = event;
    const char *location;
    (void)cookie;
    if (type != UPNP_DISCOVERY_SEARCH_RESULT)
        return 0;
    pthread_mutex_lock(&searchLock);
    if (search.open && !search.chosen && UpnpDiscovery_get_ErrCode(d) == 0) {
        ++search.answers;
        location = UpnpString_get_String(UpnpDiscovery_get_Location(d));
        const char *host;
        size_t hostLength;
        if (matchRouterLocation(location, search.router, &host, &hostLength) ==
            NT_LOCATION_IS_ROUTER) {
            search.chosen = UpnpDiscovery_dup(d);
            pthread_cond_broadcast(&searchDone);
        } else {
            ++search.others;
            if (!search.otherLocation && location)
                search.otherLocation = strdup(location);
        }
    }
    pthread_mutex_unlock(&searchLock);
    return 0;
}

/* Waits until the router answered or timeout seconds passed, by the
 * monotonic clock; answers are taken no more once the router's came, or
 * after the last wait. */
static UpnpDiscovery *awaitRouter(int timeout, int last)
{
    struct timespec deadline;
    UpnpDiscovery *chosen;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += timeout;
    pthread_mutex_lock(&searchLock);
    while (!search.chosen) {
        if (pthread_cond_timedwait(&searchDone, &searchLock, &deadline) == ETIMEDOUT)
            break;
    }
    chosen = search.chosen;
    search.chosen = NULL;
    if (chosen || last)
        search.open = 0;
    pthread_mutex_unlock(&searchLock);
    return chosen;
}

static void takeSearchCounts(GatewayListing *out)
{
    pthread_mutex_lock(&searchLock);
    out->answers = search.answers;
    out->others = search.others;
    out->otherLocation = search.otherLocation;
    search.otherLocation = NULL;
    pthread_mutex_unlock(&searchLock);
}

static int listOnRouter(int handle, const char *router, int timeout, GatewayListing *out,
                        char *why, size_t size)
{
    UpnpDiscovery *gateway;
    UpnpServiceDesc *service = NULL;
    int rc, first;

    pthread_mutex_lock(&searchLock);
    search.open = 1;
    search.router = router;
    search.answers = search.others = 0;
    pthread_mutex_unlock(&searchLock);
    /* MX one second under the wait, so that an answer sent at the end of
     * its window still arrives in time. IGD:2 too: some routers answer
     * only their own version's search. */
    rc = UpnpSearchAsync(handle, timeout > 1 ? timeout - 1 : 1, NT_IGD_DEVICE_TYPE, NULL);
    if (rc == UPNP_E_SUCCESS)
        rc = UpnpSearchAsync(handle, timeout > 1 ? timeout - 1 : 1, NT_IGD2_DEVICE_TYPE, NULL);
    if (rc != UPNP_E_SUCCESS) {
        snprintf(why, size, "cannot search for the gateway: %d (%s)", rc, UpnpGetErrorMessage(rc));
        awaitRouter(0, 1);
        return EXIT_FAILED;
    }
    /* A router that answers neither is asked for as a root device, once:
     * halfway through the wait (5 s in at most, as the plug-in), so that
     * its answer has the rest of the wait to come. */
    first = timeout / 2 > ROUTER_WAIT ? ROUTER_WAIT : timeout / 2;
    gateway = first > 0 ? awaitRouter(first, 0) : NULL;
    if (!gateway) {
        int rest = timeout - first;
        rc = UpnpSearchAsync(handle, rest > 1 ? rest - 1 : 1, NT_ROOT_DEVICE_TARGET, NULL);
        if (rc != UPNP_E_SUCCESS) {
            snprintf(why, size, "cannot search for the gateway: %d (%s)", rc, UpnpGetErrorMessage(rc));
            awaitRouter(0, 1);
            return EXIT_FAILED;
        }
        gateway = awaitRouter(rest, 1);
    }
    takeSearchCounts(out);
    if (!gateway) {
        snprintf(why, size, "no answer from the router %s within %d s (%d from other hosts)",
                 router, timeout, out->others);
        return EXIT_NO_GATEWAY;
    }
    out->location = strdup(UpnpString_get_String(UpnpDiscovery_get_Location(gateway)));
    service = findWanService(gateway, NULL, &out->serviceKind);
    if (service)
        out->serviceType = strdup(service->serviceType);
    UpnpDiscovery_delete(gateway);
    if (!out->location || (service && !out->serviceType)) {
        freeUpnpService(service);
        snprintf(why, size, "out of memory");
        return EXIT_FAILED;
    }
    if (!service) {
        char shown[NT_SHOWN_LOCATION];
        snprintf(why, size, "the router's description at %s has no WAN connection service",
                 shownText(out->location, shown, sizeof shown));
        return EXIT_NO_GATEWAY;
    }
    /* NULL is also an empty table: the listing ends at the first fault. */
    out->mappings = getPortMappings(handle, service);
    freeUpnpService(service);
    return EXIT_OK;
}

/* pupnp 1.8.4 listens on 49152 when asked for any port below it (0
 * included) and fails when that is taken, as it is by the host daemon's
 * own pupnp on the same device; it never moves on by itself. */
#define PUPNP_FIRST_PORT 49152
#define PORTS_TRIED 64

/* The first TCP port above pupnp's default that is free now, or 0. */
static unsigned short freePort(void)
{
    unsigned short port;
    for (port = PUPNP_FIRST_PORT + 1; port <= PUPNP_FIRST_PORT + PORTS_TRIED; ++port) {
        struct sockaddr_in a;
        int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0), bound;
        if (s < 0)
            return 0;
        memset(&a, 0, sizeof a);
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        a.sin_port = htons(port);
        bound = bind(s, (struct sockaddr *)&a, sizeof a) == 0;
        close(s);
        if (bound)
            return port;
    }
    return 0;
}

/* EXIT_OK with pupnp up on ifname; else the exit code, the reason in why. */
static int startUpnp(const char *ifname, const char *shownIf, char *why, size_t size)
{
    unsigned short port;
    int rc = UpnpInit2(ifname, 0);
    if (rc == UPNP_E_SOCKET_BIND) {
        UpnpFinish();
        port = freePort();
        if (port)
            rc = UpnpInit2(ifname, port);
    }
    if (rc == UPNP_E_SUCCESS)
        return EXIT_OK;
    /* pupnp refuses a loopback or down interface, or one without IPv4. */
    snprintf(why, size, "cannot bring UPnP up on %s: %d (%s)", ifname ? shownIf : "any interface",
             rc, UpnpGetErrorMessage(rc));
    UpnpFinish();
    return rc == UPNP_E_INVALID_INTERFACE || rc == UPNP_E_INIT_FAILED ? EXIT_BAD_INTERFACE
                                                                       : EXIT_FAILED;
}

int listGatewayMappings(const char *ifname, const char *router, int timeout,
                        GatewayListing *out, char *why, size_t size)
{
    pthread_condattr_t attr;
    char shownIf[NT_SHOWN_TEXT];
    const char *address;
    int handle = -1, rc, status;

    memset(out, 0, sizeof *out);
    if (ifname)
        shownText(ifname, shownIf, sizeof shownIf);
    if (ifname && if_nametoindex(ifname) == 0) {
        snprintf(why, size, "no such interface: %s", shownIf);
        return EXIT_BAD_INTERFACE;
    }
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&searchDone, &attr);
    pthread_condattr_destroy(&attr);

    status = startUpnp(ifname, shownIf, why, size);
    if (status != EXIT_OK)
        return status;
    (void)UpnpSetMaxContentLength(MAX_CONTENT_LENGTH);
    address = UpnpGetServerIpAddress();
    if (address && readDottedQuad(address, NULL))
        snprintf(out->deviceAddress, sizeof out->deviceAddress, "%s", address);
    rc = UpnpRegisterClient(onUpnpEvent, NULL, &handle);
    if (rc != UPNP_E_SUCCESS) {
        snprintf(why, size, "cannot register a UPnP client: %d (%s)", rc, UpnpGetErrorMessage(rc));
        UpnpFinish();
        return EXIT_FAILED;
    }
    status = listOnRouter(handle, router, timeout, out, why, size);
    (void)UpnpUnRegisterClient(handle);
    UpnpFinish();
    return status;
}

void freeGatewayListing(GatewayListing *listing)
{
    PortMappingNode *n, *next;
    if (!listing)
        return;
    for (n = listing->mappings; n; n = next) {
        next = n->next;
        freePortMapping(n->entry);
        free(n);
    }
    listing->mappings = NULL;
    free(listing->location);
    listing->location = NULL;
    free(listing->serviceType);
    listing->serviceType = NULL;
    free(listing->otherLocation);
    listing->otherLocation = NULL;
}
