/* SPDX-License-Identifier: BSD-3-Clause */
// Plug-in core: the traversal state and the functions that work on it,
// shared inside the plug-in (and with its tests) only.
//
// Return conventions: the entries and the steps that act on the state
// return nothing (what went wrong is logged where it happened, and the
// state says where the traversal stands: phaseOf); checks return bool; a
// step with more than two outcomes returns an enum class naming them; a
// value read returns it, 0 when there is none; a function that makes a
// string or record returns it, NULL when out of memory. Codes from below
// (pupnp's, the gateway's, config's 0/-1) are logged, not passed up;
// handleUpnpEvent returns 0, as pupnp asks of a callback.
//
// Threads and what each takes (locks always in this order: stateLock, then
// config.lock, then the gate's own mutex, which is never held while waiting
// for another lock):
//
//   host thread   (one: the host calls every entry from it; entries.cpp)
//     init        creates both locks and holds them over loadConfig and the
//                 registration; opens the gate last
//     start       nothing; searchGateway
//     stop        stopTraversal: sets stopRequested, then teardownTraversal
//                 (stateLock)
//     exit        sets stopRequested, closes the gate and waits until nobody
//                 is inside, tears down (stateLock), destroys stateLock,
//                 config.lock over freeConfig only
//     refresh     BothLocks for the whole call, network exchanges included
//     reload      BothLocks over loadConfig and the comparison; a restart
//                 runs teardown, exit, init without them
//   pupnp callback threads (several at once; events.cpp): handleUpnpEvent
//                 passes the gate first (gateEnter), then per event:
//     search answer   stateLock, config.lock inside it for the router check;
//                     may start a worker (gateHold for it, under stateLock);
//                     never waits for stateLock while a setup is pending
//     search time-out (pupnp's timer) stateLock to look, as an answer does;
//                     the root-device search is sent with no lock
//     bye-bye, failed renewal  stateLock to look; the restart path
//                     (restartTraversal) takes BothLocks only to read
//                     `enabled`, then stopTraversal
//     announcement while no gateway is chosen  stateLock (never waited
//                     for while a setup runs; config.lock inside for the
//                     router check); may start a worker, as an answer does
//     announcement of the gateway  stateLock (config.lock inside for the
//                     router check) to look; the check of our mapping on
//                     the gateway (recheckGateway) is handed to the keeper
//                     (keeperCheckGateway: its mutex only), which runs it
//                     after a delay drawn per device
//     refused renewal of our own subscription  stateLock to forget it,
//                     then the check as after an announcement
//     event           stateLock (config.lock inside for updateStatus); the
//                     question to the router about its address that an
//                     event sets off runs with no lock
//     subscription answer  stateLock (our requests are pupnp's exchanges
//                     on its own threads: none runs under our locks)
//   worker threads (one per accepted answer or retry, detached; worker.cpp):
//                 inside the gate from startWorker on (startInsideGate);
//                 BothLocks for the whole setup
//   check threads (one per delete that asks first, detached;
//                 mapping_check.cpp): deleteOurMapping, under the caller's
//                 locks (a teardown's stateLock, a worker's BothLocks),
//                 starts one inside the gate and waits a few seconds for
//                 it; it takes no lock of ours and leaves the gate when its
//                 exchange ends, so exit waits for it
//   keeper thread (one, keeper.cpp): started when there is first something
//                 to keep (a lifetime, a search to follow), joined by exit
//                 once the gate is closed; waits in poll() holding nothing;
//                 passes the gate for each job; a renewal takes BothLocks as
//                 a refresh does; the other protocols' attempt takes
//                 BothLocks before and after its exchange, none during it;
//                 a description's retry takes BothLocks to start a worker;
//                 the next search takes BothLocks to look, then searches
//                 with none; the check of our mapping after the gateway's
//                 evidence (recheckGateway) runs its exchange with no lock,
//                 then BothLocks to act on its answer: set up again on the
//                 same gateway, add again, or the restart path.
//                 Its own mutex comes after the gate's in the order above.
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include <atomic>

