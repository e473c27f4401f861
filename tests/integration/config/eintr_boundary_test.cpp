// SPDX-License-Identifier: BSD-3-Clause
// The one-retry rule against the real services: -EINTR is injected at the
// sd-bus call boundary (-Wl,--wrap) in front of the real calls, which the
// injected attempt never reaches. The retried call is the one the service
// answers, and its answer is what the code uses.
#include <errno.h>
#include <stdarg.h>
#include <string.h>

#include <systemd/sd-bus.h>

#include <gtest/gtest.h>

#include <string>

#include "bus_fixture.h"
#include "log_capture.h"
#include "nat_traversal.h"

namespace {

// Member whose next `g_failures` calls return -EINTR before reaching the bus.
std::string g_member;
// Each test sets this budget itself before calling run(); SetUp leaves it alone. A forwarded call
// never lowers it below zero.
int g_failures = 0;
// Counts injected and forwarded calls alike, so one interruption followed by a successful retry
// gives 2.
int g_attempts = 0;

// Returns 0 to let the call through, or -EINTR to fail it. With g_failures = 1, the first matching
// call gets -EINTR and drops the budget to 0, and the second gets 0 and is forwarded, leaving
// g_attempts at 2.
int interrupted(const char *member)
{
    // The match is by member name alone, whatever the destination or interface, and calls for
    // other members are neither counted nor failed.
    if (g_member != member)
        return 0;
    // Counted before the budget is looked at, so that attempts which reach the bus show up too.
    g_attempts++;
    if (g_failures <= 0)
        return 0;
    g_failures--;
    return -EINTR;
}

} // namespace

extern "C" {
// With --wrap the linker resolves the __real_ names to the library's functions and sends the
// code's ordinary calls to the __wrap_ ones. Both depend on exact symbol names, hence the C
// linkage.
int __real_sd_bus_get_property(sd_bus *, const char *, const char *, const char *, const char *,
                               sd_bus_error *, sd_bus_message **, const char *);
int __real_sd_bus_get_property_trivial(sd_bus *, const char *, const char *, const char *, const char *,
                                       sd_bus_error *, char, void *);
int __real_sd_bus_get_property_string(sd_bus *, const char *, const char *, const char *, const char *,
                                      sd_bus_error *, char **);

int __wrap_sd_bus_get_property(sd_bus *bus, const char *d, const char *p, const char *i, const char *m,
                               sd_bus_error *e, sd_bus_message **reply, const char *type)
{
    // r is negative, so -r is the plain errno. The helper fills e and returns -EINTR, so the
    // caller finds both the return value and the error object set, as after a genuine failure.
    if (int r = interrupted(m))
        return sd_bus_error_set_errno(e, -r);
    return __real_sd_bus_get_property(bus, d, p, i, m, e, reply, type);
}

int __wrap_sd_bus_get_property_trivial(sd_bus *bus, const char *d, const char *p, const char *i, const char *m,
                                       sd_bus_error *e, char type, void *ret)
{
    if (int r = interrupted(m))
        return sd_bus_error_set_errno(e, -r);
    return __real_sd_bus_get_property_trivial(bus, d, p, i, m, e, type, ret);
}

int __wrap_sd_bus_get_property_string(sd_bus *bus, const char *d, const char *p, const char *i, const char *m,
                                      sd_bus_error *e, char **ret)
{
    if (int r = interrupted(m))
        return sd_bus_error_set_errno(e, -r);
    return __real_sd_bus_get_property_string(bus, d, p, i, m, e, ret);
}

// Variadic: forwarded through the va_list form, which is not wrapped.
int __wrap_sd_bus_call_method(sd_bus *bus, const char *d, const char *p, const char *i, const char *m,
                              sd_bus_error *e, sd_bus_message **reply, const char *types, ...)
{
    if (int r = interrupted(m))
        return sd_bus_error_set_errno(e, -r);
    // Started only after the injection check, so the early return leaves no va_list open. The
    // result is then held in r because va_end has to run before returning.
    va_list ap;
    va_start(ap, types);
    int r = sd_bus_call_methodv(bus, d, p, i, m, e, reply, types, ap);
    va_end(ap);
    return r;
}
}

