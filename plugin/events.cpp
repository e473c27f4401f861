// SPDX-License-Identifier: BSD-3-Clause
// The client callback: chooses the gateway, follows its address, checks our
// mapping when the gateway seems to have restarted, restarts the traversal
// when the gateway goes away.
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "log.h"
#include "mapping.h"
#include "plugin_internal.h"
#include "raii.h"

namespace {

// The UDN of the device that sent a discovery message.
const char *udnOf(const UpnpDiscovery *d)
{
    // The traversal's gateway is none while another protocol's mapping is kept.
    if (!d)
        return nullptr;
    return UpnpString_get_String(UpnpDiscovery_get_DeviceID(d));
}

const char *phaseName(Phase phase)
{
    switch (phase) {
    case Phase::Down:
        return "down";
    case Phase::Idle:
        return "idle";
    case Phase::SettingUp:
        return "setting up";
    case Phase::Active:
        return "active";
    case Phase::Refused:
        return "refused";
    }
    return "?";
}

void sayIgnored(const char *what, Phase phase)
{
    ntLog(LOG_DEBUG, "Ignoring %s: the traversal is %s", what, phaseName(phase));
}

// The one check of the event paths (misfitOf): whether an event of `what`
// acts on the traversal as it is now (and, with `since`, still the one of
// that generation); when not, says so at priority 7. Caller holds
// stateLock.
bool eventApplies(const TraversalState &s, const char *what, Wants wants,
                  const unsigned *since = nullptr)
{
    switch (misfitOf(s, wants, since)) {
    case Misfit::None:
        return true;
    case Misfit::Phase:
        sayIgnored(what, phaseOf(s));
        return false;
    case Misfit::Stopping:
        ntLog(LOG_DEBUG, "Ignoring %s: the traversal is stopping", what);
        return false;
    case Misfit::Gone:
        ntLog(LOG_DEBUG, "Ignoring %s: the traversal it was about is gone", what);
        return false;
    }
    return false;
}

// Whether the host of a description location is the configured router:
// both exactly dotted quads, the same four numbers. A name, even one that
// begins with the router's numbers, is some other host.
bool namesRouter(const char *location, const char *router)
{
    const char *host = nullptr;
    size_t hostLength = 0;
    char shownHost[NT_SHOWN_TEXT], shownRouter[NT_SHOWN_TEXT];
    switch (matchRouterLocation(location, router, &host, &hostLength)) {
    case NT_LOCATION_IS_ROUTER:
        return true;
    case NT_LOCATION_NOT_ADDRESSES: {
        CString hostText(strndup(host, hostLength));
        if (hostText)
            ntLog(LOG_INFO, "One of these is not a valid IPv4 address: %s, %s",
                  shownText(hostText.get(), shownHost, sizeof shownHost),
                  shownText(router, shownRouter, sizeof shownRouter));
        return false;
    }
    case NT_LOCATION_MORE_THAN_PATH: {
        char shownLocation[NT_SHOWN_TEXT];
        ntLog(LOG_INFO, "Location of %s has more than a port and a path: %s",
              shownText(router, shownRouter, sizeof shownRouter),
              shownText(location, shownLocation, sizeof shownLocation));
        return false;
    }
    default:
        return false;
    }
}

// Callback threads read `enabled` under the locks: the host thread may be
// reloading the configuration at the same moment.
bool traversalEnabled(void)
{
    BothLocks locks(traversalState, configRecord());
    return configRecord().enabled != 0;
}

// The one restart after the gateway went away or stopped answering where
// it did: torn down and searched for again, while traversal is enabled.
void restartTraversal(void)
{
    if (traversalEnabled())
        stopTraversal();
    if (traversalEnabled())
        searchGateway();
}

time_t monotonicSeconds(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec;
}

} // namespace

// The restart response: a router that restarted without a bye-bye has
// lost our mapping (it keeps them in memory), and says so only by refusing
// our subscription's renewal or by announcing itself again.

void setUpAgain(TraversalState &s)
{
    int rc = writeConfigActive(0);
    if (rc != 0)
        ntLog(LOG_ERR, "writeConfigActive failed: %d", rc);
    // What the gateway holds for the port is not ours (or nothing): never
    // deleted by us.
    freePortMapping(s.mapping);
    s.mapping = nullptr;
    s.mappingActive = 0;
    // The old subscription, if the gateway still knows it, goes; the
    // setup subscribes anew (a restarted router knows none).
    // Neither waits for the gateway: pupnp's exchanges run on its threads.
    dropSubscription(s);
    startWorker(s);
}

