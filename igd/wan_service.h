/* SPDX-License-Identifier: BSD-3-Clause */
/* Choosing a gateway's WAN connection service: the one choice of the
 * plug-in core and of the inspection tool (a C program, which calls
 * findWanService in the plug-in's private node,
 * include/nat_traversal_private.map). Hidden in the plug-in but for it. */
#ifndef NT_WAN_SERVICE_H
#define NT_WAN_SERVICE_H

#include <stddef.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#include "nat_traversal.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One service a caller will take: its type, compared exactly, and where it
 * must stand. tree lists the device types from the service's own device
 * upwards (each the parent device of the one before), ended by NULL; a NULL
 * tree takes the service wherever it stands. */
typedef struct ServiceChoice {
    const char *serviceType;
    const char *const *tree;
} ServiceChoice;

/* findUpnpService (service_choice.cpp, for the tool too) whose download
 * gives up once stop (when not NULL) says true: NULL then, without a line,
 * since the caller says why it stops. */
__attribute__((visibility("hidden"))) UpnpServiceDesc *
findUpnpServiceUntil(const struct s_UpnpDiscovery *discovery, const char *serviceType,
                     const char *serviceId, bool (*stop)(void));

/* A device description fetched and parsed once, so that every candidate
 * of one choice comes from the same document (service_choice.cpp). */
typedef struct DeviceDescription DeviceDescription;

/* The description at the discovery's location; the discovery must outlive
 * it. NULL when the download fails (logged: "Error obtaining device
 * description: %d" at priority 3), when stop (when not NULL) said true
 * during it (not logged: the caller says why it stops), or when it holds no
 * service element. *downloadRc (when not NULL) gets the download's code:
 * 0 when a document was read (whatever it holds), else pupnp's negative
 * code (UPNP_E_CANCELED after a stop). */
__attribute__((visibility("hidden"))) DeviceDescription *
fetchDeviceDescription(const struct s_UpnpDiscovery *discovery, bool (*stop)(void), int *downloadRc);
/* NULL is none. */
__attribute__((visibility("hidden"))) void freeDeviceDescription(DeviceDescription *description);

/* The first service, in document order, of the first choice that any
 * service of the description meets, with its URLs made absolute against
 * the location; *chosen (when not NULL) gets that choice's index. accept
 * (when not NULL) is asked about each such record with the location: one it
 * refuses is, to this and every later call on the same description, not
 * there, and is asked about only once. NULL when no service meets any
 * choice. No network. */
__attribute__((visibility("hidden"))) UpnpServiceDesc *
findServiceIn(DeviceDescription *description, const ServiceChoice *choices, size_t count,
              size_t *chosen, bool (*accept)(const UpnpServiceDesc *service, const char *location));

/* findUpnpServiceUntil for a list of choices, on one download of the
 * description: the first service, in document order, of the first choice
 * that any service meets. *chosen (when not NULL) gets that choice's index.
 * NULL when the description cannot be fetched (logged as findUpnpService
 * logs it), stop said true, or no service meets any choice. */
__attribute__((visibility("hidden"))) UpnpServiceDesc *
findUpnpServiceByChoice(const struct s_UpnpDiscovery *discovery, const ServiceChoice *choices,
                        size_t count, size_t *chosen, bool (*stop)(void));

/* Whether a service can be driven: it has a control and an event URL. */
__attribute__((visibility("hidden"))) bool wanServiceUsable(const UpnpServiceDesc *service);

/* Whether url names the host of location: url is "http://A.B.C.D", then
 * ":port" (1-65535) or nothing, then nothing or a path beginning with "/",
 * with no byte outside printable ASCII or a space anywhere, and A.B.C.D is
 * a dotted quad (inet_pton's form) with the same four numbers as the
 * location's host. The ports may differ. False for NULL. */
__attribute__((visibility("hidden"))) bool urlOnLocationHost(const char *url, const char *location);

/* The gateway's WAN connection service, chosen from one download of its
 * description: WANIPConnection:1, else WANPPPConnection:1, else, when those
 * give nothing usable, the IGD:2 and TR-064 fallbacks (wan_service.cpp). A
 * download that fails or is stopped ends the choice: NULL. A candidate
 * whose control or event URL does not name the location's host
 * (urlOnLocationHost) is logged once at priority 4 and is, to the choice,
 * not in the description; no record the choice returns names another
 * host. *kind (when not NULL) gets "IGD:1", "IGD:2" or "TR-064" for the
 * service returned, NULL with none. The result may be unusable
 * (wanServiceUsable: a URL missing); NULL when nothing was found. */
__attribute__((visibility("default"))) UpnpServiceDesc *
findWanService(const struct s_UpnpDiscovery *gateway, bool (*stop)(void), const char **kind);
/* findWanService that also tells whether the description was read at all:
 * *downloadRc (when not NULL) as fetchDeviceDescription gives it, so that
 * a caller can tell a router it could not reach from one without a usable
 * service. */
__attribute__((visibility("hidden"))) UpnpServiceDesc *
findWanServiceTold(const struct s_UpnpDiscovery *gateway, bool (*stop)(void), const char **kind,
                   int *downloadRc);

#ifdef __cplusplus
}
#endif

#endif
