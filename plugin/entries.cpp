// The entry table and the lifecycle behind it.
#include <stdlib.h>
#include <string.h>

#include "log.h"
#include "plugin_internal.h"
#include "raii.h"

namespace {
// Whether a client is registered now. `enabled` can change under a reload
// that does not restart, so exitPlugin unregisters exactly what initPlugin
// registered instead of asking `enabled` again.
bool clientRegistered;
} // namespace

extern "C" void initLib(PluginInterface *table)
{
    if (!table)
        return;
    table->version = NAT_TRAVERSAL_PLUGIN_VERSION;
    table->init = initPlugin;
    table->start = startPlugin;
    table->stop = stopPlugin;
    table->exit = exitPlugin;
    table->refresh = refreshPlugin;
    table->reload = reloadPlugin;
}

void initPlugin(void)
{
    int rc = writeConfigActive(0);
    if (rc != 0)
        ntLog(LOG_ERR, "writeConfigActive failed: %d", rc);

    TraversalState &s = traversalState;
    pthread_mutex_init(&s.stateLock, nullptr);
    pthread_mutex_lock(&s.stateLock);
    pthread_mutex_init(&config.lock, nullptr);
    pthread_mutex_lock(&config.lock);

    rc = readConfig();
    if (rc != 0)
        ntLog(LOG_ERR, "readConfig failed: %d", rc);

    if (config.enabled) {
        rc = UpnpRegisterClient(handleUpnpEvent, &s.clientHandle, &s.clientHandle);
        if (rc != 0) {
            ntLog(LOG_CRIT, "Error registering client: %d  ", rc);
            UpnpFinish();
            exit(1);
        }
        clientRegistered = true;
    }

    pthread_mutex_unlock(&config.lock);
    pthread_mutex_unlock(&s.stateLock);
    // A fresh start takes answers again, whatever an earlier stop said.
    __atomic_store_n(&answersRefused, 0, __ATOMIC_SEQ_CST);
    openPlugin();
}

void startPlugin(void)
{
    if (config.enabled)
        searchGateway();
}

void stopPlugin(void)
{
    if (config.enabled) {
        __atomic_store_n(&answersRefused, 1, __ATOMIC_SEQ_CST);
        teardownTraversal();
    }
}

void exitPlugin(void)
{
    // Callbacks and workers still inside finish first; later ones find the
    // gate closed. Only then may the locks go.
    closePlugin();

    TraversalState &s = traversalState;
    if (clientRegistered)
        (void)UpnpUnRegisterClient(s.clientHandle);
    clientRegistered = false;

    pthread_mutex_destroy(&s.stateLock);
    // Nothing on the gateway is released here, only our copies.
    releaseTraversal();
    memset(&s, 0, sizeof s);

    pthread_mutex_lock(&config.lock);
    freeConfig();
    pthread_mutex_unlock(&config.lock);
    pthread_mutex_destroy(&config.lock);
    memset(&config, 0, sizeof config);
}

void refreshPlugin(void)
{
    TraversalState &s = traversalState;
    ScopedLock sl(&s.stateLock);
    ScopedLock cl(&config.lock);
    if (!config.enabled)
        return;
    if (!s.gateway) {
        searchGateway();
        return;
    }
    if (!s.mappingActive)
        return;
    char *ip = getExternalIPAddress(s.clientHandle, s.wanService);
    if (ip) {
        free(s.currentIP);
        s.currentIP = ip;
        updateStatus();
    }
    (void)addPortMapping(s.clientHandle, s.wanService, s.mapping, 1);
}

void reloadPlugin(void)
{
    TraversalState &s = traversalState;
    bool restart;
    {
        ScopedLock sl(&s.stateLock);
        ScopedLock cl(&config.lock);
        int rc = readConfig();
        if (rc != 0)
            ntLog(LOG_ERR, "readConfig failed: %d", rc);
        restart = s.currentPort && config.port && strcmp(s.currentPort, config.port) != 0;
    }
    if (!restart)
        return;
    ntLog(LOG_INFO, "Restarting...");
    if (config.enabled)
        teardownTraversal();
    exitPlugin();
    initPlugin();
    if (config.enabled)
        searchGateway();
}
