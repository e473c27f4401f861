// SPDX-License-Identifier: BSD-3-Clause
// Reading a device description's services, and the lookup by a list of
// choices. Shared by the plug-in and the inspection tool (which calls the
// plug-in's exported functions for the rest), so that both choose a
// gateway's service by the same code.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "download.h"
#include "igd_internal.h"
#include "log.h"

namespace {

// A service element's texts; they point into the document.
struct Candidate {
    const char *serviceType = nullptr;
    const char *serviceId = nullptr;
    const char *controlURL = nullptr;
    const char *eventSubURL = nullptr;
    const char *SCPDURL = nullptr;
};

// Texts point into the document; a later element of the same name wins.
void readCandidate(IXML_Node *service, Candidate *c)
{
    XmlNodeList children(ixmlNode_getChildNodes(service));
    if (!children)
        return;
    const unsigned long n = ixmlNodeList_length(children.get());
    for (unsigned long i = 0; i < n; i++) {
        IXML_Node *child = ixmlNodeList_item(children.get(), i);
        const char *name = ixmlNode_getNodeName(child);
        if (!name)
            continue;
        const char **slot = nullptr;
        if (strcmp(name, "serviceType") == 0)
            slot = &c->serviceType;
        else if (strcmp(name, "serviceId") == 0)
            slot = &c->serviceId;
        else if (strcmp(name, "controlURL") == 0)
            slot = &c->controlURL;
        else if (strcmp(name, "eventSubURL") == 0)
            slot = &c->eventSubURL;
        else if (strcmp(name, "SCPDURL") == 0)
            slot = &c->SCPDURL;
        if (slot)
            *slot = getFirstChildValue(child);
    }
}

// The type compared exactly; the identifier too unless serviceId is NULL.
bool matches(const Candidate &c, const char *serviceType, const char *serviceId)
{
    if (!c.serviceType || strcmp(c.serviceType, serviceType) != 0)
        return false;
    return !serviceId || (c.serviceId && strcmp(c.serviceId, serviceId) == 0);
}

// A new record with URLs made absolute against location; NULL without memory.
UpnpServiceDesc *buildRecord(const Candidate &c, const char *location)
{
    Owned<UpnpServiceDesc, freeUpnpService> s(
        static_cast<UpnpServiceDesc *>(calloc(1, sizeof(UpnpServiceDesc))));
    if (!s)
        return nullptr;
    s->serviceType = strdup(c.serviceType);
    if (!s->serviceType)
        return nullptr;
    if (c.serviceId) {
        s->serviceId = strdup(c.serviceId);
        if (!s->serviceId)
            return nullptr;
    }
    // A URL that cannot be made absolute stays NULL, like a missing one.
    s->controlURL = c.controlURL ? resolveURL(location, c.controlURL) : nullptr;
    s->eventSubURL = c.eventSubURL ? resolveURL(location, c.eventSubURL) : nullptr;
    s->SCPDURL = c.SCPDURL ? resolveURL(location, c.SCPDURL) : nullptr;
    return s.release();
}

} // namespace

// A description's service elements, with the document that holds them and
// the location their URLs are relative to (the discovery's, which outlives
// it).
struct DeviceDescription {
    IXML_Document *doc;
    IXML_NodeList *list;
    const char *location;
    unsigned long count;
    // One per service element: refused by a findServiceIn's accept.
    unsigned char *refused;
};

namespace {

// The text of a device element's own deviceType child (UPnP Device
// Architecture 1.0, 2.1), or NULL.
const char *deviceTypeOf(IXML_Node *device)
{
    for (IXML_Node *c = ixmlNode_getFirstChild(device); c; c = ixmlNode_getNextSibling(c)) {
        const char *name = ixmlNode_getNodeName(c);
        if (ixmlNode_getNodeType(c) == eELEMENT_NODE && name && strcmp(name, "deviceType") == 0)
            return getFirstChildValue(c);
    }
    return nullptr;
}

// The device element that holds a service or device element: its
// grandparent (service < serviceList < device, device < deviceList <
// device), or NULL when the element does not stand so.
IXML_Node *holderOf(IXML_Node *node, const char *listName)
{
    IXML_Node *list = ixmlNode_getParentNode(node);
    const char *name = list ? ixmlNode_getNodeName(list) : nullptr;
    if (!name || strcmp(name, listName) != 0)
        return nullptr;
    IXML_Node *device = ixmlNode_getParentNode(list);
    name = device ? ixmlNode_getNodeName(device) : nullptr;
    return name && strcmp(name, "device") == 0 ? device : nullptr;
}

// Whether a service element stands in devices of the tree's types, from
// its own device upwards.
bool standsIn(IXML_Node *service, const char *const *tree)
{
    if (!tree)
        return true;
    IXML_Node *device = holderOf(service, "serviceList");
    for (const char *const *type = tree; *type; type++) {
        const char *t = device ? deviceTypeOf(device) : nullptr;
        if (!t || strcmp(t, *type) != 0)
            return false;
        device = holderOf(device, "deviceList");
    }
    return true;
}

} // namespace