#include "config.h"
#include "config_record.h"
#include "igd_internal.h"
#include "lan_checks.h"
#include "names.h"
#include "nat_traversal.h"
#include "raii.h"
#include "upnp_include.h"

extern "C" {

struct MappingClient;

// Guarded by stateLock, which is taken before config.lock.
// Invariants: mappingActive implies client; with the IGD's client
// (upnpClient), mappingActive implies mapping, wanService and gateway;
// mapping implies wanService. Another client's mapping has no gateway,
// service or IGD record: its own is the client's. All zero is Down.
struct TraversalState {
    pthread_mutex_t stateLock;
    int clientHandle;
    UpnpDiscovery *gateway;      // our own copy of the accepted search result
    UpnpServiceDesc *wanService; // WANIPConnection:1, WANPPPConnection:1 or a fallback (findService)
    // What the gateway said in this traversal ("" when it did not tell).
    // config.externalIP is what is published: loaded from the UPnP service,
    // it follows currentIP only while the mapping is active (updateStatus),
    // so a setup or a refusal never publishes an address of its own.
    char *currentIP;
    char *currentPort;           // external port, also the internal one
    PortMappingEntry *mapping;   // what was added on the gateway
    int mappingActive;
    // An add whose answer was lost (pupnp's negative code: the gateway may
    // have made it) and whose deletion was not confirmed either: deleted
    // before the next add, and by a teardown or exit.
    PortMappingEntry *unconfirmed;
    // Set when a gateway is chosen and its worker started (or a refused
    // setup is retried), until that setup ends. The first worker to get
    // stateLock takes it: a worker whose gateway was torn down before it
    // ran finds a later gateway's flag and sets that one up instead, and
    // the later gateway's own worker then finds nothing to do. One setup
    // per chosen gateway, never two on the same state. Written under
    // stateLock; atomic so that a search answer can see a setup running
    // without waiting for the lock that the setup holds.
    std::atomic<bool> setupPending;
    bool initialised; // from initPlugin to exitPlugin
    // Our subscription to wanService's events, beside its SID (kept in
    // wanService->sid, where pupnp's calls take it).
    struct EventSubscription {
        // Its event sequence (UPnP Device Architecture 1.0, 4.2.1): the SEQ
        // of the last event accepted, and whether one was accepted since
        // the subscription was made.
        uint32_t lastSeq;
        bool seqSeen;
        // The gateway granted a time-out that we do not keep (pupnp would
        // renew at the gateway's pace): the setup went on without events,
        // and a retry on the same service does not subscribe again.
        bool declined;
        // A new subscription: its events count from 0 again.
        void restartSequence()
        {
            lastSeq = 0;
            seqSeen = false;
        }
        // No subscription and none declined (the state emptied).
        void reset()
        {
            restartSequence();
            declined = false;
        }
    } subscription;
    // The last published external address whose verdict was said
    // (updateStatus); kept by a teardown, so said once per address.
    char judgedAddress[16];
    // The protocol's client that made the mapping (mapping.h); null until
    // one is made, and after a teardown.
    const MappingClient *client;
    // How many times in a row the chosen gateway's description could not
    // be read (a time-out, a refused connection): the gateway stays chosen
    // and its setup is tried again later (retryUnreadDescription). 0 once
    // one is read, and when the state is emptied.
    unsigned unreadDescriptions;
};

extern TraversalState traversalState;
}

// The plug-in's phase, derived from the state on demand.
enum class Phase {
    Down,      // before init, after exit
    Idle,      // no gateway chosen (a search may be outstanding)
    SettingUp, // a gateway is chosen and its setup has not ended
    Active,    // the mapping is on the gateway and was published
    Refused,   // gateway and service chosen, no mapping: the add failed
};
// Caller holds stateLock (or owns the record). A gateway without its
// service and with no worker due is a setup that a stop cut short: Setting
// up, until the stop's teardown empties the state.
Phase phaseOf(const TraversalState &s);

