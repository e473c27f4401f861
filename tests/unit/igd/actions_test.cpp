// SPDX-License-Identifier: BSD-3-Clause
// WAN connection actions against the wrapped SOAP transport: what was
// sent (action, argument names in order, values, URL, type, the request's
// bytes beside pupnp's), what came back, and the log lines.
#include <gtest/gtest.h>

#include <string>

#include "fake_upnp.h"
#include "igd_test_util.h"
#include "log_capture.h"
#include "soap_client.h"
#include "upnp_include.h"

namespace {

using fakeupnp::Reply;
using Args = std::vector<std::pair<std::string, std::string>>;

// Goes into the request as its service type and into scripted replies as their namespace;
// expectSent checks the SOAPACTION header and the action element's namespace against it
// separately.
const char *const kIP1 = "urn:schemas-upnp-org:service:WANIPConnection:1";
const char *const kCtl = "http://198.18.0.1:5000/ctl/IPConn";
constexpr int kHandle = 42;

// Gives the bare response element without an envelope. A Reply scripted with it gets its envelope
// from the fake transport, while the kReplies cases add kEnv and kEnd themselves because they go
// straight to readSoapReply.
std::string response(const std::string &action, const std::string &body)
{
    return "<u:" + action + "Response xmlns:u=\"" + kIP1 + "\">" + body + "</u:" + action +
           "Response>";
}

// A reply with all eight arguments in which only port and description vary, so a test can tell
// which index produced which entry by looking at externalPort.
std::string entryXml(const std::string &port, const std::string &desc = "d")
{
    return response("GetGenericPortMappingEntry",
                    "<NewRemoteHost></NewRemoteHost><NewExternalPort>" + port +
                        "</NewExternalPort><NewProtocol>TCP</NewProtocol>"
                        "<NewInternalPort>80</NewInternalPort>"
                        "<NewInternalClient>198.18.0.2</NewInternalClient>"
                        "<NewEnabled>1</NewEnabled><NewPortMappingDescription>" +
                        desc +
                        "</NewPortMappingDescription><NewLeaseDuration>0</NewLeaseDuration>");
}

class Actions : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The fake keeps its script, counters and recorded requests in one process-wide object, so
        // what an earlier test left there would otherwise shift the indexes and counts checked
        // here.
        fakeupnp::reset();
        clearCapturedLogs();
        // The casts only fit the descriptor's pointer types. Both members point at string
        // literals, so the code under test may read them but must not write to or free them.
        svc_.serviceType = const_cast<char *>(kIP1);
        svc_.controlURL = const_cast<char *>(kCtl);
    }
    // Checks the request sent as number i, counted from 0 since the last reset. The arguments are
    // compared as an ordered list of pairs, so a swapped, missing or additional argument fails as
    // well as a wrong value.
    void expectSent(size_t i, const char *action, const Args &args)
    {
        const auto &all = fakeupnp::sent();
        // A fatal assertion returns from this helper only and the calling test goes on, which is
        // why the tests assert the number of requests themselves before calling it.
        ASSERT_LT(i, all.size());
        const auto &s = all[i];
        EXPECT_EQ(s.handle, kHandle);
        EXPECT_EQ(s.controlURL, kCtl);
        EXPECT_EQ(s.serviceType, kIP1);
        EXPECT_TRUE(s.udnIsNull);
        // Compared with its prefix, unlike the fake's own lookups, which go by local name.
        EXPECT_EQ(s.element, std::string("u:") + action);
        EXPECT_EQ(s.nsURI, kIP1);
        EXPECT_EQ(s.args, args);
    }
    UpnpServiceDesc svc_{};
};

// Owns the list that a listing returns, so the nodes and entries are released even when a fatal
// assertion leaves the test early. Two of these on the same list would free it twice.
struct Mappings {
    PortMappingNode *head;
    ~Mappings()
    {
        while (head) {
            // The successor is read first because the node that holds it is freed two steps later.
            // The entry has its own release function; the node itself is plain malloc memory.
            PortMappingNode *n = head->next;
            freePortMapping(head->entry);
            free(head);
            head = n;
        }
    }
    // Collects the entries in list order, which the tests rely on to match entry n with the nth
    // useful reply. The pointers are borrowed and die with the Mappings object.
    std::vector<PortMappingEntry *> entries() const
    {
        std::vector<PortMappingEntry *> v;
        for (auto *n = head; n; n = n->next)
            v.push_back(n->entry);
        return v;
    }
};

// --- GetExternalIPAddress -------------------------------------------------

