// SPDX-License-Identifier: BSD-3-Clause
// WAN connection actions of the IGD standard (WANIPConnection:1 and
// WANPPPConnection:1, section 2.4): external address, listing, add, delete,
// each one bounded exchange of soap_client.cpp.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <initializer_list>

#include "igd_internal.h"
#include "log.h"
#include "soap_client.h"
#include "upnp_faults.h"

namespace {

// A gateway that answers every index would keep the listing going for
// ever. No real gateway holds this many mappings; past it the caller gets
// the entries read so far.
constexpr int kMaxPortMappingIndexes = 1024;

using NameValueList = Owned<NameValuePair, freeNameValueList>;
using EntryOwner = Owned<PortMappingEntry, freePortMapping>;

// Ties an action argument's name to the entry member holding its text, so that parsing, sending
// and freeing all walk one table.
struct EntryField {
    const char *argument;
    char *PortMappingEntry::*member;
};
// A new row is at once parsed, sent by addPortMapping and freed by freePortMapping. The row order
// is also the order in which addPortMapping sends the arguments.
constexpr EntryField kEntryFields[] = {
    {"NewRemoteHost", &PortMappingEntry::remoteHost},
    {"NewExternalPort", &PortMappingEntry::externalPort},
    {"NewProtocol", &PortMappingEntry::protocol},
    {"NewInternalPort", &PortMappingEntry::internalPort},
    {"NewInternalClient", &PortMappingEntry::internalClient},
    {"NewEnabled", &PortMappingEntry::enabled},
    {"NewPortMappingDescription", &PortMappingEntry::description},
    {"NewLeaseDuration", &PortMappingEntry::leaseDuration},
};

const char *typeOf(const UpnpServiceDesc *service)
{
    return service ? service->serviceType : nullptr;
}

struct Argument {
    const char *name;
    const char *value;
};

// The request of an action with these arguments, or -1 after logging
// "UpnpMakeAction failed" (the line of the calls pupnp once built).
int makeRequest(SoapRequest *r, const char *action, const UpnpServiceDesc *service,
                std::initializer_list<Argument> args)
{
    int rc = beginSoapRequest(r, action, typeOf(service));
    for (const Argument &a : args)
        if (rc == UPNP_E_SUCCESS)
            rc = addSoapArgument(r, a.name, a.value);
    if (rc == UPNP_E_SUCCESS)
        return 0;
    ntLog(LOG_ERR, "UpnpMakeAction failed");
    return -1;
}

// 0 with *pairs the response's arguments, or the exchange's code.
int send(int handle, const UpnpServiceDesc *service, SoapRequest *request, bool (*stop)(void),
         NameValueList *pairs)
{
    NameValuePair *raw = nullptr;
    int rc = sendSoapRequest(handle, service ? service->controlURL : nullptr, request, stop, &raw);
    pairs->reset(raw);
    return rc;
}

// A failed exchange's line; none for a stop, which the caller explains.
void logFailure(int rc)
{
    if (rc != UPNP_E_SUCCESS && rc != UPNP_E_CANCELED)
        ntLog(LOG_ERR, "UpnpSendAction failed: %d", rc);
}

// The value of the first argument named name, or NULL.
const char *argument(const NameValuePair *pairs, const char *name)
{
    for (const NameValuePair *p = pairs; p && p->name; p++)
        if (strcmp(p->name, name) == 0)
            return p->value;
    return nullptr;
}

} // namespace