extern "C" {

DeviceDescription *fetchDeviceDescription(const UpnpDiscovery *discovery, bool (*stop)(void), int *downloadRc)
{
    if (downloadRc)
        *downloadRc = 0;
    if (!discovery)
        return nullptr;
    const char *location = UpnpString_get_String(UpnpDiscovery_get_Location(discovery));
    IXML_Document *raw = nullptr;
    int rc = downloadDescription(location, stop, &raw);
    XmlDocument doc(raw);
    if (downloadRc)
        *downloadRc = rc;
    if (rc == UPNP_E_CANCELED)
        return nullptr;
    if (rc != UPNP_E_SUCCESS) {
        ntLog(LOG_ERR, "Error obtaining device description: %d", rc);
        return nullptr;
    }
    XmlNodeList list(ixmlDocument_getElementsByTagName(doc.get(), "service"));
    if (!list)
        return nullptr;
    const unsigned long count = ixmlNodeList_length(list.get());
    auto *d = static_cast<DeviceDescription *>(calloc(1, sizeof(DeviceDescription)));
    if (!d)
        return nullptr;
    d->refused = static_cast<unsigned char *>(calloc(count ? count : 1, 1));
    if (!d->refused) {
        free(d);
        return nullptr;
    }
    d->count = count;
    d->location = location;
    d->doc = doc.release();
    d->list = list.release();
    return d;
}

void freeDeviceDescription(DeviceDescription *description)
{
    if (!description)
        return;
    ixmlNodeList_free(description->list);
    ixmlDocument_free(description->doc);
    free(description->refused);
    free(description);
}

UpnpServiceDesc *findServiceIn(DeviceDescription *d, const ServiceChoice *choices, size_t count,
                               size_t *chosen, bool (*accept)(const UpnpServiceDesc *, const char *))
{
    if (!d || !choices)
        return nullptr;
    for (size_t k = 0; k < count; k++) {
        if (!choices[k].serviceType)
            continue;
        for (unsigned long i = 0; i < d->count; i++) {
            if (d->refused[i])
                continue;
            IXML_Node *service = ixmlNodeList_item(d->list, i);
            Candidate c;
            readCandidate(service, &c);
            if (!matches(c, choices[k].serviceType, nullptr) || !standsIn(service, choices[k].tree))
                continue;
            UpnpServiceDesc *record = buildRecord(c, d->location);
            if (record && accept && !accept(record, d->location)) {
                freeUpnpService(record);
                d->refused[i] = 1;
                continue;
            }
            if (chosen)
                *chosen = k;
            return record;
        }
    }
    return nullptr;
}

UpnpServiceDesc *findUpnpServiceUntil(const UpnpDiscovery *discovery, const char *serviceType,
                                      const char *serviceId, bool (*stop)(void))
{
    if (!serviceType)
        return nullptr;
    Owned<DeviceDescription, freeDeviceDescription> d(fetchDeviceDescription(discovery, stop, nullptr));
    if (!d)
        return nullptr;
    for (unsigned long i = 0; i < d->count; i++) {
        Candidate c;
        readCandidate(ixmlNodeList_item(d->list, i), &c);
        if (matches(c, serviceType, serviceId))
            return buildRecord(c, d->location);
    }
    return nullptr;
}

UpnpServiceDesc *findUpnpServiceByChoice(const UpnpDiscovery *discovery, const ServiceChoice *choices,
                                         size_t count, size_t *chosen, bool (*stop)(void))
{
    if (!choices)
        return nullptr;
    Owned<DeviceDescription, freeDeviceDescription> d(fetchDeviceDescription(discovery, stop, nullptr));
    return findServiceIn(d.get(), choices, count, chosen, nullptr);
}

} // extern "C"
