// SPDX-License-Identifier: BSD-3-Clause
// getPortMappings against the fake gateway: indexes asked, entries kept,
// where the listing ends.
#include "igd_gateway_support.h"

using nlohmann::json;

namespace {

// Lists port mappings from a scripted gateway and compares three views of each run: the entries
// returned, the indexes the gateway was asked for, and the log lines written. List owns the node
// chain that getPortMappings returns, and the pointers from entries() are valid only while it
// lives. A test starts its gateway first, then looks up the service, then lists, because each step
// needs the one before.
struct List {
    PortMappingNode *head = nullptr;
    ~List()
    {
        while (head) {
            // The link is read before its node is freed. The entry needs its own release, since
            // free(head) gives back only the node.
            PortMappingNode *next = head->next;
            freePortMapping(head->entry);
            free(head);
            head = next;
        }
    }
    std::vector<PortMappingEntry *> entries() const
    {
        std::vector<PortMappingEntry *> v;
        for (PortMappingNode *n = head; n; n = n->next)
            v.push_back(n->entry);
        return v;
    }
};

// Returns the indexes in the order the gateway recorded them, so repeats and gaps show up in the
// comparison. Each argument is a name and value pair; the checks also hold every request to
// exactly one argument.
std::vector<std::string> askedIndexes(FakeGateway &gw)
{
    std::vector<std::string> v;
    for (const json &c : gw.soapCalls("GetGenericPortMappingEntry")) {
        EXPECT_EQ(c["args"].size(), 1u);
        EXPECT_EQ(c["args"][0][0], "NewPortMappingIndex");
        v.push_back(c["args"][0][1]);
    }
    return v;
}

std::vector<std::string> descriptions(const List &l)
{
    std::vector<std::string> v;
    // Building a std::string from a null pointer is undefined, so a missing description becomes a
    // visible marker that fails the comparison readably.
    for (PortMappingEntry *e : l.entries())
        v.push_back(e->description ? e->description : "(null)");
    return v;
}

// The position in the array is the index asked for: 0 gives "a", 1 gives "b", 2 gives "c". The
// last mapping leaves most fields out, so tests should rely only on its port and description.
const json kThree = json::array({
    {{"remoteHost", ""}, {"externalPort", "1001"}, {"protocol", "TCP"}, {"internalPort", "80"},
     {"internalClient", "198.18.0.2"}, {"enabled", "1"}, {"description", "a"},
     {"leaseDuration", "0"}},
    {{"remoteHost", "198.19.5.5"}, {"externalPort", "1002"}, {"protocol", "UDP"},
     {"internalPort", "53"}, {"internalClient", "198.18.0.3"}, {"enabled", "0"},
     {"description", "b"}, {"leaseDuration", "3600"}},
    {{"externalPort", "1003"}, {"description", "c"}},
});

TEST_F(GatewayTest, EmptyGatewayGivesNullAfterIndexZero)
{
    startGateway(json::object());
    ServiceOwner s = service();
    ASSERT_NE(s, nullptr);
    List l{getPortMappings(Pupnp::handle(), s.get())};
    EXPECT_EQ(l.head, nullptr);
    // Even an empty table costs one request, because the end is learned only from the answer to an
    // index.
    EXPECT_EQ(askedIndexes(*gw), (std::vector<std::string>{"0"}));
    EXPECT_TRUE(capturedLogs().empty()) << dumpLogs();
}

TEST_F(GatewayTest, ThreeMappingsInTheGatewaysOrder)
{
    startGateway({{"mappings", kThree}});
    ServiceOwner s = service();
    ASSERT_NE(s, nullptr);
    List l{getPortMappings(Pupnp::handle(), s.get())};
    auto e = l.entries();
    ASSERT_EQ(e.size(), 3u);
    EXPECT_STREQ(e[1]->remoteHost, "198.19.5.5");
    EXPECT_STREQ(e[1]->externalPort, "1002");
    EXPECT_STREQ(e[1]->protocol, "UDP");
    EXPECT_STREQ(e[1]->internalPort, "53");
    EXPECT_STREQ(e[1]->internalClient, "198.18.0.3");
    EXPECT_STREQ(e[1]->enabled, "0");
    EXPECT_STREQ(e[1]->description, "b");
    EXPECT_STREQ(e[1]->leaseDuration, "3600");
    // Empty values arrive as empty strings, not null.
    EXPECT_STREQ(e[0]->remoteHost, "");
    EXPECT_EQ(descriptions(l), (std::vector<std::string>{"a", "b", "c"}));
    // Three entries take four requests: the listing goes on until an index is refused.
    EXPECT_EQ(askedIndexes(*gw), (std::vector<std::string>{"0", "1", "2", "3"}));
    for (const json &c : gw->soapCalls("GetGenericPortMappingEntry")) {
        EXPECT_EQ(c["serviceType"], kIP1);
        EXPECT_EQ(c["path"], "/ctl/IPConn");
    }
    // Index 3 was answered with the end-of-list fault.
    EXPECT_EQ(gw->soapCalls("GetGenericPortMappingEntry")[3]["status"], 500);
    EXPECT_TRUE(capturedLogs().empty()) << dumpLogs();
}

struct Stop {
    const char *name;
    const char *mode;
    int code; // the gateway's fault; 0: pupnp's own (negative) code
};
// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const Stop &s, std::ostream *os) { *os << s.name; }

const Stop kStops[] = {
    {"fault_501", "fault:501", 501}, {"fault_714", "fault:714", 714}, {"dropped_connection", "drop", 0},
    {"garbage_xml", "garbage", 0},   {"truncated_xml", "truncated", 0},
};

// Anything but 713 past the end leaves mappings unread: said once, at
// priority 4, with the code.
class ListingFailsAtIndex : public GatewayTest, public ::testing::WithParamInterface<Stop> {};

TEST_P(ListingFailsAtIndex, KeepsWhatCameBeforeAndSaysWhy)
{
    // Only index 1 misbehaves, so "a" is read before the failure, and "c" at index 2 would appear
    // if the listing wrongly carried on.
    startGateway({{"mappings", kThree}, {"failAtIndex", {{"index", 1}, {"mode", GetParam().mode}}}});
    ServiceOwner s = service();
    ASSERT_NE(s, nullptr);
    List l{getPortMappings(Pupnp::handle(), s.get())};
    EXPECT_EQ(descriptions(l), (std::vector<std::string>{"a"}));
    EXPECT_EQ(askedIndexes(*gw), (std::vector<std::string>{"0", "1"}));
    const std::string prefix = "Port mapping listing ended at index 1: error ";
    auto logs = capturedLogs();
    ASSERT_EQ(logs.size(), 1u) << dumpLogs();
    EXPECT_EQ(logs[0].priority, 4);
    // Searching backwards from position 0 can match only at the start, so a result of 0 means the
    // text begins with prefix. This must hold before the cut below: a line ending in "error 714"
    // then leaves "714" for stoi.
    ASSERT_EQ(logs[0].text.rfind(prefix, 0), 0u) << dumpLogs();
    int code = std::stoi(logs[0].text.substr(prefix.size()));
    if (GetParam().code)
        EXPECT_EQ(code, GetParam().code);
    else
        EXPECT_LT(code, 0);
}

// The name becomes part of the test name, so each must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Modes, ListingFailsAtIndex, ::testing::ValuesIn(kStops),
                         [](const auto &info) { return std::string(info.param.name); });

