// SPDX-License-Identifier: BSD-3-Clause
// nat-traversal's checks of what it prints: the router rule, the number
// readers, the cut for terminals and the JSON escaping.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>

#include <string>

extern "C" {
#include "tool.h"
}

namespace {

// Both texts go to matchRouterLocation as they stand, null included. The flag only separates
// NT_LOCATION_IS_ROUTER from the other results, so a row with false does not say which refusal is
// expected.
struct LocationCase {
    const char *location;
    const char *router;
    bool accepted;
};

class RouterRule : public ::testing::TestWithParam<LocationCase> {};

TEST_P(RouterRule, OnlyTheRoutersOwnAddress)
{
    // The host and its length are outputs the call needs room for. They stay uninitialized and are
    // not read here, because a refused location need not set them.
    const LocationCase &c = GetParam();
    const char *host;
    size_t hostLength;
    EXPECT_EQ(matchRouterLocation(c.location, c.router, &host, &hostLength) == NT_LOCATION_IS_ROUTER,
              c.accepted)
        << (c.location ? c.location : "(null)") << " for " << (c.router ? c.router : "(null)");
}

// The octet rows matter most: 0306 in octal and 0xC6 in hex are both 198, so a lenient address
// parser would take them for the router. Leading zeros are refused in an octet but allowed in a
// port, where 080 is plain decimal 80. The last row has the same text on both sides and is still
// refused, so equal strings alone are not enough.
INSTANTIATE_TEST_SUITE_P(
    Cases, RouterRule,
    ::testing::Values(LocationCase{"http://198.18.0.1:5000/rootDesc.xml", "198.18.0.1", true},
                      LocationCase{"http://198.18.0.1/rootDesc.xml", "198.18.0.1", true},
                      LocationCase{"http://198.18.0.1", "198.18.0.1", true},
                      LocationCase{"http://198.18.0.1:65535/", "198.18.0.1", true},
                      LocationCase{"http://198.18.0.1:080/", "198.18.0.1", true},
                      // a name that begins like the router is another host
                      LocationCase{"http://198.18.0.1.impostor.example:5000/", "198.18.0.1", false},
                      LocationCase{"http://198.018.0.1:5000/", "198.18.0.1", false},
                      LocationCase{"http://0306.18.0.1/", "198.18.0.1", false},
                      LocationCase{"http://0xC6.18.0.1/", "198.18.0.1", false},
                      LocationCase{"http://198.18.0.10:5000/", "198.18.0.1", false},
                      LocationCase{"http://198.18.0.2:5000/", "198.18.0.1", false},
                      LocationCase{"http://user@198.18.0.1/", "198.18.0.1", false},
                      LocationCase{"http://198.18.0.1?x=/", "198.18.0.1", false},
                      LocationCase{"http://198.18.0.1#/", "198.18.0.1", false},
                      LocationCase{"http://198.18.0.1:0/", "198.18.0.1", false},
                      LocationCase{"http://198.18.0.1:65536/", "198.18.0.1", false},
                      LocationCase{"http://198.18.0.1:99999999/", "198.18.0.1", false},
                      LocationCase{"http://198.18.0.1:/", "198.18.0.1", false},
                      LocationCase{"http://198.18.0.1:5000x/", "198.18.0.1", false},
                      LocationCase{"http://198.18.0.1:5000?/", "198.18.0.1", false},
                      LocationCase{"198.18.0.1:5000/rootDesc.xml", "198.18.0.1", false},
                      LocationCase{"", "198.18.0.1", false},
                      LocationCase{nullptr, "198.18.0.1", false},
                      // the router must be a dotted quad too
                      LocationCase{"http://198.18.0.1/", "198.18.0.1 ", false},
                      LocationCase{"http://198.18.0.1/", "198.18.0.1.", false},
                      LocationCase{"http://198.18.0.1/", "", false},
                      LocationCase{"http://198.18.0.1/", nullptr, false},
                      LocationCase{"http://0306.18.0.1/", "0306.18.0.1", false}));

// The one cut of a URL into host and port, which the router rule above and
// the requests to the router both take.
struct HostPortCase {
    const char *url;
    int result;
    const char *host; // nullptr: not set (no authority)
    // Zero stands both for a URL without a port and for a port that was refused; only the result
    // tells the two apart.
    int port;
    // What follows the host and port. After a colon it starts at the first byte that is not a
    // digit, so ":80x/" leaves "x/" and ":+80/" leaves "+80/".
    const char *rest;
};

TEST(HostPort, OneCutForLocationsAndRequests)
{
    const HostPortCase cases[] = {
        {"http://198.18.0.1:5000/rootDesc.xml", NT_URL_OK, "198.18.0.1", 5000, "/rootDesc.xml"},
        {"http://198.18.0.1/d.xml", NT_URL_OK, "198.18.0.1", 0, "/d.xml"},
        {"http://198.18.0.1", NT_URL_OK, "198.18.0.1", 0, ""},
        {"http://198.18.0.1:1", NT_URL_OK, "198.18.0.1", 1, ""},
        {"http://198.18.0.1:65535/", NT_URL_OK, "198.18.0.1", 65535, "/"},
        {"http://198.18.0.1:0000080/", NT_URL_OK, "198.18.0.1", 80, "/"},
        // bad ports, overflow included: any number of digits, no wrap
        {"http://198.18.0.1:0/", NT_URL_BAD_PORT, "198.18.0.1", 0, "/"},
        {"http://198.18.0.1:65536/", NT_URL_BAD_PORT, "198.18.0.1", 0, "/"},
        {"http://198.18.0.1:4294967376/", NT_URL_BAD_PORT, "198.18.0.1", 0, "/"},
        {"http://198.18.0.1:99999999999999999999999/", NT_URL_BAD_PORT, "198.18.0.1", 0, "/"},
        {"http://198.18.0.1:/", NT_URL_BAD_PORT, "198.18.0.1", 0, "/"},
        {"http://198.18.0.1:", NT_URL_BAD_PORT, "198.18.0.1", 0, ""},
        {"http://198.18.0.1:+80/", NT_URL_BAD_PORT, "198.18.0.1", 0, "+80/"},
        {"http://198.18.0.1:-1/", NT_URL_BAD_PORT, "198.18.0.1", 0, "-1/"},
        // trailing garbage after a valid port or none
        {"http://198.18.0.1:80x/", NT_URL_MORE_THAN_PATH, "198.18.0.1", 80, "x/"},
        {"http://198.18.0.1:80?q", NT_URL_MORE_THAN_PATH, "198.18.0.1", 80, "?q"},
        {"http://198.18.0.1:80:81/", NT_URL_MORE_THAN_PATH, "198.18.0.1", 80, ":81/"},
        {"http://198.18.0.1:80@10.9.9.9/", NT_URL_MORE_THAN_PATH, "198.18.0.1", 80, "@10.9.9.9/"},
        // userinfo, queries and fragments stay in the host, which then is no address
        {"http://user@198.18.0.1/", NT_URL_OK, "user@198.18.0.1", 0, "/"},
        {"http://user:pw@198.18.0.1/", NT_URL_BAD_PORT, "user", 0, "pw@198.18.0.1/"},
        {"http://198.18.0.1?a=b", NT_URL_OK, "198.18.0.1?a=b", 0, ""},
        {"http://198.18.0.1#/", NT_URL_OK, "198.18.0.1#", 0, "/"},
        // brackets are no IPv6 literal here: "[" is a byte of the host
        {"http://[fe80::1]:5000/", NT_URL_BAD_PORT, "[fe80", 0, ":1]:5000/"},
        {"http://[198.18.0.1]/", NT_URL_OK, "[198.18.0.1]", 0, "/"},
        // missing host
        {"http:///d.xml", NT_URL_OK, "", 0, "/d.xml"},
        {"http://:80/", NT_URL_OK, "", 80, "/"},
        {"http://", NT_URL_OK, "", 0, ""},
        // no authority at all
        {"198.18.0.1:5000/rootDesc.xml", NT_URL_NO_AUTHORITY, nullptr, 0, nullptr},
        {"", NT_URL_NO_AUTHORITY, nullptr, 0, nullptr},
        {nullptr, NT_URL_NO_AUTHORITY, nullptr, 0, nullptr},
    };
    for (const auto &c : cases) {
        // The port starts at -1, which no row expects, so a row with port 0 passes only if
        // splitHostPort really stored the zero.
        NtHostPort parts = {nullptr, 0, -1, nullptr};
        const char *url = c.url ? c.url : "(null)";
        // A wrong result ends the whole test here, since the parts may not be set and must not be
        // read below.
        ASSERT_EQ(splitHostPort(c.url, &parts), c.result) << url;
        // Without an authority only the host is checked; the port and rest given in those rows are
        // not compared.
        if (!c.host) {
            EXPECT_EQ(parts.host, nullptr) << url;
            continue;
        }
        // The length bounds the host, so the comparison does not rely on a terminator after it.
        EXPECT_EQ(std::string(parts.host, parts.hostLength), c.host) << url;
        EXPECT_EQ(parts.port, c.port) << url;
        // EXPECT_STREQ tells null from "", so a URL that ends after its host must still yield an
        // empty string as its rest.
        EXPECT_STREQ(parts.rest, c.rest) << url;
    }
}

TEST(DottedQuad, InetPtonFormOnly)
{
    unsigned char out[4] = {0, 0, 0, 0};
    // The octets are stored in the order they are written: the first, 198, lands in out[0] and the
    // last, 2, in out[3].
    EXPECT_TRUE(readDottedQuad("198.18.0.2", out));
    EXPECT_EQ(out[0], 198);
    EXPECT_EQ(out[3], 2);
    // These calls pass no output array, so a refusal must work without one. The list covers too
    // few and too many parts, spaces at either end, an octet above 255, leading zeros, hex, a sign
    // and text after a valid address.
    for (const char *bad : {"198.18.0", "198.18.0.2.1", " 198.18.0.2", "198.18.0.2 ", "256.1.1.1",
                            "01.2.3.4", "0x1.2.3.4", "1.2.3.-4", "", "198.18.0.2;$(reboot)"})
        EXPECT_FALSE(readDottedQuad(bad, nullptr)) << bad;
    EXPECT_FALSE(readDottedQuad(nullptr, nullptr));
}

TEST(Numbers, PortsAreDecimal1To65535)
{
    // Port 0 is also the failure value, which is why "0" and unreadable text expect the same
    // answer. "08080" gives 8080: a leading zero does not switch to octal.
    struct {
        const char *text;
        int port;
    } cases[] = {{"1", 1}, {"65535", 65535}, {"08080", 8080}, {"65536", 0}, {"0", 0}, {"", 0},
                 {"80x", 0}, {"-1", 0}, {" 80", 0}, {"+80", 0}, {"99999999999999999999", 0},
                 {nullptr, 0}};
    for (const auto &c : cases)
        EXPECT_EQ(readPort(c.text), c.port) << (c.text ? c.text : "(null)");
}

TEST(Numbers, LeaseIsUi4)
{
    // Starting from 7 shows that reading "0" really stores a zero.
    unsigned long v = 7;
    EXPECT_EQ(readUi4("0", &v), 0);
    EXPECT_EQ(v, 0ul);
    EXPECT_EQ(readUi4("4294967295", &v), 0);
    EXPECT_EQ(v, 4294967295ul);
    // 4294967296 is one past the largest 32-bit value. Where unsigned long has 64 bits it would
    // fit the variable, so the limit has to be checked by readUi4 itself.
    for (const char *bad : {"4294967296", "99999999999999999999999", "", "1a", "-1", " 1"}) {
        // Reset on each round, because the checks below do not stop the loop and a value stored
        // for one bad text would otherwise show up as a failure of the next.
        v = 7;
        EXPECT_EQ(readUi4(bad, &v), -1) << bad;
        EXPECT_EQ(v, 7ul) << "left alone on failure: " << bad;
    }
    EXPECT_EQ(readUi4(nullptr, &v), -1);
}

TEST(Numbers, IgdBooleans)
{
    for (const char *yes : {"1", "true", "TRUE", "yes"})
        EXPECT_EQ(readBoolean(yes), 1) << yes;
    for (const char *no : {"0", "false", "No"})
        EXPECT_EQ(readBoolean(no), 0) << no;
    // The answer has three values, so unreadable text is -1 and not a silent "no". The cast is
    // needed because a bare nullptr has its own type, and the list could then not be deduced as
    // one of const char pointers.
    for (const char *bad : {"", "2", "on", " 1", static_cast<const char *>(nullptr)})
        EXPECT_EQ(readBoolean(bad), -1) << (bad ? bad : "(null)");
}

TEST(Shown, PrintableAsciiCutTo64)
{
    // The longest expected text is 64 characters plus "...", which takes 68 bytes with the
    // terminator. Exactly 64 characters come back whole, without dots.
    char buf[NT_SHOWN_TEXT];
    EXPECT_STREQ(shownText("abc", buf, sizeof buf), "abc");
    std::string exact(64, 'x');
    EXPECT_EQ(std::string(shownText(exact.c_str(), buf, sizeof buf)), exact);
    std::string longer(65, 'y');
    EXPECT_EQ(std::string(shownText(longer.c_str(), buf, sizeof buf)), std::string(64, 'y') + "...");
    // Replacement goes byte by byte: \x01 and \x1b give the first two marks, "[2J" is printable
    // and stays, then \x7f, the two bytes of one UTF-8 letter and the newline give four more.
    EXPECT_STREQ(shownText("a\x01\x1b[2J\x7f\xc3\xa9\n", buf, sizeof buf), "a??[2J????");
    EXPECT_STREQ(shownText(nullptr, buf, sizeof buf), "(null)");
    // The same function with a larger buffer cuts at 256, so the limit follows the size passed in.
    char loc[NT_SHOWN_LOCATION];
    std::string url(300, 'u');
    EXPECT_EQ(std::string(shownText(url.c_str(), loc, sizeof loc)), std::string(256, 'u') + "...");
}

// What write prints, as a string.
template <typename Write>
std::string printed(Write write)
{
    char *data = nullptr;
    size_t size = 0;
    FILE *f = open_memstream(&data, &size);
    write(f);
    // With open_memstream, data and size are only settled after a flush or close, so the stream is
    // closed before the string is built. The buffer then belongs to the caller and is freed once
    // copied.
    fclose(f);
    std::string s(data, size);
    free(data);
    return s;
}

std::string json(const char *text)
{
    return printed([&](FILE *f) { jsonString(f, text); });
}

TEST(Json, EscapesWhatJsonNeeds)
{
    EXPECT_EQ(json("plain"), "\"plain\"");
    EXPECT_EQ(json("a\"b\\c"), "\"a\\\"b\\\\c\"");
    EXPECT_EQ(json("\n\t\x01\x7f"), "\"\\u000a\\u0009\\u0001\\u007f\"");
    EXPECT_EQ(json("\xc3\xa9"), "\"??\"");
    EXPECT_EQ(json(""), "\"\"");
    // Null prints as the bare word without quotes, which keeps it distinct from the empty string
    // above.
    EXPECT_EQ(json(nullptr), "null");
}

// A missing value stays null after the cut, never the text "(null)".
TEST(Json, ShownKeepsNullAndCuts)
{
    auto shown = [](const char *text) {
        return printed([&](FILE *f) { jsonShown(f, text, NT_SHOWN_TEXT); });
    };
    EXPECT_EQ(shown(nullptr), "null");
    // The cut comes before the closing quote: 70 characters become 64 and "...", still inside one
    // complete JSON string.
    EXPECT_EQ(shown(std::string(70, 'z').c_str()), "\"" + std::string(64, 'z') + "...\"");
}

} // namespace

