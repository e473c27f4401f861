// SPDX-License-Identifier: BSD-3-Clause
// readConfig, discoverRouter, writeConfig and writeConfigActive with every
// sd-bus and parameter-store result chosen by the test.
#include <errno.h>
#include <pthread.h>
#include <string.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "config.h"
#include "config_internal.h"
#include "fake_platform.h"
#include "log_capture.h"
#include "nat_traversal.h"

namespace {

using Body = std::function<void(sd_bus_message *)>;

// Runs the configuration code against a fake platform: a test queues replies in fake(), calls a
// load, discovery or publish function, then compares the record, the captured log lines and the
// recorded events with what it expects. Replies queue per member name and are used in order; once
// they run out, the fake answers with its defaults. The exported config, the fake and the log are
// shared by the tests, so ConfigTest resets them before a test starts. Scripting therefore has to
// happen inside the test body, before the call. Tables of cases drive most suites.
std::vector<LogLine> linesAt(int priority)
{
    std::vector<LogLine> out;
    for (const auto &l : capturedLogs())
        if (l.priority == priority)
            out.push_back(l);
    return out;
}

// Keeps null apart from an empty string, and lets a comparison with a null field fail with
// readable text; building a std::string from a null pointer would be undefined.
std::string str(const char *s) { return s ? s : "<null>"; }

// The field must hold null or memory from malloc, since the old value is freed. It is freed before
// the copy is made, so value must not point into the field itself.
void setString(char **field, const char *value)
{
    free(*field);
    *field = value ? strdup(value) : nullptr;
}

// Base of the suites here. The parameterised ones inherit from it as well, so the reset and the
// closing checks also run around their cases.
class ConfigTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        resetFake();
        clearCapturedLogs();
        // A record left filled by an earlier test would otherwise show up as values this test
        // never loaded.
        freeConfig();
    }
    void TearDown() override
    {
        EXPECT_EQ(fake().leaks(), "");
        // The streamed front() is evaluated only when the expectation fails, so it is not reached
        // on an empty list. The same holds for the store check below.
        EXPECT_TRUE(fake().dirtyErrorCalls.empty())
            << "a call got a non-empty error record: " << fake().dirtyErrorCalls.front();
        EXPECT_TRUE(fake().storeMisuse.empty()) << fake().storeMisuse.front();
        freeConfig();
        releaseFake();
    }
};

// ---------------------------------------------------------------------------
// The one-retry rule and the logged call texts.

enum class Op { Read, ReadNoRouter, Write, WriteActive };

// One bus call and what a run shows when that call is interrupted. The member name selects both
// the fake's reply queue and its call counter.
struct CallCase {
    const char *member;
    Op op;
    const char *text;       // as logged with "EINTR, retrying (%s)"
    const char *failure;    // the priority 3 line after a second -EINTR
    // -1 for calls whose failure fails the whole operation, 0 for ActiveDevices, whose failure
    // only means that no router is discovered.
    int resultAfterTwo;
};

// The text names the arguments rather than their values (isActive ? 1 : 0, not 1) and is compared
// whole, so a change in the logged wording must be repeated here. SetActive has two rows because
// writeConfig and writeConfigActive both send it. GetDevices logs the error's message and then the
// text of its code, hence the repeated words.
const CallCase kCalls[] = {
    {"Enabled", Op::Read,
     "sd_bus_get_property_trivial(bus, DBUS_TRAVERSAL_NAME, DBUS_TRAVERSAL_OBJ, DBUS_TRAVERSAL_IF, DBUS_TRAVERSAL_PROP_ENABLED, &error, SD_BUS_TYPE_BOOLEAN, &config.enabled)",
     "Failed to get property 'com.zarn.UPnP.NATTraversal:Enabled': Interrupted system call", -1},
    {"ExternalIPAddress", Op::Read,
     "sd_bus_get_property_string(bus, DBUS_TRAVERSAL_NAME, DBUS_TRAVERSAL_OBJ, DBUS_TRAVERSAL_IF, DBUS_TRAVERSAL_PROP_EXTERNALIP, &error, &config.externalIP)",
     "Failed to get property 'com.zarn.UPnP.NATTraversal:ExternalIPAddress': Interrupted system call", -1},
    {"PortRange", Op::Read,
     "sd_bus_get_property(bus, DBUS_TRAVERSAL_NAME, DBUS_TRAVERSAL_OBJ, DBUS_TRAVERSAL_IF, DBUS_TRAVERSAL_PROP_PORTRANGE, &error, &dbus_reply, \"(uu)\")",
     "Failed to get property 'com.zarn.UPnP.NATTraversal:PortRange': Interrupted system call", -1},
    {"Router", Op::Read,
     "sd_bus_get_property_string(bus, DBUS_TRAVERSAL_NAME, DBUS_TRAVERSAL_OBJ, DBUS_TRAVERSAL_IF, DBUS_TRAVERSAL_PROP_ROUTER, &error, &config.router)",
     "Failed to get property 'com.zarn.UPnP.NATTraversal:Router': Interrupted system call", -1},
    {"Get", Op::Read,
     "sd_bus_call_method(bus, DBUS_BDI_NAME, DBUS_BDI_OBJ, DBUS_BDI_IF, DBUS_BDI_METHOD_GET, &error, &dbus_reply, \"as\", 1, DBUS_BDI_PROP_SERIAL)",
     "Failed to call method 'com.zarn.BasicDeviceInfo1:SerialNumber': Interrupted system call", -1},
    {"ActiveDevices", Op::ReadNoRouter,
     "sd_bus_get_property(bus, DBUS_NETD_NAME, DBUS_NETD_OBJ, DBUS_NETD_SWITCH_IF, DBUS_NETD_PROP_ACTIVE_DEVICES, &error, &dbus_msg, \"as\")",
     "Failed to get property 'com.zarn.Net1.DeviceSwitching:ActiveDevices': Interrupted system call", 0},
    {"GetDevices", Op::ReadNoRouter,
     "sd_bus_call_method(bus, DBUS_NETD_NAME, DBUS_NETD_OBJ, DBUS_NETD_IF, DBUS_NETD_METHOD_GET_DEVICES, &error, &dbus_msg, NULL)",
     "Failed to call method 'com.zarn.Net1:GetDevices': Interrupted system call, Interrupted system call", -1},
    {"DefaultRouter", Op::ReadNoRouter,
     "sd_bus_get_property_string(bus, DBUS_NETD_NAME, obj_path, DBUS_NETD_IPV4_IF, DBUS_NETD_PROP_ROUTER, &error, &router)",
     "Failed to get property 'com.zarn.Net1.Device.IPv4':'DefaultRouter': Interrupted system call", -1},
    {"SetExternalIPAddress", Op::Write,
     "sd_bus_call_method(bus, DBUS_INTERNAL_TRAVERSAL_NAME, DBUS_INTERNAL_TRAVERSAL_OBJ, DBUS_INTERNAL_TRAVERSAL_IF, DBUS_INTERNAL_TRAVERSAL_METHOD_SETEXTERNALIP, &error, &dbus_reply, \"s\", config.externalIP)",
     "Failed com.zarn.UPnP.Internal.NATTraversal.SetExternalIPAddress call: Interrupted system call", -1},
    {"SetActive", Op::Write,
     "sd_bus_call_method(bus, DBUS_INTERNAL_TRAVERSAL_NAME, DBUS_INTERNAL_TRAVERSAL_OBJ, DBUS_INTERNAL_TRAVERSAL_IF, DBUS_INTERNAL_TRAVERSAL_METHOD_SETACTIVE, &error, &dbus_reply, \"b\", isActive ? 1 : 0)",
     "Failed com.zarn.UPnP.Internal.NATTraversal.SetActive call: Interrupted system call", -1},
    {"SetActive", Op::WriteActive,
     "sd_bus_call_method(bus, DBUS_INTERNAL_TRAVERSAL_NAME, DBUS_INTERNAL_TRAVERSAL_OBJ, DBUS_INTERNAL_TRAVERSAL_IF, DBUS_INTERNAL_TRAVERSAL_METHOD_SETACTIVE, &error, &dbus_reply, \"b\", isActive ? 1 : 0)",
     "Failed com.zarn.UPnP.Internal.NATTraversal.SetActive call: Interrupted system call", -1},
};

