// Debug-logging aids for pupnp's event types and XML trees.
#include "igd_internal.h"
#include "log.h"

namespace {

// Indexed by pupnp's Upnp_EventType values.
constexpr const char *kEventNames[] = {
    "UPNP_CONTROL_ACTION_REQUEST",
    "UPNP_CONTROL_ACTION_COMPLETE",
    "UPNP_CONTROL_GET_VAR_REQUEST",
    "UPNP_CONTROL_GET_VAR_COMPLETE",
    "UPNP_DISCOVERY_ADVERTISEMENT_ALIVE",
    "UPNP_DISCOVERY_ADVERTISEMENT_BYEBYE",
    "UPNP_DISCOVERY_SEARCH_RESULT",
    "UPNP_DISCOVERY_SEARCH_TIMEOUT",
    "UPNP_EVENT_SUBSCRIPTION_REQUEST",
    "UPNP_EVENT_RECEIVED",
    "UPNP_EVENT_RENEWAL_COMPLETE",
    "UPNP_EVENT_SUBSCRIBE_COMPLETE",
    "UPNP_EVENT_UNSUBSCRIBE_COMPLETE",
    "UPNP_EVENT_AUTORENEWAL_FAILED",
    "UPNP_EVENT_SUBSCRIPTION_EXPIRED",
};
constexpr int kEventCount = sizeof(kEventNames) / sizeof(kEventNames[0]);

static_assert(UPNP_CONTROL_ACTION_REQUEST == 0, "event numbering");
static_assert(UPNP_CONTROL_ACTION_COMPLETE == 1, "event numbering");
static_assert(UPNP_CONTROL_GET_VAR_REQUEST == 2, "event numbering");
static_assert(UPNP_CONTROL_GET_VAR_COMPLETE == 3, "event numbering");
static_assert(UPNP_DISCOVERY_ADVERTISEMENT_ALIVE == 4, "event numbering");
static_assert(UPNP_DISCOVERY_ADVERTISEMENT_BYEBYE == 5, "event numbering");
static_assert(UPNP_DISCOVERY_SEARCH_RESULT == 6, "event numbering");
static_assert(UPNP_DISCOVERY_SEARCH_TIMEOUT == 7, "event numbering");
static_assert(UPNP_EVENT_SUBSCRIPTION_REQUEST == 8, "event numbering");
static_assert(UPNP_EVENT_RECEIVED == 9, "event numbering");
static_assert(UPNP_EVENT_RENEWAL_COMPLETE == 10, "event numbering");
static_assert(UPNP_EVENT_SUBSCRIBE_COMPLETE == 11, "event numbering");
static_assert(UPNP_EVENT_UNSUBSCRIBE_COMPLETE == 12, "event numbering");
static_assert(UPNP_EVENT_AUTORENEWAL_FAILED == 13, "event numbering");
static_assert(UPNP_EVENT_SUBSCRIPTION_EXPIRED == 14, "event numbering");
static_assert(kEventCount == 15, "one name per event type");

} // namespace

extern "C" {

void printEventType(int eventType)
{
    const char *name = eventType >= 0 && eventType < kEventCount ? kEventNames[eventType]
                                                                  : "Unknown event type!";
    ntLog(LOG_DEBUG, "%s", name);
}

void printXMLDoc(IXML_Node *node)
{
    if (!node)
        return;
    DomString text(ixmlPrintNode(node));
    if (!text)
        return;
    ntLog(LOG_DEBUG, "%s", text.get());
}

} // extern "C"
