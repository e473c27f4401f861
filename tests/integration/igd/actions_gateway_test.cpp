// SPDX-License-Identifier: BSD-3-Clause
// The WAN connection actions against the fake gateway: what it received,
// what came back, and the log lines.
#include "igd_gateway_support.h"

using nlohmann::json;

namespace {

// Builds the argument list in the shape the gateway reports it: an array of two-element arrays,
// such as ["NewProtocol","TCP"]. An array rather than an object, so comparing against it also
// checks the order and the number of the arguments.
json args(std::initializer_list<std::pair<const char *, const char *>> l)
{
    // Starting from an array, not a default (null) json, makes an empty list compare equal to [].
    // It also makes the push_back below append a [name, value] pair instead of inserting an object
    // key.
    json a = json::array();
    for (auto &[n, v] : l)
        a.push_back({n, v});
    return a;
}

// Every SOAP call of this action went to the service's control path under
// its type, with SOAPACTION "type#action".
void expectAddressed(const json &calls, const char *path, const char *type, const char *action)
{
    // An empty list passes, so this says nothing about how many calls were made; the count is a
    // separate check for the caller.
    for (const json &c : calls) {
        EXPECT_EQ(c["method"], "POST");
        EXPECT_EQ(c["path"], path);
        EXPECT_EQ(c["serviceType"], type);
        // The double quotes are part of the header value, as SOAP 1.1 has it:
        // "urn:schemas-upnp-org:service:WANIPConnection:1#AddPortMapping" arrives with them
        // included.
        EXPECT_EQ(c["soapAction"], std::string("\"") + type + "#" + action + "\"");
    }
}

// Holds an entry for one test and frees its strings at scope exit, also when an ASSERT returns
// early. The members start as null and free(nullptr) does nothing, so an unfilled entry is fine.
// Whatever is put in must come from malloc or strdup.
struct Owner {
    PortMappingEntry e{};
    ~Owner()
    {
        for (char **m : {&e.remoteHost, &e.externalPort, &e.protocol, &e.internalPort,
                         &e.internalClient, &e.enabled, &e.description, &e.leaseDuration})
            free(*m);
    }
};

// An entry as the worker fills it; every member a heap string.
void fill(Owner &o, const char *port, const char *client, const char *proto = "TCP")
{
    // Call this once per Owner: the pointers are overwritten without freeing what they held.
    o.e.remoteHost = strdup("");
    o.e.externalPort = strdup(port);
    o.e.protocol = strdup(proto);
    o.e.internalPort = strdup(port);
    o.e.internalClient = strdup(client);
    o.e.enabled = strdup("1");
    // Fixed text that does not follow port, client or proto. Tests adding port 9000 or protocol
    // SCTP therefore still expect this same description in the log line.
    o.e.description = strdup("device 42 (198.18.0.2:8443) TCP 8443");
    o.e.leaseDuration = strdup("0");
}

// -------------------------------------------------------- external address

struct ServiceCase {
    const char *name;
    // The variant chooses what the gateway's description offers, type is what the test asks for,
    // and path is where the call must then arrive.
    const char *variant, *type, *path;
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// struct. Without it a failing parameter is printed as raw bytes.
void PrintTo(const ServiceCase &c, std::ostream *os) { *os << c.name; }

const ServiceCase kServices[] = {
    {"ip", "ip", kIP1, "/ctl/IPConn"},
    {"ppp", "ppp", kPPP1, "/ctl/PPPConn"},
    {"ip2", "ip2", kIP2, "/ctl/IP2Conn"},
};

class ExternalAddress : public GatewayTest, public ::testing::WithParamInterface<ServiceCase> {};

TEST_P(ExternalAddress, AsksTheServiceItWasGiven)
{
    startGateway({{"externalIP", "198.19.3.4"}, {"description", {{"variant", GetParam().variant}}}});
    ServiceOwner s = service(GetParam().type);
    ASSERT_NE(s, nullptr);
    // Forget the requests recorded during setup, so that the size check below counts the action
    // alone.
    gw->clearRequests();
    CString ip(getExternalIPAddress(Pupnp::handle(), s.get()));
    ASSERT_NE(ip, nullptr);
    EXPECT_STREQ(ip.get(), "198.19.3.4");
    json calls = gw->requests();
    ASSERT_EQ(calls.size(), 1u) << calls.dump(1);
    EXPECT_EQ(calls[0]["action"], "GetExternalIPAddress");
    // The action has no input arguments, which must show as an empty array and not as null.
    EXPECT_EQ(calls[0]["args"], json::array());
    expectAddressed(calls, GetParam().path, GetParam().type, "GetExternalIPAddress");
    EXPECT_TRUE(capturedLogs().empty()) << dumpLogs();
}

// The lambda turns the case name into the last part of the test name. GoogleTest needs these names
// to be unique within a table and made of letters, digits and underscores, which is why the tables
// use names like fault_501.
INSTANTIATE_TEST_SUITE_P(Services, ExternalAddress, ::testing::ValuesIn(kServices),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(GatewayTest, EmptyExternalAddressIsNullWithoutMessage)
{
    startGateway({{"externalIP", ""}});
    ServiceOwner s = service();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(CString(getExternalIPAddress(Pupnp::handle(), s.get())), nullptr);
    // Two routes to an empty result are tried on the same service: first an address configured as
    // "", then the gateway's "empty" misbehaviour, switched on while it runs. Both must give null,
    // and the count of 2 below shows that each query really went out.
    gw->command("misbehave GetExternalIPAddress empty");
    EXPECT_EQ(CString(getExternalIPAddress(Pupnp::handle(), s.get())), nullptr);
    EXPECT_EQ(gw->soapCalls("GetExternalIPAddress").size(), 2u);
    EXPECT_TRUE(capturedLogs().empty()) << dumpLogs();
}

TEST_F(GatewayTest, ExternalAddressFollowsTheGateway)
{
    startGateway({{"externalIP", "198.19.3.4"}});
    ServiceOwner s = service();
    ASSERT_NE(s, nullptr);
    gw->command("set-external-ip 198.19.9.9");
    CString ip(getExternalIPAddress(Pupnp::handle(), s.get()));
    EXPECT_STREQ(ip.get(), "198.19.9.9");
}

// A failed exchange: null and "UpnpSendAction failed: %d" at priority 3.
struct Failure {
    const char *name;
    const char *mode;
    // Codes from a SOAP fault are positive, such as 501, and the library's own are negative. That
    // leaves 0 free to act as the wildcard.
    int code; // 0: any negative library code
};
void PrintTo(const Failure &f, std::ostream *os) { *os << f.name; }

const Failure kFailures[] = {
    {"fault_501", "fault:501", 501},
    {"fault_402", "fault:402", 402},
    {"garbage_xml", "garbage", 0},
    {"truncated_xml", "truncated", 0},
    {"dropped_connection", "drop", 0},
    {"not_text_xml", "text-plain", UPNP_E_BAD_RESPONSE},
    {"http_503", "http:503", 0},
};

// Returns the code from the one logged send failure, or 0 when there is no such line, more than
// one, or one at another priority. No expectation accepts 0 as a logged failure: expectCode wants
// either the exact nonzero code or a value below 0, so a missing or doubled line fails the test.
int loggedSendFailure()
{
    auto lines = logsStartingWith("UpnpSendAction failed: ");
    if (lines.size() != 1 || lines[0].priority != LOG_ERR)
        return 0;
    // "UpnpSendAction failed: 718" gives 718; stoi also reads the minus sign of library codes.
    return std::stoi(lines[0].text.substr(strlen("UpnpSendAction failed: ")));
}

// Also used on return values, not only on logged ones. An expected 0 means any negative code, so a
// plain success does not satisfy it.
void expectCode(int logged, int expected)
{
    if (expected) {
        EXPECT_EQ(logged, expected) << dumpLogs();
    } else {
        EXPECT_LT(logged, 0) << dumpLogs();
    }
}

class ExternalAddressFailure : public GatewayTest,
                               public ::testing::WithParamInterface<Failure> {};

TEST_P(ExternalAddressFailure, IsNullAndLogged)
{
    // The misbehaviour is keyed by action name. The description download is left alone, so
    // service() can still find the service and only the action under test fails.
    startGateway({{"misbehave", {{"GetExternalIPAddress", GetParam().mode}}}});
    ServiceOwner s = service();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(CString(getExternalIPAddress(Pupnp::handle(), s.get())), nullptr);
    expectCode(loggedSendFailure(), GetParam().code);
    // The send failure must be the only message; a second line about the missing address would
    // break this.
    EXPECT_EQ(capturedLogs().size(), 1u) << dumpLogs();
}

INSTANTIATE_TEST_SUITE_P(Modes, ExternalAddressFailure, ::testing::ValuesIn(kFailures),
                         [](const auto &info) { return std::string(info.param.name); });

// ------------------------------------------------------------------ adding

TEST_F(GatewayTest, AddSendsTheEightArgumentsInOrder)
{
    startGateway(json::object());
    ServiceOwner s = service();
    ASSERT_NE(s, nullptr);
    gw->clearRequests();
    Owner o;
    fill(o, "8443", "198.18.0.2");
    // The last argument 0 asks for the informational line before the request. With 1 that line is
    // left out, but errors are still logged.
    EXPECT_EQ(addPortMapping(Pupnp::handle(), s.get(), &o.e, 0), 0);
    json calls = gw->requests();
    ASSERT_EQ(calls.size(), 1u) << calls.dump(1);
    EXPECT_EQ(calls[0]["action"], "AddPortMapping");
    EXPECT_EQ(calls[0]["args"], args({{"NewRemoteHost", ""},
                                      {"NewExternalPort", "8443"},
                                      {"NewProtocol", "TCP"},
                                      {"NewInternalPort", "8443"},
                                      {"NewInternalClient", "198.18.0.2"},
                                      {"NewEnabled", "1"},
                                      {"NewPortMappingDescription",
                                       "device 42 (198.18.0.2:8443) TCP 8443"},
                                      {"NewLeaseDuration", "0"}}));
    expectAddressed(calls, "/ctl/IPConn", kIP1, "AddPortMapping");
    // The gateway's own table is read back, since a return of 0 alone would not show that the
    // mapping was stored with the right values.
    json m = gw->mappings();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0]["externalPort"], "8443");
    EXPECT_EQ(m[0]["internalClient"], "198.18.0.2");
    EXPECT_EQ(capturedLogs(),
              (std::vector<LogLine>{{LOG_INFO, "Add port mapping: device 42 (198.18.0.2:8443) TCP 8443"}}));
}

TEST_F(GatewayTest, QuietAddWritesNoLine)
{
    startGateway(json::object());
    ServiceOwner s = service();
    ASSERT_NE(s, nullptr);
    Owner o;
    fill(o, "8443", "198.18.0.2");
    EXPECT_EQ(addPortMapping(Pupnp::handle(), s.get(), &o.e, 1), 0);
    // Adding the same mapping again (refresh) is accepted by an IGD.
    EXPECT_EQ(addPortMapping(Pupnp::handle(), s.get(), &o.e, 1), 0);
    EXPECT_EQ(gw->soapCalls("AddPortMapping").size(), 2u);
    // Still one mapping after two adds: the second one refreshes the entry and does not duplicate
    // it.
    EXPECT_EQ(gw->mappings().size(), 1u);
    EXPECT_TRUE(capturedLogs().empty()) << dumpLogs();
}

TEST_F(GatewayTest, AddToThePPPServiceUsesItsType)
{
    startGateway({{"description", {{"variant", "ppp"}}}});
    ServiceOwner s = service(kPPP1);
    ASSERT_NE(s, nullptr);
    gw->clearRequests();
    Owner o;
    fill(o, "9000", "198.18.0.2");
    EXPECT_EQ(addPortMapping(Pupnp::handle(), s.get(), &o.e, 1), 0);
    expectAddressed(gw->soapCalls("AddPortMapping"), "/ctl/PPPConn", kPPP1, "AddPortMapping");
}

struct Refusal {
    const char *name;
    const char *command; // control command before the add, or ""
    const char *port, *client, *proto;
    // As in Failure, 0 stands for any negative library code.
    int code;
    bool stored; // the add took effect and only its answer was lost
};
void PrintTo(const Refusal &r, std::ostream *os) { *os << r.name; }

const Refusal kRefusals[] = {
    // The port is mapped to another client already.
    {"conflict_718", "", "8080", "198.18.0.2", "TCP", 718, false},
    {"refused_501", "fail-add 501", "9000", "198.18.0.2", "TCP", 501, false},
    {"forced_718", "fail-add 718", "9000", "198.18.0.2", "TCP", 718, false},
    {"invalid_args_402", "", "9000", "198.18.0.2", "SCTP", 402, false},
    {"wildcard_port_716", "", "0", "198.18.0.2", "TCP", 716, false},
    {"dropped_connection", "fail-add drop", "9000", "198.18.0.2", "TCP", 0, true},
    {"garbage_reply", "fail-add garbage", "9000", "198.18.0.2", "TCP", 0, true},
};

class AddRefused : public GatewayTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(AddRefused, ReturnsAndLogsTheCode)
{
    const Refusal &r = GetParam();
    startGateway({{"mappings", json::array({{{"externalPort", "8080"},
                                             {"internalClient", "198.18.0.9"},
                                             {"description", "someone else"}}})}});
    ServiceOwner s = service();
    ASSERT_NE(s, nullptr);
    if (*r.command) {
        ASSERT_EQ(gw->command(r.command), "OK");
    }
    Owner o;
    fill(o, r.port, r.client, r.proto);
    int rc = addPortMapping(Pupnp::handle(), s.get(), &o.e, 0);
    expectCode(rc, r.code);
    // The code returned and the code logged must be the same one. This matters most for the rows
    // with code 0, where expectCode accepts any negative value.
    EXPECT_EQ(loggedSendFailure(), rc) << dumpLogs();
    // The informational line comes first, written before the request.
    auto logs = capturedLogs();
    // One informational line and one error line; with the checks on either side this fixes both
    // the content and the order.
    ASSERT_EQ(logs.size(), 2u) << dumpLogs();
    EXPECT_EQ(logs[0], (LogLine{LOG_INFO, "Add port mapping: device 42 (198.18.0.2:8443) TCP 8443"}));
    json m = gw->mappings();
    // The mapping present from the start is always counted. For dropped_connection and
    // garbage_reply the new one is there as well, giving 2 although the add returned an error: a
    // negative code does not prove that nothing was mapped.
    ASSERT_EQ(m.size(), r.stored ? 2u : 1u) << m.dump();
    EXPECT_EQ(m[0]["internalClient"], "198.18.0.9");
}

INSTANTIATE_TEST_SUITE_P(Codes, AddRefused, ::testing::ValuesIn(kRefusals),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(GatewayTest, QuietAddStillLogsItsFailure)
{
    startGateway({{"misbehave", {{"AddPortMapping", "fault:718"}}}});
    ServiceOwner s = service();
    ASSERT_NE(s, nullptr);
    Owner o;
    fill(o, "9000", "198.18.0.2");
    // The quiet flag is set, yet the error line below is expected. It silences only the
    // announcement.
    EXPECT_EQ(addPortMapping(Pupnp::handle(), s.get(), &o.e, 1), 718);
    EXPECT_EQ(capturedLogs(), (std::vector<LogLine>{{LOG_ERR, "UpnpSendAction failed: 718"}}));
}

// ---------------------------------------------------------------- deleting

TEST_F(GatewayTest, DeleteSendsThreeArgumentsAndRemovesTheMapping)
{
    // Two mappings share port 8443 and differ in protocol; the first names none and is matched by
    // the TCP delete. Only the UDP one may remain, which shows that the protocol is part of what
    // identifies a mapping.
    startGateway({{"mappings",
                   json::array({{{"externalPort", "8443"}, {"description", "ours"}},
                                {{"externalPort", "8443"}, {"protocol", "UDP"},
                                 {"description", "udp"}}})}});
    ServiceOwner s = service();
    ASSERT_NE(s, nullptr);
    gw->clearRequests();
    Owner o;
    fill(o, "8443", "198.18.0.2");
    EXPECT_EQ(deletePortMapping(Pupnp::handle(), s.get(), &o.e), 0);
    json calls = gw->requests();
    ASSERT_EQ(calls.size(), 1u) << calls.dump(1);
    EXPECT_EQ(calls[0]["action"], "DeletePortMapping");
    // Host, external port and protocol are all that is sent. The other members of the filled entry
    // do not take part in a delete.
    EXPECT_EQ(calls[0]["args"],
              args({{"NewRemoteHost", ""}, {"NewExternalPort", "8443"}, {"NewProtocol", "TCP"}}));
    expectAddressed(calls, "/ctl/IPConn", kIP1, "DeletePortMapping");
    json m = gw->mappings();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0]["protocol"], "UDP");
    EXPECT_TRUE(capturedLogs().empty()) << dumpLogs();
}

