// SPDX-License-Identifier: BSD-3-Clause
// The PCP / NAT-PMP client against fake-pcp over a real veth pair: what it
// returns, what the server received (and when), what it logs. Each test
// runs in its own pair of namespaces (one process each: the drop log's
// once-a-minute memory is the process's).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <syslog.h>
#include <poll.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>

#include "fake_pcp_handle.h"
#include "log_capture.h"
#include "pcp_client.h"

namespace {

// Drives the client's map, delete and announcement calls and checks them from three sides: the
// returned code and record, the datagrams the fake server stored, and the captured log lines. A
// typical test starts a FakePcp in some mode, calls the client with the router and device
// addresses, then compares what the server received with the expected sequence. Timing tests
// measure with the client's own clock. The captured logs and the stop flag are shared by the whole
// process, so the fixture resets both before each test.
const char *gw() { return getenv("NT_GW_IP") ? getenv("NT_GW_IP") : "198.18.0.1"; }
const char *dev() { return getenv("NT_DEV_IP") ? getenv("NT_DEV_IP") : "198.18.0.2"; }
constexpr const char *kOtherAddress = "198.18.0.9";

// Atomic because a test can set it from one thread while pmpMap asks for it on another.
std::atomic<bool> stopFlag{false};
bool stopAsked() { return stopFlag.load(); }

long long msNow() { return pmpNowMs(); }

// A macro because GTEST_SKIP returns from the function it stands in; in a helper the test body
// would go on. It must come before a FakePcp is made.
#define NEED_FAKE()                                                                                \
    do {                                                                                           \
        if (!FakePcp::available())                                                                 \
            GTEST_SKIP() << "run under tests/netns/netns-run with NT_FAKE_PCP";                    \
    } while (0)

// A PCP request has a 24-byte header, and the MAP part opens with the 12-byte nonce, so the
// datagram must hold at least 36 bytes.
std::vector<uint8_t> nonceOf(const Received &r)
{
    return std::vector<uint8_t>(r.bytes.begin() + 24, r.bytes.begin() + 36);
}
// Big-endian from offset 4, where PCP keeps it: bytes 00 00 0e 10 give 3600. NAT-PMP keeps its
// lifetime elsewhere.
uint32_t lifetimeOf(const Received &r)
{
    return uint32_t(r.bytes[4]) << 24 | uint32_t(r.bytes[5]) << 16 | uint32_t(r.bytes[6]) << 8 |
           r.bytes[7];
}
// Version 2, opcode MAP and exactly 60 bytes: 24 of header and 36 of MAP data, so a request with
// options would not match.
bool isPcpMap(const Received &r) { return r.bytes.size() == 60 && r.bytes[0] == 2 && r.bytes[1] == 1; }
// NAT-PMP is version 0. Opcode 0 asks for the external address and 2 maps a TCP port.
bool isNatPmp(const Received &r, uint8_t op)
{
    return r.bytes.size() >= 2 && r.bytes[0] == 0 && r.bytes[1] == op;
}

class PcpClient : public ::testing::Test {
protected:
    void SetUp() override
    {
        clearCapturedLogs();
        stopFlag = false;
    }
};

TEST_F(PcpClient, MapRenewDeleteKeepTheNonce)
{
    NEED_FAKE();
    FakePcp fake;
    PmpMapping m{};
    m.externalPort = 5000;
    // Starts as true so that the false checked below proves the client wrote it.
    bool back = true;
    ASSERT_EQ(pmpMap(gw(), dev(), 5000, 3600, stopAsked, &m, &back), 0) << dumpLogs();
    EXPECT_EQ(m.protocol, PmpProtocol::Pcp);
    EXPECT_EQ(m.internalPort, 5000);
    EXPECT_EQ(m.externalPort, 5000);
    EXPECT_EQ(m.lifetime, 3600u);
    EXPECT_STREQ(m.externalAddress, "192.0.1.1");
    EXPECT_GE(m.epoch, 1000u);
    EXPECT_GT(m.epochSeenMs, 0);
    EXPECT_FALSE(back);
    // The server's own table, checked apart from what the client reports.
    EXPECT_EQ(fake.command("mappings"), "ok 5000->5000");

    auto got = fake.received();
    ASSERT_EQ(got.size(), 1u);
    ASSERT_TRUE(isPcpMap(got[0]));
    EXPECT_EQ(got[0].source.substr(0, got[0].source.find(':')), dev());
    // The client address field: our address, IPv4-mapped.
    const uint8_t mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 198, 18, 0, 2};
    EXPECT_EQ(memcmp(got[0].bytes.data() + 8, mapped, 16), 0);
    // The protocol byte follows the nonce; 6 is TCP's IP protocol number.
    EXPECT_EQ(got[0].bytes[36], 6) << "TCP";
    const std::vector<uint8_t> nonce = nonceOf(got[0]);
    EXPECT_NE(nonce, std::vector<uint8_t>(12, 0));
    EXPECT_EQ(memcmp(m.nonce, nonce.data(), 12), 0);