TEST_F(Actions, ExternalAddress)
{
    fakeupnp::script({{0, response("GetExternalIPAddress",
                                   "<NewExternalIPAddress>203.0.113.7</NewExternalIPAddress>")}});
    CStr ip(getExternalIPAddress(kHandle, &svc_));
    EXPECT_STREQ(ip.get(), "203.0.113.7");
    ASSERT_EQ(fakeupnp::sent().size(), 1u);
    expectSent(0, "GetExternalIPAddress", {});
    EXPECT_TRUE(capturedLogs().empty()) << dumpLogs();
}

// Four successful exchanges that carry no address: an empty element, a self-closed one, another
// argument only, and no argument. The result is null without a log line, since nothing failed.
// Logs are not cleared inside the loop, so the check after it covers all four rounds.
TEST_F(Actions, ExternalAddressEmptyOrMissingIsNull)
{
    const std::string bodies[] = {"<NewExternalIPAddress></NewExternalIPAddress>",
                                  "<NewExternalIPAddress/>", "<Other>1.2.3.4</Other>", ""};
    for (const auto &b : bodies) {
        fakeupnp::reset();
        fakeupnp::script({{0, response("GetExternalIPAddress", b)}});
        EXPECT_EQ(getExternalIPAddress(kHandle, &svc_), nullptr) << b;
    }
    EXPECT_TRUE(capturedLogs().empty()) << dumpLogs();
}

// The fake sends 501 as an HTTP 500 with a SOAP fault, so the number in the log line has travelled
// through the reply parser.
TEST_F(Actions, ExternalAddressSendFailure)
{
    fakeupnp::script({{501, ""}});
    EXPECT_EQ(getExternalIPAddress(kHandle, &svc_), nullptr);
    EXPECT_EQ(capturedLogs(), (std::vector<LogLine>{{3, "UpnpSendAction failed: 501"}}));
}

// Without a service type the request is never built. Null comes back as for a failed send, and
// only the log text and the empty list of requests tell the two apart.
TEST_F(Actions, ExternalAddressRequestCannotBeBuilt)
{
    svc_.serviceType = nullptr;
    EXPECT_EQ(getExternalIPAddress(kHandle, &svc_), nullptr);
    EXPECT_TRUE(fakeupnp::sent().empty());
    EXPECT_EQ(capturedLogs(), (std::vector<LogLine>{{3, "UpnpMakeAction failed"}}));
}

// --- GetGenericPortMappingEntry --------------------------------------------

TEST_F(Actions, ListingAsksEachIndexAndStopsAtTheFault)
{
    // Three entries take four requests: indexes 0, 1 and 2 are answered, and index 3 draws the 713
    // that ends the listing without a log line.
    fakeupnp::script({{0, entryXml("1001", "a")}, {0, entryXml("1002", "b")},
                      {0, entryXml("1003", "c")}, {713, ""}});
    Mappings m{getPortMappings(kHandle, &svc_)};
    auto e = m.entries();
    ASSERT_EQ(e.size(), 3u);
    EXPECT_STREQ(e[0]->externalPort, "1001");
    EXPECT_STREQ(e[1]->externalPort, "1002");
    EXPECT_STREQ(e[2]->externalPort, "1003");
    EXPECT_STREQ(e[2]->description, "c");
    EXPECT_STREQ(e[0]->remoteHost, "");
    EXPECT_STREQ(e[0]->protocol, "TCP");
    EXPECT_STREQ(e[0]->internalPort, "80");
    EXPECT_STREQ(e[0]->internalClient, "198.18.0.2");
    EXPECT_STREQ(e[0]->enabled, "1");
    EXPECT_STREQ(e[0]->leaseDuration, "0");
    ASSERT_EQ(fakeupnp::sent().size(), 4u);
    for (int i = 0; i < 4; i++)
        expectSent(i, "GetGenericPortMappingEntry",
                   {{"NewPortMappingIndex", std::to_string(i)}});
    EXPECT_TRUE(capturedLogs().empty()) << dumpLogs();
}

// The first index already meets the end, so an empty list is a null head after a single request,
// the same return value as for a listing that could not start.
TEST_F(Actions, ListingOfAnEmptyGateway)
{
    fakeupnp::script({{713, ""}});
    EXPECT_EQ(getPortMappings(kHandle, &svc_), nullptr);
    EXPECT_EQ(fakeupnp::sent().size(), 1u);
    EXPECT_TRUE(capturedLogs().empty()) << dumpLogs();
}

// 713 past the last index is the normal end; any other failure leaves
// mappings unread and says so once, with its code.
struct ListingEnd {
    // Becomes the suffix of the generated test name, so it must be unique in the list and hold
    // only letters, digits or underscores.
    const char *name;
    int code;
    bool logged;
};
// Found by googletest through the argument's namespace; without it a failing case would be printed
// as raw bytes.
void PrintTo(const ListingEnd &c, std::ostream *os) { *os << c.name; }
class ListingEnds : public Actions, public ::testing::WithParamInterface<ListingEnd> {};

