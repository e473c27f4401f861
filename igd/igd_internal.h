// IGD control point: declarations shared inside the plug-in only.
#pragma once

#include "nat_traversal.h"
#include "upnp_include.h"

extern "C" {

// New copy of the gateway's NewExternalIPAddress, or NULL when the action
// fails or the address is empty.
__attribute__((visibility("hidden"))) char *getExternalIPAddress(int handle,
                                                                 const UpnpServiceDesc *service);
}
