// SPDX-License-Identifier: BSD-3-Clause
// The status sink over sd-bus, as the plug-in calls it: it keeps what it is
// told, says so with PropertiesChanged before it replies, and the call record
// shows every call in order. Runs on the private bus (DBUS_SYSTEM_BUS_ADDRESS).
#include <systemd/sd-bus.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

namespace {

// One object carries two interfaces: kSinkIf takes the setter calls and kStatusIf publishes the
// result as properties.
constexpr const char *kSink = "com.zarn.UPnP.Internal";
constexpr const char *kSinkObj = "/com/zarn/UPnP/Internal";
constexpr const char *kSinkIf = "com.zarn.UPnP.Internal.NATTraversal";
constexpr const char *kStatusIf = "com.zarn.UPnP.Internal.Status";
// The control service uses the same string as its bus name and its interface, so calls pass
// kControl twice.
constexpr const char *kControl = "com.zarn.DeviceServices";
constexpr const char *kControlObj = "/com/zarn/DeviceServices";

struct Bus {
    sd_bus *bus = nullptr;
    // EXPECT and not ASSERT, because gtest's fatal assertions return from the function and cannot
    // be used in a constructor.
    Bus() { EXPECT_GE(sd_bus_open_system(&bus), 0); }
    ~Bus() { sd_bus_flush_close_unref(bus); }
};

struct Error {
    sd_bus_error e = SD_BUS_ERROR_NULL;
    ~Error() { sd_bus_error_free(&e); }
};

// Strings read from a message point into it, so they are valid only while the Reply lives.
struct Reply {
    sd_bus_message *m = nullptr;
    ~Reply() { sd_bus_message_unref(m); }
};

using Call = std::tuple<std::string, std::string, std::string, std::string>;

// Fetches the call record. An entry holds object path, interface, member and the arguments as
// text, for example kSinkObj, kSinkIf, SetActive, true.
std::vector<Call> calls(sd_bus *bus)
{
    Error err;
    Reply r;
    EXPECT_GE(sd_bus_get_property(bus, kControl, kControlObj, kControl, "Calls", &err.e, &r.m, "a(ssss)"), 0)
        << err.e.message;
    std::vector<Call> out;
    EXPECT_GE(sd_bus_message_enter_container(r.m, 'a', "(ssss)"), 0);
    const char *p, *i, *m, *a;
    // The read returns 0 at the end of the array. The four pointers borrow from the message, and
    // emplace_back copies them into strings before r releases it.
    while (sd_bus_message_read(r.m, "(ssss)", &p, &i, &m, &a) > 0)
        out.emplace_back(p, i, m, a);
    return out;
}

// The record lives in the service and outlasts a test's connection, so a test that compares it
// clears it first.
void clearCalls(sd_bus *bus)
{
    Error err;
    ASSERT_GE(sd_bus_call_method(bus, kControl, kControlObj, kControl, "ClearCalls", &err.e, nullptr, ""), 0);
}

std::string statusIP(sd_bus *bus)
{
    Error err;
    char *s = nullptr;
    EXPECT_GE(sd_bus_get_property_string(bus, kSink, kSinkObj, kStatusIf, "ExternalIPAddress", &err.e, &s), 0);
    // Keeps a failed read apart from an address that is really empty.
    std::string out = s ? s : "(null)";
    free(s);
    return out;
}

int statusActive(sd_bus *bus)
{
    Error err;
    // sd-bus stores a boolean through an int pointer, so a bool would be too small. The -1 matches
    // neither 0 nor 1 if the read fails.
    int b = -1;
    EXPECT_GE(sd_bus_get_property_trivial(bus, kSink, kSinkObj, kStatusIf, "Active", &err.e, 'b', &b), 0);
    return b;
}

// PropertiesChanged signals of the status interface, collected in order.
struct Watch {
    std::vector<std::string> seen; // "Name=value"
    sd_bus_slot *slot = nullptr;
    // The match is in place when the constructor returns, so later signals are not missed. It
    // keeps this as its user data: the Watch must stay where it is, and declared after its Bus it
    // is destroyed first.
    explicit Watch(sd_bus *bus)
    {
        EXPECT_GE(sd_bus_match_signal(bus, &slot, kSink, kSinkObj, "org.freedesktop.DBus.Properties",
                                      "PropertiesChanged", onChange, this),
                  0);
    }
    ~Watch() { sd_bus_slot_unref(slot); }
    static int onChange(sd_bus_message *m, void *ud, sd_bus_error *)
    {
        auto *w = static_cast<Watch *>(ud);
        const char *iface;
        // The first argument names the interface whose properties changed; changes to the object's
        // other interfaces are skipped.
        if (sd_bus_message_read(m, "s", &iface) < 0 || strcmp(iface, kStatusIf) != 0)
            return 0;
        sd_bus_message_enter_container(m, 'a', "{sv}");
        // Walks the name and value pairs; entering gives 0 once the array is used up.
        while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
            const char *name;
            sd_bus_message_read(m, "s", &name);
            char type;
            const char *contents;
            // For a variant, contents receives the signature inside it, here "b" or "s", which
            // decides how the value is read.
            sd_bus_message_peek_type(m, &type, &contents);
            std::string v;
            if (contents && contents[0] == 'b') {
                int b;
                sd_bus_message_read(m, "v", "b", &b);
                v = b ? "true" : "false";
            } else {
                const char *s;
                sd_bus_message_read(m, "v", "s", &s);
                v = s;
            }
            // The entry has to be left before the loop can enter the next one.
            sd_bus_message_exit_container(m);
            w->seen.push_back(std::string(name) + "=" + v);
        }
        return 0;
    }
    // Takes in whatever has arrived; the signal precedes the reply, so after
    // a call has returned its signal is already queued.
    void drain(sd_bus *bus)
    {
        while (sd_bus_process(bus, nullptr) > 0) {
        }
    }
};

