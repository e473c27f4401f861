// SPDX-License-Identifier: BSD-3-Clause
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <string.h>

#include <vector>

#include "pcp_wire.h"

namespace {

using Bytes = std::vector<uint8_t>;

PcpMapRequest request()
{
    PcpMapRequest r{};
    r.lifetime = 3600;
    inet_pton(AF_INET, "198.18.0.2", &r.clientAddress);
    for (int i = 0; i < 12; ++i)
        r.nonce[i] = static_cast<uint8_t>(0xa0 + i);
    r.internalPort = 5000;
    r.suggestedPort = 6000;
    return r;
}

// A server's success reply to request(): port 6000, 192.0.1.1, 120 s, epoch 1000.
Bytes pcpReply()
{
    uint8_t out[kPcpMapSize];
    pcpEncodeMap(request(), out, sizeof out);
    Bytes b(out, out + sizeof out);
    b[1] = 0x81;
    b[4] = 0, b[5] = 0, b[6] = 0, b[7] = 120;
    std::fill(b.begin() + 8, b.begin() + 24, 0);
    b[10] = 0x03, b[11] = 0xe8;
    const uint8_t ext[4] = {192, 0, 1, 1};
    memcpy(b.data() + 56, ext, 4);
    return b;
}

TEST(PcpWire, MapRequestLayout)
{
    uint8_t out[kPcpMapSize];
    EXPECT_EQ(pcpEncodeMap(request(), out, sizeof out - 1), 0u);
    ASSERT_EQ(pcpEncodeMap(request(), out, sizeof out), 60u);
    const Bytes b(out, out + 60);
    const Bytes head = {2, 1, 0, 0, 0, 0, 0x0e, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 198, 18, 0, 2};
    EXPECT_EQ(Bytes(b.begin(), b.begin() + 24), head);
    EXPECT_EQ(b[24], 0xa0);
    EXPECT_EQ(b[35], 0xab);
    const Bytes tail = {6, 0, 0, 0, 0x13, 0x88, 0x17, 0x70, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 0, 0};
    EXPECT_EQ(Bytes(b.begin() + 36, b.end()), tail);
}

TEST(PcpWire, NatPmpRequestLayout)
{
    uint8_t out[12];
    ASSERT_EQ(natPmpEncodeMap(5000, 6000, 7200, out, sizeof out), 12u);
    EXPECT_EQ(Bytes(out, out + 12), (Bytes{0, 2, 0, 0, 0x13, 0x88, 0x17, 0x70, 0, 0, 0x1c, 0x20}));
    ASSERT_EQ(natPmpEncodeAddress(out, sizeof out), 2u);
    EXPECT_EQ(Bytes(out, out + 2), (Bytes{0, 0}));
    EXPECT_EQ(natPmpEncodeMap(1, 1, 1, out, 11), 0u);
}

TEST(PcpWire, PcpReplyTaken)
{
    const Bytes b = pcpReply();
    PmpReply r;
    ASSERT_EQ(pcpDecodeMap(b.data(), b.size(), request(), &r), PmpDrop::None);
    EXPECT_EQ(r.version, 2);
    EXPECT_FALSE(r.unsupportedVersion);
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.lifetime, 120u);
    EXPECT_EQ(r.epoch, 1000u);
    EXPECT_EQ(r.externalPort, 6000);
    char text[16];
    inet_ntop(AF_INET, &r.externalAddress, text, sizeof text);
    EXPECT_STREQ(text, "192.0.1.1");
    // An optional option (code 128 and above), padded: still taken.
    Bytes withOption = b;
    withOption.insert(withOption.end(), {0x80, 0, 0, 3, 1, 2, 3, 0});
    EXPECT_EQ(pcpDecodeMap(withOption.data(), withOption.size(), request(), &r), PmpDrop::None);
}

struct Bad {
    const char *what;
    size_t at;      // byte changed (or the new size when value < 0)
    int value;
    PmpDrop why;
};

