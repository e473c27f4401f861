// SPDX-License-Identifier: BSD-3-Clause
// Finding one service in a device description (UPnP Device Architecture
// 1.0, section 2.1: the "service" elements of the root and embedded devices).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "igd_internal.h"

extern "C" {

UpnpServiceDesc *findUpnpService(const UpnpDiscovery *discovery, const char *serviceType,
                                 const char *serviceId)
{
    return findUpnpServiceUntil(discovery, serviceType, serviceId, nullptr);
}

void freeUpnpService(UpnpServiceDesc *service)
{
    if (!service)
        return;
    free(service->serviceType);
    free(service->serviceId);
    free(service->controlURL);
    free(service->eventSubURL);
    free(service->SCPDURL);
    free(service);
}

char *resolveURL(const char *baseURL, const char *url)
{
    if (!baseURL || !url)
        return nullptr;
    if (strstr(url, "://"))
        return strdup(url);
    const char *scheme = strstr(baseURL, "://");
    if (!scheme)
        return nullptr;
    // The path of the base is dropped: description URLs are absolute paths.
    const char *path = strchr(scheme + 3, '/');
    if (!path)
        return nullptr;
    char *out = nullptr;
    if (asprintf(&out, "%.*s%s", static_cast<int>(path - baseURL), baseURL, url) < 0)
        return nullptr;
    return out;
}

char *getFirstDocumentItem(IXML_Document *doc, const char *tagName)
{
    if (!doc || !tagName)
        return nullptr;
    XmlNodeList items(ixmlDocument_getElementsByTagName(doc, tagName));
    if (!items)
        return nullptr;
    const char *value = getFirstChildValue(ixmlNodeList_item(items.get(), 0));
    return value ? strdup(value) : nullptr;
}

const char *getFirstChildValue(IXML_Node *node)
{
    if (!node)
        return nullptr;
    IXML_Node *child = ixmlNode_getFirstChild(node);
    return child ? ixmlNode_getNodeValue(child) : nullptr;
}

} // extern "C"