TEST(StatusSink, KeepsWhatItIsToldAndSignalsIt)
{
    Bus b;
    clearCalls(b.bus);
    Watch w(b.bus);
    Error err;
    ASSERT_GE(sd_bus_call_method(b.bus, kSink, kSinkObj, kSinkIf, "SetExternalIPAddress", &err.e, nullptr, "s",
                                 "203.0.113.9"),
              0)
        << err.e.message;
    // A boolean travels through the variable arguments as an int.
    ASSERT_GE(sd_bus_call_method(b.bus, kSink, kSinkObj, kSinkIf, "SetActive", &err.e, nullptr, "b", 1), 0);
    EXPECT_EQ(statusIP(b.bus), "203.0.113.9");
    EXPECT_EQ(statusActive(b.bus), 1);
    // Clearing is tested like setting: an empty address and false must be stored, signalled and
    // recorded as well.
    ASSERT_GE(sd_bus_call_method(b.bus, kSink, kSinkObj, kSinkIf, "SetExternalIPAddress", &err.e, nullptr, "s", ""),
              0);
    ASSERT_GE(sd_bus_call_method(b.bus, kSink, kSinkObj, kSinkIf, "SetActive", &err.e, nullptr, "b", 0), 0);
    EXPECT_EQ(statusIP(b.bus), "");
    EXPECT_EQ(statusActive(b.bus), 0);
    // Signals that came in while the calls above waited for replies sit in the connection's queue;
    // onChange runs only now, in order of arrival.
    w.drain(b.bus);
    EXPECT_EQ(w.seen, (std::vector<std::string>{"ExternalIPAddress=203.0.113.9", "Active=true",
                                                "ExternalIPAddress=", "Active=false"}));

    auto got = calls(b.bus);
    std::vector<Call> sinkCalls;
    // Property reads go through org.freedesktop.DBus.Properties, so this filter keeps the setter
    // calls apart from the reads that statusIP and statusActive make.
    for (const auto &c : got)
        if (std::get<1>(c) == kSinkIf)
            sinkCalls.push_back(c);
    EXPECT_EQ(sinkCalls, (std::vector<Call>{
                             {kSinkObj, kSinkIf, "SetExternalIPAddress", "203.0.113.9"},
                             {kSinkObj, kSinkIf, "SetActive", "true"},
                             {kSinkObj, kSinkIf, "SetExternalIPAddress", ""},
                             {kSinkObj, kSinkIf, "SetActive", "false"},
                         }));
}

TEST(StatusSink, RecordsReadsOfOtherServicesInOrder)
{
    Bus b;
    clearCalls(b.bus);
    Error err;
    char *s = nullptr;
    ASSERT_GE(sd_bus_get_property_string(b.bus, "com.zarn.UPnP", "/com/zarn/UPnP", "com.zarn.UPnP.NATTraversal",
                                         "Router", &err.e, &s),
              0);
    free(s);
    Reply r;
    // An array argument is passed as its length, then its elements: 1, "SerialNumber".
    ASSERT_GE(sd_bus_call_method(b.bus, "com.zarn.BasicDeviceInfo1", "/com/zarn/BasicDeviceInfo1",
                                 "com.zarn.BasicDeviceInfo1", "Get", &err.e, &r.m, "as", 1, "SerialNumber"),
              0);
    // A property read is recorded as the standard Get with interface and property name joined by a
    // space, and a string array in brackets. The list is compared whole, so the ClearCalls before
    // it must not appear.
    EXPECT_EQ(calls(b.bus), (std::vector<Call>{
                                {"/com/zarn/UPnP", "org.freedesktop.DBus.Properties", "Get",
                                 "com.zarn.UPnP.NATTraversal Router"},
                                {"/com/zarn/BasicDeviceInfo1", "com.zarn.BasicDeviceInfo1", "Get", "[SerialNumber]"},
                            }));
}

