/* SPDX-License-Identifier: BSD-3-Clause */
// IGD control point: declarations shared inside the plug-in only.
#pragma once

#include "nat_traversal.h"
#include "upnp_include.h"

extern "C" {

// New copy of the gateway's NewExternalIPAddress, or NULL when the action
// fails or the address is empty.
__attribute__((visibility("hidden"))) char *getExternalIPAddress(int handle,
                                                                 const UpnpServiceDesc *service);

// The same, also giving the exchange's result in *rc (when rc is not NULL):
// 0, pupnp's negative code (no answer came: closed, timed out, unreadable)
// or the gateway's positive UPnP fault code.
__attribute__((visibility("hidden"))) char *queryExternalIPAddress(int handle,
                                                                   const UpnpServiceDesc *service,
                                                                   int *rc);

// getPortMappings that asks keepGoing (when not NULL) before each index and
// ends the listing, with what was read so far, once it says false.
__attribute__((visibility("hidden"))) PortMappingNode *
listPortMappings(int handle, const UpnpServiceDesc *service, bool (*keepGoing)(void));

// Frees a list that getPortMappings or listPortMappings made; NULL is none.
__attribute__((visibility("hidden"))) void freeMappingList(PortMappingNode *list);
}
