/* SPDX-License-Identifier: BSD-3-Clause */
/* Choosing a gateway's WAN connection service: the one choice of the
 * plug-in core and of the inspection tool (a C program, which compiles
 * service_choice.cpp and wan_service.cpp in and takes the rest from the
 * plug-in's exports). Hidden in the plug-in. */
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

/* The gateway's WAN connection service: WANIPConnection:1, else
 * WANPPPConnection:1, else, when those give nothing usable, the IGD:2 and
 * TR-064 fallbacks (wan_service.cpp). Nothing more is looked for once stop
 * (when not NULL) says true. *kind (when not NULL) gets "IGD:1", "IGD:2" or
 * "TR-064" for the service returned, NULL with none. The result may be
 * unusable (wanServiceUsable); NULL when nothing was found. */
__attribute__((visibility("hidden"))) UpnpServiceDesc *
findWanService(const struct s_UpnpDiscovery *gateway, bool (*stop)(void), const char **kind);

#ifdef __cplusplus
}
#endif

#endif
