// SPDX-License-Identifier: BSD-3-Clause
// The description reply's framing, fed whole, byte by byte and in odd
// pieces: the result must not depend on how the connection cut it.
#include <gtest/gtest.h>

#include <string>

#include "http_reader.h"
#include "upnp_include.h"

using http_reader::ResponseReader;
using http_reader::Step;

namespace {

// The body bound handed to the readers below, small so that rows can land exactly on it: 64 bytes
// of body pass, a Content-Length of 65 fails, and so does a chunk size of 41, which is hex for 65.
constexpr size_t kLimit = 64;

// What one run of a reader ended with. read() leaves error at 0 unless the step is Failed, and
// body empty unless it is Done, so a row can state every field.
struct Outcome {
    Step step;
    int status;
    int error;
    std::string body;
};

// Fed in pieces of `piece` bytes (0: whole), then closed when the reader
// still wants more and `close` says so.
Outcome read(const std::string &bytes, size_t piece, bool close)
{
    ResponseReader r(kLimit);
    Step s = Step::More;
    // A piece of 0 becomes a step longer than the whole input, so the loop runs once. Empty input
    // skips the loop, and only finish() can then move the reader on.
    const size_t step = piece ? piece : bytes.size() + 1;
    // Feeding stops at the first step that is not More. In small pieces the bytes past the end may
    // never reach the reader, while in one piece they arrive in the same feed; EXTRA in the first
    // row covers both. min() trims the last piece.
    for (size_t at = 0; at < bytes.size() && s == Step::More; at += step)
        s = r.feed(bytes.data() + at, std::min(step, bytes.size() - at));
    // Only a reader still waiting is told of the close. Without the flag it stays at More, which
    // no row expects, so a row that needs the close and lacks the flag fails.
    if (s == Step::More && close)
        s = r.finish();
    return {s, r.status(), s == Step::Failed ? r.error() : 0,
            s == Step::Done ? std::string(r.body(), r.bodyLength()) : std::string()};
}

struct Case {
    const char *name;
    std::string bytes;
    bool close; // the peer closes after the bytes
    Step step;
    // On a Failed row 0 means that the status is not compared, as in endless_head, whose bytes do
    // begin with a 200.
    int status;
    int error;
    std::string body;
};

// gtest finds this by the argument's type and prints the row's name in place of a dump of its
// bytes.
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

// A status line alone: the rows add the fields and the blank line. It and k64 must stay above
// kCases, whose initialisers use them, because these objects are built in the order they are
// defined.
const std::string kOk = "HTTP/1.1 200 OK\r\n";
// As long as kLimit, so the largest body that fits; one more "y" is the smallest that does not.
// The two numbers must change together.
const std::string k64(64, 'x');

// Seventeen chunks of 4 bytes make 68: each is small in itself and sixteen fill the limit of 64
// exactly, so only a running total can refuse the last one.
std::string repeat(const std::string &s, int n)
{
    std::string out;
    while (n-- > 0)
        out += s;
    return out;
}

// The error tells failures apart: UPNP_E_OUTOF_BOUNDS for a body past the limit,
// UPNP_E_BAD_HTTPMSG for a close before the reply is complete, UPNP_E_BAD_RESPONSE for bytes that
// are malformed or refused. A huge number differs by place: as a Content-Length it is a bad
// response, as a chunk size it is out of bounds. An announced size fails before its data comes, so
// length_past_limit_unread and chunked_past_limit send no body.
const Case kCases[] = {
    {"length", kOk + "Content-Length: 5\r\n\r\n<a/>\nEXTRA", false, Step::Done, 200, 0, "<a/>\n"},
    {"length_any_case_and_blanks", kOk + "content-LENGTH: \t3 \r\n\r\nabc", false, Step::Done, 200, 0, "abc"},
    {"length_zero", kOk + "Content-Length: 0\r\n\r\n", false, Step::Done, 200, 0, ""},
    {"length_at_limit", kOk + "Content-Length: 64\r\n\r\n" + k64, false, Step::Done, 200, 0, k64},
    {"length_past_limit_unread", kOk + "Content-Length: 65\r\n\r\n", false, Step::Failed, 200,
     UPNP_E_OUTOF_BOUNDS, ""},
    {"length_huge", kOk + "Content-Length: 99999999999999999999999\r\n\r\n", false, Step::Failed, 200,
     UPNP_E_BAD_RESPONSE, ""},
    // 10 * 1844674407370955161 + 9 wraps past 2^64 to 3.
    {"length_wraps_to_small", kOk + "Content-Length: 18446744073709551619\r\n\r\nabc", false, Step::Failed, 200,
     UPNP_E_BAD_RESPONSE, ""},
    {"length_max_u64", kOk + "Content-Length: 18446744073709551615\r\n\r\n", false, Step::Failed, 200,
     UPNP_E_BAD_RESPONSE, ""},
    {"length_signed", kOk + "Content-Length: +5\r\n\r\n", false, Step::Failed, 200, UPNP_E_BAD_RESPONSE, ""},
    {"lengths_differ", kOk + "Content-Length: 5\r\nContent-Length: 6\r\n\r\n", false, Step::Failed, 200,
     UPNP_E_BAD_RESPONSE, ""},
    {"lengths_agree", kOk + "Content-Length: 2\r\nContent-Length: 2\r\n\r\nab", false, Step::Done, 200, 0, "ab"},
    {"length_cut_short", kOk + "Content-Length: 9\r\n\r\nabc", true, Step::Failed, 200, UPNP_E_BAD_HTTPMSG, ""},
    {"lf_only_lines", "HTTP/1.0 200 OK\nContent-Length: 2\n\nab", false, Step::Done, 200, 0, "ab"},
    {"no_reason", "HTTP/1.1 200\r\nContent-Length: 1\r\n\r\na", false, Step::Done, 200, 0, "a"},
    {"to_close", kOk + "Server: x\r\n\r\nuntil the end", true, Step::Done, 200, 0, "until the end"},
    {"to_close_past_limit", kOk + "\r\n" + k64 + "y", true, Step::Failed, 200, UPNP_E_OUTOF_BOUNDS, ""},
    {"chunked", kOk + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n1;ext=1\r\nd\r\n0\r\n\r\n", false,
     Step::Done, 200, 0, "abcd"},
    {"chunked_wins_over_length", kOk + "Content-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n",
     false, Step::Done, 200, 0, "ab"},
    {"chunked_upper_hex_lf_trailer", kOk + "Transfer-Encoding: Chunked\r\n\r\nA\nabcdefghij\n0\nX-T: 1\n\n", false,
     Step::Done, 200, 0, "abcdefghij"},
    {"chunked_past_limit", kOk + "Transfer-Encoding: chunked\r\n\r\n41\r\n", false, Step::Failed, 200,
     UPNP_E_OUTOF_BOUNDS, ""},
    {"chunked_many_past_limit", kOk + "Transfer-Encoding: chunked\r\n\r\n" + repeat("4\r\nabcd\r\n", 17), false,
     Step::Failed, 200, UPNP_E_OUTOF_BOUNDS, ""},
    {"chunked_size_overflow", kOk + "Transfer-Encoding: chunked\r\n\r\nffffffffffffffffffff\r\n", false, Step::Failed,
     200, UPNP_E_OUTOF_BOUNDS, ""},
    {"chunked_bad_size", kOk + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", false, Step::Failed, 200,
     UPNP_E_BAD_RESPONSE, ""},
    {"chunked_nul_in_size_line", kOk + "Transfer-Encoding: chunked\r\n\r\n" + std::string("1\0z\r\n", 5), false,
     Step::Failed, 200, UPNP_E_BAD_RESPONSE, ""},
    {"chunked_no_crlf_after_data", kOk + "Transfer-Encoding: chunked\r\n\r\n1\r\naX\r\n", false, Step::Failed, 200,
     UPNP_E_BAD_RESPONSE, ""},
    {"chunked_endless_line", kOk + "Transfer-Encoding: chunked\r\n\r\n1;" + std::string(200, 'e'), false,
     Step::Failed, 200, UPNP_E_BAD_RESPONSE, ""},
    {"chunked_cut_short", kOk + "Transfer-Encoding: chunked\r\n\r\n5\r\nab", true, Step::Failed, 200,
     UPNP_E_BAD_HTTPMSG, ""},
    {"gzip_refused", kOk + "Transfer-Encoding: gzip\r\n\r\n", false, Step::Failed, 200, UPNP_E_BAD_RESPONSE, ""},
    {"continue_then_final", "HTTP/1.1 100 Continue\r\n\r\n" + kOk + "Content-Length: 2\r\n\r\nab", false,
     Step::Done, 200, 0, "ab"},
    {"interim_heads_with_fields", "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\nHTTP/1.1 100\n\n" + kOk +
     "Content-Length: 1\r\n\r\nz", false, Step::Done, 200, 0, "z"},
    {"continue_then_fault_unread", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 500 Internal Server Error\r\n"
     "Content-Length: 3\r\n\r\nabc", false, Step::Done, 500, 0, ""},
    {"switching_protocols_refused", "HTTP/1.1 101 Switching Protocols\r\n\r\n", false, Step::Failed, 0,
     UPNP_E_BAD_RESPONSE, ""},
    {"endless_interim_heads", repeat("HTTP/1.1 100 Continue\r\n\r\n", 1000), false, Step::Failed, 0,
     UPNP_E_BAD_RESPONSE, ""},
    {"continue_then_close", "HTTP/1.1 100 Continue\r\n\r\n", true, Step::Failed, 0, UPNP_E_BAD_HTTPMSG, ""},
    {"not_found_no_body_read", "HTTP/1.1 404 Not Found\r\nContent-Length: 9999\r\n\r\n", false, Step::Done, 404,
     0, ""},
    {"not_http", "SSH-2.0-OpenSSH\r\n\r\n", false, Step::Failed, 0, UPNP_E_BAD_RESPONSE, ""},
    {"status_not_three_digits", "HTTP/1.1 20 OK\r\n\r\n", false, Step::Failed, 0, UPNP_E_BAD_RESPONSE, ""},
    {"status_too_long", "HTTP/1.1 2000 OK\r\n\r\n", false, Step::Failed, 0, UPNP_E_BAD_RESPONSE, ""},
    {"folded_header", kOk + "X: a\r\n b\r\n\r\n", false, Step::Failed, 200, UPNP_E_BAD_RESPONSE, ""},
    {"nul_in_head", kOk + std::string("X: a\0b\r\n\r\n", 10), false, Step::Failed, 200, UPNP_E_BAD_RESPONSE, ""},
    {"endless_head", kOk + "X: " + std::string(http_reader::kHeadLimit, 'h'), false, Step::Failed, 0,
     UPNP_E_BAD_RESPONSE, ""},
    {"head_cut_short", kOk + "Content-Length: 1\r\n", true, Step::Failed, 0, UPNP_E_BAD_HTTPMSG, ""},
    {"nothing", "", true, Step::Failed, 0, UPNP_E_BAD_HTTPMSG, ""},
};

// Carries the row and no state. The plain TESTs below share the name but not this class; the
// instantiated suite is called Cases/Framing, so the two do not collide.
class Framing : public ::testing::TestWithParam<Case> {};

TEST_P(Framing, SameResultHoweverTheBytesArrive)
{
    const Case &c = GetParam();
    // Each size cuts elsewhere. After the 15 characters of "HTTP/1.1 200 OK", pieces of 2 part the
    // CR from the LF, while pieces of 7 keep that pair together.
    for (size_t piece : {0, 1, 2, 7}) {
        SCOPED_TRACE("piece " + std::to_string(piece));
        Outcome o = read(c.bytes, piece, c.close);
        EXPECT_EQ(o.step, c.step);
        if (c.step != Step::Failed || c.status) {
            EXPECT_EQ(o.status, c.status);
        }
        EXPECT_EQ(o.error, c.error);
        EXPECT_EQ(o.body, c.body);
    }
}

// The row names become test names, so they must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Cases, Framing, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

// A SOAP fault's body is read when asked for, with the same bound; other
// statuses' bodies are not.
TEST(Framing, FaultBodiesWhenAsked)
{
    const std::string fault = "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 5\r\n\r\n<f/>\n";
    // The second argument asks for fault bodies; left out, a 500 is Done at the end of its head,
    // even with the body in the same feed.
    ResponseReader plain(kLimit), soap(kLimit, true);
    EXPECT_EQ(plain.feed(fault.data(), fault.size()), Step::Done);
    EXPECT_EQ(plain.bodyLength(), 0u);
    EXPECT_EQ(soap.feed(fault.data(), fault.size()), Step::Done);
    EXPECT_EQ(soap.status(), 500);
    EXPECT_STREQ(soap.body(), "<f/>\n");

    // With no length given the body runs to the close, yet the 65th byte fails inside feed(),
    // without waiting for finish().
    const std::string big = "HTTP/1.1 500 Internal Server Error\r\n\r\n" + k64 + "y";
    ResponseReader bounded(kLimit, true);
    EXPECT_EQ(bounded.feed(big.data(), big.size()), Step::Failed);
    EXPECT_EQ(bounded.error(), UPNP_E_OUTOF_BOUNDS);

    const std::string other = "HTTP/1.1 404 Not Found\r\nContent-Length: 3\r\n\r\nabc";
    ResponseReader notFound(kLimit, true);
    EXPECT_EQ(notFound.feed(other.data(), other.size()), Step::Done);
    EXPECT_EQ(notFound.bodyLength(), 0u);
}

// Once failed the reader takes nothing more, and a Done one ignores what
// follows (a server that keeps writing past its length).
TEST(Framing, EndStatesStay)
{
    ResponseReader failed(kLimit);
    const std::string bad = "garbage\r\n\r\n";
    ASSERT_EQ(failed.feed(bad.data(), bad.size()), Step::Failed);
    const std::string good = kOk + "Content-Length: 1\r\n\r\na";
    // A good reply does not revive a failed reader, so each response needs a reader of its own.
    EXPECT_EQ(failed.feed(good.data(), good.size()), Step::Failed);
    EXPECT_EQ(failed.finish(), Step::Failed);

    ResponseReader done(kLimit);
    ASSERT_EQ(done.feed(good.data(), good.size()), Step::Done);
    // The four bytes are not appended to the body, and the later finish() does not turn a complete
    // reply into a failure.
    EXPECT_EQ(done.feed("more", 4), Step::Done);
    EXPECT_EQ(done.finish(), Step::Done);
    EXPECT_STREQ(done.body(), "a");
}

} // namespace
