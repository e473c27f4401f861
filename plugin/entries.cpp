// SPDX-License-Identifier: BSD-3-Clause
// The entry table and the lifecycle behind it. The host calls every entry
// from one thread.
#include <stdlib.h>
#include <string.h>

#include "log.h"
#include "mapping.h"
#include "plugin_internal.h"
#include "raii.h"
#include "upnp_faults.h"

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

namespace {
// Registers the client once (as initPlugin does): a failure ends the
// process. Caller holds both locks.
void registerClient(TraversalState &s)
{
    if (pluginFlags.clientRegistered)
        return;
    int rc = UpnpRegisterClient(handleUpnpEvent, &s.clientHandle, &s.clientHandle);
    if (rc != 0) {
        ntLog(LOG_CRIT, "Error registering client: %d  ", rc);
        UpnpFinish();
        exit(1);
    }
    pluginFlags.registeredHandle.store(s.clientHandle);
    pluginFlags.clientRegistered = true;
}
} // namespace

void initPlugin(void)
{
    int rc = writeConfigActive(0);
    if (rc != 0)
        ntLog(LOG_ERR, "writeConfigActive failed: %d", rc);

    TraversalState &s = traversalState;
    // Nobody else can be inside yet: the gate opens last.
    pthread_mutex_init(&s.stateLock, nullptr);
    pthread_mutex_init(&configRecord().lock, nullptr);
    {
        BothLocks locks(s, configRecord());
        s.initialised = true;
        // A first setup lists the gateway's mappings.
        pluginFlags.knownRouter.forget();
        rc = loadConfig(configRecord());
        if (rc != 0)
            ntLog(LOG_ERR, "readConfig failed: %d", rc);
        if (configRecord().enabled)
            registerClient(s);
    }
    // A fresh start takes answers again, whatever an earlier stop said.
    pluginFlags.stopRequested.store(false);
    gateOpen();
}

void startPlugin(void)
{
    if (configRecord().enabled)
        searchGateway();
}

namespace {
// A traversal ended on purpose: the next one is a first setup.
void forgetRouter(void)
{
    ScopedLock l(&traversalState.stateLock);
    pluginFlags.knownRouter.forget();
}
} // namespace

void stopPlugin(void)
{
    if (configRecord().enabled) {
        stopTraversal();
        forgetRouter();
    }
}

void exitPlugin(void)
{
    // A worker still inside gives up at its next check; callbacks finish;
    // later ones find the gate closed. Only then may the locks go. The
    // keeper's thread ends next: nothing inside the gate can start it
    // again once the gate is closed.
    pluginFlags.stopRequested.store(true);
    gateCloseAndWait();
    keeperStop();

    TraversalState &s = traversalState;
    // Whatever may still be on the gateway (no stop came, or the traversal
    // was turned off underneath) goes while the client still exists.
    if ((pluginFlags.clientRegistered && (s.mapping || s.unconfirmed)) || (s.client && s.client != &upnpClient)) {
        teardownTraversal();
        // Its check of the mapping may still be asking the gateway.
        gateWaitIdle();
    }
    if (pluginFlags.clientRegistered)
        (void)UpnpUnRegisterClient(s.clientHandle);
    pluginFlags.clientRegistered = false;

    pthread_mutex_destroy(&s.stateLock);
    // What freeTraversalState leaves, member by member: the state holds an
    // atomic, which is no plain memory to clear.
    freeTraversalState(s);
    memset(&s.stateLock, 0, sizeof s.stateLock);
    s.clientHandle = 0;
    s.initialised = false;
    memset(s.judgedAddress, 0, sizeof s.judgedAddress);

    pthread_mutex_lock(&configRecord().lock);
    freeConfig();
    pthread_mutex_unlock(&configRecord().lock);
    pthread_mutex_destroy(&configRecord().lock);
    memset(&configRecord(), 0, sizeof configRecord());
}

void refreshPlugin(void)
{
    TraversalState &s = traversalState;
    BothLocks locks(s, configRecord());
    if (!configRecord().enabled)
        return;
    switch (phaseOf(s)) {
    case Phase::Idle:
        searchGateway();
        return;
    case Phase::Active:
        break;
    default: // a setup runs or was refused: the alarm's reload retries it
        return;
    }
    // Another protocol's mapping is kept by the keeper alone.
    if (s.client != &upnpClient)
        return;
    int rc = 0;
    CString ip(queryExternalIPAddressUntil(s.clientHandle, s.wanService, stopAsked, &rc));
    if (ip && addressAccepted(ip.get(), "GetExternalIPAddress")) {
        replaceString(&s.currentIP, ip.release());
        updateStatus(s, configRecord());
    }
    // A gateway that did not answer at all would most likely not answer
    // the add either, and the host's next entry (a stop, perhaps) would
    // wait for that too.
    if (!gatewayAnswered(rc) || stopAsked())
        return;
    (void)readdMapping(s);
}

namespace {
// Whether a port is configured (a valid one) and differs from the one in
// use. An unusable or absent configured port means "any port": nothing to
// restart for.
bool portChanged(const TraversalState &s, const TraversalConfig &cfg)
{
    int wanted = readPort(cfg.port);
    return wanted && s.currentPort && readPort(s.currentPort) != wanted;
}
} // namespace

ReloadAction reloadDecision(bool wasEnabled, bool enabled, bool portChanged, Phase phase)
{
    if (wasEnabled && !enabled)
        return ReloadAction::Disable;
    // Also when turned on at the same time: the restart's init registers.
    if (portChanged)
        return ReloadAction::Restart;
    if (enabled && !wasEnabled)
        return ReloadAction::Enable;
    // The alarm after a refused add lands here.
    if (enabled && phase == Phase::Refused)
        return ReloadAction::Retry;
    return ReloadAction::Nothing;
}

void reloadPlugin(void)
{
    TraversalState &s = traversalState;
    ReloadAction action;
    {
        BothLocks locks(s, configRecord());
        bool wasEnabled = configRecord().enabled != 0;
        int rc = loadConfig(configRecord());
        if (rc != 0)
            ntLog(LOG_ERR, "readConfig failed: %d", rc);
        action = reloadDecision(wasEnabled, configRecord().enabled != 0, portChanged(s, configRecord()), phaseOf(s));
        pluginFlags.restartDue = action == ReloadAction::Restart;
        if (action == ReloadAction::Enable)
            registerClient(s);
        if (action == ReloadAction::Retry) {
            // Try the same gateway again with the port drawn after the
            // refusal.
            ntLog(LOG_INFO, "Retrying the port mapping");
            startWorker(s);
        }
    }
    switch (action) {
    case ReloadAction::Disable:
        ntLog(LOG_INFO, "NAT traversal turned off");
        stopTraversal();
        forgetRouter();
        return;
    case ReloadAction::Enable:
        searchGateway();
        return;
    case ReloadAction::Restart:
        break;
    case ReloadAction::Nothing:
    case ReloadAction::Retry:
        return;
    }
    ntLog(LOG_INFO, "Restarting...");
    if (configRecord().enabled)
        stopTraversal();
    exitPlugin();
    initPlugin();
    if (configRecord().enabled)
        searchGateway();
}