    ASSERT_EQ(pmpMap(gw(), dev(), 5000, 3600, stopAsked, &m, &back), 0) << dumpLogs();
    EXPECT_FALSE(back);
    ASSERT_EQ(pmpDelete(gw(), dev(), &m, stopAsked), 0);
    got = fake.received();
    ASSERT_EQ(got.size(), 3u);
    // A PCP server ties a mapping to its nonce, so a renewal or delete with a new one would be
    // refused.
    EXPECT_EQ(nonceOf(got[1]), nonce) << "renewal";
    EXPECT_EQ(nonceOf(got[2]), nonce) << "delete";
    // PCP has no delete opcode: a MAP request with lifetime 0 removes the mapping.
    EXPECT_EQ(lifetimeOf(got[2]), 0u);
    EXPECT_EQ(fake.command("mappings"), "ok");

    // Another mapping draws another nonce.
    PmpMapping other{};
    ASSERT_EQ(pmpMap(gw(), dev(), 5001, 60, stopAsked, &other, nullptr), 0);
    EXPECT_NE(memcmp(other.nonce, m.nonce, 12), 0);
}

TEST_F(PcpClient, GrantedLifetimeIsTheServers)
{
    NEED_FAKE();
    FakePcp fake({"--lifetime", "120"});
    PmpMapping m{};
    ASSERT_EQ(pmpMap(gw(), dev(), 5000, 3600, stopAsked, &m, nullptr), 0);
    // The record holds what was granted, not what was asked, so a renewal timed by it comes before
    // the server drops the mapping.
    EXPECT_EQ(m.lifetime, 120u);
    EXPECT_EQ(lifetimeOf(fake.received().at(0)), 3600u) << "asked";
}

TEST_F(PcpClient, NatPmpOnlyServer)
{
    NEED_FAKE();
    FakePcp fake({"--mode", "natpmp", "--lifetime", "120"});
    PmpMapping m{};
    m.externalPort = 6000;
    bool back = true;
    ASSERT_EQ(pmpMap(gw(), dev(), 5000, 3600, stopAsked, &m, &back), 0) << dumpLogs();
    EXPECT_EQ(m.protocol, PmpProtocol::NatPmp);
    EXPECT_EQ(m.externalPort, 6000);
    EXPECT_EQ(m.lifetime, 120u);
    EXPECT_STREQ(m.externalAddress, "192.0.1.1");
    EXPECT_FALSE(back);
    auto got = fake.received();
    // Three datagrams: the PCP request, the NAT-PMP mapping, then the address query, needed
    // because a NAT-PMP mapping reply carries no external address.
    ASSERT_EQ(got.size(), 3u);
    EXPECT_TRUE(isPcpMap(got[0]));
    EXPECT_TRUE(isNatPmp(got[1], 2));
    EXPECT_TRUE(isNatPmp(got[2], 0));

    // Renewal and delete speak NAT-PMP at once.
    ASSERT_EQ(pmpMap(gw(), dev(), 5000, 3600, stopAsked, &m, &back), 0);
    EXPECT_FALSE(back);
    ASSERT_EQ(pmpDelete(gw(), dev(), &m, stopAsked), 0);
    got = fake.received();
    // The renewal adds a mapping and an address query, the delete a single request: 3 + 2 + 1 = 6.
    ASSERT_EQ(got.size(), 6u);
    EXPECT_TRUE(isNatPmp(got[3], 2));
    EXPECT_TRUE(isNatPmp(got[4], 0));
    ASSERT_TRUE(isNatPmp(got[5], 2));
    ASSERT_EQ(got[5].bytes.size(), 12u);
    EXPECT_EQ(got[5].bytes[6] << 8 | got[5].bytes[7], 0) << "no suggested port in a delete";
    // NAT-PMP has the lifetime at offset 8. Dropping the first four bytes moves it to offset 4,
    // where lifetimeOf looks.
    EXPECT_EQ(lifetimeOf(Received{0, "", {got[5].bytes.begin() + 4, got[5].bytes.end()}}), 0u);
    EXPECT_EQ(fake.command("mappings"), "ok");
}

