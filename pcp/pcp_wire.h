/* SPDX-License-Identifier: BSD-3-Clause */
// The wire formats of PCP (RFC 6887) and NAT-PMP (RFC 6886), with no socket
// and no clock: encoders of the requests the client sends and strict
// decoders of the replies it may accept. A decoder says why it refuses a
// datagram (PmpDrop) and fills its output only when it accepts one, so the
// fuzz target and the tests drive exactly what the client runs.
//
// Return conventions: an encoder returns the length written (0 when the
// buffer is too small); a decoder returns PmpDrop::None when it accepts.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "pcp_client.h"

constexpr uint16_t kPmpServerPort = 5351;
constexpr uint16_t kPmpAnnouncePort = 5350;
constexpr uint8_t kPcpVersion = 2;
constexpr uint8_t kNatPmpVersion = 0;
constexpr uint8_t kPcpOpAnnounce = 0;
constexpr uint8_t kPcpOpMap = 1;
constexpr uint8_t kNatPmpOpAddress = 0;
constexpr uint8_t kNatPmpOpMapTcp = 2;
constexpr uint8_t kPmpResponseBit = 0x80;
constexpr uint8_t kPmpUnsuppVersion = 1; // the same code in both protocols
constexpr uint8_t kPcpProtocolTcp = 6;
constexpr size_t kPcpHeaderSize = 24;
constexpr size_t kPcpMapSize = kPcpHeaderSize + 36;
constexpr size_t kPcpMaxSize = 1100;
constexpr size_t kNatPmpAddressRequestSize = 2;
constexpr size_t kNatPmpAddressReplySize = 12;
constexpr size_t kNatPmpMapRequestSize = 12;
constexpr size_t kNatPmpMapReplySize = 16;
constexpr size_t kNatPmpUnsuppVersionSize = 8;

// Why a datagram was not taken. Each has its own once-a-minute log line.
enum class PmpDrop : uint8_t {
    None,
    Source,          // not from the router's address and port 5351
    Length,          // too short, too long, or not the reply's size
    Version,         // neither the version asked nor a valid version refusal
    Opcode,          // not the request's opcode with the response bit
    Nonce,           // PCP: not this mapping's nonce
    Protocol,        // PCP: not TCP
    InternalPort,    // not our internal port
    ExternalAddress, // PCP: no IPv4-mapped address, or none on success
    Grant,           // a success with no port or no lifetime for a map
    Options,         // PCP: malformed options, or one we must process and cannot
    ResultCode,      // a result code the protocol does not define
    Count
};
const char *pmpDropText(PmpDrop why);

struct PcpMapRequest {
    uint32_t lifetime;
    uint32_t clientAddress;   // network order
    uint8_t nonce[12];
    uint16_t internalPort;
    uint16_t suggestedPort;   // 0: none
    uint32_t suggestedAddress; // network order, 0: none
};

// A reply as taken: the fields of the one kind decoded, the others zero.
struct PmpReply {
    uint8_t version;          // 2 for PCP, 0 for NAT-PMP
    bool unsupportedVersion;  // a NAT-PMP server's refusal of a PCP request
    uint8_t result;
    uint32_t lifetime;
    uint32_t epoch;
    uint16_t internalPort;
    uint16_t externalPort;
    uint32_t externalAddress; // network order
};

size_t pcpEncodeMap(const PcpMapRequest &request, uint8_t *out, size_t size);
size_t natPmpEncodeMap(uint16_t internalPort, uint16_t suggestedPort, uint32_t lifetime,
                       uint8_t *out, size_t size);
size_t natPmpEncodeAddress(uint8_t *out, size_t size);

// The reply to request: a PCP MAP reply, or a NAT-PMP server's
// UNSUPP_VERSION (then only version, unsupportedVersion, result and epoch).
PmpDrop pcpDecodeMap(const uint8_t *data, size_t size, const PcpMapRequest &request,
                     PmpReply *reply);
// The reply to a NAT-PMP TCP mapping request for internalPort that asked
// lifetime (0: a delete).
PmpDrop natPmpDecodeMap(const uint8_t *data, size_t size, uint16_t internalPort,
                        uint32_t lifetime, PmpReply *reply);
// The reply to a NAT-PMP external address request.
PmpDrop natPmpDecodeAddress(const uint8_t *data, size_t size, PmpReply *reply);
// An announcement: PCP's unsolicited ANNOUNCE (result SUCCESS) or NAT-PMP's
// address announcement (an address reply); version, result and epoch.
PmpDrop pmpDecodeAnnouncement(const uint8_t *data, size_t size, PmpReply *reply);

// Whether an epoch of protocol received at nowMs shows that the server lost
// its state since the epoch prevEpoch received at prevMs (both
// CLOCK_MONOTONIC ms, nowMs >= prevMs).
bool pmpEpochLost(PmpProtocol protocol, uint32_t prevEpoch, long long prevMs, uint32_t epoch,
                  long long nowMs);
