/* SPDX-License-Identifier: BSD-3-Clause */
// The UPnP fault codes the control point acts on, named once, and what a
// result of an exchange says about the gateway.
//
// Return conventions of the exchanges read here: igd_internal.h's (0, -1
// for a local failure, pupnp's negative code when no answer came, the
// gateway's positive fault code).
#pragma once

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
// answer of its own come back. A request never sent (a local failure, one
// of pupnp's before it sent) reads the same: what may have been made
// counts as made.
constexpr bool mayHaveReachedGateway(int rc)
{
    return !gatewayAnswered(rc);
}
