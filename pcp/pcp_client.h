/* SPDX-License-Identifier: BSD-3-Clause */
// PCP (RFC 6887) and NAT-PMP (RFC 6886) client for one TCP mapping at the
// router, UDP port 5351, the router's own address only. The two share the
// port and the version byte (PCP 2, NAT-PMP 0), so one client speaks both,
// as libtorrent's and Tailscale's do. Every call is synchronous on the
// caller's thread with its own socket, bounded by its retransmission
// schedule, and asks stop (when not NULL) at least every 100 ms while it
// waits. Nothing here keeps state between calls: the mapping record does.
//
// Return conventions: 0 for success; kPmpFailed for a local failure (a
// socket, an argument that is no dotted quad); kPmpNoAnswer when the
// retransmissions ended with no valid reply; kPmpStopped when stop said
// true; a positive code for the server's refusal: PCP's result code (1-13)
// as it is, NAT-PMP's (1-5) plus kPmpNatPmpResultBase.
#pragma once

#include <stddef.h>
#include <stdint.h>

constexpr int kPmpFailed = -1;
constexpr int kPmpNoAnswer = -2;
constexpr int kPmpStopped = -3;
constexpr int kPmpNatPmpResultBase = 100;

enum class PmpProtocol : uint8_t { None, Pcp, NatPmp };

// One mapping as the server granted it. Zero it before the first pmpMap.
struct PmpMapping {
    PmpProtocol protocol;     // which protocol made it; None before the first map
    uint16_t internalPort;    // ours, as asked
    uint16_t externalPort;    // suggested on input (0: none), granted on output
    uint32_t lifetime;        // granted, in seconds
    char externalAddress[16]; // dotted quad: PCP's assigned address, NAT-PMP's opcode 0 answer
    uint32_t epoch;           // the server's epoch in the last valid reply
    long long epochSeenMs;    // CLOCK_MONOTONIC ms when that reply came (0: none yet)
    uint8_t nonce[12];        // PCP's mapping nonce: drawn once per mapping, kept for renewals and the delete
};

extern "C" {

// Maps TCP internalPort of internalAddress at router (both dotted quads)
// for lifetime seconds, or renews the mapping when mapping->protocol is
// set (same protocol, same nonce). A first map tries PCP, and a server
// that answers with NAT-PMP's UNSUPP_VERSION (version 0) is asked again
// with NAT-PMP (RFC 6887 section 9). On 0, *mapping holds what was granted
// and *epochWentBack (when not NULL) says whether the reply's epoch shows
// that the server lost its state since the reply mapping held before (RFC
// 6887 section 8.5, RFC 6886 section 3.6): the caller sets everything up
// again. On any other result *mapping is unchanged.
__attribute__((visibility("hidden"))) int pmpMap(const char *router, const char *internalAddress,
                                                 uint16_t internalPort, uint32_t lifetime,
                                                 bool (*stop)(void), PmpMapping *mapping,
                                                 bool *epochWentBack);

// Deletes the mapping (lifetime 0, same protocol and nonce). 0, or the
// codes above.
__attribute__((visibility("hidden"))) int pmpDelete(const char *router, const char *internalAddress,
                                                    const PmpMapping *mapping, bool (*stop)(void));

// A socket for the servers' announcements (PCP's unsolicited ANNOUNCE and
// NAT-PMP's address announcement, both sent to 224.0.0.1:5350),
// non-blocking and close-on-exec; -1 when it cannot be opened.
__attribute__((visibility("hidden"))) int pmpOpenAnnouncements(void);

// Reads one datagram from that socket: 1 when it is a valid announcement
// from router (source router:5351, length, version and opcode checked),
// its epoch in *epoch; 0 when it was dropped (logged at priority 7 at most
// once per kind a minute); -1 when there was nothing to read.
__attribute__((visibility("hidden"))) int pmpReadAnnouncement(int fd, const char *router,
                                                              uint32_t *epoch);

// Whether an epoch the server sent at nowMs (pmpNowMs's clock: an
// announcement's) shows that it lost its state since the reply mapping
// holds: the same check pmpMap makes on its replies. false for a mapping
// with no reply yet.
__attribute__((visibility("hidden"))) bool pmpEpochWentBack(const PmpMapping *mapping,
                                                            uint32_t epoch, long long nowMs);

// CLOCK_MONOTONIC in ms, the clock of epochSeenMs.
__attribute__((visibility("hidden"))) long long pmpNowMs(void);
}