TEST_F(GatewayTest, DeleteOfAnUnknownMappingIs714)
{
    startGateway(json::object());
    ServiceOwner s = service();
    ASSERT_NE(s, nullptr);
    Owner o;
    fill(o, "8443", "198.18.0.2");
    EXPECT_EQ(deletePortMapping(Pupnp::handle(), s.get(), &o.e), 714);
    EXPECT_EQ(capturedLogs(), (std::vector<LogLine>{{LOG_ERR, "UpnpSendAction failed: 714"}}));
}

TEST_F(GatewayTest, DeleteOverADroppedConnectionFails)
{
    startGateway({{"misbehave", {{"DeletePortMapping", "drop"}}}});
    ServiceOwner s = service();
    ASSERT_NE(s, nullptr);
    Owner o;
    fill(o, "8443", "198.18.0.2");
    int rc = deletePortMapping(Pupnp::handle(), s.get(), &o.e);
    EXPECT_LT(rc, 0);
    EXPECT_NE(rc, -1) << "-1 means the request could not be built";
    EXPECT_EQ(loggedSendFailure(), rc) << dumpLogs();
}

// A slow gateway is waited for (pupnp's budget is 30 s); the answer counts.
TEST_F(GatewayTest, SlowAnswerIsWaitedFor)
{
    startGateway({{"misbehave", {{"GetExternalIPAddress", "slow:300"}}}});
    ServiceOwner s = service();
    ASSERT_NE(s, nullptr);
    CString ip(getExternalIPAddress(Pupnp::handle(), s.get()));
    // The scenario sets no address, so this is the one the gateway gives by default. SendCodes
    // expects the same value from its successful exchanges.
    EXPECT_STREQ(ip.get(), "198.19.0.7");
}

} // namespace