void recheckGateway(const char *said, GatewayEvidence evidence, unsigned generation)
{
    const bool locationChanged = evidence == GatewayEvidence::AnnouncementMoved;
    const bool subscriptionLost = evidence == GatewayEvidence::RenewalRefused;
    TraversalState &s = traversalState;
    Owned<UpnpServiceDesc, freeUpnpService> target;
    Owned<PortMappingEntry, freePortMapping> ours;
    int handle;
    {
        ScopedLock sl(&s.stateLock);
        if (!traversalFits(s, Wants::ActiveNotStopping, &generation) || pluginFlags.checking)
            return;
        target.reset(queryTarget(s.wanService));
        ours.reset(copyEntry(s.mapping));
        if (!target || !ours)
            return;
        handle = s.clientHandle;
        pluginFlags.checking = true;
    }
    ntLog(LOG_INFO, "Checking port mapping %s on the gateway after %s", orNull(ours->externalPort), said);
    // Without stateLock: a stop meanwhile deletes at once.
    MappingOnGateway found = checkMapping(handle, target.get(), ours.get());
    {
        BothLocks locks(s, configRecord());
        pluginFlags.checking = false;
        if (!traversalFits(s, Wants::ActiveNotStopping, &generation))
            return;
        if (found == MappingOnGateway::Ours) {
            // The gateway kept our mapping but not our subscription (a
            // daemon restarted with its leases): events again from now on.
            if (subscriptionLost && s.wanService && !s.wanService->sid[0])
                subscribeToEvents(s);
            return;
        }
        // The router answers where it did but cannot say (it lacks the
        // action, say): our mapping is added again, as a refresh adds it
        // (a conflict sets it up again on another port).
        if (found == MappingOnGateway::Untold && !locationChanged) {
            ntLog(LOG_INFO, "Gateway cannot tell about port mapping %s: adding it again",
                  orNull(ours->externalPort));
            if (readdMapping(s) == 0 && subscriptionLost && s.wanService && !s.wanService->sid[0])
                subscribeToEvents(s);
            return;
        }
        // Not answered, with nothing else amiss: its next announcement, or
        // the host's refresh, asks again.
        if (found == MappingOnGateway::Unknown && !locationChanged && !subscriptionLost)
            return;
        if (!locationChanged && found != MappingOnGateway::Unknown) {
            ntLog(LOG_INFO, "Port mapping %s lost on the gateway: setting it up again",
                  orNull(ours->externalPort));
            setUpAgain(s);
            return;
        }
    }
    // What we know of the gateway's URLs is stale: the description moved,
    // or nothing answers there since our subscription was refused (a router
    // that came back on another port).
    if (locationChanged)
        ntLog(LOG_INFO, "Gateway's description moved: searching for it again");
    else
        ntLog(LOG_INFO, "Gateway does not answer where it did: searching for it again");
    restartTraversal();
}

