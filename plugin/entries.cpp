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

void registerClient(void)
{
    TraversalState &s = traversalState;
    if (clientRegistered)
        return;
    int rc = UpnpRegisterClient(handleUpnpEvent, &s.clientHandle, &s.clientHandle);
    if (rc != 0) {
        ntLog(LOG_CRIT, "Error registering client: %d  ", rc);
        UpnpFinish();
        exit(1);
    }
    clientRegistered = true;
}

bool setupRefused(void)
{
    const TraversalState &s = traversalState;
    return s.gateway && s.wanService && !s.mappingActive && !setupPending;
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

    if (config.enabled)
        registerClient();

    pthread_mutex_unlock(&config.lock);
    pthread_mutex_unlock(&s.stateLock);
    // A fresh start takes answers again, whatever an earlier stop said.
    stopRequested.store(false);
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
        stopRequested.store(true);
        teardownTraversal();
    }
}

void exitPlugin(void)
{
    // A worker still inside gives up at its next check; callbacks finish;
    // later ones find the gate closed. Only then may the locks go.
    stopRequested.store(true);
    closePlugin();

    TraversalState &s = traversalState;
    // Whatever may still be on the gateway (no stop came, or the traversal
    // was turned off underneath) goes while the client still exists.
    if (clientRegistered && (s.mapping || s.unconfirmed))
        teardownTraversal();
    if (clientRegistered)
        (void)UpnpUnRegisterClient(s.clientHandle);
    clientRegistered = false;

    pthread_mutex_destroy(&s.stateLock);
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
    int rc = 0;
    CString ip(queryExternalIPAddress(s.clientHandle, s.wanService, &rc));
    if (ip && addressAccepted(ip.get(), "GetExternalIPAddress")) {
        free(s.currentIP);
        s.currentIP = ip.release();
        updateStatus();
    }
    // A gateway that did not answer at all would most likely not answer
    // the add either, and the host's next entry (a stop, perhaps) would
    // wait for that too.
    if (rc < 0 || stopAsked())
        return;
    (void)addPortMapping(s.clientHandle, s.wanService, s.mapping, 1);
}

namespace {
// Whether a port is configured (a valid one) and differs from the one in
// use. An unusable or absent configured port means "any port": nothing to
// restart for.
bool portChanged(void)
{
    const TraversalState &s = traversalState;
    int wanted = readPort(config.port);
    return wanted && s.currentPort && readPort(s.currentPort) != wanted;
}
} // namespace

void reloadPlugin(void)
{
    TraversalState &s = traversalState;
    bool restart, enabling, disabling;
    {
        ScopedLock sl(&s.stateLock);
        ScopedLock cl(&config.lock);
        bool wasEnabled = config.enabled != 0;
        int rc = readConfig();
        if (rc != 0)
            ntLog(LOG_ERR, "readConfig failed: %d", rc);
        bool enabled = config.enabled != 0;
        enabling = enabled && !wasEnabled;
        disabling = wasEnabled && !enabled;
        restart = !disabling && portChanged();
        if (enabling && !restart)
            registerClient();
        if (!restart && !enabling && !disabling && enabled && setupRefused()) {
            // The alarm after a refused add lands here: try the same
            // gateway again with the port drawn after the refusal.
            ntLog(LOG_INFO, "Retrying the port mapping");
            setupPending = true;
            startWorker();
        }
    }
    if (disabling) {
        ntLog(LOG_INFO, "NAT traversal turned off");
        stopRequested.store(true);
        teardownTraversal();
        return;
    }
    if (enabling && !restart) {
        searchGateway();
        return;
    }
    if (!restart)
        return;
    ntLog(LOG_INFO, "Restarting...");
    if (config.enabled) {
        stopRequested.store(true);
        teardownTraversal();
    }
    exitPlugin();
    initPlugin();
    if (config.enabled)
        searchGateway();
}