// The verdict on an external address: each block at its edges, the
// registry's globally reachable exceptions, and public neighbours.
TEST(AddressVerdict, SpecialPurposeBlocksAtTheirEdges)
{
    struct Case {
        const char *address;
        const char *kind; // nullptr: public
    };
    const Case cases[] = {
        {"0.0.0.0", "unspecified"},          {"0.1.2.3", "special-purpose"},
        {"1.0.0.1", nullptr},                {"9.255.255.255", nullptr},
        {"10.0.0.0", "private"},             {"10.255.255.255", "private"},
        {"11.0.0.0", nullptr},               {"100.63.255.255", nullptr},
        {"100.64.0.0", "shared"},            {"100.127.255.255", "shared"},
        {"100.128.0.0", nullptr},            {"127.0.0.1", "loopback"},
        {"169.254.1.1", "link-local"},       {"169.255.0.0", nullptr},
        {"172.15.255.255", nullptr},         {"172.16.0.0", "private"},
        {"172.31.255.255", "private"},       {"172.32.0.0", nullptr},
        {"192.0.0.8", "special-purpose"},    {"192.0.0.9", nullptr},
        {"192.0.0.10", nullptr},             {"192.0.0.11", "special-purpose"},
        {"192.0.2.1", "special-purpose"},    {"192.88.99.1", "special-purpose"},
        {"192.168.0.0", "private"},          {"192.168.255.255", "private"},
        {"192.169.0.0", nullptr},            {"198.17.255.255", nullptr},
        {"198.18.0.0", "special-purpose"},   {"198.19.255.255", "special-purpose"},
        {"198.20.0.0", nullptr},             {"198.51.100.7", "special-purpose"},
        {"203.0.113.66", "special-purpose"}, {"223.255.255.255", nullptr},
        {"224.0.0.1", "special-purpose"},    {"239.255.255.250", "special-purpose"},
        {"240.0.0.1", "special-purpose"},    {"255.255.255.255", "special-purpose"},
        {"93.184.216.34", nullptr},
    };
    for (const Case &c : cases) {
        unsigned char quad[4];
        // Stops the test if the address cannot be read, as quad would then hold no usable octets
        // for addressVerdict.
        ASSERT_TRUE(readDottedQuad(c.address, quad)) << c.address;
        const NtAddressVerdict *v = addressVerdict(quad);
        if (!c.kind) {
            EXPECT_EQ(v, nullptr) << c.address << " is public";
            continue;
        }
        // Must be fatal, because the next two lines dereference the verdict.
        ASSERT_NE(v, nullptr) << c.address;
        EXPECT_STREQ(v->kind, c.kind) << c.address;
        // Only the presence of a reason is checked, so its wording can change without touching
        // this table.
        EXPECT_NE(v->why, nullptr) << c.address;
    }
}