// Unlike a failure, an empty answer does not end the listing: "b" is lost, yet indexes 2 and 3 are
// still asked. The next index therefore cannot be derived from the number of nodes kept.
TEST_F(GatewayTest, AnswerWithoutArgumentsAddsNoNodeAndGoesOn)
{
    startGateway({{"mappings", kThree}, {"failAtIndex", {{"index", 1}, {"mode", "empty"}}}});
    ServiceOwner s = service();
    ASSERT_NE(s, nullptr);
    List l{getPortMappings(Pupnp::handle(), s.get())};
    EXPECT_EQ(descriptions(l), (std::vector<std::string>{"a", "c"}));
    EXPECT_EQ(askedIndexes(*gw), (std::vector<std::string>{"0", "1", "2", "3"}));
}

TEST_F(GatewayTest, SlowIndexIsWaitedFor)
{
    // The delayed index holds the last mapping, so giving up on it early would show as a missing
    // "c".
    startGateway({{"mappings", kThree}, {"failAtIndex", {{"index", 2}, {"mode", "slow:300"}}}});
    ServiceOwner s = service();
    ASSERT_NE(s, nullptr);
    List l{getPortMappings(Pupnp::handle(), s.get())};
    EXPECT_EQ(descriptions(l), (std::vector<std::string>{"a", "b", "c"}));
}

// A gateway that answers every index: the listing stops at its bound with
// the entries read so far and one warning.
TEST_F(GatewayTest, ListingThatNeverEndsStopsAtTheBound)
{
    // Must match the listing's own limit, which also appears as a number in the warning text
    // expected below.
    constexpr int kBound = 1024;
    startGateway({{"mappings", kThree}, {"endlessListing", true}});
    ServiceOwner s = service();
    ASSERT_NE(s, nullptr);
    List l{getPortMappings(Pupnp::handle(), s.get())};
    auto d = descriptions(l);
    ASSERT_EQ(d.size(), static_cast<size_t>(kBound));
    EXPECT_EQ(d[0], "a");
    // Indexes 0 to 2 come from kThree, so 3 is the first made-up entry and 1023 the last one read.
    EXPECT_EQ(d[3], "endless 3");
    EXPECT_EQ(d[kBound - 1], "endless " + std::to_string(kBound - 1));
    auto asked = askedIndexes(*gw);
    ASSERT_EQ(asked.size(), static_cast<size_t>(kBound));
    // The size check above keeps the subscript in range, and ASSERT_EQ stops at the first wrong
    // index instead of reporting every one after it.
    for (int i = 0; i < kBound; i++)
        ASSERT_EQ(asked[static_cast<size_t>(i)], std::to_string(i));
    EXPECT_EQ(capturedLogs(),
              (std::vector<LogLine>{{LOG_WARNING,
                                     "Port mapping listing stopped at 1024 indexes; the rest is ignored"}}));
}

TEST_F(GatewayTest, ListingOfThePPPService)
{
    startGateway({{"mappings", kThree}, {"description", {{"variant", "ppp"}}}});
    ServiceOwner s = service(kPPP1);
    ASSERT_NE(s, nullptr);
    List l{getPortMappings(Pupnp::handle(), s.get())};
    EXPECT_EQ(descriptions(l), (std::vector<std::string>{"a", "b", "c"}));
    // The service type and control path must both come from the service that was looked up, not
    // from a fixed WANIPConnection.
    for (const json &c : gw->soapCalls("GetGenericPortMappingEntry")) {
        EXPECT_EQ(c["serviceType"], kPPP1);
        EXPECT_EQ(c["path"], "/ctl/PPPConn");
    }
}

} // namespace
