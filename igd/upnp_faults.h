/* SPDX-License-Identifier: BSD-3-Clause */
// The UPnP fault codes the control point acts on, named once, and what a
// result of an exchange says about the gateway.
//
// Return conventions of the exchanges read here: igd_internal.h's (0, -1
// for a local failure, pupnp's negative code when no answer came, the
// gateway's positive fault code).
#pragma once

#include "upnp_include.h"

// Some routers refuse a permanent lease with one of these two.
constexpr int kUpnpInvalidArgs = 402;
constexpr int kUpnpActionFailed = 501;
// GetGenericPortMappingEntry past the end of the list.
constexpr int kUpnpSpecifiedArrayIndexInvalid = 713;
// GetSpecificPortMappingEntry: the gateway holds no such mapping.
constexpr int kUpnpNoSuchEntryInArray = 714;
// AddPortMapping: the port is mapped to another host.
constexpr int kUpnpConflictInMappingEntry = 718;

// Whether the gateway answered (its result or its fault).
constexpr bool gatewayAnswered(int rc)
{
    return rc >= 0;
}

// Whether a request may have reached the gateway and been acted on with no
// answer of its own come back. Only the failures that come before a byte
// is sent are known not to: our own (-1, a bad argument), a URL that names
// no host we can reach, no socket, a connection refused or not made. A
// time-out or running out of memory may come after the request went, and
// what may have been made counts as made.
constexpr bool mayHaveReachedGateway(int rc)
{
    return !gatewayAnswered(rc) && rc != -1 && rc != UPNP_E_INVALID_PARAM && rc != UPNP_E_INVALID_URL &&
           rc != UPNP_E_OUTOF_SOCKET && rc != UPNP_E_SOCKET_CONNECT;
}
