/* SPDX-License-Identifier: BSD-3-Clause */
#include "pcp_wire.h"

#include <string.h>

namespace {

void put16(uint8_t *p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

void put32(uint8_t *p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

uint16_t get16(const uint8_t *p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

uint32_t get32(const uint8_t *p)
{
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

// An IPv4 address (network order) as the IPv4-mapped IPv6 address
// ::ffff:a.b.c.d that PCP's address fields carry.
void putMapped(uint8_t *p, uint32_t address)
{
    memset(p, 0, 10);
    p[10] = 0xff;
    p[11] = 0xff;
    memcpy(p + 12, &address, 4);
}

bool getMapped(const uint8_t *p, uint32_t *address)
{
    static const uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (memcmp(p, prefix, sizeof prefix) != 0)
        return false;
    memcpy(address, p + 12, 4);
    return true;
}

// PCP options after the MAP data: each a 4-byte header (code, reserved,
// length) and its data padded to 4. We send none, so a server may add only
// optional ones (code 128 and above); anything that must be processed, or
// that runs past the datagram, refuses the reply.
bool optionsValid(const uint8_t *p, size_t size)
{
    while (size > 0) {
        if (size < 4)
            return false;
        const uint8_t code = p[0];
        const size_t length = get16(p + 2);
        const size_t padded = (length + 3) & ~static_cast<size_t>(3);
        if (code < 128 || padded > size - 4)
            return false;
        p += 4 + padded;
        size -= 4 + padded;
    }
    return true;
}

// A NAT-PMP server's answer to a request of another version: version 0,
// our opcode with the response bit, UNSUPP_VERSION, its epoch. RFC 6886
// gives it 8 bytes; longer is padding of servers that send their usual
// reply size, and is taken up to the PCP bound.
PmpDrop decodeUnsupportedVersion(const uint8_t *data, size_t size, uint8_t opcode,
                                 PmpReply *reply)
{
    if (size < kNatPmpUnsuppVersionSize || size > kPcpMaxSize)
        return PmpDrop::Length;
    if (data[1] != (opcode | kPmpResponseBit))
        return PmpDrop::Opcode;
    if (get16(data + 2) != kPmpUnsuppVersion)
        return PmpDrop::Version;
    memset(reply, 0, sizeof *reply);
    reply->version = kNatPmpVersion;
    reply->unsupportedVersion = true;
    reply->result = kPmpUnsuppVersion;
    reply->epoch = get32(data + 4);
    return PmpDrop::None;
}

// NAT-PMP's common head: version 0, opcode with the response bit, a 16-bit
// result code of the protocol's five.
PmpDrop natPmpHead(const uint8_t *data, size_t size, size_t expected, uint8_t opcode)
{
    if (size < 2)
        return PmpDrop::Length;
    if (data[0] != kNatPmpVersion)
        return PmpDrop::Version;
    if (data[1] != (opcode | kPmpResponseBit))
        return PmpDrop::Opcode;
    if (size != expected)
        return PmpDrop::Length;
    if (get16(data + 2) > 5)
        return PmpDrop::ResultCode;
    return PmpDrop::None;
}

} // namespace

const char *pmpDropText(PmpDrop why)
{
    switch (why) {
    case PmpDrop::None: return "accepted";
    case PmpDrop::Source: return "not from the router's port 5351";
    case PmpDrop::Length: return "wrong length";
    case PmpDrop::Version: return "wrong version";
    case PmpDrop::Opcode: return "wrong opcode";
    case PmpDrop::Nonce: return "wrong nonce";
    case PmpDrop::Protocol: return "wrong protocol";
    case PmpDrop::InternalPort: return "wrong internal port";
    case PmpDrop::ExternalAddress: return "no IPv4 external address";
    case PmpDrop::Grant: return "a success without port or lifetime";
    case PmpDrop::Options: return "options it cannot take";
    case PmpDrop::ResultCode: return "unknown result code";
    case PmpDrop::Count: break;
    }
    return "unknown";
}

size_t pcpEncodeMap(const PcpMapRequest &request, uint8_t *out, size_t size)
{
    if (size < kPcpMapSize)
        return 0;
    memset(out, 0, kPcpMapSize);
    out[0] = kPcpVersion;
    out[1] = kPcpOpMap;
    put32(out + 4, request.lifetime);
    putMapped(out + 8, request.clientAddress);
    uint8_t *map = out + kPcpHeaderSize;
    memcpy(map, request.nonce, 12);
    map[12] = kPcpProtocolTcp;
    put16(map + 16, request.internalPort);
    put16(map + 18, request.suggestedPort);
    putMapped(map + 20, request.suggestedAddress);
    return kPcpMapSize;
}

size_t natPmpEncodeMap(uint16_t internalPort, uint16_t suggestedPort, uint32_t lifetime,
                       uint8_t *out, size_t size)
{
    if (size < kNatPmpMapRequestSize)
        return 0;
    memset(out, 0, kNatPmpMapRequestSize);
    out[0] = kNatPmpVersion;
    out[1] = kNatPmpOpMapTcp;
    put16(out + 4, internalPort);
    put16(out + 6, suggestedPort);
    put32(out + 8, lifetime);
    return kNatPmpMapRequestSize;
}

size_t natPmpEncodeAddress(uint8_t *out, size_t size)
{
    if (size < kNatPmpAddressRequestSize)
        return 0;
    out[0] = kNatPmpVersion;
    out[1] = kNatPmpOpAddress;
    return kNatPmpAddressRequestSize;
}

PmpDrop pcpDecodeMap(const uint8_t *data, size_t size, const PcpMapRequest &request,
                     PmpReply *reply)
{
    if (size < 2)
        return PmpDrop::Length;
    if (data[0] == kNatPmpVersion)
        return decodeUnsupportedVersion(data, size, kPcpOpMap, reply);
    if (data[0] != kPcpVersion)
        return PmpDrop::Version;
    if (data[1] != (kPcpOpMap | kPmpResponseBit))
        return PmpDrop::Opcode;
    if (size < kPcpMapSize || size > kPcpMaxSize || size % 4 != 0)
        return PmpDrop::Length;
    const uint8_t result = data[3];
    if (result > 13)
        return PmpDrop::ResultCode;
    const uint8_t *map = data + kPcpHeaderSize;
    if (memcmp(map, request.nonce, 12) != 0)
        return PmpDrop::Nonce;
    if (map[12] != kPcpProtocolTcp)
        return PmpDrop::Protocol;
    if (get16(map + 16) != request.internalPort)
        return PmpDrop::InternalPort;
    if (!optionsValid(data + kPcpMapSize, size - kPcpMapSize))
        return PmpDrop::Options;
    // A refusal's address is not used: servers that zero it instead of
    // copying ours still refuse.
    uint32_t external = 0;
    if (!getMapped(map + 20, &external) && result == 0)
        return PmpDrop::ExternalAddress;
    const uint32_t lifetime = get32(data + 4);
    const uint16_t port = get16(map + 18);
    if (result == 0 && request.lifetime != 0) {
        if (port == 0 || lifetime == 0)
            return PmpDrop::Grant;
        if (external == 0)
            return PmpDrop::ExternalAddress;
    }
    memset(reply, 0, sizeof *reply);
    reply->version = kPcpVersion;
    reply->result = result;
    reply->lifetime = lifetime;
    reply->epoch = get32(data + 8);
    reply->internalPort = request.internalPort;
    reply->externalPort = port;
    reply->externalAddress = external;
    return PmpDrop::None;
}

PmpDrop natPmpDecodeMap(const uint8_t *data, size_t size, uint16_t internalPort,
                        uint32_t requested, PmpReply *reply)
{
    const PmpDrop head = natPmpHead(data, size, kNatPmpMapReplySize, kNatPmpOpMapTcp);
    if (head != PmpDrop::None)
        return head;
    if (get16(data + 8) != internalPort)
        return PmpDrop::InternalPort;
    const uint8_t result = static_cast<uint8_t>(get16(data + 2));
    const uint16_t port = get16(data + 10);
    const uint32_t lifetime = get32(data + 12);
    if (result == 0 && requested != 0 && (port == 0 || lifetime == 0))
        return PmpDrop::Grant;
    memset(reply, 0, sizeof *reply);
    reply->version = kNatPmpVersion;
    reply->result = result;
    reply->epoch = get32(data + 4);
    reply->internalPort = internalPort;
    reply->externalPort = port;
    reply->lifetime = lifetime;
    return PmpDrop::None;
}

PmpDrop natPmpDecodeAddress(const uint8_t *data, size_t size, PmpReply *reply)
{
    const PmpDrop head = natPmpHead(data, size, kNatPmpAddressReplySize, kNatPmpOpAddress);
    if (head != PmpDrop::None)
        return head;
    memset(reply, 0, sizeof *reply);
    reply->version = kNatPmpVersion;
    reply->result = static_cast<uint8_t>(get16(data + 2));
    reply->epoch = get32(data + 4);
    memcpy(&reply->externalAddress, data + 8, 4);
    return PmpDrop::None;
}

PmpDrop pmpDecodeAnnouncement(const uint8_t *data, size_t size, PmpReply *reply)
{
    if (size < 2)
        return PmpDrop::Length;
    if (data[0] == kNatPmpVersion) {
        PmpReply address;
        const PmpDrop d = natPmpDecodeAddress(data, size, &address);
        if (d != PmpDrop::None)
            return d;
        if (address.result != 0)
            return PmpDrop::ResultCode;
        *reply = address;
        return PmpDrop::None;
    }
    if (data[0] != kPcpVersion)
        return PmpDrop::Version;
    if (data[1] != (kPcpOpAnnounce | kPmpResponseBit))
        return PmpDrop::Opcode;
    if (size < kPcpHeaderSize || size > kPcpMaxSize || size % 4 != 0)
        return PmpDrop::Length;
    if (data[3] != 0)
        return PmpDrop::ResultCode;
    if (!optionsValid(data + kPcpHeaderSize, size - kPcpHeaderSize))
        return PmpDrop::Options;
    memset(reply, 0, sizeof *reply);
    reply->version = kPcpVersion;
    reply->epoch = get32(data + 8);
    return PmpDrop::None;
}

bool pmpEpochLost(PmpProtocol protocol, uint32_t prevEpoch, long long prevMs, uint32_t epoch,
                  long long nowMs)
{
    const long long client = nowMs > prevMs ? nowMs - prevMs : 0;
    const long long server = (static_cast<long long>(epoch) - prevEpoch) * 1000;
    if (protocol == PmpProtocol::NatPmp) {
        // Lost when the new epoch is more than a second below the previous
        // one plus 7/8 of the time passed here (clocks may differ that much).
        return server + 1000 < client * 7 / 8;
    }
    // Back by more than one second, or server and client time passed
    // disagreeing by more than 2 s plus 1/16 of either.
    if (static_cast<long long>(epoch) + 1 < prevEpoch)
        return true;
    return client + 2000 < server - server / 16 || server + 2000 < client - client / 16;
}