// Brings the code to the call a row names, with whatever else that call needs, and returns the
// result of the function it ran. It pushes nothing to the row's own member, so replies queued by
// the test stay first in line.
int run(Op op)
{
    switch (op) {
    case Op::Read:
        return readConfig();
    case Op::ReadNoRouter:
        // An empty configured router is what makes readConfig go on to discovery; otherwise
        // ActiveDevices, GetDevices and DefaultRouter would not be called at all.
        fake().push("Router", okString(""));
        return readConfig();
    case Op::Write:
        setString(&config.port, "8080");
        // With a null address writeConfig skips SetExternalIPAddress, and that row would count no
        // calls.
        setString(&config.externalIP, "203.0.113.7");
        return writeConfig(1);
    case Op::WriteActive:
        return writeConfigActive(1);
    }
    // Reached only with a value outside the four enumerators. It equals no expected result, which
    // is 0 or -1, so a forgotten case shows up.
    return -2;
}

// Matches on the text alone, whatever the priority, so callers check the priority themselves.
std::vector<LogLine> retryLines()
{
    return logsStartingWith("EINTR, retrying (");
}

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// CallCase. Without it a failing case is printed as raw bytes.
void PrintTo(const CallCase &c, std::ostream *os) { *os << c.member; }

class BusCallTest : public ConfigTest, public ::testing::WithParamInterface<CallCase> {};

// The first call takes the queued -EINTR and the second gets the fake's default answer. That gives
// two calls, one priority 7 line, no priority 3 line and result 0.
TEST_P(BusCallTest, OneEintrIsRetriedOnceWithTheCallTextAndSucceeds)
{
    const CallCase &c = GetParam();
    fake().push(c.member, eintr());
    EXPECT_EQ(run(c.op), 0) << dumpLogs();
    EXPECT_EQ(fake().calls(c.member), 2);
    // Stops the test here if the count is wrong, since the next line indexes the first element.
    ASSERT_EQ(retryLines().size(), 1u) << dumpLogs();
    EXPECT_EQ(retryLines()[0], (LogLine{7, std::string("EINTR, retrying (") + c.text + ")"}));
    EXPECT_TRUE(linesAt(3).empty()) << dumpLogs();
}

// Three replies are queued and two are used: the retry's own -EINTR is reported as the failure,
// and the ok() stays in the queue.
TEST_P(BusCallTest, SecondEintrIsFinalAndThereIsNoThirdCall)
{
    const CallCase &c = GetParam();
    fake().push(c.member, eintr());
    fake().push(c.member, eintr());
    fake().push(c.member, ok()); // would be used by a third attempt
    EXPECT_EQ(run(c.op), c.resultAfterTwo) << dumpLogs();
    EXPECT_EQ(fake().calls(c.member), 2);
    ASSERT_EQ(retryLines().size(), 1u) << dumpLogs();
    EXPECT_EQ(retryLines()[0].priority, 7);
    // Counts this one line instead of comparing the whole list, because a failed GetDevices is
    // followed by a second error line about the object path.
    EXPECT_EQ(countLog(3, c.failure), 1) << dumpLogs();
}

// Only -EINTR earns a second call. An -EIO is taken as the answer at once, although the default
// reply behind it would have succeeded.
TEST_P(BusCallTest, OtherFailuresAreNotRetried)
{
    const CallCase &c = GetParam();
    fake().push(c.member, failWith(-EIO, "I/O broke"));
    // The result is not compared, as it differs between rows: a failed ActiveDevices still lets
    // the load succeed. The load and route tables check results for such failures.
    run(c.op);
    EXPECT_EQ(fake().calls(c.member), 1);
    EXPECT_TRUE(retryLines().empty()) << dumpLogs();
}

INSTANTIATE_TEST_SUITE_P(EveryCall, BusCallTest, ::testing::ValuesIn(kCalls),
                         [](const ::testing::TestParamInfo<CallCase> &i) {
                             // Names within a suite must be unique and may hold only letters,
                             // digits and underscores. SetActive occurs twice in the table, so the
                             // writeConfigActive row gets a suffix.
                             return std::string(i.param.member) +
                                    (i.param.op == Op::WriteActive ? "_Active" : "");
                         });

// ---------------------------------------------------------------------------
// readConfig

TEST_F(ConfigTest, ReadConfigLoadsEveryValueInOrder)
{
    // Nothing is scripted, so the values below are the fake's defaults.
    EXPECT_EQ(readConfig(), 0);
    EXPECT_EQ(config.enabled, 1);
    EXPECT_EQ(str(config.port), "8080");
    EXPECT_EQ(str(config.externalIP), "203.0.113.7");
    EXPECT_EQ(config.minPort, 40000u);
    EXPECT_EQ(config.maxPort, 50000u);
    EXPECT_EQ(str(config.router), "192.168.1.1");
    EXPECT_EQ(str(config.deviceId), "zarn012345");
    const std::vector<LogLine> expected = {
        {7, "External port: 8080"},       {7, "NAT traversal: 1"}, {7, "External IP: 203.0.113.7"},
        {7, "Min port: 40000"},           {7, "Max port: 50000"},  {7, "Router: 192.168.1.1"},
        {7, "Device ID: zarn012345"},
    };
    // Comparing the complete list also proves the order of the lines and that nothing was logged
    // at another priority.
    EXPECT_EQ(capturedLogs(), expected);
    const std::vector<std::string> events = {
        "cli_resetOptions",
        "cli_getCustomParam(System.AlternateBoaPort)",
        "open",
        "get Enabled com.zarn.UPnP /com/zarn/UPnP com.zarn.UPnP.NATTraversal b",
        "get ExternalIPAddress com.zarn.UPnP /com/zarn/UPnP com.zarn.UPnP.NATTraversal s",
        "get PortRange com.zarn.UPnP /com/zarn/UPnP com.zarn.UPnP.NATTraversal (uu)",
        "get Router com.zarn.UPnP /com/zarn/UPnP com.zarn.UPnP.NATTraversal s",
        "call Get(SerialNumber) com.zarn.BasicDeviceInfo1 /com/zarn/BasicDeviceInfo1 "
        "com.zarn.BasicDeviceInfo1 as",
        "unref bus",
    };
    // The store is read before the bus is opened, so the port survives a missing bus. The one
    // connection is released last, and no discovery call appears because a router is configured.
    EXPECT_EQ(fake().events, events);
}

// One way a load can go. setup scripts the fake after the fixture's reset, and check looks at the
// exported record once readConfig has returned.
struct LoadCase {
    const char *name;
    std::function<void()> setup;
    // -1 as soon as one source failed, even when a fallback filled the field; 0 when a value was
    // merely missing or empty.
    int result;
    std::vector<LogLine> errors; // every priority 3 line, in order
    std::function<void()> check; // on the resulting config
};

// Bodies for a PortRange reply of the wrong type. "(us)" starts with a usable number and breaks
// off at the second member, while "s" fails from the start. Another signature would leave the body
// empty. The closure keeps only the pointer sig, so it must outlive the reply, as a literal does.
Body portRange(const char *sig)
{
    return [sig](sd_bus_message *m) {
        if (!strcmp(sig, "(us)"))
            sd_bus_message_append(m, "(us)", 41000u, "x");
        else if (!strcmp(sig, "s"))
            sd_bus_message_append(m, "s", "40000-50000");
    };
}

// Writes a dictionary of strings with its entries in the order given. An empty list gives a valid
// dictionary without entries, which is a different case from a reply of another type.
Body serialReply(std::vector<std::pair<const char *, const char *>> entries)
{
    return [entries](sd_bus_message *m) {
        sd_bus_message_open_container(m, 'a', "{ss}");
        for (const auto &e : entries)
            sd_bus_message_append(m, "{ss}", e.first, e.second);
        // A message cannot be completed while a container is still open, so the close has to match
        // the open above, even when no entry was written.
        sd_bus_message_close_container(m);
    };
}

// The two ranges seen here are 0-0, for a record that was reset and had no range read since, and
// 32768-65535, which a load falls back to when the range cannot be read or parsed.
void expectRange(uint32_t lo, uint32_t hi)
{
    EXPECT_EQ(config.minPort, lo);
    EXPECT_EQ(config.maxPort, hi);
}

// sd-bus returns -ENXIO when the next item of a message is not of the type asked for. The text
// comes from strerror, so it is the C library's own wording, and it is copied because strerror may
// reuse its buffer.
const std::string kNoAddress = strerror(ENXIO);