// A PCP mapping's server that now refuses PCP (a firmware change, a reset
// to NAT-PMP only): the renewal maps over NAT-PMP and says the state is gone.
TEST_F(PcpClient, RenewalOnAServerThatDroppedPcp)
{
    NEED_FAKE();
    FakePcp fake;
    PmpMapping m{};
    ASSERT_EQ(pmpMap(gw(), dev(), 5000, 3600, stopAsked, &m, nullptr), 0);
    ASSERT_EQ(m.protocol, PmpProtocol::Pcp);
    EXPECT_EQ(fake.command("mode natpmp"), "ok");
    bool back = false;
    ASSERT_EQ(pmpMap(gw(), dev(), 5000, 3600, stopAsked, &m, &back), 0);
    EXPECT_EQ(m.protocol, PmpProtocol::NatPmp);
    EXPECT_TRUE(back);
    // The first PCP map, the PCP renewal, the NAT-PMP map and its address query.
    EXPECT_EQ(fake.received().size(), 4u);
}

struct Refusal {
    const char *mode;
    int result;
    int expected;
};

class Refused : public PcpClient, public ::testing::WithParamInterface<Refusal> {};

TEST_P(Refused, CodeReturnedMappingUnchanged)
{
    NEED_FAKE();
    const Refusal r = GetParam();
    FakePcp fake({"--mode", r.mode, "--result", std::to_string(r.result)});
    PmpMapping m{};
    m.externalPort = 7000;
    PmpMapping before = m;
    EXPECT_EQ(pmpMap(gw(), dev(), 5000, 3600, stopAsked, &m, nullptr), r.expected);
    // The whole record is compared, so a refusal may not leave even one field, such as the
    // protocol or the nonce, half updated.
    EXPECT_EQ(memcmp(&m, &before, sizeof m), 0);
    // In natpmp mode the PCP try comes first and the refused mapping gets no address query, which
    // makes two. A PCP result code ends the call without a try over NAT-PMP, which makes one.
    EXPECT_EQ(fake.received().size(), std::string(r.mode) == "natpmp" ? 2u : 1u);
}

// PCP codes come back as they are, NAT-PMP codes above a base, so the two cannot be confused. The
// protocols number their refusals differently: 8 is expected as base + 4 and 11 as base + 3.
INSTANTIATE_TEST_SUITE_P(Codes, Refused,
                         ::testing::Values(Refusal{"both", 2, 2}, Refusal{"both", 8, 8},
                                           Refusal{"both", 11, 11},
                                           Refusal{"natpmp", 2, kPmpNatPmpResultBase + 2},
                                           Refusal{"natpmp", 8, kPmpNatPmpResultBase + 4},
                                           Refusal{"natpmp", 11, kPmpNatPmpResultBase + 3}));

struct Hostile {
    const char *mode;
    const char *line; // the one debug line; nullptr: the kernel keeps it from the socket
};

class Dropped : public PcpClient, public ::testing::WithParamInterface<Hostile> {};