TEST(PcpWire, PcpReplyRefusals)
{
    const Bad cases[] = {
        {"version 1", 0, 1, PmpDrop::Version},
        {"request opcode", 1, 0x01, PmpDrop::Opcode},
        {"announce opcode", 1, 0x80, PmpDrop::Opcode},
        {"result 14", 3, 14, PmpDrop::ResultCode},
        {"nonce", 30, 0, PmpDrop::Nonce},
        {"UDP", 36, 17, PmpDrop::Protocol},
        {"internal port", 41, 0x89, PmpDrop::InternalPort},
        {"not IPv4-mapped", 50, 1, PmpDrop::ExternalAddress},
        {"short", 59, -1, PmpDrop::Length},
        {"header only", 24, -1, PmpDrop::Length},
        {"not a multiple of 4", 61, -1, PmpDrop::Length},
        {"too long", 1104, -1, PmpDrop::Length},
    };
    for (const Bad &c : cases) {
        SCOPED_TRACE(c.what);
        Bytes b = pcpReply();
        if (c.value < 0)
            b.resize(c.at, 0x80);
        else
            b[c.at] = static_cast<uint8_t>(c.value);
        PmpReply r;
        memset(&r, 0x5a, sizeof r);
        EXPECT_EQ(pcpDecodeMap(b.data(), b.size(), request(), &r), c.why);
        EXPECT_EQ(r.version, 0x5a) << "nothing written";
    }
    // A success without port, lifetime or address.
    for (size_t at : {42u, 7u, 59u}) {
        Bytes b = pcpReply();
        b[at == 59u ? 56 : at] = 0;
        if (at == 42u)
            b[43] = 0;
        if (at == 59u)
            b[57] = b[58] = b[59] = 0;
        PmpReply r;
        EXPECT_NE(pcpDecodeMap(b.data(), b.size(), request(), &r), PmpDrop::None) << at;
    }
    // Options: one that must be processed, one that runs past the end.
    for (const Bytes &option : {Bytes{0x01, 0, 0, 0}, Bytes{0x80, 0, 0, 8, 1, 2, 3, 4}}) {
        Bytes b = pcpReply();
        b.insert(b.end(), option.begin(), option.end());
        PmpReply r;
        EXPECT_EQ(pcpDecodeMap(b.data(), b.size(), request(), &r), PmpDrop::Options);
    }
}

TEST(PcpWire, ErrorRepliesAndDeletes)
{
    // A refusal copies the request and may grant nothing.
    Bytes b = pcpReply();
    b[3] = 2;
    b[43] = 0, b[42] = 0;
    PmpReply r;
    ASSERT_EQ(pcpDecodeMap(b.data(), b.size(), request(), &r), PmpDrop::None);
    EXPECT_EQ(r.result, 2);
    // Its address zeroed rather than copied: still a refusal.
    std::fill(b.begin() + 44, b.end(), 0);
    ASSERT_EQ(pcpDecodeMap(b.data(), b.size(), request(), &r), PmpDrop::None);
    EXPECT_EQ(r.result, 2);
    EXPECT_EQ(r.externalAddress, 0u);
    // The answer to a delete: lifetime 0, no port needed.
    PcpMapRequest del = request();
    del.lifetime = 0;
    b = pcpReply();
    b[7] = 0;
    EXPECT_EQ(pcpDecodeMap(b.data(), b.size(), del, &r), PmpDrop::None);
}

TEST(PcpWire, NatPmpServersRefusalOfPcp)
{
    const Bytes refusal = {0, 0x81, 0, 1, 0, 0, 0, 7};
    PmpReply r;
    ASSERT_EQ(pcpDecodeMap(refusal.data(), refusal.size(), request(), &r), PmpDrop::None);
    EXPECT_TRUE(r.unsupportedVersion);
    EXPECT_EQ(r.epoch, 7u);
    Bytes padded = refusal;
    padded.resize(16, 0);
    EXPECT_EQ(pcpDecodeMap(padded.data(), padded.size(), request(), &r), PmpDrop::None);
    const Bytes otherCode = {0, 0x81, 0, 2, 0, 0, 0, 7};
    EXPECT_EQ(pcpDecodeMap(otherCode.data(), otherCode.size(), request(), &r), PmpDrop::Version);
    const Bytes otherOp = {0, 0x82, 0, 1, 0, 0, 0, 7};
    EXPECT_EQ(pcpDecodeMap(otherOp.data(), otherOp.size(), request(), &r), PmpDrop::Opcode);
    EXPECT_EQ(pcpDecodeMap(refusal.data(), 7, request(), &r), PmpDrop::Length);
}

