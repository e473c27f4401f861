// Plug-in core: the traversal state and the functions that work on it,
// shared inside the plug-in (and with its tests) only.
#pragma once

#include <pthread.h>
#include <stddef.h>

#include <atomic>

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
    // An add whose answer was lost (pupnp's negative code: the gateway may
    // have made it) and whose deletion was not confirmed either: deleted
    // before the next add, and by a teardown or exit.
    PortMappingEntry *unconfirmed;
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

// A worker may stop when asked: started by a search answer (under
// stateLock) or by a reload that retries a refused setup. Caller holds
// stateLock; on failure the gateway is let go.
void startWorker(void);

// Registers the client once (as initPlugin does): a failure ends the
// process. Caller holds both locks.
void registerClient(void);

// Whether the state is Refused: a gateway and its service are chosen, no
// mapping is active, and no worker is due. Caller holds stateLock.
bool setupRefused(void);

// Set under stateLock when a gateway is chosen and its worker started;
// the first worker to get the lock takes it. A worker whose gateway was
// torn down before it ran finds a later gateway's flag and sets that one
// up instead, and the later gateway's own worker then finds nothing to do:
// one setup per chosen gateway, never two on the same state.
extern bool setupPending;

// Callers hold stateLock: frees every record and string of the state and
// clears mappingActive; sends nothing to the gateway. Counts the releases in
// traversalGeneration (guarded by stateLock), so that work done without
// the lock can tell whether the traversal it began with is still the one.
void releaseTraversal(void);
extern unsigned traversalGeneration;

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

// Checks of untrusted values (checks.cpp).
constexpr int kMaxPort = 65535;
// Four decimal numbers 0-255 as inet_pton reads them, nothing else; the
// address in network order into out (when not NULL).
bool readDottedQuad(const char *text, unsigned char out[4]);
bool isDottedQuad(const char *text);
// 1-65535 for a string of decimal digits only, else 0.
int readPort(const char *text);
// The host text of a location: from "//" to the first ":" or "/" (false
// when there is no "//"); *restValid says whether what follows is nothing
// but ":port" (1-65535) and a path beginning with "/".
bool splitLocation(const char *location, const char **host, size_t *hostLength, bool *restValid);
// text made fit for a log line: printable ASCII, at most size - 4
// characters, "..." when cut; buf must hold size bytes (size > 4).
const char *shownText(const char *text, char *buf, size_t size);
constexpr size_t kShownText = 68;
constexpr size_t kShownLocation = 260;
// An external address from the gateway is "" (it does not know) or a dotted
// quad; anything else is logged at priority 4 as coming from `from` and
// refused.
bool addressAccepted(const char *value, const char *from);
}

// Set by every path that ends the traversal (stop, exit, a disabling or
// restarting reload, a bye-bye's teardown) before it waits for stateLock;
// cleared by the next searchGateway or initPlugin. While set, a running
// worker gives up at its next check between exchanges, search answers are
// ignored, a failed renewal restarts nothing and an address event asks the
// gateway nothing. Read and written without a lock.
extern std::atomic<bool> stopRequested;
bool stopAsked(void);

// How many status publications updateStatus has completed; changed under
// stateLock, read without it by teardownTraversal.
extern std::atomic<unsigned> statusPublications;