TEST_P(ListingEnds, EndTheListingAndOnlyAnAbnormalEndIsLogged)
{
    const ListingEnd &c = GetParam();
    // The reply after the failing one must stay unused. Two entries and three requests show that
    // the listing neither retried nor skipped index 2, and that the entries read before the
    // failure are kept.
    fakeupnp::script({{0, entryXml("1")}, {0, entryXml("2")}, {c.code, ""}, {0, entryXml("4")}});
    Mappings m{getPortMappings(kHandle, &svc_)};
    ASSERT_EQ(m.entries().size(), 2u);
    EXPECT_STREQ(m.entries()[1]->externalPort, "2");
    EXPECT_EQ(fakeupnp::sent().size(), 3u);
    std::vector<LogLine> want;
    // Indexes count from 0, so after entries at 0 and 1 the failing request is index 2.
    if (c.logged)
        want.push_back({4, "Port mapping listing ended at index 2: error " + std::to_string(c.code)});
    EXPECT_EQ(capturedLogs(), want) << dumpLogs();
}

// The positive codes reach the listing as SOAP faults, while the negative UPNP_E_ codes are
// returned by the fake transport itself, so both ways of failing are covered.
INSTANTIATE_TEST_SUITE_P(Codes, ListingEnds,
                         ::testing::Values(ListingEnd{"PastTheEnd713", 713, false},
                                           ListingEnd{"NoSuchEntry714", 714, true},
                                           ListingEnd{"ActionFailed501", 501, true},
                                           ListingEnd{"SocketRead", UPNP_E_SOCKET_READ, true},
                                           ListingEnd{"TooLarge", UPNP_E_OUTOF_BOUNDS, true},
                                           ListingEnd{"BadResponse", UPNP_E_BAD_RESPONSE, true}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Actions, ListingAsksBeforeEachIndexWhetherToStop)
{
    // The callback captures nothing, so its count has to live outside it. It is zeroed by a
    // separate assignment because a static is initialised only once, even if the test is repeated
    // in the same process.
    static int asked;
    asked = 0;
    // This fallback answers each index with an entry and never gives 713, so it is the callback
    // that ends the listing here.
    fakeupnp::setFallback(Reply{0, entryXml("7")});
    Mappings m{nullptr};
    // The callback says no at counts 1, 2 and 3 and yes at 4, hence three requests and three
    // entries but four calls. The result is -1, yet the entries already read are handed over and
    // must be freed.
    EXPECT_EQ(listPortMappings(kHandle, &svc_, [] { return ++asked > 3; }, &m.head), -1);
    EXPECT_EQ(m.entries().size(), 3u);
    EXPECT_EQ(fakeupnp::sent().size(), 3u);
    EXPECT_EQ(asked, 4);
    EXPECT_TRUE(capturedLogs().empty()) << dumpLogs();

    fakeupnp::reset();
    // Stopped before the first index: *out is set, to none.
    PortMappingNode *none = reinterpret_cast<PortMappingNode *>(&asked);
    // The pointer was given a non-null address beforehand so that the null check below can tell a
    // cleared output from an untouched one.
    EXPECT_EQ(listPortMappings(kHandle, &svc_, [] { return true; }, &none), -1);
    EXPECT_EQ(none, nullptr);
    EXPECT_TRUE(fakeupnp::sent().empty());
}

// The code that ended the listing: 0 at the gateway's end of the list,
// else the code of the exchange that ended it, the entries before it kept.
TEST_P(ListingEnds, ListingGivesTheCodeThatEndedIt)
{
    const ListingEnd &c = GetParam();
    fakeupnp::script({{0, entryXml("1")}, {c.code, ""}, {0, entryXml("3")}});
    Mappings m{nullptr};
    // No stop callback is passed here, and the listing runs to its end all the same. Only 713 is
    // turned into 0; 714, 501 and the library codes come back unchanged, each with the one entry
    // read before them.
    EXPECT_EQ(listPortMappings(kHandle, &svc_, nullptr, &m.head), c.code == 713 ? 0 : c.code);
    ASSERT_EQ(m.entries().size(), 1u);
    EXPECT_STREQ(m.entries()[0]->externalPort, "1");
}

TEST_F(Actions, ExternalAddressQueryGivesTheExchangeResult)
{
    const int codes[] = {0, 501, UPNP_E_SOCKET_READ};
    for (int code : codes) {
        fakeupnp::reset();
        fakeupnp::script({{code, code ? "" : response("GetExternalIPAddress",
                                                     "<NewExternalIPAddress>1.2.3.4</NewExternalIPAddress>")}});
        // Starts at a value none of the scripted exchanges yields, so a query that left it
        // unwritten would be noticed even in the round that expects 0.
        int rc = 12345;
        CStr ip(queryExternalIPAddress(kHandle, &svc_, &rc));
        EXPECT_EQ(rc, code);
        EXPECT_EQ(ip != nullptr, code == 0) << code;
    }
    // A request that cannot be built has no exchange result and reports -1. The variable starts at
    // 0 this time, so an unwritten output would look like success and fail the check.
    svc_.serviceType = nullptr;
    int rc = 0;
    EXPECT_EQ(queryExternalIPAddress(kHandle, &svc_, &rc), nullptr);
    EXPECT_EQ(rc, -1);
}

// Entries and indexes are counted apart. Indexes 1 and 2 succeed but add no entry, so the second
// entry in the list comes from index 3 and the 713 answers index 4.
TEST_F(Actions, ResponseWithoutArgumentsAddsNothingAndGoesOn)
{
    fakeupnp::script({{0, entryXml("1")},
                      {0, response("GetGenericPortMappingEntry", "")},
                      {0, ""}, // success without a document
                      {0, entryXml("4")},
                      {713, ""}});
    Mappings m{getPortMappings(kHandle, &svc_)};
    auto e = m.entries();
    ASSERT_EQ(e.size(), 2u);
    EXPECT_STREQ(e[0]->externalPort, "1");
    EXPECT_STREQ(e[1]->externalPort, "4");
    ASSERT_EQ(fakeupnp::sent().size(), 5u);
    expectSent(4, "GetGenericPortMappingEntry", {{"NewPortMappingIndex", "4"}});
}

// One reply with its arguments out of order, repeated, prefixed, self-closed, unknown or left out.
// An entry may therefore hold both empty strings and null members, and code that uses entries has
// to cope with either.
TEST_F(Actions, ResponseArgumentsInAnyShape)
{
    fakeupnp::script(
        {{0, response("GetGenericPortMappingEntry",
                      "<NewLeaseDuration>3600</NewLeaseDuration>"
                      "<u:NewProtocol>UDP</u:NewProtocol>"
                      "<NewExternalPort>1</NewExternalPort>"
                      "<NewProtocol>TCP</NewProtocol>"
                      "<NewExternalPort>2</NewExternalPort>"
                      "<NewRemoteHost/>"
                      "<NewInternalClient>10.0.0.5</NewInternalClient>"
                      "<Unknown>x</Unknown>")},
         {713, ""}});
    Mappings m{getPortMappings(kHandle, &svc_)};
    auto e = m.entries();
    ASSERT_EQ(e.size(), 1u);
    EXPECT_STREQ(e[0]->externalPort, "2");  // the second one
    EXPECT_STREQ(e[0]->protocol, "TCP");    // the prefixed one is ignored
    EXPECT_STREQ(e[0]->remoteHost, "");     // empty, not NULL
    EXPECT_STREQ(e[0]->leaseDuration, "3600");
    EXPECT_STREQ(e[0]->internalClient, "10.0.0.5");
    EXPECT_EQ(e[0]->description, nullptr);  // absent
    EXPECT_EQ(e[0]->internalPort, nullptr);
    EXPECT_EQ(e[0]->enabled, nullptr);
}

// A gateway that answers each index would otherwise keep the listing going forever. The bound is
// on indexes: 0 to 1023 are asked, 1024 requests in all, and the entries gathered so far are
// returned along with the notice.
TEST_F(Actions, ListingIsBoundedAndSaysSo)
{
    fakeupnp::setFallback(Reply{0, entryXml("7")});
    Mappings m{getPortMappings(kHandle, &svc_)};
    EXPECT_EQ(m.entries().size(), 1024u);
    ASSERT_EQ(fakeupnp::sent().size(), 1024u);
    expectSent(1023, "GetGenericPortMappingEntry", {{"NewPortMappingIndex", "1023"}});
    EXPECT_EQ(capturedLogs(),
              (std::vector<LogLine>{
                  {4, "Port mapping listing stopped at 1024 indexes; the rest is ignored"}}));
}

// The log holds the build failure alone, without a second line about a listing that ended early.
TEST_F(Actions, ListingRequestCannotBeBuilt)
{
    svc_.serviceType = nullptr;
    EXPECT_EQ(getPortMappings(kHandle, &svc_), nullptr);
    EXPECT_TRUE(fakeupnp::sent().empty());
    EXPECT_EQ(capturedLogs(), (std::vector<LogLine>{{3, "UpnpMakeAction failed"}}));
}

// --- AddPortMapping -------------------------------------------------------

PortMappingEntry sampleEntry()
{
    // Static arrays, because the entry only borrows its strings and has to stay valid after the
    // return. They are not heap memory, so such an entry must never be given to freePortMapping.
    static char rh[] = "", ep[] = "8080", pr[] = "TCP", ip[] = "8080", ic[] = "198.18.0.2",
                en[] = "1", de[] = "cam (198.18.0.2:8080) TCP 8080", ld[] = "0";
    // Initialised by position, so the order must follow the struct: remote host, external port,
    // protocol, internal port, internal client, enabled, description, lease duration.
    return PortMappingEntry{rh, ep, pr, ip, ic, en, de, ld};
}

// Must agree with sampleEntry in its values; the order is that of the arguments in the request,
// which expectSent compares position by position.
const Args kAddArgs = {{"NewRemoteHost", ""},
                       {"NewExternalPort", "8080"},
                       {"NewProtocol", "TCP"},
                       {"NewInternalPort", "8080"},
                       {"NewInternalClient", "198.18.0.2"},
                       {"NewEnabled", "1"},
                       {"NewPortMappingDescription", "cam (198.18.0.2:8080) TCP 8080"},
                       {"NewLeaseDuration", "0"}};

TEST_F(Actions, AddSendsTheEightArgumentsInOrder)
{
    fakeupnp::script({{0, response("AddPortMapping", "")}});
    PortMappingEntry e = sampleEntry();
    EXPECT_EQ(addPortMapping(kHandle, &svc_, &e, 0), 0);
    ASSERT_EQ(fakeupnp::sent().size(), 1u);
    expectSent(0, "AddPortMapping", kAddArgs);
    EXPECT_EQ(capturedLogs(),
              (std::vector<LogLine>{{6, "Add port mapping: cam (198.18.0.2:8080) TCP 8080"}}));
}

// The empty reply text is made into an empty response element by the fake, so this is a full
// successful exchange and silence means quiet worked.
TEST_F(Actions, AddQuietWritesNoInformationalLine)
{
    fakeupnp::script({{0, ""}});
    PortMappingEntry e = sampleEntry();
    EXPECT_EQ(addPortMapping(kHandle, &svc_, &e, 1), 0);
    EXPECT_EQ(fakeupnp::sent().size(), 1u);
    EXPECT_TRUE(capturedLogs().empty()) << dumpLogs();
}

// Quiet drops the announcement but not the error. The value 7 shows that any non-zero number is
// meant to count, not just 1. When both lines appear the announcement comes first, as it is
// written before the send.
TEST_F(Actions, AddFailureIsLoggedQuietOrNot)
{
    for (int quiet : {0, 7}) {
        fakeupnp::reset();
        clearCapturedLogs();
        fakeupnp::script({{718, ""}});
        PortMappingEntry e = sampleEntry();
        EXPECT_EQ(addPortMapping(kHandle, &svc_, &e, quiet), 718);
        std::vector<LogLine> want;
        if (!quiet)
            want.push_back({6, "Add port mapping: cam (198.18.0.2:8080) TCP 8080"});
        want.push_back({3, "UpnpSendAction failed: 718"});
        EXPECT_EQ(capturedLogs(), want) << quiet;
    }
}

// A null member is sent as an empty argument, neither left out nor refused, so the gateway still
// gets eight names in their usual order. Only the log line shows the difference, printing the null
// description as (null).
TEST_F(Actions, AddWithNullMembersStillSendsEight)
{
    fakeupnp::script({{0, ""}});
    PortMappingEntry e{};
    EXPECT_EQ(addPortMapping(kHandle, &svc_, &e, 0), 0);
    ASSERT_EQ(fakeupnp::sent().size(), 1u);
    const auto &s = fakeupnp::sent()[0];
    ASSERT_EQ(s.args.size(), 8u);
    for (size_t i = 0; i < 8; i++) {
        EXPECT_EQ(s.args[i].first, kAddArgs[i].first);
        EXPECT_EQ(s.args[i].second, "");
    }
    EXPECT_EQ(capturedLogs(), (std::vector<LogLine>{{6, "Add port mapping: (null)"}}));
}

// Fails the first, a middle and the last of the eight arguments. The call count equals the failing
// position, which shows that no further argument is tried, and even a failure at the eighth keeps
// the request from being sent.
TEST_F(Actions, AddStopsAtAFailedArgumentAndSendsNothing)
{
    for (int nth : {1, 5, 8}) {
        fakeupnp::reset();
        clearCapturedLogs();
        // Has to follow the reset, which would clear the planned failure, and relies on the call
        // counter having gone back to zero there.
        fakeupnp::failAddToActionAt(nth, UPNP_E_OUTOF_MEMORY);
        PortMappingEntry e = sampleEntry();
        EXPECT_EQ(addPortMapping(kHandle, &svc_, &e, 1), UPNP_E_OUTOF_MEMORY) << nth;
        EXPECT_EQ(fakeupnp::addToActionCalls(), nth);
        EXPECT_TRUE(fakeupnp::sent().empty());
        EXPECT_EQ(capturedLogs(), (std::vector<LogLine>{{3, "Error in UpnpAddToAction: -104"}}));
    }
}

// Differs from the other actions: adding builds the request argument by argument, so a missing
// service type comes back as the code of the first argument instead of -1, with the matching log
// text.
TEST_F(Actions, AddWithoutServiceTypeIsRefusedByTheLibrary)
{
    svc_.serviceType = nullptr;
    PortMappingEntry e = sampleEntry();
    EXPECT_EQ(addPortMapping(kHandle, &svc_, &e, 1), UPNP_E_INVALID_PARAM);
    EXPECT_TRUE(fakeupnp::sent().empty());
    EXPECT_EQ(capturedLogs(), (std::vector<LogLine>{{3, "Error in UpnpAddToAction: -101"}}));
}

// --- DeletePortMapping ----------------------------------------------------

TEST_F(Actions, DeleteSendsExactlyThreeArguments)
{
    fakeupnp::script({{0, response("DeletePortMapping", "")}});
    PortMappingEntry e = sampleEntry();
    EXPECT_EQ(deletePortMapping(kHandle, &svc_, &e), 0);
    ASSERT_EQ(fakeupnp::sent().size(), 1u);
    // Only the remote host, external port and protocol go out, though the entry passed in has all
    // eight members filled.
    expectSent(0, "DeletePortMapping",
               {{"NewRemoteHost", ""}, {"NewExternalPort", "8080"}, {"NewProtocol", "TCP"}});
    EXPECT_TRUE(capturedLogs().empty()) << dumpLogs();
}

TEST_F(Actions, DeleteOfAnUnknownMappingReturnsTheSendCode)
{
    fakeupnp::script({{714, ""}});
    PortMappingEntry e = sampleEntry();
    EXPECT_EQ(deletePortMapping(kHandle, &svc_, &e), 714);
    EXPECT_EQ(capturedLogs(), (std::vector<LogLine>{{3, "UpnpSendAction failed: 714"}}));
}

// A return of -1 has two possible causes, and this test pins down what separates them: the number
// of requests sent and the log text.
TEST_F(Actions, DeleteMinusOneOnlyWhenTheRequestCannotBeBuilt)
{
    fakeupnp::script({{-1, ""}});
    PortMappingEntry e = sampleEntry();
    // A library code of -1 from the send is passed on as it is.
    EXPECT_EQ(deletePortMapping(kHandle, &svc_, &e), -1);
    EXPECT_EQ(fakeupnp::sent().size(), 1u);
    EXPECT_EQ(capturedLogs(), (std::vector<LogLine>{{3, "UpnpSendAction failed: -1"}}));

    clearCapturedLogs();
    svc_.serviceType = nullptr;
    EXPECT_EQ(deletePortMapping(kHandle, &svc_, &e), -1);
    // The record was not reset after the first half, so a count that is still 1 means the second
    // call sent nothing.
    EXPECT_EQ(fakeupnp::sent().size(), 1u);
    EXPECT_EQ(capturedLogs(), (std::vector<LogLine>{{3, "UpnpMakeAction failed"}}));
}

// --- The request's bytes ----------------------------------------------------

// What pupnp's UpnpSendAction sends for the request UpnpMakeAction (or
// UpnpAddToAction) builds: its envelope around ixml's print of the action.
std::string pupnpEnvelope(IXML_Document *action)
{
    // Takes over the document: it is printed first and then freed, so a caller passes a freshly
    // built action and must not use it afterwards.
    DomString printed(ixmlPrintNode(reinterpret_cast<IXML_Node *>(action)));
    ixmlDocument_free(action);
    return std::string("<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                       "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">\r\n<s:Body>") +
           printed.get() + "</s:Body>\r\n</s:Envelope>\r\n\r\n";
}

TEST_F(Actions, RequestsArePupnpsByteForByte)
{
    // A refused connection ends each action after one request, including the listing, which stops
    // at index 0. That gives exactly five requests in the order of the calls below.
    fakeupnp::setFallback({UPNP_E_SOCKET_CONNECT, ""});
    // Holds markup characters, both quotes, a control byte, a line break and a CDATA end, to
    // compare the escaping. The control byte keeps ixml from parsing the add request back, so raw
    // bodies are compared here and not the recorded arguments.
    const char *const hostile = "a<b>&c\"d'e \x01\r\n]]>";
    PortMappingEntry e = sampleEntry();
    e.description = const_cast<char *>(hostile);
    (void)getExternalIPAddress(kHandle, &svc_);
    PortMappingNode *none = getPortMappings(kHandle, &svc_);
    EXPECT_EQ(none, nullptr);
    (void)addPortMapping(kHandle, &svc_, &e, 1);
    (void)deletePortMapping(kHandle, &svc_, &e);
    PortMappingEntry *found = nullptr;
    (void)getSpecificPortMapping(kHandle, &svc_, &e, &found);

    // The first UpnpAddToAction call creates the document and the later ones append to it, so the
    // array's order becomes the order in the request.
    IXML_Document *add = nullptr;
    const std::pair<const char *, const char *> addArgs[] = {
        {"NewRemoteHost", e.remoteHost},       {"NewExternalPort", e.externalPort},
        {"NewProtocol", e.protocol},           {"NewInternalPort", e.internalPort},
        {"NewInternalClient", e.internalClient}, {"NewEnabled", e.enabled},
        {"NewPortMappingDescription", hostile}, {"NewLeaseDuration", e.leaseDuration}};
    for (auto &[n, v] : addArgs)
        ASSERT_EQ(UpnpAddToAction(&add, "AddPortMapping", kIP1, n, v), UPNP_E_SUCCESS);
    // Built by pupnp's own functions, not written out as text, so the reference is what the linked
    // library prints. The order must match both the calls above and the action names below.
    const std::string expected[] = {
        pupnpEnvelope(UpnpMakeAction("GetExternalIPAddress", kIP1, 0, nullptr)),
        pupnpEnvelope(UpnpMakeAction("GetGenericPortMappingEntry", kIP1, 1, "NewPortMappingIndex", "0")),
        pupnpEnvelope(add),
        pupnpEnvelope(UpnpMakeAction("DeletePortMapping", kIP1, 3, "NewRemoteHost", e.remoteHost,
                                     "NewExternalPort", e.externalPort, "NewProtocol", e.protocol)),
        pupnpEnvelope(UpnpMakeAction("GetSpecificPortMappingEntry", kIP1, 3, "NewRemoteHost", e.remoteHost,
                                     "NewExternalPort", e.externalPort, "NewProtocol", e.protocol)),
    };
    const char *const actions[] = {"GetExternalIPAddress", "GetGenericPortMappingEntry", "AddPortMapping",
                                   "DeletePortMapping", "GetSpecificPortMappingEntry"};
    const auto &sent = fakeupnp::sent();
    ASSERT_EQ(sent.size(), 5u);
    for (size_t i = 0; i < 5; i++) {
        SCOPED_TRACE(actions[i]);
        EXPECT_EQ(sent[i].method, "POST");
        EXPECT_EQ(sent[i].body, expected[i]);
        // pupnp's head lines in its order; the user agent is ours.
        EXPECT_EQ(sent[i].headers, "CONTENT-LENGTH: " + std::to_string(expected[i].size()) +
                                       "\r\nAccept-Ranges: bytes\r\nCONTENT-TYPE: text/xml; charset=\"utf-8\"\r\n"
                                       "SOAPACTION: \"" + std::string(kIP1) + "#" + actions[i] +
                                       "\"\r\nUSER-AGENT: Linux, UPnP/1.0, libnat_traversal/" NAT_TRAVERSAL_VERSION
                                       "\r\n");
    }
}

// A service type that would break out of the SOAPACTION header or the
// request element is refused before anything is sent.
TEST_F(Actions, ServiceTypeThatCouldChangeTheRequestIsRefused)
{
    // In turn a quote with a line break, a space, angle brackets, a delete character and the empty
    // string. Each must fail like a null type does: null result, code -1, one log line and nothing
    // sent.
    for (const char *type : {"urn:x\"\r\nX-Evil: 1", "urn:x y", "urn:<x>", "urn:x\x7f", ""}) {
        fakeupnp::reset();
        clearCapturedLogs();
        svc_.serviceType = const_cast<char *>(type);
        int rc = 0;
        EXPECT_EQ(queryExternalIPAddress(kHandle, &svc_, &rc), nullptr) << type;
        EXPECT_EQ(rc, -1);
        EXPECT_TRUE(fakeupnp::sent().empty());
        EXPECT_EQ(capturedLogs(), (std::vector<LogLine>{{3, "UpnpMakeAction failed"}}));
    }
}

// --- Reading a reply ----------------------------------------------------------

struct ReplyCase {
    const char *name;
    int status;
    // Tells readSoapReply whether the reply was declared as XML; when false, even a well-formed
    // response is turned down.
    bool xml;
    // A std::string so that the case with a NUL inside keeps its whole length, which is passed on
    // beside the pointer.
    std::string body;
    // The expected return value: 0 for a response, the gateway's number for a readable fault,
    // otherwise UPNP_E_BAD_RESPONSE.
    int code;
    Args pairs;
};
void PrintTo(const ReplyCase &c, std::ostream *os) { *os << c.name; }

const std::string kEnv = "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>";
const std::string kEnd = "</s:Body></s:Envelope>";
// Unlike response(), this returns a whole envelope. The code is text, so a case can put blanks,
// letters or nothing in its place.
std::string fault(const std::string &code)
{
    return kEnv + "<s:Fault><faultcode>s:Client</faultcode><detail><UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\">"
                  "<errorCode>" + code + "</errorCode></UPnPError></detail></s:Fault>" + kEnd;
}

// The body outranks the status for faults: 501 inside a 200 is still 501. Blanks around a code are
// accepted, so " 713\n" gives 713, but "0", "-5", "718x" and "1000" are not read as codes. A
// response must also be named after the requested action X, so YResponse is turned down.
const ReplyCase kReplies[] = {
    {"response", 200, true, kEnv + response("X", "<A>1</A><B></B>") + kEnd, 0, {{"A", "1"}, {"B", ""}}},
    {"response_without_arguments", 200, true, kEnv + response("X", "") + kEnd, 0, {}},
    {"other_prefixes", 200, true,
     "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\"><SOAP-ENV:Body>"
     "<m:XResponse xmlns:m=\"urn:x\"><A>&lt;&#65;&amp;</A></m:XResponse></SOAP-ENV:Body></SOAP-ENV:Envelope>",
     0, {{"A", "<A&"}}},
    {"fault_718", 500, true, fault("718"), 718, {}},
    {"fault_in_a_200", 200, true, fault("501"), 501, {}},
    {"fault_code_blanks", 500, true, fault(" 713\n"), 713, {}},
    {"fault_code_zero", 500, true, fault("0"), UPNP_E_BAD_RESPONSE, {}},
    {"fault_code_text", 500, true, fault("abc"), UPNP_E_BAD_RESPONSE, {}},
    {"fault_code_negative", 500, true, fault("-5"), UPNP_E_BAD_RESPONSE, {}},
    {"fault_code_trailing", 500, true, fault("718x"), UPNP_E_BAD_RESPONSE, {}},
    {"fault_code_four_digits", 500, true, fault("1000"), UPNP_E_BAD_RESPONSE, {}},
    {"fault_code_empty", 500, true, fault(""), UPNP_E_BAD_RESPONSE, {}},
    {"not_xml_type", 200, false, kEnv + response("X", "") + kEnd, UPNP_E_BAD_RESPONSE, {}},
    {"status_404", 404, true, kEnv + response("X", "") + kEnd, UPNP_E_BAD_RESPONSE, {}},
    {"empty", 200, true, "", UPNP_E_BAD_RESPONSE, {}},
    {"not_an_envelope", 200, true, "<Other>" + response("X", "") + "</Other>", UPNP_E_BAD_RESPONSE, {}},
    {"other_action", 200, true, kEnv + response("Y", "") + kEnd, UPNP_E_BAD_RESPONSE, {}},
    {"malformed", 200, true, kEnv + "<u:XResponse>" + kEnd, UPNP_E_BAD_RESPONSE, {}},
    {"nul_inside", 200, true, kEnv + response("X", std::string("<A>1\0</A>", 10)) + kEnd, UPNP_E_BAD_RESPONSE, {}},
};

class ReadReply : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(ReadReply, CodeAndArguments)
{
    const ReplyCase &c = GetParam();
    NameValuePair *raw = nullptr;
    EXPECT_EQ(readSoapReply(c.status, c.xml, c.body.c_str(), c.body.size(), "X", &raw), c.code);
    Args got;
    // The list is an array closed by a null name, and the pointer may be null when there are no
    // arguments. An empty argument still counts, with an empty value.
    for (NameValuePair *p = raw; p && p->name; p++)
        got.emplace_back(p->name, p->value);
    // Can be freed before the comparison because got holds copies of the strings.
    freeNameValueList(raw);
    EXPECT_EQ(got, c.pairs);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReadReply, ::testing::ValuesIn(kReplies),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
