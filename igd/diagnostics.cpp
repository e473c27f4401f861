// SPDX-License-Identifier: BSD-3-Clause
// Debug-logging aids for pupnp's event types and XML trees.
#include "igd_internal.h"
#include "log.h"

namespace {

struct EventName {
    int type;
    const char *name;
};

// Each name is its constant's own spelling, so the table cannot drift from
// pupnp's numbering; the unit tests pin the numbers a log reader sees.
#define NT_EVENT_NAME(e) {e, #e}
constexpr EventName kEventNames[] = {
    NT_EVENT_NAME(UPNP_CONTROL_ACTION_REQUEST),
    NT_EVENT_NAME(UPNP_CONTROL_ACTION_COMPLETE),
    NT_EVENT_NAME(UPNP_CONTROL_GET_VAR_REQUEST),
    NT_EVENT_NAME(UPNP_CONTROL_GET_VAR_COMPLETE),
    NT_EVENT_NAME(UPNP_DISCOVERY_ADVERTISEMENT_ALIVE),
    NT_EVENT_NAME(UPNP_DISCOVERY_ADVERTISEMENT_BYEBYE),
    NT_EVENT_NAME(UPNP_DISCOVERY_SEARCH_RESULT),
    NT_EVENT_NAME(UPNP_DISCOVERY_SEARCH_TIMEOUT),
    NT_EVENT_NAME(UPNP_EVENT_SUBSCRIPTION_REQUEST),
    NT_EVENT_NAME(UPNP_EVENT_RECEIVED),
    NT_EVENT_NAME(UPNP_EVENT_RENEWAL_COMPLETE),
    NT_EVENT_NAME(UPNP_EVENT_SUBSCRIBE_COMPLETE),
    NT_EVENT_NAME(UPNP_EVENT_UNSUBSCRIBE_COMPLETE),
    NT_EVENT_NAME(UPNP_EVENT_AUTORENEWAL_FAILED),
    NT_EVENT_NAME(UPNP_EVENT_SUBSCRIPTION_EXPIRED),
};
#undef NT_EVENT_NAME

} // namespace

extern "C" {

void printEventType(int eventType)
{
    const char *name = "Unknown event type!";
    for (const EventName &e : kEventNames)
        if (e.type == eventType)
            name = e.name;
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