// -------------------------------------------------- what a failure returns

// Each way an exchange can fail, and the code an action gives for it (the
// code is logged as "UpnpSendAction failed: N"). `pupnp` is what
// UpnpSendAction gave for the same gateway, measured on 1.8.4 and 1.14.20
// alike (this suite, run on main before the actions were our own); `code`
// is ours. They differ where pupnp's answer was a fault of its own: a
// success for an errorCode of "0" or "abc", a negative errorCode or an
// overflowed one passed on as a code, a 100 Continue taken as the status,
// and an endless reply kept for the whole 30 s.
struct TransportCase {
    const char *name;
    const char *mode; // the gateway's misbehaviour; "refused": nobody listens
    // Kept for comparison and printed by the test, but never asserted.
    int pupnp;        // UpnpSendAction's result (0: success)
    // Here 0 means success and is compared exactly, unlike the 0 in Failure and Refusal, which
    // accepts any negative code.
    int code;         // ours
    long maxMs;       // the exchange ends within this
};
void PrintTo(const TransportCase &c, std::ostream *os) { *os << c.name; }

// In milliseconds. Roomy for a busy machine, yet far below the 30 s timeout, so an exchange that
// ends only by timing out fails the check. The stalled row has to time out and gets 35000, the 30
// s plus a 5 s margin.
constexpr long kAtOnce = 5000;
// In fault_code_huge, 99999999999 does not fit in 32 bits: less 23 times 4294967296 it leaves
// 1215752191, the value in the pupnp column. Our code must answer UPNP_E_BAD_RESPONSE there, while
// 400, an ordinary positive code, is passed on unchanged. For the two endless replies we expect
// UPNP_E_OUTOF_BOUNDS at once where pupnp ran into its timeout.
const TransportCase kTransport[] = {
    {"refused", "refused", UPNP_E_SOCKET_CONNECT, UPNP_E_SOCKET_CONNECT, kAtOnce},
    {"reset", "reset", UPNP_E_SOCKET_ERROR, UPNP_E_SOCKET_ERROR, kAtOnce},
    {"dropped", "drop", UPNP_E_BAD_HTTPMSG, UPNP_E_BAD_HTTPMSG, kAtOnce},
    {"bad_http", "bad-http", UPNP_E_BAD_HTTPMSG, UPNP_E_BAD_HTTPMSG, kAtOnce},
    {"http_404", "http:404", UPNP_E_BAD_RESPONSE, UPNP_E_BAD_RESPONSE, kAtOnce},
    {"http_503", "http:503", UPNP_E_BAD_RESPONSE, UPNP_E_BAD_RESPONSE, kAtOnce},
    {"http_405_then_mpost", "http:405", UPNP_E_BAD_RESPONSE, UPNP_E_BAD_RESPONSE, kAtOnce},
    {"http_500_html", "http:500", UPNP_E_BAD_RESPONSE, UPNP_E_BAD_RESPONSE, kAtOnce},
    {"fault_without_upnperror", "fault-no-detail", UPNP_E_BAD_RESPONSE, UPNP_E_BAD_RESPONSE, kAtOnce},
    {"fault_code_text", "fault-code:abc", 0, UPNP_E_BAD_RESPONSE, kAtOnce},
    {"fault_code_zero", "fault-code:0", 0, UPNP_E_BAD_RESPONSE, kAtOnce},
    {"fault_code_400", "fault-code:400", 400, 400, kAtOnce},
    {"fault_code_negative", "fault-code:-5", -5, UPNP_E_BAD_RESPONSE, kAtOnce},
    {"fault_code_huge", "fault-code:99999999999", 1215752191, UPNP_E_BAD_RESPONSE, kAtOnce},
    {"text_plain", "text-plain", UPNP_E_BAD_RESPONSE, UPNP_E_BAD_RESPONSE, kAtOnce},
    {"no_body", "no-body", UPNP_E_BAD_RESPONSE, UPNP_E_BAD_RESPONSE, kAtOnce},
    {"garbage_xml", "garbage", UPNP_E_BAD_RESPONSE, UPNP_E_BAD_RESPONSE, kAtOnce},
    {"truncated_xml", "truncated", UPNP_E_BAD_RESPONSE, UPNP_E_BAD_RESPONSE, kAtOnce},
    {"other_response", "other-response", UPNP_E_BAD_RESPONSE, UPNP_E_BAD_RESPONSE, kAtOnce},
    {"continue_first", "continue", UPNP_E_BAD_RESPONSE, 0, kAtOnce},
    {"chunked", "chunked", 0, 0, kAtOnce},
    {"oversized", "oversized", UPNP_E_OUTOF_BOUNDS, UPNP_E_OUTOF_BOUNDS, kAtOnce},
    // pupnp: UPNP_E_TIMEDOUT after its 30 s for all three.
    {"stalled", "stall", UPNP_E_TIMEDOUT, UPNP_E_TIMEDOUT, 35000},
    {"endless_chunked", "endless-chunked:1048576", UPNP_E_TIMEDOUT, UPNP_E_OUTOF_BOUNDS, kAtOnce},
    {"endless_to_close", "endless-close:1048576", UPNP_E_TIMEDOUT, UPNP_E_OUTOF_BOUNDS, kAtOnce},
};