namespace {

// One announcement of a gateway comes as one NOTIFY per device and service
// type, a dozen callbacks within milliseconds: one check for them all.
constexpr time_t kAliveCheckInterval = 2;

// Whether an announcement may lead to a check now (at most one per burst).
// Caller holds stateLock.
bool aliveCheckDue(void)
{
    time_t now = monotonicSeconds();
    if (pluginFlags.lastAliveCheck && now - pluginFlags.lastAliveCheck < kAliveCheckInterval)
        return false;
    pluginFlags.lastAliveCheck = now;
    return true;
}

// Evidence is checked after a delay drawn per device (the keeper's), or
// at once on this thread when the spread is none.
void checkAfterEvidence(const char *said, GatewayEvidence evidence, unsigned generation)
{
    if (gatewayCheckSpreadMs <= 0)
        recheckGateway(said, evidence, generation);
    else
        keeperCheckGateway(said, evidence, generation);
}

// stateLock for a search answer, unless a setup is running: it holds the
// lock over all its exchanges, and no answer can be used meanwhile (only an
// Idle traversal chooses), so give up then, at once or within a poll of
// the setup's start, rather than hold one of pupnp's threads until it ends.
bool lockUnlessSettingUp(TraversalState &s)
{
    for (;;) {
        if (s.setupPending.load())
            return false;
        timespec until;
        clock_gettime(CLOCK_REALTIME, &until);
        until.tv_nsec += 10 * 1000 * 1000;
        if (until.tv_nsec >= 1000 * 1000 * 1000) {
            until.tv_sec++;
            until.tv_nsec -= 1000 * 1000 * 1000;
        }
        int rc = pthread_mutex_timedlock(&s.stateLock, &until);
        if (rc == 0)
            return true;
        if (rc != ETIMEDOUT)
            return false;
    }
}

void onSearchResult(const UpnpDiscovery *d)
{
    int err = UpnpDiscovery_get_ErrCode(d);
    if (err != 0) {
        ntLog(LOG_WARNING, "Error in Discovery: %d", err);
        return;
    }
    TraversalState &s = traversalState;
    if (!lockUnlessSettingUp(s)) {
        sayIgnored("a search answer", Phase::SettingUp);
        return;
    }
    auto unlock = scopeExit([&] { pthread_mutex_unlock(&s.stateLock); });
    // Only an Idle traversal chooses a gateway, and none after a stop.
    if (!eventApplies(s, "a search answer", Wants::IdleNotStopping))
        return;
    const char *loc = UpnpString_get_String(UpnpDiscovery_get_Location(d));
    CString location(loc ? strdup(loc) : nullptr);
    char shown[NT_SHOWN_LOCATION];
    ntLog(LOG_INFO, "Found gateway: %s", shownText(location.get(), shown, sizeof shown));
    bool accept;
    {
        ScopedLock cl(&configRecord().lock);
        accept = location && namesRouter(location.get(), configRecord().router);
    }
    location.reset();
    if (!accept)
        return;
    s.gateway = UpnpDiscovery_dup(d);
    if (s.gateway)
        startWorker(s);
}

// The end of a search's window. The IGD:2 search's, of the latest round,
// while no router has answered: every root device is asked once (the
// router's answer to that is taken as any other, and its description then
// decides). Any other search's end changes nothing.
void onSearchTimeout(const void *cookie)
{
    unsigned round = 0;
    if (!latestSearchRound(cookie, &round))
        return;
    TraversalState &s = traversalState;
    // A setup runs: the router answered.
    if (!lockUnlessSettingUp(s))
        return;
    {
        auto unlock = scopeExit([&] { pthread_mutex_unlock(&s.stateLock); });
        if (!eventApplies(s, "the end of the gateway search", Wants::IdleNotStopping))
            return;
    }
    // Sent without the lock: answers can come before pupnp returns.
    searchRootDevices(round);
}

void onByeBye(const UpnpDiscovery *d)
{
    int err = UpnpDiscovery_get_ErrCode(d);
    if (err != 0) {
        ntLog(LOG_WARNING, "Error in Discovery ByeBye: %d", err);
        return;
    }
    {
        TraversalState &s = traversalState;
        ScopedLock sl(&s.stateLock);
        if (!eventApplies(s, "a bye-bye", Wants::Gateway))
            return;
        const char *leaving = udnOf(d);
        const char *ours = udnOf(s.gateway);
        if (!leaving || !ours || strcmp(leaving, ours) != 0)
            return;
        ntLog(LOG_INFO, "Bye bye IGD");
    }
    restartTraversal();
}

// Only the subscription the worker made on the current service speaks for
// the gateway; events of older subscriptions (never cancelled) or of other
// publishers are not trusted.
bool fromOurSubscription(const char *sid)
{
    const UpnpServiceDesc *svc = traversalState.wanService;
    if (!sid || !svc)
        return false;
    size_t len = strnlen(svc->sid, sizeof svc->sid);
    return len > 0 && len < sizeof svc->sid && strcmp(sid, svc->sid) == 0;
}

} // namespace

// UPnP Device Architecture 1.0, 4.2.1: SEQ is 0 in a subscription's
// initial event, then counts 1 to 4294967295 and wraps to 1. An event is
// newer than the last accepted when it lies less than half that ring ahead
// of it (serial number arithmetic, RFC 1982), so a counter that wrapped is
// still followed and one far behind is not; 0 only ever comes first.
bool seqIsNewer(uint32_t seq, uint32_t last)
{
    if (seq == 0)
        return false;
    if (last == 0)
        return true;
    constexpr uint32_t kRing = 0xffffffffu; // the values 1 to 4294967295
    uint32_t ahead = seq >= last ? seq - last : kRing - (last - seq);
    return ahead != 0 && ahead < 0x80000000u;
}