// Which traversals a path acts on: with phaseOf and stopAsked, the one
// access check (misfitOf; the event paths say why not: eventApplies).
enum class Wants {
    IdleNotStopping,   // no gateway yet, unless a stop was asked
    Gateway,           // a gateway chosen
    Active,            // its mapping active
    ActiveNotStopping, // its mapping active, unless a stop was asked
    SetupToTake,       // setting up, and no worker has taken the setup yet
};
// Why a traversal is not one that a path acts on.
enum class Misfit {
    None,     // it is
    Phase,    // its phase is another
    Stopping, // a stop was asked
    Gone,     // it is no longer the generation the path began in
};
// The phase first, then a stop, then (with since) the generation. Caller
// holds stateLock.
Misfit misfitOf(const TraversalState &s, Wants wants, const unsigned *since = nullptr);
inline bool traversalFits(const TraversalState &s, Wants wants, const unsigned *since = nullptr)
{
    return misfitOf(s, wants, since) == Misfit::None;
}

// What a reload does, decided from the configuration before and after it
// and the traversal's phase (reloadDecision, entries.cpp).
enum class ReloadAction {
    Nothing,
    Disable, // turned off: the traversal stops
    Restart, // a new configured port: stop, exit, init, search
    Enable,  // turned on: the client registered, a search
    Retry,   // the alarm after a refused add: the same gateway again
};
ReloadAction reloadDecision(bool wasEnabled, bool enabled, bool portChanged, Phase phase);

// The cross-thread flags that are not members of the state, each with its
// guard.
struct PluginFlags {
    // No lock. Set by every path that ends the traversal (stop, exit, a
    // disabling or restarting reload, a bye-bye's teardown) before it waits
    // for stateLock; cleared by the next searchGateway or initPlugin. While
    // set, a running worker gives up at its next check between exchanges,
    // search answers are ignored, a failed renewal restarts nothing and an
    // address event asks the gateway nothing.
    std::atomic<bool> stopRequested;
    // Completed status publications: counted under stateLock by
    // updateStatus, read without it by teardownTraversal.
    std::atomic<unsigned> statusPublications;
    // stateLock. How many times the state was emptied: work done without
    // the lock tells by it whether the traversal it began with is still
    // the one.
    unsigned generation;
    // stateLock. Set by a reload that restarts for a new configured port,
    // until the restart's teardown empties the state: meanwhile nothing is
    // published, so that an event's publication cannot write the port in
    // use over the one just configured.
    bool restartDue;
    // Host thread only. Whether a client is registered now: `enabled` can
    // change under a reload that does not restart, so exit unregisters
    // exactly what was registered instead of asking `enabled` again.
    bool clientRegistered;
    // stateLock. A check of our mapping on the gateway is under way
    // (recheckGateway, events.cpp); further evidence meanwhile adds nothing.
    bool checking;
    // stateLock. When an announcement of the gateway last led to a check
    // (monotonic seconds; 0: never).
    time_t lastAliveCheck;
    // No lock. Counts the searches for the gateway (searchGateway): only the
    // latest one's wait may lead to the root-device search, and that once.
    std::atomic<unsigned> searchRound;
    std::atomic<unsigned> rootSearchRound;
    // No lock. The client handle as registered, for a subscription answer
    // that must be cancelled before it can take stateLock.
    std::atomic<int> registeredHandle;
    // stateLock. Our subscription requests, answered on a pupnp thread
    // (subscribeToEvents): the number of the latest, the generation it was
    // made in, whether its answer is still due and since when (monotonic
    // seconds). An answer to any other request is cancelled. Kept over an
    // exit: an answer to a request from before it is still not awaited.
    struct SubscriptionRequest {
        unsigned ticket;
        unsigned generation;
        bool awaited;
        time_t askedAt;
    } subscriptionRequest;
    // stateLock. The questions about the router's address that events set
    // off (events.cpp): one in flight at most; an event meanwhile makes one
    // more due, for the generation it came in.
    bool addressQuestionInFlight;
    bool addressQuestionDue;
    unsigned addressQuestionDueGeneration;
    // When the last one was sent (monotonic milliseconds; 0: never).
    int64_t lastAddressQuestionMs;
    // stateLock. When an announcement of the router last set a gateway up
    // while none was chosen (monotonic seconds; 0: never).
    time_t lastIdleAliveSetup;
    // No lock. Which round of the search schedule the latest search is: 0
    // for one that a start, refresh or restart sent, then one more for
    // each that the keeper sends while the router does not answer.
    std::atomic<unsigned> searchStep;
    // stateLock. The router our IGD mapping was last made on (its UDN, ""
    // for none): a later setup on a gateway of that UDN (the router
    // restarted, or our mapping went) asks for its candidate port alone
    // instead of listing every mapping (worker.cpp). Kept over the
    // teardowns of the restart path; emptied by init, the host's stop, a
    // disabling reload and a refused setup, so that those list again.
    struct KnownRouter {
        char udn[128];
        void forget() { udn[0] = '\0'; }
    } knownRouter;
};
extern PluginFlags pluginFlags;