namespace {

// One interrupted call per row. The member also becomes the test's name suffix, so it has to be
// unique in the table and a valid identifier part.
struct Case {
    const char *member;
    const char *service; // the object asked, as the service records it
    bool write;          // writeConfig instead of readConfig
    // Expected between the parentheses of the retry line and compared character by character, so a
    // change to how the call is spelled in the code needs the same change here.
    const char *text;
};
void PrintTo(const Case &c, std::ostream *os) { *os << c.member; }

// Together the rows pass through all four wrappers: Enabled through the trivial getter, PortRange
// through the message getter, DefaultRouter through the string getter, and the other three through
// the method call.
const Case kCases[] = {
    {"Enabled", "@/com/zarn/UPnP", false,
     "sd_bus_get_property_trivial(bus, DBUS_TRAVERSAL_NAME, DBUS_TRAVERSAL_OBJ, DBUS_TRAVERSAL_IF, DBUS_TRAVERSAL_PROP_ENABLED, &error, SD_BUS_TYPE_BOOLEAN, &config.enabled)"},
    {"PortRange", "@/com/zarn/UPnP", false,
     "sd_bus_get_property(bus, DBUS_TRAVERSAL_NAME, DBUS_TRAVERSAL_OBJ, DBUS_TRAVERSAL_IF, DBUS_TRAVERSAL_PROP_PORTRANGE, &error, &dbus_reply, \"(uu)\")"},
    {"Get", "@/com/zarn/BasicDeviceInfo1", false,
     "sd_bus_call_method(bus, DBUS_BDI_NAME, DBUS_BDI_OBJ, DBUS_BDI_IF, DBUS_BDI_METHOD_GET, &error, &dbus_reply, \"as\", 1, DBUS_BDI_PROP_SERIAL)"},
    {"GetDevices", "@/com/zarn/Net1", false,
     "sd_bus_call_method(bus, DBUS_NETD_NAME, DBUS_NETD_OBJ, DBUS_NETD_IF, DBUS_NETD_METHOD_GET_DEVICES, &error, &dbus_msg, NULL)"},
    {"DefaultRouter", "@/com/zarn/Net1/Device/eth0", false,
     "sd_bus_get_property_string(bus, DBUS_NETD_NAME, obj_path, DBUS_NETD_IPV4_IF, DBUS_NETD_PROP_ROUTER, &error, &router)"},
    {"SetExternalIPAddress", "@/com/zarn/UPnP/Internal", true,
     "sd_bus_call_method(bus, DBUS_INTERNAL_TRAVERSAL_NAME, DBUS_INTERNAL_TRAVERSAL_OBJ, DBUS_INTERNAL_TRAVERSAL_IF, DBUS_INTERNAL_TRAVERSAL_METHOD_SETEXTERNALIP, &error, &dbus_reply, \"s\", config.externalIP)"},
};

class Eintr : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override
    {
        setenv("MELTOR_STORE", scratch("params").c_str(), 1);
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before anything reads it.
        std::ofstream(scratch("params")) << "System.AlternateBoaPort=8080\n";
        // No configured router, so that the walk runs.
        useDevice({{"upnp", {{"Router", ""}}}});
        // Drops values left by an earlier test, so that the config checks can only be met by what
        // this run reads.
        freeConfig();
        clearCapturedLogs();
        // Armed after the device and config are prepared, so that setup work cannot use up the
        // budget or raise the count.
        g_member = GetParam().member;
        g_attempts = 0;
    }
    void TearDown() override
    {
        // With no member named, interrupted() lets every call through, and cleanup runs without
        // injection.
        g_member.clear();
        freeConfig();
    }
    int run()
    {
        if (!GetParam().write)
            return readConfig();
        // The interrupted method passes config.externalIP as its argument, and SetUp has just
        // emptied the config, so a value is supplied here.
        config.externalIP = strdup("203.0.113.7");
        return writeConfig(1);
    }
    int asked()
    {
        int n = 0;
        // The sum is built before the comparison, giving for instance "PortRange @/com/zarn/UPnP",
        // and each match adds 1.
        for (const auto &a : askedMembers())
            n += a == std::string(GetParam().member) + " " + GetParam().service;
        return n;
    }
};

TEST_P(Eintr, OnceIsRetriedAndTheServiceAnswersTheRetry)
{
    g_failures = 1;
    EXPECT_EQ(run(), 0) << dumpLogs();
    EXPECT_EQ(g_attempts, 2);
    // Two attempts on the client side but one seen by the service: the injected one stopped in the
    // wrapper.
    EXPECT_EQ(asked(), 1);
    const auto retries = logsStartingWith("EINTR, retrying (");
    // An assertion rather than an expectation, because the next line indexes the first element.
    ASSERT_EQ(retries.size(), 1u) << dumpLogs();
    EXPECT_EQ(retries[0], (LogLine{7, std::string("EINTR, retrying (") + GetParam().text + ")"}));
    // All fields are checked whichever read was interrupted, so a retry that succeeds but loses
    // its result, or disturbs a later step, still shows.
    if (!GetParam().write) {
        EXPECT_EQ(config.enabled, 1);
        EXPECT_EQ(config.minPort, 40000u);
        EXPECT_EQ(config.maxPort, 50000u);
        EXPECT_STREQ(config.deviceId, "zarn012345");
        EXPECT_STREQ(config.router, "10.0.0.1");
    }
}

TEST_P(Eintr, TwiceIsAFailureWithoutAThirdAttempt)
{
    // Both permitted attempts use up the budget. A third would be forwarded, raising g_attempts to
    // 3 and asked() to 1, so the two checks below would catch it.
    g_failures = 2;
    EXPECT_EQ(run(), -1) << dumpLogs();
    EXPECT_EQ(g_attempts, 2);
    EXPECT_EQ(asked(), 0);
    EXPECT_EQ(logsStartingWith("EINTR, retrying (").size(), 1u);
    // Looks for at least one line at error priority that carries the EINTR text; other lines may
    // surround it.
    bool failed = false;
    for (const auto &l : capturedLogs())
        failed |= l.priority == 3 && l.text.find(strerror(EINTR)) != std::string::npos;
    EXPECT_TRUE(failed) << dumpLogs();
}

INSTANTIATE_TEST_SUITE_P(Calls, Eintr, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &i) { return i.param.member; });

} // namespace

int main(int argc, char **argv) { return runUnderPrivateBus(argc, argv); }
