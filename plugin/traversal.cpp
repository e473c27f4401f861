// The traversal state, its teardown and the gateway search.
#include <stdlib.h>

#include "log.h"
#include "plugin_internal.h"
#include "raii.h"

TraversalState traversalState;

namespace {
constexpr const char *kGatewayType = "urn:schemas-upnp-org:device:InternetGatewayDevice:1";
constexpr int kSearchWindow = 30;

pthread_mutex_t gateMutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t gateIdle = PTHREAD_COND_INITIALIZER;
bool gateOpen;
unsigned inside;
} // namespace

bool enterPlugin(void)
{
    ScopedLock g(&gateMutex);
    if (!gateOpen)
        return false;
    ++inside;
    return true;
}

void leavePlugin(void)
{
    ScopedLock g(&gateMutex);
    if (--inside == 0)
        pthread_cond_broadcast(&gateIdle);
}

void holdPlugin(void)
{
    ScopedLock g(&gateMutex);
    ++inside;
}

void openPlugin(void)
{
    ScopedLock g(&gateMutex);
    gateOpen = true;
}

void waitForPluginThreads(void)
{
    ScopedLock g(&gateMutex);
    while (inside)
        pthread_cond_wait(&gateIdle, &gateMutex);
}

void closePlugin(void)
{
    ScopedLock g(&gateMutex);
    gateOpen = false;
    while (inside)
        pthread_cond_wait(&gateIdle, &gateMutex);
}

bool setupPending;
unsigned traversalGeneration;

void releaseTraversal(void)
{
    TraversalState &s = traversalState;
    ++traversalGeneration;
    setupPending = false;
    freePortMapping(s.mapping);
    s.mapping = nullptr;
    freePortMapping(s.unconfirmed);
    s.unconfirmed = nullptr;
    if (s.gateway)
        UpnpDiscovery_delete(s.gateway);
    s.gateway = nullptr;
    freeUpnpService(s.wanService);
    s.wanService = nullptr;
    free(s.currentIP);
    s.currentIP = nullptr;
    free(s.currentPort);
    s.currentPort = nullptr;
    s.mappingActive = 0;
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
    unsigned seen = statusPublications.load();
    publishInactive();

    TraversalState &s = traversalState;
    {
        ScopedLock l(&s.stateLock);
        if (s.wanService) {
            if (s.mapping)
                (void)deletePortMapping(s.clientHandle, s.wanService, s.mapping);
            if (s.unconfirmed)
                (void)deletePortMapping(s.clientHandle, s.wanService, s.unconfirmed);
        }
        releaseTraversal();
    }
    if (statusPublications.load() != seen)
        publishInactive();
}

// pupnp keeps delivering answers for the whole search window, and one that
// came in after a stop would map the port again, publish it as active and
// leave it on the gateway after exit; a worker that went on after a stop
// would hold the stop for every exchange it has left.
std::atomic<bool> stopRequested;

bool stopAsked(void)
{
    return stopRequested.load();
}

void searchGateway(void)
{
    stopRequested.store(false);
    int rc = UpnpSearchAsync(traversalState.clientHandle, kSearchWindow, kGatewayType, nullptr);
    if (rc != 0)
        ntLog(LOG_ERR, "Error sending search request: %d", rc);
}