extern "C" {

char *queryExternalIPAddressUntil(int handle, const UpnpServiceDesc *service, bool (*stop)(void), int *result)
{
    int ignored;
    int &rc = result ? *result : ignored;
    SoapRequest request;
    if ((rc = makeRequest(&request, "GetExternalIPAddress", service, {})) != 0)
        return nullptr;
    NameValueList response;
    rc = send(handle, service, &request, stop, &response);
    if (rc != UPNP_E_SUCCESS) {
        logFailure(rc);
        return nullptr;
    }
    // An empty address is none.
    const char *address = argument(response.get(), "NewExternalIPAddress");
    return address && *address ? strdup(address) : nullptr;
}

char *queryExternalIPAddress(int handle, const UpnpServiceDesc *service, int *result)
{
    return queryExternalIPAddressUntil(handle, service, nullptr, result);
}

char *getExternalIPAddress(int handle, const UpnpServiceDesc *service)
{
    return queryExternalIPAddress(handle, service, nullptr);
}

// Drops the listing's status, so a list cut short looks like a complete one and null can mean
// either no mappings or a failure. Callers that must tell these apart need listPortMappings. The
// list is released with freeMappingList.
PortMappingNode *getPortMappings(int handle, const UpnpServiceDesc *service)
{
    PortMappingNode *list = nullptr;
    (void)listPortMappings(handle, service, nullptr, &list);
    return list;
}

void freeMappingList(PortMappingNode *list)
{
    while (list) {
        // Read before the node is freed, since list->next is gone afterwards.
        PortMappingNode *next = list->next;
        freePortMapping(list->entry);
        free(list);
        list = next;
    }
}

int listPortMappings(int handle, const UpnpServiceDesc *service, bool (*stop)(void),
                     PortMappingNode **out)
{
    PortMappingNode *head = nullptr;
    PortMappingNode *tail = nullptr;
    // Whatever ends the listing, what was read so far is the caller's.
    auto handOver = scopeExit([&head, out] { *out = head; });

    for (int index = 0;; index++) {
        if (stop && stop())
            return -1;
        if (index == kMaxPortMappingIndexes) {
            ntLog(LOG_WARNING, "Port mapping listing stopped at %d indexes; the rest is ignored",
                  kMaxPortMappingIndexes);
            return -1;
        }
        char text[11];
        snprintf(text, sizeof(text), "%d", index);
        SoapRequest request;
        if (makeRequest(&request, "GetGenericPortMappingEntry", service, {{"NewPortMappingIndex", text}}) != 0)
            return -1;
        NameValueList pairs;
        // The gateway's fault past its last index (713,
        // SpecifiedArrayIndexInvalid) is the listing's normal end; any other
        // failure leaves mappings unread, which the caller should hear of.
        int rc = send(handle, service, &request, stop, &pairs);
        if (rc == kUpnpSpecifiedArrayIndexInvalid)
            return 0;
        if (rc == UPNP_E_CANCELED)
            return -1;
        if (rc != UPNP_E_SUCCESS) {
            ntLog(LOG_WARNING, "Port mapping listing ended at index %d: error %d", index, rc);
            return rc;
        }
        if (!pairs)
            continue;

        EntryOwner entry(static_cast<PortMappingEntry *>(calloc(1, sizeof(PortMappingEntry))));
        auto *node = static_cast<PortMappingNode *>(calloc(1, sizeof(PortMappingNode)));
        if (!entry || !node) {
            free(node);
            return -1;
        }
        parsePortMappingParam(entry.get(), pairs.get());
        node->entry = entry.release();
        if (tail)
            tail->next = node;
        else
            head = node;
        tail = node;
    }
}

// Fills the entry with its own copies of the values. Unknown argument names are skipped, and
// fields the answer lacks stay null. Null pairs leave every field null.
void parsePortMappingParam(PortMappingEntry *entry, const NameValuePair *pairs)
{
    if (!entry)
        return;
    // The old pointers are overwritten, not freed, so the entry must be new or hold nothing that
    // still needs freeing.
    for (const EntryField &f : kEntryFields)
        entry->*f.member = nullptr;
    for (const NameValuePair *p = pairs; p && p->name; p++) {
        for (const EntryField &f : kEntryFields) {
            if (strcmp(p->name, f.argument) != 0)
                continue;
            // A repeated argument replaces the earlier value, which is ours.
            free(entry->*f.member);
            entry->*f.member = p->value ? strdup(p->value) : nullptr;
            break;
        }
    }
}

// Turns the element's children into an array of copied name and value strings, ended by a pair
// whose name is null. Returns null when there is nothing to list or memory runs out, so a non-null
// result has at least one pair. The caller releases it with freeNameValueList.
NameValuePair *createNameValueList(IXML_Element *element)
{
    if (!element)
        return nullptr;
    // ixml gives a childless element a list of one NULL item, not an
    // empty list: ask for the first child instead.
    if (!ixmlNode_getFirstChild(reinterpret_cast<IXML_Node *>(element)))
        return nullptr;
    XmlNodeList children(ixmlNode_getChildNodes(reinterpret_cast<IXML_Node *>(element)));
    const unsigned long n = ixmlNodeList_length(children.get());
    if (!children || n == 0)
        return nullptr;

    // Zeroed, with one pair more than there are children: 3 children get 4 pairs and the last
    // stays the terminator. It also means a half-filled array can be freed at any point.
    NameValueList pairs(static_cast<NameValuePair *>(calloc(n + 1, sizeof(NameValuePair))));
    if (!pairs)
        return nullptr;
    // Kept apart from i so that a skipped child leaves no gap, which readers would take for the
    // end.
    unsigned long filled = 0;
    for (unsigned long i = 0; i < n; i++) {
        IXML_Node *child = ixmlNodeList_item(children.get(), i);
        if (!child)
            continue;
        const char *name = ixmlNode_getNodeName(child);
        const char *value = getFirstChildValue(child);
        // Both are set or the pair stays the terminator: a half pair would
        // cut the list short and leak what follows.
        char *n_copy = strdup(name ? name : "");
        char *v_copy = strdup(value ? value : "");
        // Freeing both covers either copy having failed, as free accepts null. The pairs stored
        // earlier go with their owner.
        if (!n_copy || !v_copy) {
            free(n_copy);
            free(v_copy);
            return nullptr;
        }
        pairs.get()[filled].name = n_copy;
        pairs.get()[filled].value = v_copy;
        filled++;
    }
    if (filled == 0)
        return nullptr;
    return pairs.release();
}

void freeNameValueList(NameValuePair *pairs)
{
    if (!pairs)
        return;
    // Stops at the first null name, the same end mark createNameValueList leaves.
    for (NameValuePair *p = pairs; p->name; p++) {
        free(p->name);
        free(p->value);
    }
    free(pairs);
}

int addPortMappingUntil(int handle, const UpnpServiceDesc *service, const PortMappingEntry *entry, int quiet,
                        bool (*stop)(void))
{
    if (!entry)
        return -1;
    if (!quiet)
        ntLog(LOG_INFO, "Add port mapping: %s", orNull(entry->description));

    SoapRequest request;
    int rc = beginSoapRequest(&request, "AddPortMapping", typeOf(service));
    // Arguments in the order of the IGD standard's AddPortMapping (2.4.16).
    for (const EntryField &f : kEntryFields)
        if (rc == UPNP_E_SUCCESS)
            rc = addSoapArgument(&request, f.argument, entry->*f.member);
    if (rc != UPNP_E_SUCCESS) {
        ntLog(LOG_ERR, "Error in UpnpAddToAction: %d", rc);
        return rc;
    }
    NameValueList response;
    rc = send(handle, service, &request, stop, &response);
    logFailure(rc);
    return rc;
}

int addPortMapping(int handle, const UpnpServiceDesc *service, const PortMappingEntry *entry, int quiet)
{
    return addPortMappingUntil(handle, service, entry, quiet, nullptr);
}

int deletePortMappingUntil(int handle, const UpnpServiceDesc *service, const PortMappingEntry *entry,
                           bool (*stop)(void))
{
    if (!entry) {
        ntLog(LOG_ERR, "UpnpMakeAction failed");
        return -1;
    }
    SoapRequest request;
    if (makeRequest(&request, "DeletePortMapping", service,
                    {{"NewRemoteHost", entry->remoteHost},
                     {"NewExternalPort", entry->externalPort},
                     {"NewProtocol", entry->protocol}}) != 0)
        return -1;
    NameValueList response;
    int rc = send(handle, service, &request, stop, &response);
    logFailure(rc);
    return rc;
}

int deletePortMapping(int handle, const UpnpServiceDesc *service, const PortMappingEntry *entry)
{
    return deletePortMappingUntil(handle, service, entry, nullptr);
}

int getSpecificPortMapping(int handle, const UpnpServiceDesc *service, const PortMappingEntry *key,
                           PortMappingEntry **found)
{
    *found = nullptr;
    if (!key)
        return -1;
    SoapRequest request;
    if (makeRequest(&request, "GetSpecificPortMappingEntry", service,
                    {{"NewRemoteHost", key->remoteHost},
                     {"NewExternalPort", key->externalPort},
                     {"NewProtocol", key->protocol}}) != 0)
        return -1;
    NameValueList pairs;
    int rc = send(handle, service, &request, nullptr, &pairs);
    if (rc != UPNP_E_SUCCESS)
        return rc;
    EntryOwner entry(static_cast<PortMappingEntry *>(calloc(1, sizeof(PortMappingEntry))));
    if (!entry)
        return -1;
    parsePortMappingParam(entry.get(), pairs.get());
    // The keys are what was asked, whatever the answer says of them.
    free(entry->remoteHost);
    free(entry->externalPort);
    free(entry->protocol);
    entry->remoteHost = strdup(key->remoteHost ? key->remoteHost : "");
    entry->externalPort = strdup(key->externalPort ? key->externalPort : "");
    entry->protocol = strdup(key->protocol ? key->protocol : "");
    if (!entry->remoteHost || !entry->externalPort || !entry->protocol)
        return -1;
    *found = entry.release();
    return 0;
}

// Also accepts a partly filled entry, provided its unset fields are null, as calloc leaves them.
void freePortMapping(PortMappingEntry *entry)
{
    if (!entry)
        return;
    for (const EntryField &f : kEntryFields)
        free(entry->*f.member);
    free(entry);
}

} // extern "C"
