// SPDX-License-Identifier: BSD-3-Clause
// The client callback: chooses the gateway, follows its address, restarts
// the traversal when the gateway goes away.
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "log.h"
#include "plugin_internal.h"
#include "raii.h"

namespace {

// The UDN of the device that sent a discovery message.
const char *udnOf(const UpnpDiscovery *d)
{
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

// Which traversals an event acts on.
enum class Wants {
    IdleNotStopping,   // one that has no gateway yet, unless a stop was asked
    Gateway,           // one that has chosen a gateway
    ActiveNotStopping, // one whose mapping is active, unless a stop was asked
};

// The one check of the event paths: whether an event of `what` acts on the
// traversal as it is now (and, with `since`, still the one of that
// generation); when not, says so at priority 7. Caller holds stateLock.
bool eventApplies(const TraversalState &s, const char *what, Wants wants,
                  const unsigned *since = nullptr)
{
    Phase phase = phaseOf(s);
    bool fits = wants == Wants::ActiveNotStopping ? phase == Phase::Active
                                                  : (phase == Phase::Idle) == (wants == Wants::IdleNotStopping);
    if (!fits) {
        ntLog(LOG_DEBUG, "Ignoring %s: the traversal is %s", what, phaseName(phase));
        return false;
    }
    if (wants != Wants::Gateway && stopAsked()) {
        ntLog(LOG_DEBUG, "Ignoring %s: the traversal is stopping", what);
        return false;
    }
    if (since && pluginFlags.generation != *since) {
        ntLog(LOG_DEBUG, "Ignoring %s: the traversal it was about is gone", what);
        return false;
    }
    return true;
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

void restartTraversal(void)
{
    if (traversalEnabled()) {
        pluginFlags.stopRequested.store(true);
        teardownTraversal();
    }
    if (traversalEnabled())
        searchGateway();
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
        ntLog(LOG_DEBUG, "Ignoring %s: the traversal is %s", "a search answer",
              phaseName(Phase::SettingUp));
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

// Whether an event message may be handled: one of our subscription that
// repeats or goes back in its sequence (a replay) is refused; those of
// other subscriptions are left to the per-variable check. pupnp does not
// say who sent a message: this stops replays of what our gateway sent,
// not a sender who knows the SID and picks a SEQ ahead of it.
bool eventInSequence(const char *sid, uint32_t seq)
{
    TraversalState &s = traversalState;
    ScopedLock sl(&s.stateLock);
    if (phaseOf(s) == Phase::Idle || !fromOurSubscription(sid))
        return true;
    if (s.eventSeqSeen && !seqIsNewer(seq, s.lastEventSeq)) {
        ntLog(LOG_DEBUG, "Ignoring event %u of subscription %s: not after %u", seq, sid, s.lastEventSeq);
        return false;
    }
    s.lastEventSeq = seq;
    s.eventSeqSeen = true;
    return true;
}

// Caller holds stateLock.
void takeAddress(TraversalState &s, char *address)
{
    replaceString(&s.currentIP, address);
    ScopedLock cl(&configRecord().lock);
    updateStatus(s, configRecord());
}

// *asked: whether this event message already asked the gateway once.
void onExternalAddress(const char *sid, const char *value, bool *asked)
{
    TraversalState &s = traversalState;
    Owned<UpnpServiceDesc, freeUpnpService> target;
    int handle;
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
        if (strcmp(value, "0.0.0.0") != 0 || !s.wanService) {
            char *copy = strdup(value);
            if (copy)
                takeAddress(s, copy);
            return;
        }
        // One exchange per message at most, and none once a stop is asked.
        if (*asked || stopAsked())
            return;
        *asked = true;
        target.reset(queryTarget(s.wanService));
        if (!target)
            return;
        handle = s.clientHandle;
        generation = pluginFlags.generation;
    }
    // Asked without stateLock, so that a stop that comes meanwhile deletes
    // the mapping at once instead of waiting for this exchange first.
    CString address(queryExternalIPAddressUntil(handle, target.get(), stopAsked, nullptr));
    ScopedLock sl(&s.stateLock);
    // Torn down meanwhile: the answer is about nothing we hold.
    if (!eventApplies(s, "an address answer", Wants::Gateway, &generation))
        return;
    if (address && !addressAccepted(address.get(), "GetExternalIPAddress"))
        return;
    takeAddress(s, address.release());
}

void onEventReceived(const UpnpEvent *e)
{
    IXML_Document *doc = UpnpEvent_get_ChangedVariables(e);
    if (!doc)
        return;
    const char *sid = UpnpString_get_String(UpnpEvent_get_SID(e));
    // pupnp hands the SEQ over as an int: the same 32 bits.
    if (!eventInSequence(sid, static_cast<uint32_t>(UpnpEvent_get_EventKey(e))))
        return;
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
    char evidence[NT_SHOWN_LOCATION + 32];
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
        char shown[NT_SHOWN_LOCATION];
        snprintf(evidence, sizeof evidence, "an announcement from %s",
                 shownText(location, shown, sizeof shown));
    }
    recheckGateway(evidence, moved, false);
}

// Our subscription refused by the gateway that holds our mapping: a router
// that restarted knows none of its subscriptions. True when it was that.
bool ourRenewalFailed(const UpnpEventSubscribe *e)
{
    TraversalState &s = traversalState;
    ScopedLock sl(&s.stateLock);
    if (!e || phaseOf(s) != Phase::Active ||
        !fromOurSubscription(UpnpString_get_String(UpnpEventSubscribe_get_SID(e))))
        return false;
    // pupnp has dropped it already.
    memset(s.wanService->sid, 0, sizeof s.wanService->sid);
    return true;
}

void onRenewalFailed(const UpnpEventSubscribe *e)
{
    if (ourRenewalFailed(e)) {
        recheckGateway("a refused subscription renewal", false, true);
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

} // namespace

int handleUpnpEvent(Upnp_EventType eventType, const void *event, void *)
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
    case UPNP_EVENT_RECEIVED:
        if (event)
            onEventReceived(static_cast<const UpnpEvent *>(event));
        break;
    case UPNP_EVENT_AUTORENEWAL_FAILED:
        onRenewalFailed(static_cast<const UpnpEventSubscribe *>(event));
        break;
    case UPNP_DISCOVERY_ADVERTISEMENT_ALIVE:
        if (event)
            onAlive(static_cast<const UpnpDiscovery *>(event));
        break;
    default:
        break;
    }
    return 0;
}