bool stopAsked(void);

// stateLock, then the configuration lock: the order is this type's.
class BothLocks {
public:
    BothLocks(TraversalState &s, TraversalConfig &c) noexcept : state_(&s.stateLock), config_(&c.lock) {}

private:
    ScopedLock state_;
    ScopedLock config_;
};

extern "C" {

void teardownTraversal(void);
// Every path that ends the traversal on purpose: sets stopRequested, so
// that a running setup gives up, then teardownTraversal.
void stopTraversal(void);
// Searches for IGD:1 and IGD:2 (traversal.cpp). The IGD:2 search's window is
// the wait for the router: its end comes back as a search time-out whose
// cookie names the round (latestSearchRound), and then searchRootDevices.
void searchGateway(void);
// Whether a search time-out's cookie names the latest round (in *round);
// false for any other cookie, or an older round's.
bool latestSearchRound(const void *cookie, unsigned *round);
// The router did not answer round's searches in time: once per round, and
// only while that round is the latest and no stop was asked, one search for
// every root device. The caller has found the traversal Idle.
void searchRootDevices(unsigned round);
int handleUpnpEvent(Upnp_EventType eventType, const void *event, void *cookie);

// The whole setup of a chosen gateway (worker.cpp). Caller holds both
// locks; does nothing unless a setup is pending.
void setupPortMapping(TraversalState &s, TraversalConfig &cfg);
// Carries the gateway's address and the port into cfg and publishes cfg
// (publishStatus) while the mapping is active (reconcile.cpp). Caller holds
// both locks.
void updateStatus(TraversalState &s, TraversalConfig &cfg);

void initPlugin(void);
void startPlugin(void);
void stopPlugin(void);
void exitPlugin(void);
void refreshPlugin(void);
void reloadPlugin(void);

// A worker may stop when asked: started by a search answer or by a reload
// that retries a refused setup. Caller holds stateLock; marks the setup
// pending; on failure the gateway is let go.
void startWorker(TraversalState &s);

// Asks pupnp for a subscription to s.wanService's events and returns at
// once: the exchange runs on pupnp's thread, never under our locks, and its
// answer (onSubscribed) is kept only while the traversal that asked is the
// one, else cancelled. Nothing is asked while the service has a
// subscription, declined one, or one is awaited. Caller holds stateLock.
void subscribeToEvents(TraversalState &s);
// Cancels s.wanService's subscription (pupnp's exchange runs on its own
// thread) and forgets it, and any answer still awaited. Caller holds
// stateLock.
void dropSubscription(TraversalState &s);
// Whether an event's SEQ comes after the last one accepted (events.cpp).
bool seqIsNewer(uint32_t seq, uint32_t last);
// The least time between two questions about the router's address that
// events set off (milliseconds): kAddressQuestionSpacingMs, which the unit
// tests shorten.
constexpr int kAddressQuestionSpacingMs = 1000;
extern int addressQuestionSpacingMs;

// The unit of the retry schedules (the description's and the search's),
// milliseconds: 1000; the unit tests shorten it.
extern int retryUnitMs;
// The keeper's search while no gateway is chosen (traversal.cpp): when the
// traversal is still Idle, enabled and not stopping, the next round of the
// schedule. No lock held.
void searchGatewayAgain(void);
// The keeper's retry of a description that could not be read (worker.cpp):
// the same gateway's setup again, when the traversal is still that
// generation's and waits for it. No lock held.
void retryUnreadDescription(unsigned generation);

// Callers hold stateLock: frees every record and string of the state and
// clears mappingActive and setupPending; sends nothing to the gateway.
// Counts in pluginFlags.generation.
void freeTraversalState(TraversalState &s);

// The gate (gate.cpp). pupnp runs callbacks even after the client is
// unregistered, and a late search answer can start a worker at any time,
// so the locks inside the state and config are only used by threads that
// passed the gate. The gate itself is a library-lifetime static, never
// destroyed.
bool gateEnter(void);        // false while the plug-in is down
void gateLeave(void);
void gateHold(void);         // one more thread inside, for a caller already inside
void gateOpen(void);         // initPlugin, once the locks exist
void gateCloseAndWait(void); // exitPlugin: closes, then waits until nobody is inside
void gateWaitIdle(void);     // tests: waits until nobody is inside; the gate stays as it is
// What a thread started inside the gate is for.
enum class GatedThread {
    Worker,       // the setup (worker.cpp)
    MappingCheck, // a teardown's bounded check (mapping_check.cpp)
};
// Starts a detached thread running body(arg) that counts as inside the
// gate (gateHold) until it calls gateLeave; for a caller already inside.
// pthread_create's result; on failure nobody more is inside.
int startInsideGate(GatedThread kind, void *(*body)(void *), void *arg);
// startInsideGate's pthread_create, in a file of its own (thread_start.cpp)
// so that a test can take its place at link time and tell the threads
// apart by kind; the kind costs the product nothing but an argument.
extern "C" int createGatedThread(GatedThread kind, pthread_t *thread, const pthread_attr_t *attr,
                                 void *(*body)(void *), void *arg);

// The service's type and control URL, all a query needs, as a record of
// its own: a query runs without stateLock, and a teardown may release the
// state's record meanwhile. Null when out of memory (mapping_check.cpp).
UpnpServiceDesc *queryTarget(const UpnpServiceDesc *svc);
// A copy of every field of e, for the same reason; null when out of memory.
PortMappingEntry *copyEntry(const PortMappingEntry *e);

// Our mapping on the gateway (mapping_check.cpp).
enum class MappingOnGateway {
    Ours,      // the gateway's entry for the port: our internal client and description
    Gone,      // the gateway has no entry for the port
    Elsewhere, // another host's, or another description
    Untold,    // the gateway answered with a fault (it has no such action, say)
    Unknown,   // no answer
};
// One GetSpecificPortMappingEntry for ours's port. No lock needed.
MappingOnGateway checkMapping(int handle, const UpnpServiceDesc *svc, const PortMappingEntry *ours);
// DeletePortMapping for ours, unless the gateway's entry for the port is
// known to be gone or another's (then 0, nothing sent but the check).
int deleteOurMapping(int handle, const UpnpServiceDesc *svc, const PortMappingEntry *ours);
// The thread that asks for a teardown's check, which waits for its answer
// only a few seconds (mapping_check.cpp).
void *mappingCheckBody(void *job);
// Active, but the mapping is gone or another's: publishes inactive, drops
// the mapping (no delete) and the subscription, and starts the setup again
// on the same gateway (events.cpp, beside the check that leads to it).
// Caller holds both locks.
void setUpAgain(TraversalState &s);

// What makes us think that the chosen gateway restarted, in the order of
// how much it asks of the check (events.cpp).
enum class GatewayEvidence {
    Announcement,      // it announced itself where we know it
    RenewalRefused,    // it refused our subscription's renewal
    AnnouncementMoved, // it announced itself with another description URL
};
// What the log says came before the check ("an announcement from URL").
constexpr size_t kEvidenceTextSize = NT_SHOWN_LOCATION + 32;
// While generation's traversal is Active (and no stop is asked), checks our
// mapping on the gateway after `evidence` and sets it up again when it is
// gone or another's; when the description moved, or nothing answers since
// our subscription was refused, searches for the gateway again. No lock
// held (events.cpp); the keeper runs it (keeperCheckGateway).
void recheckGateway(const char *said, GatewayEvidence evidence, unsigned generation);
// The most a device waits after the gateway's evidence before it checks
// (milliseconds): kGatewayCheckSpreadMs, which unit tests change (0: at
// once, on the thread that heard it).
constexpr int kGatewayCheckSpreadMs = 10000;
extern int gatewayCheckSpreadMs;

// Checks of untrusted values (checks.cpp).
constexpr int kMaxPort = 65535;
// readDottedQuad, readPort, splitHostPort, shownText and the NT_SHOWN_
// sizes: lan_checks.h.
// An external address from the gateway is "" (it does not know) or a dotted
// quad; anything else is logged at priority 4 as coming from `from` and
// refused.
bool addressAccepted(const char *value, const char *from);
}

