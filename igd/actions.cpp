// SPDX-License-Identifier: BSD-3-Clause
// WAN connection actions of the IGD standard (WANIPConnection:1 and
// WANPPPConnection:1, section 2.4): external address, listing, add, delete.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "igd_internal.h"
#include "log.h"

namespace {

// A gateway that answers every index would keep the listing going for
// ever. No real gateway holds this many mappings; past it the caller gets
// the entries read so far.
constexpr int kMaxPortMappingIndexes = 1024;
// The gateway's faults are positive and pupnp's own errors negative, so both can travel in one
// return code without clashing.
constexpr int kIndexPastTheEnd = 713;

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

// 0 with *response set, or the library's (or the gateway's fault) code.
int send(int handle, const UpnpServiceDesc *service, IXML_Document *request,
         XmlDocument *response)
{
    IXML_Document *raw = nullptr;
    // The nullptr after the type is the device UDN, a parameter UpnpSendAction ignores.
    int rc = UpnpSendAction(handle, service ? service->controlURL : nullptr, typeOf(service),
                            nullptr, request, &raw);
    // Taken over before anyone looks at rc, so a document that comes with an error is freed too.
    response->reset(raw);
    return rc;
}

} // namespace

extern "C" {

// On failure returns null, with *result set to -1 when the request could not be built, else to the
// code from send.
char *queryExternalIPAddress(int handle, const UpnpServiceDesc *service, int *result)
{
    int ignored;
    // Callers may pass a null result; binding to a local then lets the rest assign rc without
    // checking.
    int &rc = result ? *result : ignored;
    XmlDocument request(UpnpMakeAction("GetExternalIPAddress", typeOf(service), 0, nullptr));
    if (!request) {
        ntLog(LOG_ERR, "UpnpMakeAction failed");
        rc = -1;
        return nullptr;
    }
    XmlDocument response;
    rc = send(handle, service, request.get(), &response);
    if (rc != UPNP_E_SUCCESS) {
        ntLog(LOG_ERR, "UpnpSendAction failed: %d", rc);
        return nullptr;
    }
    return getFirstDocumentItem(response.get(), "NewExternalIPAddress");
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

// Asks for index 0, 1, 2 and so on until the gateway reports the end, which returns 0. A stop
// request, the index cap or a failed allocation gives -1, and any other failed request its own
// code. On every return *out holds the entries read so far, possibly null, and the caller must
// free them.
int listPortMappings(int handle, const UpnpServiceDesc *service, bool (*stop)(void),
                     PortMappingNode **out)
{
    PortMappingNode *head = nullptr;
    // Appending at the tail keeps the gateway's order without walking the list for each entry.
    PortMappingNode *tail = nullptr;
    // Whatever ends the listing, what was read so far is the caller's.
    auto handOver = scopeExit([&head, out] { *out = head; });

    for (int index = 0;; index++) {
        // Asked once before each request, so a stop takes effect between requests and does not
        // interrupt one in progress.
        if (stop && stop())
            return -1;
        // Indexes 0 to 1023 are requested; reaching 1024 ends the loop before another request goes
        // out.
        if (index == kMaxPortMappingIndexes) {
            ntLog(LOG_WARNING, "Port mapping listing stopped at %d indexes; the rest is ignored",
                  kMaxPortMappingIndexes);
            return -1;
        }
        // Room for the largest int, 2147483647, which is ten digits and the terminator.
        char text[11];
        snprintf(text, sizeof(text), "%d", index);
        XmlDocument request(UpnpMakeAction("GetGenericPortMappingEntry", typeOf(service), 1,
                                           "NewPortMappingIndex", text));
        if (!request) {
            ntLog(LOG_ERR, "UpnpMakeAction failed");
            return -1;
        }
        XmlDocument response;
        // The gateway's fault past its last index (713,
        // SpecifiedArrayIndexInvalid) is the listing's normal end; any other
        // failure leaves mappings unread, which the caller should hear of.
        int rc = send(handle, service, request.get(), &response);
        if (rc == kIndexPastTheEnd)
            return 0;
        if (rc != UPNP_E_SUCCESS) {
            ntLog(LOG_WARNING, "Port mapping listing ended at index %d: error %d", index, rc);
            return rc;
        }

        // The document's first child is the response element, and that element's children are the
        // arguments. The cast works because an ixml document begins with its node.
        IXML_Node *root = ixmlNode_getFirstChild(reinterpret_cast<IXML_Node *>(response.get()));
        NameValueList pairs(createNameValueList(reinterpret_cast<IXML_Element *>(root)));
        // An answer without arguments adds no entry but does not end the listing. The index still
        // advances, so the cap bounds a gateway that keeps answering this way.
        if (!pairs)
            continue;

        EntryOwner entry(static_cast<PortMappingEntry *>(calloc(1, sizeof(PortMappingEntry))));
        auto *node = static_cast<PortMappingNode *>(calloc(1, sizeof(PortMappingNode)));
        // Unlike entry, node has no owner and must be freed by hand. Nodes already linked still
        // reach the caller through handOver.
        if (!entry || !node) {
            free(node);
            return -1;
        }
        parsePortMappingParam(entry.get(), pairs.get());
        // From here the node owns the entry, and it is linked straight away with no return in
        // between.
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

// Returns the code from building or sending the request, or -1 for a null entry. quiet drops only
// the announcement; failures are logged either way.
int addPortMapping(int handle, const UpnpServiceDesc *service, const PortMappingEntry *entry,
                   int quiet)
{
    if (!entry)
        return -1;
    if (!quiet)
        ntLog(LOG_INFO, "Add port mapping: %s", orNull(entry->description));

    // UpnpAddToAction creates the document on the first call, when raw is null, and extends it on
    // the later ones.
    IXML_Document *raw = nullptr;
    // Arguments in the order of the IGD standard's AddPortMapping (2.4.16).
    for (const EntryField &f : kEntryFields) {
        int rc = UpnpAddToAction(&raw, "AddPortMapping", typeOf(service), f.argument,
                                 entry->*f.member);
        if (rc != UPNP_E_SUCCESS) {
            // No owner holds the half-built request yet, so it has to be freed here; request takes
            // it over once all arguments are in.
            ixmlDocument_free(raw);
            ntLog(LOG_ERR, "Error in UpnpAddToAction: %d", rc);
            return rc;
        }
    }
    XmlDocument request(raw);
    XmlDocument response;
    int rc = send(handle, service, request.get(), &response);
    if (rc != UPNP_E_SUCCESS)
        ntLog(LOG_ERR, "UpnpSendAction failed: %d", rc);
    return rc;
}

// A mapping is identified by remote host, external port and protocol alone; the entry's other
// fields are not read.
int deletePortMapping(int handle, const UpnpServiceDesc *service, const PortMappingEntry *entry)
{
    if (!entry) {
        ntLog(LOG_ERR, "UpnpMakeAction failed");
        return -1;
    }
    XmlDocument request(UpnpMakeAction("DeletePortMapping", typeOf(service), 3, "NewRemoteHost",
                                       entry->remoteHost, "NewExternalPort",
                                       entry->externalPort, "NewProtocol", entry->protocol));
    if (!request) {
        ntLog(LOG_ERR, "UpnpMakeAction failed");
        return -1;
    }
    XmlDocument response;
    int rc = send(handle, service, request.get(), &response);
    if (rc != UPNP_E_SUCCESS)
        ntLog(LOG_ERR, "UpnpSendAction failed: %d", rc);
    return rc;
}

// Looks a mapping up by the same three fields deletePortMapping uses. On 0 *found is a new entry
// the caller releases with freePortMapping; on any other result it is null.
int getSpecificPortMapping(int handle, const UpnpServiceDesc *service, const PortMappingEntry *key,
                           PortMappingEntry **found)
{
    *found = nullptr;
    if (!key)
        return -1;
    XmlDocument request(UpnpMakeAction("GetSpecificPortMappingEntry", typeOf(service), 3,
                                       "NewRemoteHost", key->remoteHost, "NewExternalPort",
                                       key->externalPort, "NewProtocol", key->protocol));
    if (!request) {
        ntLog(LOG_ERR, "UpnpMakeAction failed");
        return -1;
    }
    XmlDocument response;
    int rc = send(handle, service, request.get(), &response);
    // Returned without logging, unlike in add and delete, so the caller decides whether a failed
    // look-up matters.
    if (rc != UPNP_E_SUCCESS)
        return rc;
    IXML_Node *root = ixmlNode_getFirstChild(reinterpret_cast<IXML_Node *>(response.get()));
    // pairs may be null here. Unlike in the listing that is no reason to give up: the entry then
    // carries the keys and null for the rest.
    NameValueList pairs(createNameValueList(reinterpret_cast<IXML_Element *>(root)));
    EntryOwner entry(static_cast<PortMappingEntry *>(calloc(1, sizeof(PortMappingEntry))));
    if (!entry)
        return -1;
    parsePortMappingParam(entry.get(), pairs.get());
    // The keys are what was asked, whatever the answer says of them.
    free(entry->remoteHost);
    free(entry->externalPort);
    free(entry->protocol);
    // A null key field becomes an empty string, so on success these three are never null.
    entry->remoteHost = strdup(key->remoteHost ? key->remoteHost : "");
    entry->externalPort = strdup(key->externalPort ? key->externalPort : "");
    entry->protocol = strdup(key->protocol ? key->protocol : "");
    // Whichever copies did succeed are freed along with the entry by its owner.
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