class SendCodes : public GatewayTest, public ::testing::WithParamInterface<TransportCase> {};

TEST_P(SendCodes, AsPupnpGaveThemUnlessItsOwnFault)
{
    const TransportCase &c = GetParam();
    // "refused" is not a mode the gateway knows. It starts with an empty scenario for that row,
    // and the failure is produced through the control URL instead.
    const bool refused = strcmp(c.mode, "refused") == 0;
    startGateway(refused ? json::object() : json{{"misbehave", {{"GetExternalIPAddress", c.mode}}}});
    ServiceOwner s = service();
    ASSERT_NE(s, nullptr);
    if (refused) {
        // Done after the lookup, because the gateway has to be reachable for the service to be
        // found. The old string is freed and the new one comes from strdup, so the service still
        // owns a heap string that can be released with it. NT_GW_IP must be set in the
        // environment.
        free(s->controlURL);
        s->controlURL = strdup((std::string("http://") + getenv("NT_GW_IP") + ":9/ctl/IPConn").c_str());
    }
    clearCapturedLogs();
    gw->clearRequests();
    // Started after all the setup, so only the exchange itself is timed.
    auto t0 = std::chrono::steady_clock::now();
    // A value no row expects. If the call left rc untouched, even the success rows, which want 0,
    // would fail.
    int rc = 12345;
    // This variant hands out the code next to the address; the getExternalIPAddress used above
    // shows a failure only as null and a log line.
    CString ip(queryExternalIPAddress(Pupnp::handle(), s.get(), &rc));
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    std::cout << c.name << ": " << rc << " in " << ms << " ms (pupnp: " << c.pupnp << ")\n";
    EXPECT_EQ(rc, c.code);
    EXPECT_LE(ms, c.maxMs);
    if (c.code == 0) {
        EXPECT_STREQ(ip.get(), "198.19.0.7");
        EXPECT_TRUE(capturedLogs().empty()) << dumpLogs();
    } else {
        EXPECT_EQ(ip, nullptr);
        EXPECT_EQ(loggedSendFailure(), c.code) << dumpLogs();
    }
    if (strcmp(c.mode, "http:405") == 0) {
        // Refused as POST, sent once more as M-POST with pupnp's MAN header.
        json calls = gw->requests();
        // Both requests were answered with 405, yet the checks above allow just one error line and
        // one code: the retry belongs to the same exchange and is not reported separately.
        ASSERT_EQ(calls.size(), 2u) << calls.dump(1);
        EXPECT_EQ(calls[0]["method"], "POST");
        EXPECT_EQ(calls[1]["method"], "M-POST");
        EXPECT_EQ(calls[1]["headers"]["MAN"], "\"http://schemas.xmlsoap.org/soap/envelope/\"; ns=01");
        // The "ns=01" in the MAN header declares the prefix for the extension's headers, so
        // SOAPACTION travels as 01-SOAPACTION in the second request. The two numbers have to
        // agree.
        EXPECT_EQ(calls[1]["headers"]["01-SOAPACTION"], std::string("\"") + kIP1 + "#GetExternalIPAddress\"");
    }
}

INSTANTIATE_TEST_SUITE_P(Transport, SendCodes, ::testing::ValuesIn(kTransport),
                         [](const auto &info) { return std::string(info.param.name); });