// The setup's port choice (port_choice.cpp), on the records it is given.

// The range random ports come from: readPortRange (config.h).
// A random port of the range as a new string, or NULL.
char *drawPort(const PortRange &range);
// How many redraws avoidPortsInUse may make: the range's size, at most 1000.
int redrawLimit(const PortRange &range);
// The configured external port, or 0 when none is (absent, "" and "0"
// quietly; anything that is no port in 1-65535 said at priority 4).
int portConfigured(const TraversalConfig &cfg);
enum class PortSearch {
    Free,        // s.currentPort is not in the listing
    NoneFree,    // no free port found within redrawLimit
    OutOfMemory,
};
// The ports one setup was refused with 718 (ConflictInMappingEntry): one an
// add at most, so a few ints on the worker's stack.
struct RefusedPorts {
    static constexpr int kCapacity = 4; // the first add and its three retries
    int ports[kCapacity];
    int count;
    bool has(int port) const;
    void add(int port); // beyond kCapacity, the oldest goes
};
// Redraws s.currentPort while the listing uses it. With `refused`, its
// ports are avoided too (without a line: the gateway does not list them),
// and when the draws run out one pass over the range finds what is left.
PortSearch avoidPortsInUse(TraversalState &s, const PortRange &range, const PortMappingNode *list,
                           const RefusedPorts *refused = nullptr);
// The external port for a setup as a new string (NULL when out of memory):
// a configured port when it is one, else the port drawn after an earlier
// refusal (a retry) while the range holds it, else a new draw.
char *choosePort(const TraversalState &s, const TraversalConfig &cfg, const PortRange &range);
// The port for the retry after a refusal as a new string (NULL when out of
// memory): a draw, none of `refused` while the range has another port.
char *drawRetryPort(const PortRange &range, const RefusedPorts &refused);

// The worker's steps (worker.cpp), on the records they are given.

// The TCP mapping of s.currentPort to the same port on localIP, described
// with cfg's device identifier; NULL when out of memory.
PortMappingEntry *buildMapping(const TraversalState &s, const TraversalConfig &cfg, const char *localIP);
// The refresh's and the keeper's re-add of the state's mapping
// (AddPortMapping again, same lease); on a conflict (718) the port is
// another host's now, and the setup starts again on the same gateway. The
// add's result. Both locks held.
int readdMapping(TraversalState &s);
