/* SPDX-License-Identifier: BSD-3-Clause */
// IGD control point: declarations shared inside the plug-in only.
//
// Return conventions (as the exported header's): 0 for success, -1 for a
// local failure, pupnp's negative code when no answer came, the gateway's
// positive UPnP fault code; a function that returns a new record or string
// returns NULL instead of a code and says where the code went.
#pragma once

#include "nat_traversal.h"
#include "upnp_include.h"
#include "wan_service.h"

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

// queryExternalIPAddress whose exchange gives up with UPNP_E_CANCELED once
// stop (when not NULL) says true, asked every 100 ms while the gateway
// keeps us waiting. The Until variants below do the same for their
// exported namesakes; a teardown's deletes pass no stop.
__attribute__((visibility("hidden"))) char *queryExternalIPAddressUntil(int handle,
                                                                        const UpnpServiceDesc *service,
                                                                        bool (*stop)(void), int *rc);
__attribute__((visibility("hidden"))) int addPortMappingUntil(int handle, const UpnpServiceDesc *service,
                                                              const PortMappingEntry *entry, int quiet,
                                                              bool (*stop)(void));
__attribute__((visibility("hidden"))) int deletePortMappingUntil(int handle,
                                                                 const UpnpServiceDesc *service,
                                                                 const PortMappingEntry *entry,
                                                                 bool (*stop)(void));

// getPortMappings that asks stop (when not NULL) before each index and
// while each exchange waits. *out
// gets what was read, however the listing ended; the result says how: 0 at
// the gateway's end of the list (fault 713), the gateway's other fault code
// or pupnp's negative code that ended it, -1 when it ended on our side
// (stop said true, the index cap, out of memory).
__attribute__((visibility("hidden"))) int listPortMappings(int handle,
                                                           const UpnpServiceDesc *service,
                                                           bool (*stop)(void),
                                                           PortMappingNode **out);

// GetSpecificPortMappingEntry (IGD WANIPConnection:1, 2.4.15) for key's
// remote host, external port and protocol. 0 with *found a new entry (the
// three keys copied, the rest as the gateway answered), else the exchange's
// code: 714 (NoSuchEntryInArray) when the gateway holds no such mapping,
// another positive fault, or pupnp's negative code when no answer came.
__attribute__((visibility("hidden"))) int getSpecificPortMapping(int handle,
                                                                 const UpnpServiceDesc *service,
                                                                 const PortMappingEntry *key,
                                                                 PortMappingEntry **found);

// Frees a list that getPortMappings or listPortMappings made; NULL is none.
__attribute__((visibility("hidden"))) void freeMappingList(PortMappingNode *list);

}