namespace {

// Keeps our subscription's sequence: an event of it that repeats or goes
// back is a replay, said at priority 7 and not counted (events of other
// subscriptions are left to the per-variable check). pupnp does not say who
// sent a message, and anyone who learns the SID can pick a SEQ ahead of
// ours: so what an event says is never taken as it stands, in sequence or
// not; it can only make us ask the router (onExternalAddress).
void keepSequence(const char *sid, uint32_t seq)
{
    TraversalState &s = traversalState;
    ScopedLock sl(&s.stateLock);
    if (!traversalFits(s, Wants::Gateway) || !fromOurSubscription(sid))
        return;
    if (s.subscription.seqSeen && !seqIsNewer(seq, s.subscription.lastSeq)) {
        ntLog(LOG_DEBUG, "Ignoring event %u of subscription %s: not after %u", seq, sid, s.subscription.lastSeq);
        return;
    }
    s.subscription.lastSeq = seq;
    s.subscription.seqSeen = true;
}

int64_t monotonicMs(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Caller holds stateLock. What the gateway told, when it is news: the
// published address follows (updateStatus).
void takeAddress(TraversalState &s, char *address)
{
    if (s.currentIP && strcmp(s.currentIP, address) == 0) {
        free(address);
        return;
    }
    replaceString(&s.currentIP, address);
    ScopedLock cl(&configRecord().lock);
    updateStatus(s, configRecord());
}

// Until the spacing after the last question has passed; false when a stop
// is asked meanwhile (looked at every 100 ms). No lock held.
bool waitForQuestionSlot(void)
{
    for (;;) {
        int64_t left;
        {
            ScopedLock sl(&traversalState.stateLock);
            int64_t last = pluginFlags.lastAddressQuestionMs;
            left = last ? last + addressQuestionSpacingMs - monotonicMs() : 0;
        }
        if (stopAsked())
            return false;
        if (left <= 0)
            return true;
        struct timespec nap = {0, static_cast<long>(left < 100 ? left : 100) * 1000000L};
        nanosleep(&nap, nullptr);
    }
}

// Asks the router (its own control URL: no other LAN host can answer) for
// its address and takes what it says; then once more for every burst of
// events that came meanwhile, one question a spacing apart at most. The
// caller set addressQuestionInFlight for `generation`; this clears it.
// Without stateLock, so that a stop meanwhile deletes the mapping at once.
void askRouterAboutAddress(unsigned generation)
{
    TraversalState &s = traversalState;
    for (;;) {
        bool slot = waitForQuestionSlot();
        Owned<UpnpServiceDesc, freeUpnpService> target;
        int handle = 0;
        {
            ScopedLock sl(&s.stateLock);
            if (slot && !stopAsked() && pluginFlags.generation == generation && s.wanService)
                target.reset(queryTarget(s.wanService));
            if (!target) {
                pluginFlags.addressQuestionInFlight = false;
                pluginFlags.addressQuestionDue = false;
                return;
            }
            handle = s.clientHandle;
            pluginFlags.lastAddressQuestionMs = monotonicMs();
        }
        ntLog(LOG_INFO, "Asking the gateway for its external address after an event");
        int rc = 0;
        CString address(queryExternalIPAddressUntil(handle, target.get(), stopAsked, &rc));
        ScopedLock sl(&s.stateLock);
        // No answer tells nothing: what was published stands. An answer
        // about a traversal torn down meanwhile is about nothing we hold.
        if (rc == 0 && eventApplies(s, "an address answer", Wants::Gateway, &generation)) {
            if (!address)
                address.reset(strdup("")); // the gateway has none
            if (address && addressAccepted(address.get(), "GetExternalIPAddress"))
                takeAddress(s, address.release());
        }
        bool again = pluginFlags.addressQuestionDue &&
                     pluginFlags.addressQuestionDueGeneration == pluginFlags.generation && !stopAsked();
        pluginFlags.addressQuestionDue = false;
        if (!again) {
            pluginFlags.addressQuestionInFlight = false;
            return;
        }
        generation = pluginFlags.generation;
    }
}

// An evented ExternalIPAddress of our subscription. Anyone who knows the
// SID can send one, so its value is never published: when it differs from
// what the gateway told us, the router is asked. *asked: this message
// already led to a question.
void onExternalAddress(const char *sid, const char *value, bool *asked)
{
    TraversalState &s = traversalState;
    unsigned generation;
    {
        ScopedLock sl(&s.stateLock);
        if (!eventApplies(s, "an address event", Wants::Gateway))
            return;
        if (!fromOurSubscription(sid)) {
            ntLog(LOG_DEBUG, "Ignoring event of subscription %s", orNull(sid));
            return;
        }
        if (!addressAccepted(value, "an event"))
            return;
        if (strcmp(value, s.currentIP ? s.currentIP : "") == 0 || *asked || stopAsked())
            return;
        *asked = true;
        ntLog(LOG_DEBUG, "An event says the external address is \"%s\"", value);
        if (pluginFlags.addressQuestionInFlight) {
            // Coalesced: one more question once the one in flight is
            // answered, whatever number of events comes meanwhile.
            pluginFlags.addressQuestionDue = true;
            pluginFlags.addressQuestionDueGeneration = pluginFlags.generation;
            return;
        }
        pluginFlags.addressQuestionInFlight = true;
        generation = pluginFlags.generation;
    }
    askRouterAboutAddress(generation);
}

void onEventReceived(const UpnpEvent *e)
{
    IXML_Document *doc = UpnpEvent_get_ChangedVariables(e);
    if (!doc)
        return;
    const char *sid = UpnpString_get_String(UpnpEvent_get_SID(e));
    // pupnp hands the SEQ over as an int: the same 32 bits. A replay still
    // counts as a sign that the address may have changed.
    keepSequence(sid, static_cast<uint32_t>(UpnpEvent_get_EventKey(e)));
    XmlNodeList props(ixmlDocument_getElementsByTagName(doc, const_cast<char *>("e:property")));
    if (!props)
        return;
    bool asked = false;
    unsigned long n = ixmlNodeList_length(props.get());
    for (unsigned long i = 0; i < n; ++i) {
        IXML_Node *child = ixmlNode_getFirstChild(ixmlNodeList_item(props.get(), i));
        if (!child)
            continue;
        const char *name = ixmlNode_getNodeName(child);
        if (!name)
            continue;
        const char *colon = strchr(name, ':');
        if (strcmp(colon ? colon + 1 : name, "ExternalIPAddress") != 0)
            continue;
        const char *value = getFirstChildValue(child);
        onExternalAddress(sid, value ? value : "", &asked);
    }
}

// An announcement of the chosen gateway: its UDN, from the configured
// router's address (anyone on the LAN can send one; what it can set off is
// a look at the router's own answer, nothing more). A router that restarted
// announces itself anew, perhaps with a new description URL.
void onAlive(const UpnpDiscovery *d)
{
    if (UpnpDiscovery_get_ErrCode(d) != 0)
        return;
    bool moved;
    unsigned generation;
    char said[kEvidenceTextSize];
    {
        TraversalState &s = traversalState;
        ScopedLock sl(&s.stateLock);
        // Every device's announcements reach us: only the gateway's are
        // worth a word.
        if (!s.gateway)
            return;
        const char *udn = udnOf(d);
        const char *ours = udnOf(s.gateway);
        const char *location = UpnpString_get_String(UpnpDiscovery_get_Location(d));
        if (!udn || !ours || !location || strcmp(udn, ours) != 0)
            return;
        if (!eventApplies(s, "an announcement of the gateway", Wants::ActiveNotStopping))
            return;
        const char *host = nullptr;
        size_t hostLength = 0;
        {
            ScopedLock cl(&configRecord().lock);
            if (matchRouterLocation(location, configRecord().router, &host, &hostLength) !=
                NT_LOCATION_IS_ROUTER)
                return;
        }
        if (!aliveCheckDue())
            return;
        const char *known = UpnpString_get_String(UpnpDiscovery_get_Location(s.gateway));
        moved = !known || strcmp(known, location) != 0;
        generation = pluginFlags.generation;
        char shown[NT_SHOWN_LOCATION];
        snprintf(said, sizeof said, "an announcement from %s",
                 shownText(location, shown, sizeof shown));
    }
    checkAfterEvidence(said, moved ? GatewayEvidence::AnnouncementMoved : GatewayEvidence::Announcement,
                       generation);
}

// At most one setup per this many seconds from announcements while no
// gateway is chosen: a router announces itself with a dozen NOTIFYs at
// once and again every few minutes, and anyone on the LAN can send more,
// naming the router's address. One setup every 10 s at most costs the
// router one description download each; a setup that cannot read the
// description keeps the gateway chosen and retries on its own schedule.
constexpr time_t kIdleAliveSetupInterval = 10;

// Whether the announcement is of an Internet Gateway Device.
bool announcesIgd(const UpnpDiscovery *d)
{
    const char *type = UpnpString_get_String(UpnpDiscovery_get_DeviceType(d));
    return type && (strcmp(type, NT_IGD_DEVICE_TYPE) == 0 || strcmp(type, NT_IGD2_DEVICE_TYPE) == 0);
}

// An announcement while no gateway is chosen: an IGD whose location names
// the configured router (the check a search answer passes) is taken as the
// gateway at once, as an answer to our search would be. A router that was
// dark for longer than a search window announces itself when it is back,
// and that is the soonest we can know. False when a gateway is chosen: the
// announcement is onAlive's.
bool onAliveWithoutGateway(const UpnpDiscovery *d)
{
    TraversalState &s = traversalState;
    // A setup runs: a gateway is chosen.
    if (!lockUnlessSettingUp(s))
        return false;
    auto unlock = scopeExit([&] { pthread_mutex_unlock(&s.stateLock); });
    if (s.gateway)
        return false;
    // Every device's announcements reach us: none is worth a word.
    if (UpnpDiscovery_get_ErrCode(d) != 0 || !traversalFits(s, Wants::IdleNotStopping) || !announcesIgd(d))
        return true;
    const char *location = UpnpString_get_String(UpnpDiscovery_get_Location(d));
    {
        ScopedLock cl(&configRecord().lock);
        const char *host = nullptr;
        size_t hostLength = 0;
        if (!configRecord().enabled || !location ||
            matchRouterLocation(location, configRecord().router, &host, &hostLength) != NT_LOCATION_IS_ROUTER)
            return true;
    }
    time_t now = monotonicSeconds();
    if (pluginFlags.lastIdleAliveSetup && now - pluginFlags.lastIdleAliveSetup < kIdleAliveSetupInterval)
        return true;
    pluginFlags.lastIdleAliveSetup = now;
    char shown[NT_SHOWN_LOCATION];
    ntLog(LOG_INFO, "Announcement of the router's gateway at %s: setting it up",
          shownText(location, shown, sizeof shown));
    s.gateway = UpnpDiscovery_dup(d);
    if (s.gateway) {
        s.unreadDescriptions = 0;
        startWorker(s);
    }
    return true;
}

// Our subscription refused by the gateway that holds our mapping: a router
// that restarted knows none of its subscriptions. True when it was that.
bool ourRenewalFailed(const UpnpEventSubscribe *e, unsigned *generation)
{
    TraversalState &s = traversalState;
    ScopedLock sl(&s.stateLock);
    if (!e || !traversalFits(s, Wants::Active) ||
        !fromOurSubscription(UpnpString_get_String(UpnpEventSubscribe_get_SID(e))))
        return false;
    // pupnp has dropped it already.
    memset(s.wanService->sid, 0, sizeof s.wanService->sid);
    *generation = pluginFlags.generation;
    return true;
}

void onRenewalFailed(const UpnpEventSubscribe *e)
{
    unsigned generation = 0;
    if (ourRenewalFailed(e, &generation)) {
        checkAfterEvidence("a refused subscription renewal", GatewayEvidence::RenewalRefused, generation);
        return;
    }
    {
        TraversalState &s = traversalState;
        ScopedLock sl(&s.stateLock);
        // Only an Idle traversal is begun again: one with a gateway keeps
        // its own subscription. A subscription from before a stop may
        // still fail to renew; a stopped traversal is not begun again by it.
        if (!eventApplies(s, "a failed renewal", Wants::IdleNotStopping))
            return;
    }
    ntLog(LOG_INFO, "IGD restarted");
    restartTraversal();
}

constexpr int kSubscriptionTimeout = 60;
// pupnp renews a subscription 10 s before the time-out the gateway granted,
// whatever we asked for: a grant of a few seconds (or none) makes it renew
// without pause, leaking a record each time on 1.8.4, and one of years
// means it never renews, so the events stop when the gateway forgets us.
// Within these bounds a renewal comes at most every 20 s and at least
// daily; outside them the setup goes on without events, as it does when
// the subscription is refused.
constexpr int kMinGrantedTimeout = 30;
constexpr int kMaxGrantedTimeout = 86400;
// pupnp's exchange ends within about 135 s even against a gateway that
// drops SYNs (the kernel's connect retries); an answer not come by then
// never comes (pupnp dropped the request when its queue was full), and the
// next attempt may ask again.
constexpr time_t kSubscriptionAnswerWait = 180;

// The request's ticket travels as pupnp's cookie: a number, not a record
// that an answer pupnp never gives would leak.
void *ticketCookie(unsigned ticket)
{
    return reinterpret_cast<void *>(static_cast<uintptr_t>(ticket));
}

unsigned cookieTicket(const void *cookie)
{
    return static_cast<unsigned>(reinterpret_cast<uintptr_t>(cookie));
}

// Asynchronous, so that nobody waits for the gateway's answer, and sent
// even during a stop: until it is done pupnp may go on renewing. Its
// completion comes to handleUpnpEvent, which ignores it.
void cancelSubscription(int handle, const char *sid)
{
    Upnp_SID copy; // pupnp takes a buffer it may write
    snprintf(copy, sizeof copy, "%s", sid);
    int rc = UpnpUnSubscribeAsync(handle, copy, handleUpnpEvent, nullptr);
    if (rc != 0)
        ntLog(LOG_WARNING, "Error in UpnpUnSubscribeAsync: %d", rc);
}

// pupnp's answer to our subscription request `ticket`. Kept only for the
// request still awaited, in the traversal that made it, on a service that
// has none; any other is cancelled, so none outlives what it was for.
void onSubscribed(const UpnpEventSubscribe *e, unsigned ticket)
{
    TraversalState &s = traversalState;
    int rc = UpnpEventSubscribe_get_ErrCode(e);
    const char *sid = UpnpString_get_String(UpnpEventSubscribe_get_SID(e));
    const int granted = UpnpEventSubscribe_get_TimeOut(e);
    // pupnp renews a grant outside our bounds without pause from the moment
    // it took it, and a setup holds stateLock until it ends: such a grant is
    // cancelled before the wait for the lock, not after it.
    size_t len = sid ? strnlen(sid, sizeof(Upnp_SID)) : 0;
    const bool usable = rc == 0 && len > 0 && len < sizeof(Upnp_SID);
    const bool outOfBounds = granted < kMinGrantedTimeout || granted > kMaxGrantedTimeout;
    if (usable && outOfBounds)
        cancelSubscription(pluginFlags.registeredHandle.load(), sid);
    ScopedLock sl(&s.stateLock);
    PluginFlags::SubscriptionRequest &asked = pluginFlags.subscriptionRequest;
    bool awaited = asked.awaited && ticket == asked.ticket;
    if (awaited)
        asked.awaited = false;
    if (rc != 0) {
        ntLog(LOG_WARNING, "Error in UpnpSubscribe: %d", rc);
        return;
    }
    // pupnp's own identifier, never empty nor longer than its type.
    if (!usable)
        return;
    UpnpServiceDesc *svc = s.wanService;
    if (!awaited || asked.generation != pluginFlags.generation || !svc || svc->sid[0] ||
        stopAsked()) {
        ntLog(LOG_DEBUG, "Cancelling subscription %s: the traversal that asked for it is gone", sid);
        if (!outOfBounds)
            cancelSubscription(s.clientHandle, sid);
        return;
    }
    svc->timeout = granted;
    if (outOfBounds) {
        // pupnp writes -1 for "infinite".
        char shown[24];
        if (granted < 0)
            snprintf(shown, sizeof shown, "infinite");
        else
            snprintf(shown, sizeof shown, "%d s", granted);
        ntLog(LOG_WARNING,
              "Subscription time-out %s granted by the gateway is outside %d-%d s: going on without events", shown,
              kMinGrantedTimeout, kMaxGrantedTimeout);
        s.subscription.declined = true;
        return;
    }
    memcpy(svc->sid, sid, len + 1);
    // A new subscription: its events count from 0 again.
    s.subscription.restartSequence();
}

} // namespace

int addressQuestionSpacingMs = kAddressQuestionSpacingMs;
// Fifty devices behind one router each make five or six exchanges after
// its restart, each costing the router a few milliseconds per mapping it
// holds (a listing of fifty, seconds): spread over 10 s, the router
// serves them as they come instead of in a queue that times out; and a
// device is still back within seconds of its router, not minutes.
int gatewayCheckSpreadMs = kGatewayCheckSpreadMs;

void subscribeToEvents(TraversalState &s)
{
    UpnpServiceDesc *svc = s.wanService;
    PluginFlags::SubscriptionRequest &req = pluginFlags.subscriptionRequest;
    // A retry keeps the subscription it has (pupnp renews it); a second
    // one would only be ignored. One whose time-out we declined is not
    // asked for again: the gateway would grant the same.
    if (!svc || svc->sid[0] || s.subscription.declined)
        return;
    if (req.awaited && req.generation == pluginFlags.generation &&
        monotonicSeconds() - req.askedAt < kSubscriptionAnswerWait)
        return;
    // pupnp copies the URL into a buffer of NAME_SIZE bytes: a longer one
    // would be cut short, and some other path asked.
    if (svc->eventSubURL && strlen(svc->eventSubURL) >= NAME_SIZE) {
        ntLog(LOG_WARNING, "Event URL longer than %d bytes: going on without events",
              static_cast<int>(NAME_SIZE) - 1);
        return;
    }
    svc->timeout = kSubscriptionTimeout;
    unsigned ticket = ++req.ticket;
    int rc = UpnpSubscribeAsync(s.clientHandle, svc->eventSubURL, kSubscriptionTimeout, handleUpnpEvent,
                                ticketCookie(ticket));
    if (rc != 0) {
        ntLog(LOG_WARNING, "Error in UpnpSubscribe: %d", rc);
        req.awaited = false;
        return;
    }
    req.awaited = true;
    req.generation = pluginFlags.generation;
    req.askedAt = monotonicSeconds();
}

void dropSubscription(TraversalState &s)
{
    pluginFlags.subscriptionRequest.awaited = false;
    UpnpServiceDesc *svc = s.wanService;
    if (!svc || !svc->sid[0])
        return;
    cancelSubscription(s.clientHandle, svc->sid);
    memset(svc->sid, 0, sizeof svc->sid);
}

int handleUpnpEvent(Upnp_EventType eventType, const void *event, void *cookie)
{
    // While the plug-in is down its locks may not exist: touch nothing.
    if (!gateEnter())
        return 0;
    auto leave = scopeExit([] { gateLeave(); });
    switch (eventType) {
    case UPNP_CONTROL_ACTION_COMPLETE: {
        if (!event)
            break;
        int err = UpnpActionComplete_get_ErrCode(static_cast<const UpnpActionComplete *>(event));
        if (err != 0)
            ntLog(LOG_WARNING, "Error in Action Complete: %d", err);
        break;
    }
    case UPNP_DISCOVERY_ADVERTISEMENT_BYEBYE:
        if (event)
            onByeBye(static_cast<const UpnpDiscovery *>(event));
        break;
    case UPNP_DISCOVERY_SEARCH_RESULT:
        if (event)
            onSearchResult(static_cast<const UpnpDiscovery *>(event));
        break;
    case UPNP_DISCOVERY_SEARCH_TIMEOUT:
        // pupnp hands over the cookie of the search that ended.
        onSearchTimeout(cookie);
        break;
    case UPNP_EVENT_RECEIVED:
        if (event)
            onEventReceived(static_cast<const UpnpEvent *>(event));
        break;
    case UPNP_EVENT_SUBSCRIBE_COMPLETE:
        if (event)
            onSubscribed(static_cast<const UpnpEventSubscribe *>(event), cookieTicket(cookie));
        break;
    case UPNP_EVENT_AUTORENEWAL_FAILED:
        onRenewalFailed(static_cast<const UpnpEventSubscribe *>(event));
        break;
    case UPNP_DISCOVERY_ADVERTISEMENT_ALIVE:
        if (event && !onAliveWithoutGateway(static_cast<const UpnpDiscovery *>(event)))
            onAlive(static_cast<const UpnpDiscovery *>(event));
        break;
    default:
        break;
    }
    return 0;
}