// The cases follow the order in which readConfig asks its sources. Together they show that a
// failed source costs its own field and the result, but not the sources after it, and that the
// priority 7 line still appears with the value the field ended up with.
std::vector<LoadCase> loadCases()
{
    return {
        {"StoreStatusNonZeroKeepsItsString", [] { fake().getStatus = 5; }, -1,
         {{3, "Failed to get param System.AlternateBoaPort (code 5)"}},
         [] { EXPECT_EQ(str(config.port), "8080"); }},
        {"StoreWithoutValue", [] { fake().storedPort.reset(); }, 0, {},
         [] {
             // A parameter without a stored value is no error: the field becomes null and the load
             // still returns 0.
             EXPECT_EQ(config.port, nullptr);
             EXPECT_EQ(countLog(7, "External port: (null)"), 1);
         }},
        {"EnabledFails", [] { fake().push("Enabled", failWith(-EIO, "no such property")); }, -1,
         {{3, "Failed to get property 'com.zarn.UPnP.NATTraversal:Enabled': no such property"}},
         [] {
             // The fake's default is 1, so the 0 shows that a failed read resets the flag.
             EXPECT_EQ(config.enabled, 0);
             EXPECT_EQ(countLog(7, "NAT traversal: 0"), 1);
         }},
        {"EnabledFalse", [] { fake().push("Enabled", okBool(0)); }, 0, {},
         [] { EXPECT_EQ(config.enabled, 0); }},
        {"ExternalIPFails",
         [] { fake().push("ExternalIPAddress", failWith(-ENOENT, "gone")); }, -1,
         {{3, "Failed to get property 'com.zarn.UPnP.NATTraversal:ExternalIPAddress': gone"}},
         [] {
             // A failed read leaves null, while the next case, an empty answer, keeps the empty
             // string. Publishing depends on that: a null address is not sent, an empty one is.
             EXPECT_EQ(config.externalIP, nullptr);
             EXPECT_EQ(countLog(7, "External IP: (null)"), 1);
         }},
        {"ExternalIPEmpty", [] { fake().push("ExternalIPAddress", okString("")); }, 0, {},
         [] { EXPECT_EQ(str(config.externalIP), ""); }},
        {"PortRangeFails", [] { fake().push("PortRange", failWith(-EIO, "nope")); }, -1,
         {{3, "Failed to get property 'com.zarn.UPnP.NATTraversal:PortRange': nope"}},
         [] {
             // Both ends are replaced together. In the half-parsed case below, the 41000 that was
             // read successfully is dropped too, so no range mixes a device value with a default.
             expectRange(32768, 65535);
             EXPECT_EQ(countLog(7, "Min port: 32768"), 1);
             EXPECT_EQ(countLog(7, "Max port: 65535"), 1);
         }},
        {"PortRangeOfAnotherType", [] { fake().push("PortRange", okBody(portRange("s"))); }, -1,
         {{3, "Failed to parse property 'com.zarn.UPnP.NATTraversal:PortRange': " + kNoAddress}},
         [] { expectRange(32768, 65535); }},
        {"PortRangeHalfParsedFallsBackWhole",
         [] { fake().push("PortRange", okBody(portRange("(us)"))); }, -1,
         {{3, "Failed to parse property 'com.zarn.UPnP.NATTraversal:PortRange': " + kNoAddress}},
         [] { expectRange(32768, 65535); }},
        {"PortRangeNotValidated",
         [] {
             // 70000 is no port and the ends are reversed, yet both numbers are stored as they
             // came with result 0. Range checks and ordering belong to readPortRange.
             fake().push("PortRange", okBody([](sd_bus_message *m) {
                             sd_bus_message_append(m, "(uu)", 70000u, 1000u);
                         }));
         },
         0, {}, [] { expectRange(70000, 1000); }},
        {"RouterFailsDiscoveryFindsOne",
         [] { fake().push("Router", failWith(-EIO, "no router")); }, -1,
         {{3, "Failed to get property 'com.zarn.UPnP.NATTraversal:Router': no router"}},
         [] {
             // The failed read counts as no router, so discovery runs and fills the field, but the
             // result stays -1.
             EXPECT_EQ(str(config.router), "10.0.0.1");
             EXPECT_EQ(countLog(7, "Router: 10.0.0.1"), 1);
         }},
        {"RouterConfiguredSkipsDiscovery", [] {}, 0, {},
         [] { EXPECT_EQ(fake().calls("ActiveDevices"), 0); }},
        {"RouterNullRunsDiscovery", [] { fake().push("Router", okNullString()); }, 0, {},
         [] { EXPECT_EQ(str(config.router), "10.0.0.1"); }},
        {"GetFails", [] { fake().push("Get", failWith(-EIO, "no service")); }, -1,
         {{3, "Failed to call method 'com.zarn.BasicDeviceInfo1:SerialNumber': no service"}},
         [] {
             // A failed call leaves the identifier null. Only a reply that arrived but gave no
             // serial leads to the fallback identifier, as the next two cases show.
             EXPECT_EQ(config.deviceId, nullptr);
             EXPECT_EQ(countLog(7, "Device ID: (null)"), 1);
         }},
        {"GetReplyUnparsableUsesWholeFallback",
         [] {
             // Holds a usable serial, but as an array of strings instead of a dictionary, so it is
             // refused for its type. The fallback identifier is set and the result is still -1.
             fake().push("Get", okBody([](sd_bus_message *m) {
                             sd_bus_message_append(m, "as", 1, "ABCDEF012345");
                         }));
         },
         -1, {{3, "Failed to parse property 'com.zarn.BasicDeviceInfo1:SerialNumber': " + kNoAddress}},
         [] { EXPECT_EQ(str(config.deviceId), "zarn02a4f1cd0000"); }},
        {"GetReplyWithoutValueUsesWholeFallback",
         [] { fake().push("Get", okBody(serialReply({}))); }, 0, {},
         [] { EXPECT_EQ(str(config.deviceId), "zarn02a4f1cd0000"); }},
        {"GetReplyFirstEntryCountsWhateverItsKey",
         [] {
             // The value of the first entry is taken without looking at its key: "XYZ-0012A7"
             // loses its first six characters, leaving "12A7". The SerialNumber entry behind it
             // has no effect.
             fake().push("Get", okBody(serialReply({{"Model", "XYZ-0012A7"}, {"SerialNumber", "ABCDEF012345"}})));
         },
         0, {}, [] { EXPECT_EQ(str(config.deviceId), "zarn12A7"); }},
        {"DeviceIdCannotBeFormatted", [] { fake().failFormat = true; }, 0, {},
         [] {
             // Failing to build the identifier leaves it null without an error line and without
             // changing the result.
             EXPECT_EQ(config.deviceId, nullptr);
             EXPECT_EQ(countLog(7, "Device ID: (null)"), 1);
         }},
    };
}

void PrintTo(const LoadCase &c, std::ostream *os) { *os << c.name; }