TEST(PcpWire, NatPmpReplies)
{
    const Bytes map = {0, 0x82, 0, 0, 0, 0, 0x03, 0xe8, 0x13, 0x88, 0x17, 0x70, 0, 0, 0, 120};
    PmpReply r;
    ASSERT_EQ(natPmpDecodeMap(map.data(), map.size(), 5000, 3600, &r), PmpDrop::None);
    EXPECT_EQ(r.externalPort, 6000);
    EXPECT_EQ(r.lifetime, 120u);
    EXPECT_EQ(r.epoch, 1000u);
    EXPECT_EQ(natPmpDecodeMap(map.data(), map.size(), 5001, 3600, &r), PmpDrop::InternalPort);
    EXPECT_EQ(natPmpDecodeMap(map.data(), 15, 5000, 3600, &r), PmpDrop::Length);
    Bytes udp = map;
    udp[1] = 0x81;
    EXPECT_EQ(natPmpDecodeMap(udp.data(), udp.size(), 5000, 3600, &r), PmpDrop::Opcode);
    Bytes code = map;
    code[3] = 6;
    EXPECT_EQ(natPmpDecodeMap(code.data(), code.size(), 5000, 3600, &r), PmpDrop::ResultCode);
    Bytes noGrant = map;
    noGrant[15] = 0;
    EXPECT_EQ(natPmpDecodeMap(noGrant.data(), noGrant.size(), 5000, 3600, &r), PmpDrop::Grant);
    EXPECT_EQ(natPmpDecodeMap(noGrant.data(), noGrant.size(), 5000, 0, &r), PmpDrop::None)
        << "a delete's answer";

    const Bytes address = {0, 0x80, 0, 0, 0, 0, 0, 9, 192, 0, 1, 1};
    ASSERT_EQ(natPmpDecodeAddress(address.data(), address.size(), &r), PmpDrop::None);
    EXPECT_EQ(r.epoch, 9u);
    EXPECT_EQ(natPmpDecodeAddress(address.data(), 11, &r), PmpDrop::Length);
    EXPECT_EQ(natPmpDecodeAddress(map.data(), map.size(), &r), PmpDrop::Opcode);
}

TEST(PcpWire, Announcements)
{
    Bytes pcp(24, 0);
    pcp[0] = 2, pcp[1] = 0x80, pcp[11] = 5;
    PmpReply r;
    ASSERT_EQ(pmpDecodeAnnouncement(pcp.data(), pcp.size(), &r), PmpDrop::None);
    EXPECT_EQ(r.epoch, 5u);
    const Bytes natPmp = {0, 0x80, 0, 0, 0, 0, 0, 6, 192, 0, 1, 1};
    ASSERT_EQ(pmpDecodeAnnouncement(natPmp.data(), natPmp.size(), &r), PmpDrop::None);
    EXPECT_EQ(r.epoch, 6u);
    Bytes refused = pcp;
    refused[3] = 1;
    EXPECT_EQ(pmpDecodeAnnouncement(refused.data(), refused.size(), &r), PmpDrop::ResultCode);
    Bytes map = pcpReply();
    EXPECT_EQ(pmpDecodeAnnouncement(map.data(), map.size(), &r), PmpDrop::Opcode);
    EXPECT_EQ(pmpDecodeAnnouncement(pcp.data(), 20, &r), PmpDrop::Length);
}

TEST(PcpWire, EpochRule)
{
    struct Case {
        PmpProtocol protocol;
        uint32_t prev;
        long long passedMs;
        uint32_t now;
        bool lost;
    };
    const Case cases[] = {
        {PmpProtocol::Pcp, 1000, 60000, 1060, false},   // kept time
        {PmpProtocol::Pcp, 1000, 0, 999, false},        // one second back: rounding
        {PmpProtocol::Pcp, 1000, 0, 998, true},         // went back
        {PmpProtocol::Pcp, 1000, 60000, 10, true},      // rebooted
        {PmpProtocol::Pcp, 1000, 60000, 1055, false},   // 2 s + 1/16 slack
        {PmpProtocol::Pcp, 1000, 60000, 1050, true},    // fell behind
        {PmpProtocol::Pcp, 1000, 60000, 1200, true},    // ran ahead
        {PmpProtocol::NatPmp, 1000, 60000, 1060, false},
        {PmpProtocol::NatPmp, 1000, 60000, 1053, false}, // 7/8 of the time passed
        {PmpProtocol::NatPmp, 1000, 60000, 1051, true},
        {PmpProtocol::NatPmp, 1000, 0, 998, true},
        {PmpProtocol::NatPmp, 1000, 60000, 5000, false}, // ahead is no loss here
    };
    for (const Case &c : cases)
        EXPECT_EQ(pmpEpochLost(c.protocol, c.prev, 5000, c.now, 5000 + c.passedMs), c.lost)
            << static_cast<int>(c.protocol) << " " << c.prev << " +" << c.passedMs << " " << c.now;
}

} // namespace
