/* SPDX-License-Identifier: BSD-3-Clause */
// One mapping, one client per protocol behind it, and the keeper that
// renews it: the core's phases and publication know the mapping only
// through TraversalState (currentIP, currentPort, mappingActive) and this
// interface, never which protocol made it.
//
// Return conventions: as plugin_internal.h's. A renewal has three outcomes
// (RenewResult); the keeper's entries return nothing.
#pragma once

#include <stdint.h>

#include "plugin_internal.h"

enum class RenewResult {
    Renewed,  // the router holds it again; *lifetime says for how long (0: for good)
    NoAnswer, // nothing came back: tried again before the lifetime runs out
    Refused,  // the router answered no: tried again while the lifetime lasts, then set up again
    Lost,     // the router gave it to another or lost it: the client set it up again
};

// A protocol's side of the one mapping. The state's `client` names the one
// that made the mapping; every member is called with both locks held,
// except `remove` (stateLock only, as a teardown holds it).
struct MappingClient {
    const char *name; // as the log and the status say it: "UPnP", "PCP", "NAT-PMP"
    // What the router granted to the mapping just made: seconds, 0 for good.
    uint32_t (*granted)(TraversalState &s);
    // Makes the mapping again on the router, with no host call.
    RenewResult (*renew)(TraversalState &s, TraversalConfig &cfg, uint32_t *lifetime);
    // Deletes what this client may have left on the router.
    void (*remove)(TraversalState &s);
};

// The IGD client (mapping.cpp): the worker sets the mapping up, these keep
// and delete it.
extern const MappingClient upnpClient;

// What a teardown deletes on the router: the IGD's mapping and a lost add
// when a service is known, another client's mapping through that client.
// Caller holds stateLock.
void removeMappings(TraversalState &s);

// The keeper (keeper.cpp): one thread of the plug-in's own, started when
// there is first something to keep, joined by exit. Its deadlines are per
// generation of the state: a teardown's, or a new setup's, make older ones
// void. Every entry is called with stateLock held unless it says otherwise.

// A mapping was just made by s.client: it is renewed at about half of what
// the router granted (0: never).
void keeperMapped(TraversalState &s);
// A search began: the other protocols are tried at the router shortly
// after, unless an IGD of the router is chosen by then. Any locks or none.
void keeperSearchStarted(void);
// The IGD of the router cannot be used or refused every add (or another
// protocol's mapping was refused its renewal): the other protocols are
// tried at once. Any locks or none.
void keeperIgdFailed(void);
// The gateway seems to have restarted (evidence, said as `said`): our
// mapping is checked (recheckGateway) on the keeper's thread after a delay
// drawn per device up to gatewayCheckSpreadMs, so that the devices behind
// one router do not all ask it in the same second. Evidence while a check
// of the same generation is due joins that check. Any locks or none.
void keeperCheckGateway(const char *said, GatewayEvidence evidence, unsigned generation);
// The state was emptied: a check still due is dropped. Any locks or none.
void keeperForgetCheck(void);
// Exit: no lock held; ends the thread and waits for it.
void keeperStop(void);
// The chosen gateway's description could not be read: its setup is tried
// again in delayMs (retryUnreadDescription), for that generation. Caller
// holds stateLock.
void keeperRetryDescription(long long delayMs, unsigned generation);
// No gateway is chosen: the next search in delayMs (searchGatewayAgain).
// Any locks or none.
void keeperSearchAgain(long long delayMs);
// A gateway was chosen, or the traversal stops: the search schedule ends.
// Any locks or none.
void keeperSearchSettled(void);
// A stop: no retry of a description nor search is left pending. Any locks
// or none.
void keeperCancelRetries(void);

// For tests: the keeper's next deadline (CLOCK_MONOTONIC ms; 0: none) and
// what it is for. Then the keeper thread's body.
enum class KeeperJob { None, Renew, TryOthers, Describe, Search, CheckGateway };
long long keeperDeadline(KeeperJob *job);
void *keeperThreadBody(void *);

// The other protocols at the router (pmp_mapping.cpp, only with NT_PCP):
// one attempt to map there when no mapping is made and no IGD setup runs.
// No lock held; true when it mapped and published.
bool tryOtherProtocols(void);
// Whether that code is built in.
extern const bool otherProtocolsBuiltIn;