// The bad reply is dropped (and logged once); the client keeps waiting and
// takes the good reply to its retransmission.
TEST_P(Dropped, ThenTheGoodReplyIsTaken)
{
    NEED_FAKE();
    const Hostile h = GetParam();
    std::vector<std::string> args = {"--mode", h.mode};
    if (std::string(h.mode) == "other-address") {
        // Runs in the gateway's namespace and before the fake starts, so the address exists
        // whenever the fake uses it.
        ASSERT_EQ(system((std::string(getenv("NT_GW_EXEC")) + " ip addr add " + kOtherAddress +
                          "/24 dev " + (getenv("NT_GW_IF") ? getenv("NT_GW_IF") : "nt-gw0"))
                             .c_str()),
                  0);
        args.insert(args.end(), {"--other-address", kOtherAddress});
    }
    FakePcp fake(args);
    PmpMapping m{};
    const long long t0 = msNow();
    // pmpMap blocks until a good reply comes, so it runs on its own thread while this one watches
    // and switches the server. The record m may be read only after done.get().
    auto done = std::async(std::launch::async,
                           [&] { return pmpMap(gw(), dev(), 5000, 3600, stopAsked, &m, nullptr); });
    const std::string text = std::string("PCP/NAT-PMP datagram from ") + (h.line ? h.line : "");
    // Waits up to 2 s for the first request. Switching the mode earlier would let that request get
    // the good reply, and nothing would be dropped.
    for (int i = 0; i < 200 && fake.received().empty(); ++i)
        usleep(10000);
    if (h.line) {
        for (int i = 0; i < 200 && countLog(LOG_DEBUG, text) == 0; ++i)
            usleep(10000);
        ASSERT_EQ(countLog(LOG_DEBUG, text), 1) << dumpLogs();
    } else {
        // No log line shows that the bad reply went out, so a fixed pause stands in for it, well
        // short of the retransmission at about 3 s.
        usleep(300000);
    }
    EXPECT_EQ(fake.command("mode both"), "ok");
    ASSERT_EQ(done.get(), 0) << dumpLogs();
    const long long took = msNow() - t0;
    // The good reply answers the first retransmission, due 3 s after the request, or 2.7 s with
    // the full 10 % taken off.
    EXPECT_GE(took, 2700);
    EXPECT_LT(took, 4500);
    EXPECT_EQ(m.protocol, PmpProtocol::Pcp);
    // The request that got the bad reply and one retransmission; a bad reply must not trigger an
    // extra send.
    EXPECT_EQ(fake.received().size(), 2u);
    EXPECT_EQ(logsStartingWith("PCP/NAT-PMP datagram from").size(), h.line ? 1u : 0u) << dumpLogs();
}

INSTANTIATE_TEST_SUITE_P(
    Replies, Dropped,
    ::testing::Values(Hostile{"other-address", nullptr}, Hostile{"other-port", nullptr},
                      Hostile{"wrong-nonce", "198.18.0.1:5351 dropped: wrong nonce"},
                      Hostile{"truncated", "198.18.0.1:5351 dropped: wrong length"}),
    [](const ::testing::TestParamInfo<Hostile> &i) {
        // A gtest parameter name may not hold a dash: "other-port" becomes "other_port".
        std::string n = i.param.mode;
        for (char &c : n)
            if (c == '-')
                c = '_';
        return n;
    });

// Three wrong nonces over the whole schedule: one line, then no answer.
TEST_F(PcpClient, DropLoggedOncePerKind)
{
    NEED_FAKE();
    FakePcp fake({"--mode", "wrong-nonce"});
    PmpMapping m{};
    EXPECT_EQ(pmpMap(gw(), dev(), 5000, 3600, stopAsked, &m, nullptr), kPmpNoAnswer);
    EXPECT_EQ(fake.received().size(), 3u);
    EXPECT_EQ(logsStartingWith("PCP/NAT-PMP datagram from").size(), 1u) << dumpLogs();
}

TEST_F(PcpClient, SilenceEndsWithinTheBound)
{
    NEED_FAKE();
    FakePcp fake({"--mode", "silent"});
    PmpMapping m{};
    const long long t0 = msNow();
    EXPECT_EQ(pmpMap(gw(), dev(), 5000, 3600, stopAsked, &m, nullptr), kPmpNoAnswer);
    const long long took = msNow() - t0;
    // The sends at about 0, 3 and 9 s leave some 3 s of waiting after the last one, 12 s in all.
    EXPECT_GE(took, 11900);
    EXPECT_LT(took, 12600);
    const auto got = fake.received();
    ASSERT_EQ(got.size(), 3u);
    for (const auto &r : got) {
        EXPECT_TRUE(isPcpMap(r));
    }
    // 3 s and 6 s apart, each 1 +- 0.1 of it (and a little for the link).
    const long long first = got[1].ms - got[0].ms, second = got[2].ms - got[1].ms;
    EXPECT_GE(first, 2650);
    EXPECT_LE(first, 3400);
    // The second gap is checked against the first one measured, not against a fixed 6 s: a first
    // gap of 3000 ms allows 5350 to 6700 ms.
    EXPECT_GE(second, 2 * first * 9 / 10 - 50);
    EXPECT_LE(second, 2 * first * 11 / 10 + 100);
    EXPECT_EQ(nonceOf(got[0]), nonceOf(got[2])) << "retransmissions are the same request";
}