class LoadTest : public ConfigTest, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(LoadTest, ResultLinesAndFields)
{
    const LoadCase &c = GetParam();
    // Has to come after the fixture's reset, which would throw the script away, and before the
    // load that uses it.
    c.setup();
    EXPECT_EQ(readConfig(), c.result) << dumpLogs();
    EXPECT_EQ(linesAt(3), c.errors) << dumpLogs();
    c.check();
    // The serial number is the last thing asked for, so one Get call in these cases proves that no
    // earlier failure cut the load short.
    EXPECT_EQ(fake().calls("Get"), 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, LoadTest, ::testing::ValuesIn(loadCases()),
                         [](const ::testing::TestParamInfo<LoadCase> &i) { return i.param.name; });

// The first six characters of a serial are dropped: "ABCDEF012345" leaves "012345" and the seven
// characters of "ABCDEFG" leave "G". With six or fewer nothing would remain, so "ABCDEF" and
// "ABCDE" are used whole.
struct SerialCase {
    const char *serial;
    const char *deviceId;
};

class SerialTest : public ConfigTest, public ::testing::WithParamInterface<SerialCase> {};

TEST_P(SerialTest, DeviceIdFromSerial)
{
    // A single entry in the expected shape, so only the serial's length and content decide the
    // result.
    fake().push("Get", okBody(serialReply({{"SerialNumber", GetParam().serial}})));
    EXPECT_EQ(readConfig(), 0);
    EXPECT_EQ(str(config.deviceId), GetParam().deviceId);
    EXPECT_EQ(countLog(7, std::string("Device ID: ") + GetParam().deviceId), 1);
}

// Serials with nothing after the shared prefix are used whole; an empty one is as good as none.
INSTANTIATE_TEST_SUITE_P(Serials, SerialTest,
                         ::testing::Values(SerialCase{"ABCDEF012345", "zarn012345"},
                                           SerialCase{"ABCDEFG", "zarnG"},
                                           SerialCase{"ABCDEF", "zarnABCDEF"},
                                           SerialCase{"ABCDE", "zarnABCDE"},
                                           SerialCase{"A", "zarnA"},
                                           SerialCase{"", "zarn02a4f1cd0000"}));

// Without a connection readConfig stops after the store, so the remaining fields are those of a
// reset record and not the fallbacks of a failed read.
TEST_F(ConfigTest, NoBusLeavesOnlyThePortAndTwoLines)
{
    fake().openResult = -ENOENT;
    config.minPort = 1; // any previous value is dropped
    EXPECT_EQ(readConfig(), -1);
    EXPECT_EQ(config.enabled, 0);
    // Not 32768-65535: that fallback belongs to a PortRange read, which never took place here.
    expectRange(0, 0);
    EXPECT_EQ(config.externalIP, nullptr);
    EXPECT_EQ(config.router, nullptr);
    EXPECT_EQ(config.deviceId, nullptr);
    EXPECT_EQ(str(config.port), "8080");
    const std::vector<LogLine> expected = {
        {7, "External port: 8080"},
        {3, std::string("Failed to connect to system bus: ") + strerror(ENOENT)},
    };
    EXPECT_EQ(capturedLogs(), expected);
    // There is no "unref bus" at the end, as a failed open left nothing to release.
    const std::vector<std::string> events = {"cli_resetOptions",
                                             "cli_getCustomParam(System.AlternateBoaPort)", "open"};
    EXPECT_EQ(fake().events, events);
}

// The first load fills the whole record, so anything the second one failed to reset would be
// visible as an old value.
TEST_F(ConfigTest, SecondLoadWithServiceGoneKeepsNothingOld)
{
    ASSERT_EQ(readConfig(), 0);
    // Only these four reads fail. Discovery and the serial number still get default answers, which
    // is why the router and the identifier are filled after the second load.
    for (const char *m : {"Enabled", "ExternalIPAddress", "PortRange", "Router"})
        fake().push(m, failWith(-EHOSTUNREACH, "The name is not activatable"));
    EXPECT_EQ(readConfig(), -1);
    EXPECT_EQ(config.enabled, 0);
    EXPECT_EQ(config.externalIP, nullptr);
    expectRange(32768, 65535);
    // The router that discovery found, not the configured one from the first load.
    EXPECT_EQ(str(config.router), "10.0.0.1");
    EXPECT_EQ(str(config.deviceId), "zarn012345");
}

// Loading and freeing both happen while the lock is held, so neither may take it, and freeing must
// reset the other fields without wiping the lock along with them.
TEST_F(ConfigTest, FreeConfigLeavesTheHeldLockAndCanRunTwice)
{
    // The test has to initialise the lock itself, as the exported record starts out all zero.
    pthread_mutex_init(&config.lock, nullptr);
    pthread_mutex_lock(&config.lock);
    ASSERT_EQ(readConfig(), 0);
    freeConfig();
    // The second run gets through only because the first set the freed pointers to null; otherwise
    // they would be freed twice.
    freeConfig();
    // trylock on a held default mutex returns EBUSY even in the thread that owns it. A lock that
    // had been zeroed would be free and give 0.
    EXPECT_EQ(pthread_mutex_trylock(&config.lock), EBUSY);
    EXPECT_EQ(pthread_mutex_unlock(&config.lock), 0);
    EXPECT_EQ(pthread_mutex_destroy(&config.lock), 0);
    // Puts the exported record back to an all-zero lock, the state in which a later test expects
    // to find it.
    memset(&config.lock, 0, sizeof config.lock);
    EXPECT_EQ(config.enabled, 0);
    EXPECT_EQ(config.deviceId, nullptr);
    EXPECT_EQ(config.externalIP, nullptr);
    EXPECT_EQ(config.port, nullptr);
    EXPECT_EQ(config.router, nullptr);
    expectRange(0, 0);
}

// ---------------------------------------------------------------------------
// discoverRouter, through readConfig with an empty Router

Body activeDevices(std::vector<const char *> names)
{
    // The closure runs later, when the fake builds its answer. It owns a copy of the list but not
    // of the strings, so the names must be literals or otherwise live that long.
    return [names](sd_bus_message *m) {
        sd_bus_message_open_container(m, 'a', "s");
        for (const char *n : names)
            sd_bus_message_append(m, "s", n);
        sd_bus_message_close_container(m);
    };
}

// One device: its path and a writer for its dictionary's entries.
struct Device {
    // Kept as a pointer and written with type "o", so it has to be a valid D-Bus object path.
    const char *path;
    // Called while the device's dictionary is open, so it may append nothing but whole "{sv}"
    // entries.
    std::function<void(sd_bus_message *)> entries;
};

// A device whose only property is its name. The "s" among the arguments is the type of the variant
// and has to match the value after it.
Device named(const char *path, const char *name)
{
    return {path, [name](sd_bus_message *m) { sd_bus_message_append(m, "{sv}", "Name", "s", name); }};
}

// Writes the shape discovery expects from GetDevices: an array of structs, each an object path
// followed by a dictionary of variants. An empty list still gives a correctly typed array, so it
// tests a missing device and not a parse failure.
Body devices(std::vector<Device> list)
{
    return [list](sd_bus_message *m) {
        sd_bus_message_open_container(m, 'a', "(oa{sv})");
        for (const auto &d : list) {
            sd_bus_message_open_container(m, 'r', "oa{sv}");
            sd_bus_message_append(m, "o", d.path);
            sd_bus_message_open_container(m, 'a', "{sv}");
            d.entries(m);
            // Closes the dictionary, and the next line closes the struct. Containers close in the
            // reverse order of opening, before the next device begins.
            sd_bus_message_close_container(m);
            sd_bus_message_close_container(m);
        }
        sd_bus_message_close_container(m);
    };
}

// One way out of discovery. When no active device is known, even because that read failed, the
// empty Router value stays and the result is 0. Once a device name is known, a failure to find its
// path or read its router gives a null router and -1.
struct RouteCase {
    const char *name;
    std::function<void()> setup;
    const char *router; // nullptr for null
    int result;
    std::vector<std::string> errors; // every priority 3 line, in order
    const char *routerPath;          // object whose DefaultRouter was read, or nullptr
};

// Logged when no path was found for the active device. It stands alone if the walk simply met no
// match, and comes second if a step of the walk failed and logged its own line first.
const std::string kObjectPathFail = "Failed to get object path for eth0";
// The injected faults return -EBADMSG, which tells a damaged message from one of an unexpected
// type, where sd-bus itself gives -ENXIO.
const std::string kMalformed = strerror(EBADMSG);

// The cases follow the walk from the active device to its router. In a fault the third number
// picks which matching step fails: for strings, 1 is the active device's name, 2 the first
// property's key and 3 the value of Name. Another string read earlier in the walk would shift
// these numbers.
std::vector<RouteCase> routeCases()
{
    return {
        {"Found", [] {}, "10.0.0.1", 0, {}, "/com/zarn/Net1/Device/0"},
        {"ActiveDevicesFails",
         [] { fake().push("ActiveDevices", failWith(-EIO, "no network service")); }, "", 0,
         {"Failed to get property 'com.zarn.Net1.DeviceSwitching:ActiveDevices': no network service"},
         nullptr},
        {"ActiveDevicesNotAnArray",
         [] {
             // A bare string where an array is expected. It logs an error but counts as having no
             // active device, so the load still returns 0.
             fake().push("ActiveDevices",
                         okBody([](sd_bus_message *m) { sd_bus_message_append(m, "s", "eth0"); }));
         },
         "", 0,
         {"Failed to enter array container 'com.zarn.Net1.DeviceSwitching:ActiveDevices': " + kNoAddress},
         nullptr},
        {"ActiveDevicesElementUnparsable",
         [] { fake().readFaults.push_back({'s', "", 1, -EBADMSG}); }, "", 0,
         {"Failed to parse active interface property 'com.zarn.Net1.DeviceSwitching:ActiveDevices': " +
          kMalformed},
         nullptr},
        {"NoActiveDevice", [] { fake().push("ActiveDevices", okBody(activeDevices({}))); }, "", 0, {},
         nullptr},
        {"OnlyFirstActiveDeviceCounts",
         [] {
             // eth1 comes first here but second in the device list. Reading the router from /d/1
             // shows that the order of active devices decides, not the order of GetDevices.
             fake().push("ActiveDevices", okBody(activeDevices({"eth1", "eth0"})));
             fake().push("GetDevices", okBody(devices({named("/d/0", "eth0"), named("/d/1", "eth1")})));
         },
         "10.0.0.1", 0, {}, "/d/1"},
        {"GetDevicesFails", [] { fake().push("GetDevices", failWith(-EIO, "timed out")); }, nullptr, -1,
         {"Failed to call method 'com.zarn.Net1:GetDevices': timed out, " + std::string(strerror(EIO)),
          kObjectPathFail},
         nullptr},
        {"GetDevicesNotAnArrayOfDevices",
         [] { fake().push("GetDevices", okBody(activeDevices({"eth0"}))); }, nullptr, -1,
         {"Failed to enter main array 'com.zarn.Net1:GetDevices': " + kNoAddress, kObjectPathFail},
         nullptr},
        {"GetDevicesEmpty", [] { fake().push("GetDevices", okBody(devices({}))); }, nullptr, -1,
         {kObjectPathFail}, nullptr},
        {"DevicesOfAnotherShape",
         [] {
             // The structs have a string in place of the dictionary. The array's element type is
             // compared as a whole, so entering the outermost array already fails.
             fake().push("GetDevices", okBody([](sd_bus_message *m) {
                             sd_bus_message_append(m, "a(os)", 1, "/d/0", "eth0");
                         }));
         },
         nullptr, -1, {"Failed to enter main array 'com.zarn.Net1:GetDevices': " + kNoAddress, kObjectPathFail},
         nullptr},
        {"PropertiesNotADictionaryOfVariants",
         [] {
             // Differs only in the innermost type, plain strings instead of variants, and is still
             // refused at the outermost array.
             fake().push("GetDevices", okBody([](sd_bus_message *m) {
                             sd_bus_message_append(m, "a(oa{ss})", 1, "/d/0", 1, "Name", "eth0");
                         }));
         },
         nullptr, -1, {"Failed to enter main array 'com.zarn.Net1:GetDevices': " + kNoAddress, kObjectPathFail},
         nullptr},
        {"StructUnparsable", [] { fake().enterFaults.push_back({'r', "oa{sv}", 1, -EBADMSG}); }, nullptr, -1,
         {"Failed to enter struct 'com.zarn.Net1:GetDevices': " + kMalformed, kObjectPathFail}, nullptr},
        {"ObjectPathUnparsable", [] { fake().readFaults.push_back({'o', "", 1, -EBADMSG}); }, nullptr, -1,
         {"Failed to parse object path 'com.zarn.Net1:GetDevices': " + kMalformed, kObjectPathFail},
         nullptr},
        {"DictionaryUnparsable", [] { fake().enterFaults.push_back({'a', "{sv}", 1, -EBADMSG}); }, nullptr,
         -1, {"Failed to enter array container 'com.zarn.Net1:GetDevices': " + kMalformed, kObjectPathFail},
         nullptr},
        {"EntryUnparsable", [] { fake().enterFaults.push_back({'e', "sv", 1, -EBADMSG}); }, nullptr, -1,
         {"Failed to enter dict container 'com.zarn.Net1:GetDevices': " + kMalformed, kObjectPathFail},
         nullptr},
        {"KeyUnparsable", [] { fake().readFaults.push_back({'s', "", 2, -EBADMSG}); }, nullptr, -1,
         {"Failed to parse Name 'com.zarn.Net1:GetDevices': " + kMalformed, kObjectPathFail}, nullptr},
        {"NameValueUnparsable", [] { fake().readFaults.push_back({'s', "", 3, -EBADMSG}); }, nullptr, -1,
         {"Failed to parse Name value 'com.zarn.Net1:GetDevices': " + kMalformed, kObjectPathFail},
         nullptr},
        {"NameHoldsANumberEvenIfALaterDeviceMatches",
         [] {
             // A Name that is not a string ends the whole walk with an error. The matching device
             // behind it is never reached, so the router stays null.
             Device numeric{"/d/0", [](sd_bus_message *m) { sd_bus_message_append(m, "{sv}", "Name", "u", 7u); }};
             fake().push("GetDevices", okBody(devices({numeric, named("/d/1", "eth0")})));
         },
         nullptr, -1,
         {"Failed to enter variant container 'com.zarn.Net1:GetDevices': " + kNoAddress, kObjectPathFail},
         nullptr},
        {"OtherEntriesOfOtherTypesAreSkipped",
         [] {
             // Name comes last, behind a boolean, an array and a number, so the walk has to step
             // over values of types it does not read. A device with another name precedes this
             // one, so it also has to move on to the next struct.
             Device rich{"/d/7", [](sd_bus_message *m) {
                             sd_bus_message_append(m, "{sv}", "Up", "b", 1);
                             sd_bus_message_append(m, "{sv}", "Addresses", "as", 2, "a", "b");
                             sd_bus_message_append(m, "{sv}", "Mtu", "u", 1500u);
                             sd_bus_message_append(m, "{sv}", "Name", "s", "eth0");
                         }};
             fake().push("GetDevices", okBody(devices({named("/d/0", "wlan0"), rich})));
         },
         "10.0.0.1", 0, {}, "/d/7"},
        {"FirstOfTwoSameNamesIsUsed",
         [] { fake().push("GetDevices", okBody(devices({named("/d/3", "eth0"), named("/d/4", "eth0")}))); },
         "10.0.0.1", 0, {}, "/d/3"},
        {"NameDifferingInCaseDoesNotMatch",
         [] { fake().push("GetDevices", okBody(devices({named("/d/0", "ETH0"), named("/d/1", "eth00")}))); },
         nullptr, -1, {kObjectPathFail}, nullptr},
        {"DefaultRouterFails", [] { fake().push("DefaultRouter", failWith(-EIO, "no such object")); },
         nullptr, -1, {"Failed to get property 'com.zarn.Net1.Device.IPv4':'DefaultRouter': no such object"},
         "/com/zarn/Net1/Device/0"},
        {"DefaultRouterEmpty", [] { fake().push("DefaultRouter", okString("")); }, "", 0, {},
         "/com/zarn/Net1/Device/0"},
    };
}

void PrintTo(const RouteCase &c, std::ostream *os) { *os << c.name; }

class RouteTest : public ConfigTest, public ::testing::WithParamInterface<RouteCase> {};

// Compares the complete way out: result, error lines, router and the object whose router was read.
TEST_P(RouteTest, WayOut)
{
    const RouteCase &c = GetParam();
    // Queued before the case's own script. The empty answer sends readConfig into discovery.
    fake().push("Router", okString(""));
    c.setup();
    EXPECT_EQ(readConfig(), c.result) << dumpLogs();
    std::vector<LogLine> errors;
    // The table holds bare texts; they become full lines here because errors are logged at
    // priority 3.
    for (const auto &e : c.errors)
        errors.push_back({3, e});
    EXPECT_EQ(linesAt(3), errors) << dumpLogs();
    if (c.router) {
        EXPECT_EQ(str(config.router), c.router);
        EXPECT_EQ(countLog(7, std::string("Router: ") + c.router), 1) << dumpLogs();
    } else {
        EXPECT_EQ(config.router, nullptr);
        EXPECT_EQ(countLog(7, "Router: (null)"), 1) << dumpLogs();
    }
    // Picks the DefaultRouter reads out of the events. The 18 is the length of "get DefaultRouter
    // " with its final space, so a longer member name would not match.
    std::vector<std::string> reads;
    for (const auto &e : fake().events)
        if (e.compare(0, 18, "get DefaultRouter ") == 0)
            reads.push_back(e);
    if (c.routerPath) {
        // Must stop the test on a mismatch, as reads[0] does not exist in an empty list.
        ASSERT_EQ(reads.size(), 1u);
        EXPECT_EQ(reads[0], std::string("get DefaultRouter com.zarn.Net1 ") + c.routerPath +
                                " com.zarn.Net1.Device.IPv4 s");
    } else {
        // Without a device path the property must not be asked for at all.
        EXPECT_TRUE(reads.empty());
    }
    // The walk ran between the range and the device identifier.
    EXPECT_EQ(fake().calls("Get"), 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, RouteTest, ::testing::ValuesIn(routeCases()),
                         [](const ::testing::TestParamInfo<RouteCase> &i) { return i.param.name; });

TEST_F(ConfigTest, DiscoveryCallsGoWhereTheyShould)
{
    fake().push("Router", okString(""));
    ASSERT_EQ(readConfig(), 0);
    const std::vector<std::string> expected = {
        "get Router com.zarn.UPnP /com/zarn/UPnP com.zarn.UPnP.NATTraversal s",
        "get ActiveDevices com.zarn.Net1 /com/zarn/Net1 com.zarn.Net1.DeviceSwitching as",
        "call GetDevices() com.zarn.Net1 /com/zarn/Net1 com.zarn.Net1 NULL",
        "get DefaultRouter com.zarn.Net1 /com/zarn/Net1/Device/0 com.zarn.Net1.Device.IPv4 s",
        "call Get(SerialNumber) com.zarn.BasicDeviceInfo1 /com/zarn/BasicDeviceInfo1 "
        "com.zarn.BasicDeviceInfo1 as",
    };
    // Drops the six events before the Router read (reset, store read, open, Enabled,
    // ExternalIPAddress, PortRange) and the final release of the bus. A further step ahead of
    // Router would require changing the 6.
    std::vector<std::string> seen(fake().events.begin() + 6, fake().events.end() - 1);
    EXPECT_EQ(seen, expected);
}

// Here the router is null, where the table's failed ActiveDevices gives an empty string. Discovery
// leaves what the Router read left behind, and that read failed. The -1 comes from the same
// failure.
TEST_F(ConfigTest, RouterReadFailsAndNoActiveDeviceEither)
{
    fake().push("Router", failWith(-EIO, "no router"));
    fake().push("ActiveDevices", failWith(-EIO, "no network service"));
    EXPECT_EQ(readConfig(), -1);
    EXPECT_EQ(config.router, nullptr);
    EXPECT_EQ(countLog(7, "Router: (null)"), 1);
}

TEST_F(ConfigTest, DiscoverRouterLeavesTheSlotWithoutActiveDevice)
{
    // Called directly on a connection of the fake.
    fake().push("ActiveDevices", okBody(activeDevices({})));
    // An empty string rather than null, so that a slot left alone can be told from one that was
    // cleared.
    char *slot = strdup("");
    sd_bus *bus = nullptr;
    ASSERT_EQ(sd_bus_open_system(&bus), 0);
    EXPECT_EQ(discoverRouter(bus, &slot), 0);
    ASSERT_NE(slot, nullptr);
    EXPECT_STREQ(slot, "");
    free(slot);
    slot = nullptr;
    // The scripted empty list was used by the first call, so this one meets the fake's default
    // device and has to fill a slot that is null.
    EXPECT_EQ(discoverRouter(bus, &slot), 0);
    EXPECT_STREQ(slot, "10.0.0.1");
    free(slot);
    // The test opened this connection itself and has to release it before TearDown asks the fake
    // for leaks.
    sd_bus_unref(bus);
}

// ---------------------------------------------------------------------------
// writeConfig and writeConfigActive

struct WriteCase {
    const char *name;
    // Null means that the port is not written to the store; an empty string is written like any
    // other value.
    const char *port;
    // Null means that no address is sent; an empty string is sent.
    const char *externalIP;
    // Any value other than 0 counts as active and goes out as 1, as the cases with 2 and -1 show.
    int isActive;
    std::function<void()> setup;
    int result;
    std::vector<std::string> events; // calls without their routing
    std::vector<std::string> errors;
};

const std::string kSetIP = "call SetExternalIPAddress(";
// These two build the short form that shortEvents returns, ending at the closing parenthesis.
std::string setIP(const char *ip) { return kSetIP + ip + ")"; }
std::string setActive(int v) { return "call SetActive(" + std::to_string(v) + ")"; }
// The store steps of an active publication without a protocol: one reset, the port, one sync.
const std::vector<std::string> kStore = {"cli_resetOptions",
                                         "cli_setCustomParam(System.AlternateBoaPort, 8080)", "cli_sync"};
// An inactive publication empties the protocol in the same sync as the port.
const std::vector<std::string> kStoreInactive = {"cli_resetOptions",
                                                 "cli_setCustomParam(System.AlternateBoaPort, 8080)",
                                                 "cli_setCustomParam(System.NatTraversalProtocol, )", "cli_sync"};
// What an inactive writeConfigActive does to the store: the protocol is emptied and the port is
// left out.
const std::vector<std::string> kProtocolEmptied = {"cli_resetOptions",
                                                   "cli_setCustomParam(System.NatTraversalProtocol, )", "cli_sync"};

// Takes the first list by value, so the shared constants passed in stay unchanged.
std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The store and the two bus calls are independent: a failure in one is logged and makes the result
// -1, but the next is still tried. A failed set skips only the sync, and a failed open skips only
// the bus calls, with the port already written.
std::vector<WriteCase> writeCases()
{
    return {
        {"Everything", "8080", "203.0.113.7", 1, [] {}, 0,
         concat(kStore, {"open", setIP("203.0.113.7"), setActive(1), "unref bus"}), {}},
        {"PortNullLeavesTheStoreAlone", nullptr, "203.0.113.7", 1, [] {}, 0,
         {"open", setIP("203.0.113.7"), setActive(1), "unref bus"}, {}},
        {"PortEmptyIsWrittenAsIs", "", "203.0.113.7", 0, [] {}, 0,
         {"cli_resetOptions", "cli_setCustomParam(System.AlternateBoaPort, )",
          "cli_setCustomParam(System.NatTraversalProtocol, )", "cli_sync", "open", setIP("203.0.113.7"),
          setActive(0), "unref bus"},
         {}},
        {"SetFailsSkipsSyncNotTheBus", "8080", "203.0.113.7", 1, [] { fake().setStatus = 7; }, -1,
         {"cli_resetOptions", "cli_setCustomParam(System.AlternateBoaPort, 8080)", "open",
          setIP("203.0.113.7"), setActive(1), "unref bus"},
         {"Failed to set param System.AlternateBoaPort (code 7)"}},
        {"SyncFails", "8080", "203.0.113.7", 1, [] { fake().syncStatus = 9; }, -1,
         concat(kStore, {"open", setIP("203.0.113.7"), setActive(1), "unref bus"}),
         {"Failed to sync params (code 9)"}},
        {"AddressNullSendsOnlyTheFlag", "8080", nullptr, 1, [] {}, 0,
         concat(kStore, {"open", setActive(1), "unref bus"}), {}},
        {"AddressEmptyIsSent", "8080", "", 1, [] {}, 0,
         concat(kStore, {"open", setIP(""), setActive(1), "unref bus"}), {}},
        {"ActiveTwoIsTrue", "8080", "203.0.113.7", 2, [] {}, 0,
         concat(kStore, {"open", setIP("203.0.113.7"), setActive(1), "unref bus"}), {}},
        {"ActiveMinusOneIsTrue", "8080", "203.0.113.7", -1, [] {}, 0,
         concat(kStore, {"open", setIP("203.0.113.7"), setActive(1), "unref bus"}), {}},
        {"NoBusAfterThePortIsWritten", "8080", "203.0.113.7", 1, [] { fake().openResult = -ECONNREFUSED; },
         -1, concat(kStore, {"open"}),
         {std::string("Failed to connect to system bus: ") + strerror(ECONNREFUSED)}},
        {"AddressFailsFlagStillSent", "8080", "203.0.113.7", 1,
         [] { fake().push("SetExternalIPAddress", failWith(-EIO, "sink gone")); }, -1,
         concat(kStore, {"open", setIP("203.0.113.7"), setActive(1), "unref bus"}),
         {"Failed com.zarn.UPnP.Internal.NATTraversal.SetExternalIPAddress call: sink gone"}},
        {"FlagFailsAfterAddress", "8080", "203.0.113.7", 0,
         [] { fake().push("SetActive", failWith(-EIO, "sink gone")); }, -1,
         concat(kStoreInactive, {"open", setIP("203.0.113.7"), setActive(0), "unref bus"}),
         {"Failed com.zarn.UPnP.Internal.NATTraversal.SetActive call: sink gone"}},
        {"BothFail", nullptr, "203.0.113.7", 1,
         [] {
             // Two failures give two lines in call order and still a single -1. The null port
             // keeps store events out of this case.
             fake().push("SetExternalIPAddress", failWith(-EIO, "a"));
             fake().push("SetActive", failWith(-EIO, "b"));
         },
         -1, {"open", setIP("203.0.113.7"), setActive(1), "unref bus"},
         {"Failed com.zarn.UPnP.Internal.NATTraversal.SetExternalIPAddress call: a",
          "Failed com.zarn.UPnP.Internal.NATTraversal.SetActive call: b"}},
    };
}

// Cuts the destination, path, interface and type from recorded calls: "call SetActive(1) " with
// its routing becomes "call SetActive(1)". Other events pass unchanged.
std::vector<std::string> shortEvents()
{
    std::vector<std::string> out;
    // Iterates over copies, so the fake's own record keeps the full text.
    for (auto e : fake().events) {
        // The + 1 keeps the closing parenthesis. The search needs the space after it, so a call
        // event without routing would come out empty, since npos + 1 is 0.
        if (e.compare(0, 5, "call ") == 0)
            e = e.substr(0, e.find(") ") + 1);
        out.push_back(e);
    }
    return out;
}

void PrintTo(const WriteCase &c, std::ostream *os) { *os << c.name; }

class WriteTest : public ConfigTest, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(WriteTest, OrderResultAndLines)
{
    const WriteCase &c = GetParam();
    // The exported record is filled directly instead of through a load, so the events hold nothing
    // but the publication.
    setString(&config.port, c.port);
    setString(&config.externalIP, c.externalIP);
    c.setup();
    EXPECT_EQ(writeConfig(c.isActive), c.result) << dumpLogs();
    EXPECT_EQ(shortEvents(), c.events);
    std::vector<LogLine> errors;
    for (const auto &e : c.errors)
        errors.push_back({3, e});
    EXPECT_EQ(linesAt(3), errors) << dumpLogs();
    // config is read, never changed
    EXPECT_EQ(str(config.port), str(c.port));
    // Compared through str, so a null address must still be null afterwards and not have become an
    // empty string.
    EXPECT_EQ(str(config.externalIP), str(c.externalIP));
    // A value counts as committed only once both the set and the sync succeeded. The cases with a
    // null port are active ones, so no protocol is emptied there and the store has to stay
    // untouched.
    if (fake().setStatus == 0 && fake().syncStatus == 0 && c.port)
        EXPECT_EQ(fake().committed["System.AlternateBoaPort"], c.port);
    else
        EXPECT_TRUE(fake().committed.empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, WriteTest, ::testing::ValuesIn(writeCases()),
                         [](const ::testing::TestParamInfo<WriteCase> &i) { return i.param.name; });

TEST_F(ConfigTest, StatusSinkIsAddressedByItsNames)
{
    // The port stays null from the fixture's reset, which keeps store events out of the list.
    setString(&config.externalIP, "203.0.113.7");
    ASSERT_EQ(writeConfig(1), 0);
    // Compares the full events, including the routing that the other write tests cut off.
    const std::vector<std::string> expected = {
        "open",
        "call SetExternalIPAddress(203.0.113.7) com.zarn.UPnP.Internal /com/zarn/UPnP/Internal "
        "com.zarn.UPnP.Internal.NATTraversal s",
        "call SetActive(1) com.zarn.UPnP.Internal /com/zarn/UPnP/Internal "
        "com.zarn.UPnP.Internal.NATTraversal b",
        "unref bus",
    };
    EXPECT_EQ(fake().events, expected);
}

// A row for writeConfigActive. It has no port or address, as neither may influence the outcome.
struct ActiveCase {
    int isActive;
    std::function<void()> setup;
    int result;
    std::vector<std::string> events;
    std::vector<std::string> errors;
};

class ActiveTest : public ConfigTest, public ::testing::WithParamInterface<ActiveCase> {};

// The record holds both a port and an address, yet neither may appear among the events. The
// inactive case with a failing open shows that the protocol is emptied before the bus is tried,
// and so also when there is no bus.
TEST_P(ActiveTest, PublishesTheFlagAlone)
{
    const ActiveCase &c = GetParam();
    setString(&config.port, "8080"); // not its business
    setString(&config.externalIP, "203.0.113.7");
    c.setup();
    EXPECT_EQ(writeConfigActive(c.isActive), c.result);
    EXPECT_EQ(shortEvents(), c.events);
    std::vector<LogLine> errors;
    for (const auto &e : c.errors)
        errors.push_back({3, e});
    EXPECT_EQ(linesAt(3), errors) << dumpLogs();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ActiveTest,
    ::testing::Values(
        ActiveCase{0, [] {}, 0, concat(kProtocolEmptied, {"open", setActive(0), "unref bus"}), {}},
        ActiveCase{1, [] {}, 0, {"open", setActive(1), "unref bus"}, {}},
        ActiveCase{7, [] {}, 0, {"open", setActive(1), "unref bus"}, {}},
        ActiveCase{1, [] { fake().push("SetActive", failWith(-EACCES, "denied")); }, -1,
                   {"open", setActive(1), "unref bus"},
                   {"Failed com.zarn.UPnP.Internal.NATTraversal.SetActive call: denied"}},
        ActiveCase{0, [] { fake().openResult = -ENOENT; }, -1, concat(kProtocolEmptied, {"open"}),
                   {std::string("Failed to connect to system bus: ") + strerror(ENOENT)}}));

TEST_F(ConfigTest, WriteConfigActiveNeedsNoInitialisedLock)
{
    // The lock is all zero, as at load; nothing here may touch it.
    EXPECT_EQ(writeConfigActive(0), 0);
    // A successful publication logs nothing, at any priority.
    EXPECT_TRUE(capturedLogs().empty()) << dumpLogs();
}

// ---------------------------------------------------------------------------
// loadConfig, publishStatus and readPortRange: the record each is given

// A record of the test's own, beside the exported one.
struct OwnRecord {
    // The braces zero the whole record, so its pointers start as null and can be freed even if the
    // test never fills them.
    TraversalConfig r{};
    // Frees the strings only. A test that initialises the lock has to destroy it itself.
    ~OwnRecord()
    {
        // Lists the string fields by hand, so another owned string in TraversalConfig has to be
        // added here as well.
        for (char **f : {&r.deviceId, &r.externalIP, &r.port, &r.router})
            free(*f);
    }
};

TEST_F(ConfigTest, LoadConfigFillsTheRecordItIsGivenAndOnlyThat)
{
    // A marker in the exported record: it has to be unchanged after the other record was loaded.
    setString(&config.router, "192.0.2.99");
    OwnRecord own;
    pthread_mutex_init(&own.r.lock, nullptr);
    pthread_mutex_lock(&own.r.lock);
    // An old value in the target, which the load has to replace with the new one.
    setString(&own.r.externalIP, "198.51.100.1");
    EXPECT_EQ(loadConfig(own.r), 0);
    EXPECT_EQ(own.r.enabled, 1);
    EXPECT_EQ(str(own.r.port), "8080");
    EXPECT_EQ(str(own.r.externalIP), "203.0.113.7");
    EXPECT_EQ(own.r.minPort, 40000u);
    EXPECT_EQ(own.r.maxPort, 50000u);
    EXPECT_EQ(str(own.r.router), "192.168.1.1");
    EXPECT_EQ(str(own.r.deviceId), "zarn012345");
    // Its lock is the caller's, held as it was.
    EXPECT_EQ(pthread_mutex_trylock(&own.r.lock), EBUSY);
    // Destroying a mutex that is still locked is undefined, so it is unlocked first.
    pthread_mutex_unlock(&own.r.lock);
    pthread_mutex_destroy(&own.r.lock);
    // The exported record is not the one loaded.
    EXPECT_EQ(str(config.router), "192.0.2.99");
    EXPECT_EQ(config.port, nullptr);
    EXPECT_EQ(config.enabled, 0);
    expectRange(0, 0);
}

// No read writes into the output: while the last source answers, the
// record still holds the previous load whole, and a failed read then
// gives its field the reset value, never the previous one.
TEST_F(ConfigTest, LoadConfigWritesItsOutputOnceAfterEveryRead)
{
    OwnRecord own;
    setString(&own.r.externalIP, "198.51.100.1");
    setString(&own.r.router, "10.9.9.9");
    setString(&own.r.deviceId, "zarnold");
    own.r.enabled = 1;
    own.r.minPort = 7;
    own.r.maxPort = 8;
    std::string seen;
    // The first bus read fails, so its effect on the record would show up in the snapshot taken at
    // the last one.
    fake().push("Enabled", failWith(-EIO, "nope"));
    // This body runs while loadConfig waits for its last answer. It notes what the output record
    // holds at that moment and then writes a normal reply. Capturing by reference is sound because
    // the call ends before seen and own go out of scope.
    fake().push("Get", okBody([&](sd_bus_message *m) {
        seen = str(own.r.externalIP) + " " + str(own.r.router) + " " + str(own.r.deviceId) + " " +
               std::to_string(own.r.enabled) + " " + std::to_string(own.r.minPort) + "-" +
               std::to_string(own.r.maxPort);
        sd_bus_message_open_container(m, 'a', "{ss}");
        sd_bus_message_append(m, "{ss}", "SerialNumber", "ABCDEF012345");
        sd_bus_message_close_container(m);
    }));
    EXPECT_EQ(loadConfig(own.r), -1);
    // The old values are still complete, although Enabled had failed and the address, range and
    // router had been read by then.
    EXPECT_EQ(seen, "198.51.100.1 10.9.9.9 zarnold 1 7-8");
    // The previous load's 1 must not survive the failed read.
    EXPECT_EQ(own.r.enabled, 0);
    EXPECT_EQ(str(own.r.externalIP), "203.0.113.7");
    EXPECT_EQ(str(own.r.router), "192.168.1.1");
    EXPECT_EQ(str(own.r.deviceId), "zarn012345");
    EXPECT_EQ(own.r.minPort, 40000u);
}

TEST_F(ConfigTest, PublishStatusPublishesTheRecordItIsGiven)
{
    // The exported record holds other values than the one published, so reading the wrong record
    // would show in the store or in the bus calls.
    setString(&config.port, "1111");
    setString(&config.externalIP, "192.0.2.1");
    OwnRecord own;
    setString(&own.r.port, "8080");
    setString(&own.r.externalIP, "203.0.113.7");
    // With a null protocol an active publication leaves the protocol parameter out, so the store
    // steps are those of kStore.
    EXPECT_EQ(publishStatus(own.r, 1, nullptr), 0) << dumpLogs();
    EXPECT_EQ(shortEvents(), concat(kStore, {"open", setIP("203.0.113.7"), setActive(1), "unref bus"}));
    EXPECT_EQ(fake().committed["System.AlternateBoaPort"], "8080");
    EXPECT_EQ(str(config.port), "1111");
    EXPECT_EQ(str(config.externalIP), "192.0.2.1");
}

// The protocol that made the mapping reaches the store in the port's sync
// while active, and is emptied by an inactive publication, whatever the
// caller names.
TEST_F(ConfigTest, PublishStatusStoresTheProtocolOnlyWhileActive)
{
    OwnRecord own;
    setString(&own.r.port, "8080");
    setString(&own.r.externalIP, "203.0.113.7");
    // stored is what must reach the store, which differs from protocol only in the inactive row:
    // PCP is named there, but an empty value is written.
    struct Case {
        int active;
        const char *protocol;
        const char *stored;
    };
    bool first = true;
    for (const Case &c : {Case{1, "PCP", "PCP"}, Case{1, "NAT-PMP", "NAT-PMP"}, Case{1, "UPnP", "UPnP"},
                          Case{0, "PCP", ""}}) {
        // Each round is judged by its own events and commits, so those of the round before are
        // dropped.
        fake().events.clear();
        fake().committed.clear();
        // After the first write, the port is compared with the store's first.
        const std::vector<std::string> check =
            first ? std::vector<std::string>{}
                  : std::vector<std::string>{"cli_resetOptions", "cli_getCustomParam(System.AlternateBoaPort)"};
        first = false;
        EXPECT_EQ(publishStatus(own.r, c.active, c.protocol), 0) << dumpLogs();
        // Port and protocol are set between one reset and one sync, so they are committed
        // together.
        const std::vector<std::string> written = {
            "cli_resetOptions", "cli_setCustomParam(System.AlternateBoaPort, 8080)",
            std::string("cli_setCustomParam(System.NatTraversalProtocol, ") + c.stored + ")", "cli_sync"};
        EXPECT_EQ(shortEvents(), concat(concat(check, written),
                                        {"open", setIP("203.0.113.7"), setActive(c.active), "unref bus"}))
            << c.protocol;
        EXPECT_EQ(fake().committed["System.NatTraversalProtocol"], c.stored);
        EXPECT_EQ(fake().committed["System.AlternateBoaPort"], "8080");
    }
}

// The store compared with what was loaded (or last written) before the
// port is written: a value the user set meanwhile stays, and the caller is
// told. writeConfig, exported, writes it regardless.
TEST_F(ConfigTest, PublishStatusLeavesAPortTheUserSetSinceTheLoad)
{
    OwnRecord own;
    fake().storedPort = std::string("31000");
    // The load makes 31000 the value that later publications compare the store with.
    ASSERT_EQ(loadConfig(own.r), 0);
    setString(&own.r.externalIP, "203.0.113.7");
    const std::vector<std::string> check = {"cli_resetOptions", "cli_getCustomParam(System.AlternateBoaPort)"};
    struct Step {
        const char *stored; // nullptr: none
        const char *port;   // published
        bool left;
    };
    // Traced: 31000 matches the load and is written. 31777 differs and is left, twice, so leaving
    // it does not make it the new reference; a missing value counts as changed too. With 31000
    // back, writing resumes, and publishing 31002 makes that the reference, which is why the last
    // step, with 31002 in the store, is written.
    const Step steps[] = {{"31000", "31000", false}, {"31777", "31000", true},  {"31777", "31000", true},
                          {nullptr, "31000", true},  {"31000", "31000", false}, {"31000", "31002", false},
                          {"31002", "31002", false}};
    for (const Step &st : steps) {
        fake().events.clear();
        fake().committed.clear();
        clearCapturedLogs();
        fake().storedPort = st.stored ? std::optional<std::string>(st.stored) : std::nullopt;
        // Sets the port to publish, not the reference: in the sixth step 31002 is published over a
        // stored 31000 and still written.
        setString(&own.r.port, st.port);
        // Starts as the opposite of what is expected, so a call that never sets it fails the
        // comparison.
        bool left = !st.left;
        // Leaving the user's port alone is no failure: the result is 0 in these steps as well.
        EXPECT_EQ(publishStatus(own.r, 1, nullptr, &left), 0) << dumpLogs();
        EXPECT_EQ(left, st.left) << st.port;
        if (st.left) {
            // Only the store write is dropped; the address and the flag are still sent.
            EXPECT_EQ(shortEvents(), concat(check, {"open", setIP("203.0.113.7"), setActive(1), "unref bus"}));
            EXPECT_TRUE(fake().committed.empty());
            EXPECT_EQ(linesAt(6), (std::vector<LogLine>{{6, std::string("System.AlternateBoaPort changed to ") +
                                                                (st.stored ? st.stored : "(null)") +
                                                                " since it was read: not overwritten"}}));
        } else {
            EXPECT_EQ(shortEvents(), concat(concat(check, {"cli_resetOptions", std::string("cli_setCustomParam(System.AlternateBoaPort, ") + st.port + ")", "cli_sync"}),
                                            {"open", setIP("203.0.113.7"), setActive(1), "unref bus"}));
            EXPECT_EQ(fake().committed["System.AlternateBoaPort"], st.port);
        }
    }
    // The exported writeConfig writes whatever the store holds.
    fake().events.clear();
    // Differs from the port about to be written, so a comparison as in publishStatus would have
    // left it in place.
    fake().storedPort = std::string("39999");
    setString(&config.port, "8080");
    setString(&config.externalIP, "203.0.113.7");
    EXPECT_EQ(writeConfig(1), 0);
    EXPECT_EQ(shortEvents(), concat(kStore, {"open", setIP("203.0.113.7"), setActive(1), "unref bus"}));
}

// A range as the device gave it and as readPortRange returns it. Reversed ends are swapped without
// a word, so 50000-40000 becomes 40000-50000, but one end outside 1-65535 replaces both with
// 32768-65535 and logs a warning.
struct RangeCase {
    const char *name;
    // Unsigned and 32 bits wide like the record's fields, so a row can hold 4294967295, which
    // would turn into -1 if it were converted to int before the check.
    uint32_t minPort, maxPort;
    int lo, hi;
    bool said; // at priority 4
};
void PrintTo(const RangeCase &c, std::ostream *os) { *os << c.name; }
class PortRangeTest : public ConfigTest, public ::testing::WithParamInterface<RangeCase> {};

TEST_P(PortRangeTest, CheckedAndInOrder)
{
    const RangeCase &c = GetParam();
    TraversalConfig cfg{};
    cfg.minPort = c.minPort;
    cfg.maxPort = c.maxPort;
    const PortRange range = readPortRange(cfg);
    EXPECT_EQ(range.lo, c.lo);
    EXPECT_EQ(range.hi, c.hi);
    // Stays empty for ranges that were accepted, reversed ones included, so an unexpected line
    // fails the case.
    std::vector<LogLine> want;
    // The warning quotes the numbers in the device's order: for 70000 and 10 it reads "Port range
    // 70000-10".
    if (c.said)
        want.push_back({4, "Port range " + std::to_string(c.minPort) + "-" + std::to_string(c.maxPort) +
                               " is not within 1-65535; using 32768-65535"});
    EXPECT_EQ(capturedLogs(), want);
    // The record keeps what the device gave.
    EXPECT_EQ(cfg.minPort, c.minPort);
    EXPECT_EQ(cfg.maxPort, c.maxPort);
}

INSTANTIATE_TEST_SUITE_P(
    Ranges, PortRangeTest,
    ::testing::Values(RangeCase{"InOrder", 40000, 50000, 40000, 50000, false},
                      RangeCase{"Reversed", 50000, 40000, 40000, 50000, false},
                      RangeCase{"OnePort", 5000, 5000, 5000, 5000, false},
                      RangeCase{"WholeSpace", 1, 65535, 1, 65535, false},
                      RangeCase{"WholeSpaceReversed", 65535, 1, 1, 65535, false},
                      RangeCase{"ZeroLow", 0, 100, 32768, 65535, true},
                      RangeCase{"ZeroHigh", 100, 0, 32768, 65535, true},
                      RangeCase{"BothZero", 0, 0, 32768, 65535, true},
                      RangeCase{"AboveHigh", 10, 65536, 32768, 65535, true},
                      RangeCase{"AboveLowReversed", 70000, 10, 32768, 65535, true},
                      RangeCase{"Top", 4294967295u, 1, 32768, 65535, true}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
