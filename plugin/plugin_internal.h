// Plug-in core: the traversal state and the functions that work on it,
// shared inside the plug-in (and with its tests) only.
#pragma once

#include <pthread.h>

#include "igd_internal.h"
#include "nat_traversal.h"
#include "upnp_include.h"

extern "C" {

// Guarded by stateLock, which is taken before config.lock.
// Invariants: mappingActive implies mapping, wanService and gateway;
// mapping implies wanService.
struct TraversalState {
    pthread_mutex_t stateLock;
    int clientHandle;
    UpnpDiscovery *gateway;      // our own copy of the accepted search result
    UpnpServiceDesc *wanService; // WANIPConnection:1 or WANPPPConnection:1
    char *currentIP;             // "" when the gateway did not tell
    char *currentPort;           // external port, also the internal one
    PortMappingEntry *mapping;   // what was added on the gateway
    int mappingActive;
};

extern TraversalState traversalState;

void teardownTraversal(void);
void searchGateway(void);
int handleUpnpEvent(Upnp_EventType eventType, const void *event, void *cookie);
void setupPortMapping(void);
void updateStatus(void);

void initPlugin(void);
void startPlugin(void);
void stopPlugin(void);
void exitPlugin(void);
void refreshPlugin(void);
void reloadPlugin(void);

// How many status publications updateStatus has completed; changed under
// stateLock, read without it (atomically) by teardownTraversal.
extern unsigned statusPublications;

// Non-zero from stopPlugin until the next searchGateway or initPlugin: search
// answers are then ignored and a failed renewal restarts nothing. Read and
// written atomically.
extern int answersRefused;

// Set under stateLock when a gateway is chosen and its worker started;
// the first worker to get the lock takes it. A worker whose gateway was
// torn down before it ran finds a later gateway's flag and sets that one
// up instead, and the later gateway's own worker then finds nothing to do:
// one setup per chosen gateway, never two on the same state.
extern bool setupPending;

// Callers hold stateLock: frees every record and string of the state and
// clears mappingActive; sends nothing to the gateway.
void releaseTraversal(void);

// The gate. pupnp runs callbacks even after the client is unregistered, and
// a late search answer can start a worker at any time, so the locks inside
// the state and config are only used by threads that passed the gate. The
// gate itself is a library-lifetime static, never destroyed. exitPlugin
// closes it and waits for everyone inside to leave before it destroys the
// locks; initPlugin opens it once the locks exist again.
bool enterPlugin(void);      // false while the plug-in is down
void leavePlugin(void);
void holdPlugin(void);       // one more thread inside, for a caller already inside
void openPlugin(void);
void closePlugin(void);      // closes, then waits until nobody is inside
void waitForPluginThreads(void); // waits until nobody is inside; gate stays as it is

}