// A PCP-only server (NAT-PMP ignored): a NAT-PMP record's requests follow
// NAT-PMP's schedule and end at its bound; a fresh record maps over PCP.
TEST_F(PcpClient, NatPmpScheduleOnSilence)
{
    NEED_FAKE();
    FakePcp fake({"--mode", "pcp"});
    PmpMapping m{};
    // A record already marked NAT-PMP makes pmpMap skip the PCP try, which this server would have
    // answered.
    m.protocol = PmpProtocol::NatPmp;
    const long long t0 = msNow();
    EXPECT_EQ(pmpMap(gw(), dev(), 5000, 3600, stopAsked, &m, nullptr), kPmpNoAnswer);
    const long long took = msNow() - t0;
    // The fifth request goes out at 3750 ms and is waited on for 4000 ms more, which gives 7750
    // ms.
    EXPECT_GE(took, 7700);
    EXPECT_LT(took, 8300);
    const auto got = fake.received();
    ASSERT_EQ(got.size(), 5u);
    const long long at[] = {0, 250, 750, 1750, 3750};
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_TRUE(isNatPmp(got[i], 2));
        EXPECT_NEAR(got[i].ms - got[0].ms, at[i], 120) << i; // the gaps double from 250 ms: 120 ms tells them apart on a loaded machine
    }
    PmpMapping fresh{};
    ASSERT_EQ(pmpMap(gw(), dev(), 5000, 3600, stopAsked, &fresh, nullptr), 0);
    EXPECT_EQ(fresh.protocol, PmpProtocol::Pcp);
}

TEST_F(PcpClient, StopIsAskedEvery100ms)
{
    NEED_FAKE();
    FakePcp fake({"--mode", "silent"});
    PmpMapping m{};
    // The silent server never answers, so only the flag set here can bring pmpMap back before its
    // 12 s are over.
    std::thread stopper([] {
        usleep(1000000);
        stopFlag = true;
    });
    const long long t0 = msNow();
    EXPECT_EQ(pmpMap(gw(), dev(), 5000, 3600, stopAsked, &m, nullptr), kPmpStopped);
    const long long took = msNow() - t0;
    stopper.join();
    EXPECT_GE(took, 1000);
    // Asked only between retransmissions, the stop would be seen at 1750 ms;
    // the margin above 1100 ms is for a loaded machine's scheduling.
    EXPECT_LT(took, 1450);
    // A stopped call leaves a fresh record unmapped, so a later call starts again with PCP.
    EXPECT_EQ(m.protocol, PmpProtocol::None);
}

TEST_F(PcpClient, EpochThatGoesBack)
{
    NEED_FAKE();
    for (const char *mode : {"both", "natpmp"}) {
        SCOPED_TRACE(mode);
        // Made inside the loop, so the first server has ended before the next one starts.
        FakePcp fake({"--mode", mode});
        PmpMapping m{};
        bool back = true;
        ASSERT_EQ(pmpMap(gw(), dev(), 5000, 3600, stopAsked, &m, &back), 0);
        EXPECT_FALSE(back);
        // The control case: a plain renewal must not be taken for a restart, or the check after
        // epoch-back would prove nothing.
        ASSERT_EQ(pmpMap(gw(), dev(), 5000, 3600, stopAsked, &m, &back), 0);
        EXPECT_FALSE(back) << "an epoch that kept time";
        EXPECT_EQ(fake.command("epoch-back"), "ok");
        ASSERT_EQ(pmpMap(gw(), dev(), 5000, 3600, stopAsked, &m, &back), 0);
        EXPECT_TRUE(back);
        // The record takes over the lower epoch even though it went back; otherwise each later
        // reply would be reported as a loss again.
        EXPECT_LT(m.epoch, 5u);
        // Announcements after it: an epoch that kept time, one that stood
        // still while 4 s passed here.
        EXPECT_FALSE(pmpEpochWentBack(&m, m.epoch, pmpNowMs()));
        EXPECT_FALSE(pmpEpochWentBack(&m, m.epoch + 10, pmpNowMs() + 10000));
        EXPECT_TRUE(pmpEpochWentBack(&m, m.epoch, pmpNowMs() + 4000));
    }
}