// An injected System.Error.EINTR reaches an sd-bus caller as -EINTR, once.
TEST(Faults, EintrOnceThenAnswers)
{
    Bus b;
    // Without the private bus's directory the test stops here, before it overwrites the
    // configuration.
    const char *dir = getenv("NT_PRIVATE_BUS_DIR");
    ASSERT_NE(dir, nullptr);
    const char *config = getenv("NT_TEST_CONFIG");
    ASSERT_NE(config, nullptr);
    FILE *f = fopen(config, "w");
    ASSERT_NE(f, nullptr);
    // With times at 1, the fault uses up the first Get and the next one is answered from
    // deviceInfo.
    fputs("{\"deviceInfo\": {\"SerialNumber\": \"ABCDEF012345\"},"
          " \"faults\": {\"Get\": {\"error\": \"System.Error.EINTR\", \"times\": 1}}}\n",
          f);
    // The text may sit in the stdio buffer until the close, so this has to come before Reload has
    // the service read the file.
    fclose(f);
    Error err;
    ASSERT_GE(sd_bus_call_method(b.bus, kControl, kControlObj, kControl, "Reload", &err.e, nullptr, ""), 0)
        << err.e.message;
    // The first round expects the injected failure, the second an answer; the 1 only stands for
    // success. Each round has its own Error and Reply, so nothing carries over.
    for (int expect : {-EINTR, 1}) {
        Error e;
        Reply r;
        int rc = sd_bus_call_method(b.bus, "com.zarn.BasicDeviceInfo1", "/com/zarn/BasicDeviceInfo1",
                                    "com.zarn.BasicDeviceInfo1", "Get", &e.e, &r.m, "as", 1, "SerialNumber");
        if (expect < 0) {
            EXPECT_EQ(rc, -EINTR);
            continue;
        }
        ASSERT_GE(rc, 0) << e.e.message;
        const char *serial = nullptr;
        // Reads one dictionary entry; the null pointer skips its key. serial points into r.m.
        ASSERT_GE(sd_bus_message_read(r.m, "a{ss}", 1, nullptr, &serial), 0);
        EXPECT_STREQ(serial, "ABCDEF012345");
    }
    f = fopen(config, "w");
    ASSERT_NE(f, nullptr);
    // This text replaces the earlier configuration whole. A fault given as the plain string
    // "error" comes back as the general D-Bus error Failed.
    fputs("{\"faults\": {\"SetActive\": \"error\"}}\n", f);
    fclose(f);
    ASSERT_GE(sd_bus_call_method(b.bus, kControl, kControlObj, kControl, "Reload", &err.e, nullptr, ""), 0);
    Error e;
    EXPECT_LT(sd_bus_call_method(b.bus, kSink, kSinkObj, kSinkIf, "SetActive", &e.e, nullptr, "b", 1), 0);
    EXPECT_STREQ(e.e.name, "org.freedesktop.DBus.Error.Failed");
    // The refused call must not change the state. The check needs Active to be false beforehand,
    // as KeepsWhatItIsToldAndSignalsIt leaves it.
    EXPECT_EQ(statusActive(b.bus), 0);
}

TEST(Control, ReloadOfABrokenFileFailsAndKeepsTheOldOne)
{
    Bus b;
    const char *config = getenv("NT_TEST_CONFIG");
    ASSERT_NE(config, nullptr);
    FILE *f = fopen(config, "w");
    ASSERT_NE(f, nullptr);
    // A valid configuration is loaded first, so that there is a known value to fall back on.
    fputs("{\"upnp\": {\"Router\": \"192.0.2.1\"}}\n", f);
    fclose(f);
    Error err;
    ASSERT_GE(sd_bus_call_method(b.bus, kControl, kControlObj, kControl, "Reload", &err.e, nullptr, ""), 0);
    f = fopen(config, "w");
    ASSERT_NE(f, nullptr);
    // Still well-formed JSON, but Router is now an array where a string worked before, so the type
    // of the value has to be checked and not just the syntax.
    fputs("{\"upnp\": {\"Router\": []}}\n", f);
    fclose(f);
    // The expected failure gets its own Error, which leaves err unset for the property read below.
    Error bad;
    EXPECT_LT(sd_bus_call_method(b.bus, kControl, kControlObj, kControl, "Reload", &bad.e, nullptr, ""), 0);
    EXPECT_STREQ(bad.e.name, "com.zarn.DeviceServices.Error.BadConfig");
    // The message has to name the faulty key by its dotted path.
    EXPECT_NE(strstr(bad.e.message, "upnp.Router"), nullptr) << bad.e.message;
    char *s = nullptr;
    ASSERT_GE(sd_bus_get_property_string(b.bus, "com.zarn.UPnP", "/com/zarn/UPnP", "com.zarn.UPnP.NATTraversal",
                                         "Router", &err.e, &s),
              0);
    // The value from the first load is still served, so the failed Reload neither cleared nor half
    // replaced it.
    EXPECT_STREQ(s, "192.0.2.1");
    free(s);
}

} // namespace
