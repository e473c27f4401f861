// SPDX-License-Identifier: BSD-3-Clause
// The SOAP exchange's bounds against a gateway that misbehaves on purpose:
// a reply past 256 KiB (stated, chunked or running to the close) ends at
// once without the process growing; a stop ends any exchange within a
// second; one deadline holds for a whole exchange that drips.
#include <atomic>
#include <fstream>
#include <thread>

#include "igd_gateway_support.h"

using nlohmann::json;

namespace {

using Clock = std::chrono::steady_clock;

long msSince(Clock::time_point t0)
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
}

// kB from /proc/self/status.
long statusKb(const char *key)
{
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind(key, 0) == 0)
            return std::stol(line.substr(strlen(key)));
    return -1;
}

// The peak resident size starts again from the current one.
void resetPeak()
{
    std::ofstream("/proc/self/clear_refs") << "5";
}

struct Entry {
    PortMappingEntry e{};
    Entry()
    {
        static char rh[] = "", ep[] = "40001", pr[] = "TCP", ip[] = "40001", ic[] = "198.18.0.2", en[] = "1",
                    de[] = "bounds", ld[] = "0";
        e = PortMappingEntry{rh, ep, pr, ip, ic, en, de, ld};
    }
};

// One action the worker or a refresh sends, with a stop; its result code.
using Call = int (*)(int handle, const UpnpServiceDesc *s, bool (*stop)(void));

int callQuery(int handle, const UpnpServiceDesc *s, bool (*stop)(void))
{
    int rc = 0;
    CString ip(queryExternalIPAddressUntil(handle, s, stop, &rc));
    return rc;
}

int callListing(int handle, const UpnpServiceDesc *s, bool (*stop)(void))
{
    PortMappingNode *list = nullptr;
    int rc = listPortMappings(handle, s, stop, &list);
    freeMappingList(list);
    return rc;
}

int callAdd(int handle, const UpnpServiceDesc *s, bool (*stop)(void))
{
    Entry e;
    return addPortMappingUntil(handle, s, &e.e, 1, stop);
}

int callDelete(int handle, const UpnpServiceDesc *s, bool (*stop)(void))
{
    Entry e;
    return deletePortMappingUntil(handle, s, &e.e, stop);
}

struct ActionCase {
    const char *name;
    const char *action; // the gateway's name for it
    Call call;
};

const ActionCase kActions[] = {
    {"address", "GetExternalIPAddress", callQuery},
    {"listing", "GetGenericPortMappingEntry", callListing},
    {"add", "AddPortMapping", callAdd},
    {"delete", "DeletePortMapping", callDelete},
};

// ------------------------------------------------------------ size bound

struct SizeCase {
    ActionCase action;
    const char *mode;
};
void PrintTo(const SizeCase &c, std::ostream *os) { *os << c.action.name << "_" << c.mode; }

std::vector<SizeCase> sizeCases()
{
    std::vector<SizeCase> v;
    for (const ActionCase &a : kActions)
        for (const char *m : {"endless-chunked:0", "endless-close:0", "oversized"})
            v.push_back({a, m});
    return v;
}

class SoapReplyBound : public GatewayTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(SoapReplyBound, PastTheBoundFailsAtOnceWithoutGrowth)
{
    const SizeCase &c = GetParam();
    startGateway({{"misbehave", {{c.action.action, c.mode}}}});
    ServiceOwner s = service();
    ASSERT_NE(s, nullptr);
    clearCapturedLogs();
    resetPeak();
    const long before = statusKb("VmRSS:");
    auto t0 = Clock::now();
    const int rc = c.action.call(Pupnp::handle(), s.get(), nullptr);
    const long ms = msSince(t0);
    const long grown = statusKb("VmHWM:") - before;
    std::cout << c.action.name << " " << c.mode << ": " << rc << " in " << ms << " ms, peak RSS +" << grown
              << " kB\n";
    EXPECT_EQ(rc, UPNP_E_OUTOF_BOUNDS);
    EXPECT_LT(ms, 5000);
    EXPECT_LT(grown, 1024);
}

INSTANTIATE_TEST_SUITE_P(Bounds, SoapReplyBound, ::testing::ValuesIn(sizeCases()),
                         [](const auto &info) {
                             std::string n = std::string(info.param.action.name) + "_" + info.param.mode;
                             for (char &ch : n)
                                 if (!isalnum(static_cast<unsigned char>(ch)))
                                     ch = '_';
                             return n;
                         });

// ------------------------------------------------------------------- stop

std::atomic<bool> stopNow{false};
bool stopRequested() { return stopNow.load(); }

struct StopCase {
    ActionCase action;
    const char *mode;
};
void PrintTo(const StopCase &c, std::ostream *os) { *os << c.action.name << "_" << c.mode; }

std::vector<StopCase> stopCases()
{
    std::vector<StopCase> v;
    for (const ActionCase &a : kActions)
        // Read and never answered; a reply dripping within its bound.
        for (const char *m : {"stall", "endless-chunked:2000"})
            v.push_back({a, m});
    return v;
}

class SoapStop : public GatewayTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(SoapStop, EndsTheExchangeWithinASecond)
{
    const StopCase &c = GetParam();
    startGateway({{"misbehave", {{c.action.action, c.mode}}}});
    ServiceOwner s = service();
    ASSERT_NE(s, nullptr);
    clearCapturedLogs();
    stopNow = false;
    std::atomic<long> stoppedAt{0};
    auto t0 = Clock::now();
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        stoppedAt = msSince(t0);
        stopNow = true;
    });
    const int rc = c.action.call(Pupnp::handle(), s.get(), stopRequested);
    const long ms = msSince(t0);
    stopper.join();
    std::cout << c.action.name << " " << c.mode << ": " << rc << " after " << ms - stoppedAt << " ms\n";
    // The listing says a stop ended it with -1 (its own side); the others
    // give pupnp's UPNP_E_CANCELED. No error line: the caller says why.
    EXPECT_EQ(rc, strcmp(c.action.name, "listing") == 0 ? -1 : UPNP_E_CANCELED);
    EXPECT_LT(ms - stoppedAt, 1000);
    EXPECT_TRUE(capturedLogs().empty()) << dumpLogs();
}

INSTANTIATE_TEST_SUITE_P(Stops, SoapStop, ::testing::ValuesIn(stopCases()),
                         [](const auto &info) {
                             std::string n = std::string(info.param.action.name) + "_" + info.param.mode;
                             for (char &ch : n)
                                 if (!isalnum(static_cast<unsigned char>(ch)))
                                     ch = '_';
                             return n;
                         });

// --------------------------------------------------------------- deadline

// A reply that drips well within the size bound: each read comes quickly,
// so only a deadline for the whole exchange ends it, after 30 s.
TEST_F(GatewayTest, OneDeadlineForADrippingReply)
{
    startGateway({{"misbehave", {{"GetExternalIPAddress", "endless-chunked:1000"}}}});
    ServiceOwner s = service();
    ASSERT_NE(s, nullptr);
    clearCapturedLogs();
    auto t0 = Clock::now();
    int rc = 0;
    CString ip(queryExternalIPAddressUntil(Pupnp::handle(), s.get(), nullptr, &rc));
    const long ms = msSince(t0);
    std::cout << "dripping reply: " << rc << " after " << ms << " ms\n";
    EXPECT_EQ(rc, UPNP_E_TIMEDOUT);
    EXPECT_GE(ms, 29000);
    EXPECT_LE(ms, 33000);
    EXPECT_EQ(capturedLogs(), (std::vector<LogLine>{{LOG_ERR, "UpnpSendAction failed: -207"}}));
}

} // namespace
