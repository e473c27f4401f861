/* SPDX-License-Identifier: BSD-3-Clause */
/*
 * libnat_traversal: NAT-traversal plug-in for a UPnP host daemon.
 *
 * The one exported header. Valid C and C++; it pulls in no UPnP or sd-bus
 * header, so the library's types are named by their struct tags only.
 *
 * Return convention: 0 for success, -1 for a local failure, otherwise the
 * failing library call's code (a positive value from a SOAP action is the
 * gateway's UPnP fault code). Strings are NUL-terminated, malloc'd and owned
 * by whoever holds the record; every release function accepts NULL.
 */
#ifndef NAT_TRAVERSAL_H
#define NAT_TRAVERSAL_H

#include <pthread.h>
#include <stdint.h>

/* The library's release, from the build: NAT_TRAVERSAL_VERSION
 * ("MAJOR.MINOR.PATCH") and NAT_TRAVERSAL_VERSION_MAJOR, _MINOR, _PATCH.
 * The major number is the SONAME's; the entry table's version word below
 * is a separate contract. */
#include "nat_traversal_version.h"

#if defined(__GNUC__)
#define NT_EXPORT __attribute__((visibility("default")))
#else
#define NT_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* pupnp's own types, by tag: the same in libupnp 13 (1.8) and 17 (1.14). */
struct s_UpnpDiscovery;
struct _IXML_Node;
struct _IXML_Document;
struct _IXML_Element;

/* ------------------------------------------------------------------ */
/* Plug-in entry table                                                  */
/* ------------------------------------------------------------------ */

#define NAT_TRAVERSAL_PLUGIN_VERSION 1u

/*
 * Filled by initLib. The host owns the table and calls the entries from
 * one thread, in the order init, start, ... stop, exit. No entry returns
 * anything the host may rely on.
 */
typedef struct PluginInterface {
    uint32_t version;       /* NAT_TRAVERSAL_PLUGIN_VERSION */
    void (*init)(void);     /* publish inactive, load config, register client */
    void (*start)(void);    /* search for the gateway when enabled */
    void (*stop)(void);     /* tear the traversal down when enabled */
    void (*exit)(void);     /* unregister, empty state and config */
    void (*refresh)(void);  /* search again, or refresh address and mapping */
    void (*reload)(void);   /* reload config; restart when the port changed */
} PluginInterface;

/* Writes the version and the six entries into *table; touches nothing else. */
NT_EXPORT void initLib(PluginInterface *table);

/* ------------------------------------------------------------------ */
/* IGD control point: service lookup                                    */
/* ------------------------------------------------------------------ */

typedef struct UpnpServiceDesc {
    char *serviceType;  /* never NULL in a returned record */
    char *serviceId;    /* NULL when the description gave none */
    char *controlURL;   /* absolute, or NULL */
    char *eventSubURL;  /* absolute, or NULL */
    char *SCPDURL;      /* absolute, or NULL */
    char sid[44];       /* pupnp's Upnp_SID; all zero until subscribed */
    int32_t timeout;    /* seconds; requested, then granted */
} UpnpServiceDesc;

/* Downloads the description at the discovery's location and returns the
 * first service of serviceType (and of serviceId, when not NULL), or NULL. */
NT_EXPORT UpnpServiceDesc *findUpnpService(const struct s_UpnpDiscovery *discovery,
                                           const char *serviceType,
                                           const char *serviceId);
NT_EXPORT void freeUpnpService(UpnpServiceDesc *service);

/* url when it holds "://", else scheme://host[:port] of baseURL followed by
 * url. New string, or NULL when baseURL has no "://" or no "/" after it. */
NT_EXPORT char *resolveURL(const char *baseURL, const char *url);

/* New copy of the text of the first element named tagName, or NULL. */
NT_EXPORT char *getFirstDocumentItem(struct _IXML_Document *doc, const char *tagName);

/* Value of node's first child, pointing into the document; or NULL. */
NT_EXPORT const char *getFirstChildValue(struct _IXML_Node *node);

/* ------------------------------------------------------------------ */
/* IGD control point: WAN connection actions                            */
/* ------------------------------------------------------------------ */

typedef struct PortMappingEntry {
    char *remoteHost;     /* NewRemoteHost */
    char *externalPort;   /* NewExternalPort */
    char *protocol;       /* NewProtocol */
    char *internalPort;   /* NewInternalPort */
    char *internalClient; /* NewInternalClient */
    char *enabled;        /* NewEnabled */
    char *description;    /* NewPortMappingDescription */
    char *leaseDuration;  /* NewLeaseDuration */
} PortMappingEntry;

/* No release function for the list: free each entry, then its node. */
typedef struct PortMappingNode {
    PortMappingEntry *entry;
    struct PortMappingNode *next;
} PortMappingNode;

/* Array ended by a pair whose name (and value) is NULL. */
typedef struct NameValuePair {
    char *name;
    char *value;
} NameValuePair;

/* Mappings in the gateway's index order; NULL for none. */
NT_EXPORT PortMappingNode *getPortMappings(int handle, const UpnpServiceDesc *service);
NT_EXPORT void parsePortMappingParam(PortMappingEntry *entry, const NameValuePair *pairs);
NT_EXPORT NameValuePair *createNameValueList(struct _IXML_Element *element);
NT_EXPORT void freeNameValueList(NameValuePair *pairs);
/* quiet == 0 logs the description at priority 6 first. */
NT_EXPORT int addPortMapping(int handle, const UpnpServiceDesc *service,
                             const PortMappingEntry *entry, int quiet);
NT_EXPORT int deletePortMapping(int handle, const UpnpServiceDesc *service,
                                const PortMappingEntry *entry);
NT_EXPORT void freePortMapping(PortMappingEntry *entry);

/* ------------------------------------------------------------------ */
/* Random port and diagnostics                                          */
/* ------------------------------------------------------------------ */

NT_EXPORT int getRandomPort(int minPort, int maxPort);
NT_EXPORT void printEventType(int eventType);
NT_EXPORT void printXMLDoc(struct _IXML_Node *node);

/* ------------------------------------------------------------------ */
/* Configuration and status                                             */
/* ------------------------------------------------------------------ */

/* Field order and widths are ABI. */
typedef struct TraversalConfig {
    pthread_mutex_t lock; /* guards every other field; taken after the state lock */
    int32_t enabled;
    char *deviceId;
    char *externalIP;
    char *port;
    char *router;
    uint32_t minPort;
    uint32_t maxPort;
} TraversalConfig;

NT_EXPORT extern TraversalConfig config;

/* Caller holds config.lock for these three. */
NT_EXPORT void freeConfig(void);
NT_EXPORT int32_t readConfig(void);
NT_EXPORT int writeConfig(int isActive);
/* Needs no lock. */
NT_EXPORT int writeConfigActive(int isActive);

#ifdef __cplusplus
}
#endif

#endif /* NAT_TRAVERSAL_H */