TEST_F(PcpClient, Announcements)
{
    NEED_FAKE();
    FakePcp fake;
    const int fd = pmpOpenAnnouncements();
    ASSERT_GE(fd, 0);
    // -1 means that no datagram is waiting, so the call does not block. The loops below rely on it
    // to know when the socket is drained.
    EXPECT_EQ(pmpReadAnnouncement(fd, gw(), nullptr), -1) << "nothing yet";
    EXPECT_EQ(fake.command("announce"), "ok");
    std::vector<uint32_t> epochs;
    for (int i = 0; i < 100 && epochs.size() < 2; ++i) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 50) != 1)
            continue;
        uint32_t e = 0;
        int rc;
        // 1 is an announcement taken, with its epoch in e; 0 is a datagram read and dropped. One
        // wake-up can cover both announcements, so the loop reads until -1.
        while ((rc = pmpReadAnnouncement(fd, gw(), &e)) >= 0)
            if (rc == 1)
                epochs.push_back(e);
    }
    ASSERT_EQ(epochs.size(), 2u) << dumpLogs();
    for (uint32_t e : epochs) {
        EXPECT_GE(e, 1000u);
        // Leaves ten seconds above the lower bound, since the epoch counts seconds while the test
        // runs.
        EXPECT_LT(e, 1010u);
    }
    // The same announcements, from a router that is not ours: dropped.
    EXPECT_EQ(fake.command("announce"), "ok");
    int dropped = 0;
    for (int i = 0; i < 100 && dropped < 2; ++i) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 50) != 1)
            continue;
        uint32_t e = 0;
        int rc;
        // Naming another address as the router makes the real one a stranger, so the same
        // datagrams now count as drops.
        while ((rc = pmpReadAnnouncement(fd, kOtherAddress, &e)) >= 0)
            dropped += rc == 0;
    }
    EXPECT_EQ(dropped, 2);
    // Two drops of the same kind from the same source leave a single line.
    EXPECT_EQ(countLog(LOG_DEBUG, "PCP/NAT-PMP datagram from 198.18.0.1:5351 dropped: not from "
                                  "the router's port 5351"),
              1)
        << dumpLogs();
    close(fd);
}

TEST_F(PcpClient, ArgumentsChecked)
{
    PmpMapping m{};
    // Only a full dotted quad passes: the three-part form, which inet_aton would accept, is
    // refused like a trailing letter, a part over 255, IPv6 or a host name.
    for (const char *bad : {"", "198.18.0", "198.18.0.2x", "198.18.0.256", "::1", "localhost"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(pmpMap(gw(), bad, 5000, 3600, stopAsked, &m, nullptr), kPmpFailed);
        EXPECT_EQ(pmpMap(bad, dev(), 5000, 3600, stopAsked, &m, nullptr), kPmpFailed);
        EXPECT_EQ(pmpDelete(bad, dev(), &m, stopAsked), kPmpFailed);
    }
    EXPECT_EQ(pmpMap(nullptr, dev(), 5000, 3600, stopAsked, &m, nullptr), kPmpFailed);
    EXPECT_EQ(pmpMap(gw(), nullptr, 5000, 3600, stopAsked, &m, nullptr), kPmpFailed);
    EXPECT_EQ(pmpMap(gw(), dev(), 0, 3600, stopAsked, &m, nullptr), kPmpFailed);
    // A lifetime of 0 on the wire means delete, so it is not accepted as a mapping request.
    EXPECT_EQ(pmpMap(gw(), dev(), 5000, 0, stopAsked, &m, nullptr), kPmpFailed);
    EXPECT_EQ(pmpMap(gw(), dev(), 5000, 3600, stopAsked, nullptr, nullptr), kPmpFailed);
    // None of the refused calls may have marked the record as mapped.
    EXPECT_EQ(m.protocol, PmpProtocol::None);
    const auto lines = logsStartingWith("PCP/NAT-PMP: no mapping asked");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].priority, LOG_ERR);
    // No server runs in this test, so the 0 shows that an unmapped record sends nothing that needs
    // an answer. The addresses are still checked first: the same record with a bad router failed
    // above.
    EXPECT_EQ(pmpDelete(gw(), dev(), &m, stopAsked), 0) << "nothing to delete";
}

} // namespace
