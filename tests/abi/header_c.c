/* SPDX-License-Identifier: BSD-3-Clause */
/* Compiled as C: the exported header must be valid C, and its records keep
 * the member order that callers on the device rely on. */
#include <stddef.h>
#include <stdio.h>

#include "nat_traversal.h"

/* Holds the layout of the plug-in's records fixed at compile time: a listed member that moves out
   of order stops the build, and main only prints that the program was built. ORDERED compares one
   pair by strict offset, and a chain of pairs fixes the order of the whole run it names. Order
   alone would let a new member in between two others, so the total sizes of PluginInterface and
   PortMappingEntry are pinned as well. */
#define ORDERED(T, a, b) _Static_assert(offsetof(T, a) < offsetof(T, b), #T ": " #a " before " #b)

_Static_assert(offsetof(PluginInterface, version) == 0, "version word first");
_Static_assert(sizeof(((PluginInterface *)0)->version) == 4, "32-bit version word");
ORDERED(PluginInterface, version, init);
ORDERED(PluginInterface, init, start);
ORDERED(PluginInterface, start, stop);
ORDERED(PluginInterface, stop, exit);
ORDERED(PluginInterface, exit, refresh);
ORDERED(PluginInterface, refresh, reload);
/* Six pointers follow the version word: 4 + 6 * 4 = 28 with 4-byte pointers, and 4 + 4 of padding
   + 6 * 8 = 56 with 8-byte ones. */
_Static_assert(sizeof(PluginInterface) == (sizeof(void *) == 4 ? 28 : 56), "no padding but alignment");

_Static_assert(offsetof(TraversalConfig, lock) == 0, "lock first");
ORDERED(TraversalConfig, lock, enabled);
ORDERED(TraversalConfig, enabled, deviceId);
ORDERED(TraversalConfig, deviceId, externalIP);
ORDERED(TraversalConfig, externalIP, port);
ORDERED(TraversalConfig, port, router);
ORDERED(TraversalConfig, router, minPort);
ORDERED(TraversalConfig, minPort, maxPort);
_Static_assert(sizeof(((TraversalConfig *)0)->enabled) == 4, "enabled is 32-bit");
_Static_assert(sizeof(((TraversalConfig *)0)->minPort) == 4, "minPort is 32-bit");
_Static_assert(sizeof(((TraversalConfig *)0)->maxPort) == 4, "maxPort is 32-bit");

_Static_assert(sizeof(((UpnpServiceDesc *)0)->sid) == 44, "Upnp_SID is 44 bytes");
ORDERED(UpnpServiceDesc, serviceType, serviceId);
ORDERED(UpnpServiceDesc, serviceId, controlURL);
ORDERED(UpnpServiceDesc, controlURL, eventSubURL);
ORDERED(UpnpServiceDesc, eventSubURL, SCPDURL);
ORDERED(UpnpServiceDesc, SCPDURL, sid);
ORDERED(UpnpServiceDesc, sid, timeout);

ORDERED(PortMappingEntry, remoteHost, externalPort);
ORDERED(PortMappingEntry, externalPort, protocol);
ORDERED(PortMappingEntry, protocol, internalPort);
ORDERED(PortMappingEntry, internalPort, internalClient);
ORDERED(PortMappingEntry, internalClient, enabled);
ORDERED(PortMappingEntry, enabled, description);
ORDERED(PortMappingEntry, description, leaseDuration);
/* 32 bytes with 4-byte pointers, 64 with 8-byte ones; a ninth pointer would break it. */
_Static_assert(sizeof(PortMappingEntry) == 8 * sizeof(char *), "eight strings");

int main(void)
{
    puts("header compiles as C");
    return 0;
}
