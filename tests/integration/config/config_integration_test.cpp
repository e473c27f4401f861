// SPDX-License-Identifier: BSD-3-Clause
// readConfig, discoverRouter, writeConfig and writeConfigActive against the
// stand-in device services on a private system bus and the real parameter
// store. Every test runs in a private bus of its own: main() re-runs this
// binary under tests/support/private-bus.
#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <systemd/sd-bus.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "bus_fixture.h"
#include "log_capture.h"
#include "nat_traversal.h"

namespace {


// Drives the configuration code through tables of cases and a few single tests. A test sets up the
// services with useDevice, the store file with useStore and the global config, calls the code,
// then compares its result, the priority 3 log lines, config, the store file and the recorded bus
// calls. useDevice has to come before the call under test because it also clears that record. The
// config global, the environment and the captured log outlive a test, so the fixture resets
// config, the store and the log, and tests that change the bus address put it back.
const std::string kNoAddress = strerror(ENXIO);

// "Member args" of what the status sink received, in order.
std::vector<std::string> sinkCalls()
{
    std::vector<std::string> out;
    // Both path and interface must match, which leaves out calls to the other services. An empty
    // address shows as "SetExternalIPAddress " with the space kept.
    for (const auto &c : recordedCalls())
        if (c.path == "/com/zarn/UPnP/Internal" && c.interface == "com.zarn.UPnP.Internal.NATTraversal")
            out.push_back(c.member + " " + c.args);
    return out;
}

// Reads the address back from the sink's status property. A failed read gives a marker text, so it
// cannot be mistaken for an empty address.
std::string sinkAddress()
{
    Bus b;
    char *s = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    int r = sd_bus_get_property_string(b.bus, "com.zarn.UPnP.Internal", "/com/zarn/UPnP/Internal",
                                       "com.zarn.UPnP.Internal.Status", "ExternalIPAddress", &error, &s);
    sd_bus_error_free(&error);
    std::string out = r >= 0 && s ? s : "<unreadable>";
    free(s);
    return out;
}

int sinkActive()
{
    Bus b;
    // sd-bus stores a boolean in an int. The -1 stays if the read fails, so it matches neither 0
    // nor 1.
    int v = -1;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_get_property_trivial(b.bus, "com.zarn.UPnP.Internal", "/com/zarn/UPnP/Internal",
                                "com.zarn.UPnP.Internal.Status", "Active", &error, 'b', &v);
    sd_bus_error_free(&error);
    return v;
}

// The parameter store file of this test.
void useStore(const std::string &path, const char *content)
{
    // A null content changes only the path and leaves the file alone; an empty string truncates it
    // to a store without entries.
    setenv("MELTOR_STORE", path.c_str(), 1);
    if (content)
        std::ofstream(path) << content;
}

std::string fileText(const std::string &path)
{
    std::ifstream f(path);
    if (!f)
        return "<absent>";
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Lets null and "" be compared as different values without building a std::string from null.
std::string str(const char *s) { return s ? s : "<null>"; }
// Replaces a config string with a heap copy. The old value is freed first, so the field must be
// null or heap memory, and freeConfig can release the new one later.
void setString(char **field, const char *value)
{
    free(*field);
    *field = value ? strdup(value) : nullptr;
}

// Keeps the priority 3 lines in order, so the priority 7 lines that report loaded values do not
// disturb the comparison.
std::vector<LogLine> errors()
{
    std::vector<LogLine> out;
    for (const auto &l : capturedLogs())
        if (l.priority == 3)
            out.push_back(l);
    return out;
}

// Gives bare texts the priority 3, so a case can list only messages and still be compared with
// errors() as a whole.
std::vector<LogLine> at3(const std::vector<std::string> &texts)
{
    std::vector<LogLine> out;
    for (const auto &t : texts)
        out.push_back({3, t});
    return out;
}

// Starts a test with an empty config, a store holding port 8080 and an empty log capture. The
// device is not set here; a test picks it with useDevice.
class Integration : public ::testing::Test {
protected:
    void SetUp() override
    {
        storePath = scratch("params");
        useStore(storePath, "System.AlternateBoaPort=8080\n");
        freeConfig();
        clearCapturedLogs();
    }
    void TearDown() override { freeConfig(); }
    std::string storePath;
};

// ---- loading ----------------------------------------------------------------

struct Fields {
    int enabled;
    const char *externalIP, *port, *router, *deviceId;
    uint32_t minPort, maxPort;
};
const Fields kLoaded = {1, "203.0.113.7", "8080", "192.168.1.1", "zarn012345", 40000, 50000};

void expectFields(const Fields &f)
{
    EXPECT_EQ(config.enabled, f.enabled);
    EXPECT_EQ(str(config.externalIP), str(f.externalIP));
    EXPECT_EQ(str(config.port), str(f.port));
    EXPECT_EQ(str(config.router), str(f.router));
    EXPECT_EQ(str(config.deviceId), str(f.deviceId));
    EXPECT_EQ(config.minPort, f.minPort);
    EXPECT_EQ(config.maxPort, f.maxPort);
}

// One load: the device and store to set up, the expected result and error lines, and how the
// fields differ from kLoaded. A null store keeps the file that SetUp wrote.
struct LoadCase {
    const char *name;
    Json device;       // patch over the healthy device
    const char *store; // store file content; nullptr: none
    int result;
    std::vector<std::string> errors;
    std::function<void(Fields &)> expect; // changes to kLoaded
};
// GoogleTest finds this by argument type and prints the case name in a failure instead of the
// object's raw bytes.
void PrintTo(const LoadCase &c, std::ostream *os) { *os << c.name; }

// Builds the patch {"faults": {member: f}}. f is either a preset name such as "wrong-type" or an
// object that describes the answer.
Json fault(const char *member, Json f) { return {{"faults", {{member, f}}}}; }
Json failing(const char *member, const char *message)
{
    return fault(member, {{"error", "com.zarn.Test.Failed"}, {"message", message}});
}
const std::string kUnknownUpnp = "The name com.zarn.UPnP was not provided by any .service files";

std::vector<LoadCase> loadCases()
{
    // Here a failed read makes the result -1, yet the load goes on and the remaining fields are
    // still filled. A range that cannot be read becomes 32768 to 65535, while 70000 and 10 are
    // taken as they are. A router that cannot be read is discovered as 10.0.0.1. A serial of one
    // to six characters is used whole, an empty or absent one gives the fallback identifier, and a
    // failed Get leaves null. With several entries the first value counts: "ZX-00099" without its
    // first six characters gives "zarn99".
    return {
        {"EveryValuePresent", Json::object(), "System.AlternateBoaPort=8080\n", 0, {}, [](Fields &) {}},
        {"StoreWithoutThePort", Json::object(), "", -1,
         {"Failed to get param System.AlternateBoaPort (code 1)"}, [](Fields &f) { f.port = nullptr; }},
        {"StorePortEmpty", Json::object(), "System.AlternateBoaPort=\n", 0, {},
         [](Fields &f) { f.port = ""; }},
        {"EnabledFails", failing("Enabled", "no Enabled here"), "System.AlternateBoaPort=8080\n", -1,
         {"Failed to get property 'com.zarn.UPnP.NATTraversal:Enabled': no Enabled here"},
         [](Fields &f) { f.enabled = 0; }},
        {"EnabledOfAnotherType", fault("Enabled", "wrong-type"), "System.AlternateBoaPort=8080\n", -1,
         {"Failed to get property 'com.zarn.UPnP.NATTraversal:Enabled': " + kNoAddress},
         [](Fields &f) { f.enabled = 0; }},
        {"EnabledFalse", {{"upnp", {{"Enabled", false}}}}, "System.AlternateBoaPort=8080\n", 0, {},
         [](Fields &f) { f.enabled = 0; }},
        {"ExternalIPFails", failing("ExternalIPAddress", "no address"), "System.AlternateBoaPort=8080\n", -1,
         {"Failed to get property 'com.zarn.UPnP.NATTraversal:ExternalIPAddress': no address"},
         [](Fields &f) { f.externalIP = nullptr; }},
        {"ExternalIPOfAnotherType", fault("ExternalIPAddress", "wrong-type"), "System.AlternateBoaPort=8080\n",
         -1, {"Failed to get property 'com.zarn.UPnP.NATTraversal:ExternalIPAddress': " + kNoAddress},
         [](Fields &f) { f.externalIP = nullptr; }},
        {"ExternalIPEmpty", {{"upnp", {{"ExternalIPAddress", ""}}}}, "System.AlternateBoaPort=8080\n", 0, {},
         [](Fields &f) { f.externalIP = ""; }},
        {"PortRangeFails", failing("PortRange", "no range"), "System.AlternateBoaPort=8080\n", -1,
         {"Failed to get property 'com.zarn.UPnP.NATTraversal:PortRange': no range"},
         [](Fields &f) { f.minPort = 32768, f.maxPort = 65535; }},
        {"PortRangeOfAnotherType", fault("PortRange", "wrong-type"), "System.AlternateBoaPort=8080\n", -1,
         {"Failed to get property 'com.zarn.UPnP.NATTraversal:PortRange': " + kNoAddress},
         [](Fields &f) { f.minPort = 32768, f.maxPort = 65535; }},
        {"PortRangeNotValidated", {{"upnp", {{"PortRange", {70000, 10}}}}}, "System.AlternateBoaPort=8080\n", 0,
         {}, [](Fields &f) { f.minPort = 70000, f.maxPort = 10; }},
        {"RouterFailsDiscoveryFindsIt", failing("Router", "no router"), "System.AlternateBoaPort=8080\n", -1,
         {"Failed to get property 'com.zarn.UPnP.NATTraversal:Router': no router"},
         [](Fields &f) { f.router = "10.0.0.1"; }},
        {"RouterOfAnotherType", fault("Router", "wrong-type"), "System.AlternateBoaPort=8080\n", -1,
         {"Failed to get property 'com.zarn.UPnP.NATTraversal:Router': " + kNoAddress},
         [](Fields &f) { f.router = "10.0.0.1"; }},
        {"GetFails", failing("Get", "no device information"), "System.AlternateBoaPort=8080\n", -1,
         {"Failed to call method 'com.zarn.BasicDeviceInfo1:SerialNumber': no device information"},
         [](Fields &f) { f.deviceId = nullptr; }},
        {"GetOfAnotherType", fault("Get", "wrong-type"), "System.AlternateBoaPort=8080\n", -1,
         {"Failed to parse property 'com.zarn.BasicDeviceInfo1:SerialNumber': " + kNoAddress},
         [](Fields &f) { f.deviceId = "zarn02a4f1cd0000"; }},
        {"GetWithoutEntries", fault("Get", "no-entries"), "System.AlternateBoaPort=8080\n", 0, {},
         [](Fields &f) { f.deviceId = "zarn02a4f1cd0000"; }},
        {"NoSerialKnown", {{"deviceInfo", {{"SerialNumber", nullptr}, {"Model", "X1"}}}},
         "System.AlternateBoaPort=8080\n", 0, {}, [](Fields &f) { f.deviceId = "zarn02a4f1cd0000"; }},
        {"GetAnswersMoreThanAsked",
         fault("Get", {{"answer", {{"signature", "a{ss}"},
                                   {"value", {{"Model", "ZX-00099"}, {"SerialNumber", "ABCDEF012345"}}}}}}),
         "System.AlternateBoaPort=8080\n", 0, {}, [](Fields &f) { f.deviceId = "zarn99"; }},
        {"SerialOfSixCharactersIsUsedWhole", {{"deviceInfo", {{"SerialNumber", "ABCDEF"}}}},
         "System.AlternateBoaPort=8080\n", 0, {}, [](Fields &f) { f.deviceId = "zarnABCDEF"; }},
        {"SerialShorterThanSixIsUsedWhole", {{"deviceInfo", {{"SerialNumber", "AB12"}}}},
         "System.AlternateBoaPort=8080\n", 0, {}, [](Fields &f) { f.deviceId = "zarnAB12"; }},
        {"SerialEmptyUsesTheFallback", {{"deviceInfo", {{"SerialNumber", ""}}}},
         "System.AlternateBoaPort=8080\n", 0, {}, [](Fields &f) { f.deviceId = "zarn02a4f1cd0000"; }},
        {"UpnpServiceGone", {{"absent", {"com.zarn.UPnP"}}}, "System.AlternateBoaPort=8080\n", -1,
         {"Failed to get property 'com.zarn.UPnP.NATTraversal:Enabled': " + kUnknownUpnp,
          "Failed to get property 'com.zarn.UPnP.NATTraversal:ExternalIPAddress': " + kUnknownUpnp,
          "Failed to get property 'com.zarn.UPnP.NATTraversal:PortRange': " + kUnknownUpnp,
          "Failed to get property 'com.zarn.UPnP.NATTraversal:Router': " + kUnknownUpnp},
         [](Fields &f) {
             f.enabled = 0, f.externalIP = nullptr, f.minPort = 32768, f.maxPort = 65535;
             // Only the upnp service is absent, so discovery can still ask the network service and
             // finds eth0's router.
             f.router = "10.0.0.1";
         }},
        {"DeviceInformationGone", {{"absent", {"com.zarn.BasicDeviceInfo1"}}}, "System.AlternateBoaPort=8080\n",
         -1,
         {"Failed to call method 'com.zarn.BasicDeviceInfo1:SerialNumber': The name "
          "com.zarn.BasicDeviceInfo1 was not provided by any .service files"},
         [](Fields &f) { f.deviceId = nullptr; }},
    };
}

class Load : public Integration, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(Load, ResultLinesAndFields)
{
    const LoadCase &c = GetParam();
    useDevice(c.device);
    if (c.store)
        useStore(storePath, c.store);
    EXPECT_EQ(readConfig(), c.result) << dumpLogs();
    EXPECT_EQ(errors(), at3(c.errors)) << dumpLogs();
    // A copy, so the changes of one case do not reach the next.
    Fields f = kLoaded;
    c.expect(f);
    expectFields(f);
    EXPECT_TRUE(logsStartingWith("EINTR").empty());
}

// The case name becomes part of the test name, so GoogleTest needs it to be unique and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, Load, ::testing::ValuesIn(loadCases()),
                         [](const ::testing::TestParamInfo<LoadCase> &i) { return i.param.name; });

TEST_F(Integration, LoadLogsEveryValueAndAsksInOrder)
{
    useDevice(Json::object());
    ASSERT_EQ(readConfig(), 0);
    // The comparison covers the whole log, so an extra or missing line fails as well as a changed
    // one. The port line needs no bus, which is why NoBusLeavesThePortOnly still sees it.
    const std::vector<LogLine> expected = {
        {7, "External port: 8080"},     {7, "NAT traversal: 1"}, {7, "External IP: 203.0.113.7"},
        {7, "Min port: 40000"},         {7, "Max port: 50000"},  {7, "Router: 192.168.1.1"},
        {7, "Device ID: zarn012345"},
    };
    EXPECT_EQ(capturedLogs(), expected);
    // The port is absent because it comes from the store, and the network service because a router
    // is configured.
    const std::vector<std::string> asked = {
        "Enabled @/com/zarn/UPnP", "ExternalIPAddress @/com/zarn/UPnP", "PortRange @/com/zarn/UPnP",
        "Router @/com/zarn/UPnP",  "Get @/com/zarn/BasicDeviceInfo1",
    };
    EXPECT_EQ(askedMembers(), asked);
}

TEST_F(Integration, NoBusLeavesThePortOnly)
{
    useDevice(Json::object());
    // Kept so that it can be restored: the helpers reach the private bus through the same
    // variable.
    const std::string real = getenv("DBUS_SYSTEM_BUS_ADDRESS");
    setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + scratch("no-bus-here")).c_str(), 1);
    // A leftover value that the load must clear; expectFields below wants 0.
    config.minPort = 7;
    int r = readConfig();
    // Restored before any expectation, since recordedCalls has to connect to the private bus
    // again.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", real.c_str(), 1);
    EXPECT_EQ(r, -1);
    // Without a connection the range is 0 to 0, not the 32768 to 65535 that a failed property read
    // gives.
    expectFields({0, nullptr, "8080", nullptr, nullptr, 0, 0});
    const std::vector<LogLine> expected = {
        {7, "External port: 8080"},
        {3, std::string("Failed to connect to system bus: ") + strerror(ENOENT)},
    };
    EXPECT_EQ(capturedLogs(), expected);
    EXPECT_TRUE(recordedCalls().empty());
}

TEST_F(Integration, SecondLoadWithTheUpnpServiceGoneKeepsNothingOld)
{
    useDevice(Json::object());
    ASSERT_EQ(readConfig(), 0);
    // useDevice patches kHealthy anew, so this device differs from the first only by the absent
    // service.
    useDevice({{"absent", {"com.zarn.UPnP"}}});
    EXPECT_EQ(readConfig(), -1);
    expectFields({0, nullptr, "8080", "10.0.0.1", "zarn012345", 32768, 65535});
}

// ---- router discovery -------------------------------------------------------

struct RouteCase {
    const char *name;
    Json device; // patch over the healthy device whose Router is empty
    // Null when the walk fails after an active device was chosen; "" when the configured empty
    // router is left in place or the device's own router is empty.
    const char *router;
    int result;
    std::vector<std::string> errors;
    std::vector<std::string> asked; // of the network service, in order
};
void PrintTo(const RouteCase &c, std::ostream *os) { *os << c.name; }

const std::string kObjectPathFail = "Failed to get object path for eth0";
const std::string kEth0 = "/com/zarn/Net1/Device/eth0";
// The kStage lists and all3 say how far the walk got: the active devices, then the device list,
// then the chosen device's router.
const std::vector<std::string> kStage1 = {"ActiveDevices @/com/zarn/Net1"};
const std::vector<std::string> kStage2 = {"ActiveDevices @/com/zarn/Net1", "GetDevices @/com/zarn/Net1"};
std::vector<std::string> all3(const std::string &path)
{
    return {"ActiveDevices @/com/zarn/Net1", "GetDevices @/com/zarn/Net1", "DefaultRouter @" + path};
}
// merge_patch replaces arrays as a whole, so the devices given here take the place of kHealthy's
// eth0 entry.
Json net(Json active, Json devices) { return {{"network", {{"ActiveDevices", active}, {"devices", devices}}}}; }
// Takes a by value and patches the copy. Objects are merged key by key, and b wins where both have
// a value.
Json merged(Json a, const Json &b)
{
    a.merge_patch(b);
    return a;
}

std::vector<RouteCase> routeCases()
{
    const std::string mainArray = "Failed to enter main array 'com.zarn.Net1:GetDevices': " + kNoAddress;
    // The result depends on where the walk stops. Without an active device, even when that read
    // fails, the empty router stays and the result is 0; a failure after that leaves null and
    // gives -1. Names match exactly, so ETH0 and eth00 are not eth0. The first device with the
    // name is used, and a device whose Name is not a string ends the search even if a later one
    // would match.
    return {
        {"Found", Json::object(), "10.0.0.1", 0, {}, all3(kEth0)},
        {"ActiveDevicesFails", failing("ActiveDevices", "switching is off"), "", 0,
         {"Failed to get property 'com.zarn.Net1.DeviceSwitching:ActiveDevices': switching is off"}, kStage1},
        {"ActiveDevicesNotAnArray", fault("ActiveDevices", "not-array"), "", 0,
         {"Failed to get property 'com.zarn.Net1.DeviceSwitching:ActiveDevices': " + kNoAddress}, kStage1},
        {"ActiveDevicesOfNumbers", fault("ActiveDevices", "first-not-string"), "", 0,
         {"Failed to get property 'com.zarn.Net1.DeviceSwitching:ActiveDevices': " + kNoAddress}, kStage1},
        {"NoActiveDevice", fault("ActiveDevices", "empty"), "", 0, {}, kStage1},
        {"NetworkServiceGone", {{"absent", {"com.zarn.Net1"}}}, "", 0,
         {"Failed to get property 'com.zarn.Net1.DeviceSwitching:ActiveDevices': The name com.zarn.Net1 "
          "was not provided by any .service files"},
         {}},
        {"OnlyTheFirstActiveDeviceCounts",
         net({"eth1", "eth0"}, Json::parse(R"([{"Name": "eth0", "DefaultRouter": "10.0.0.1"},
                                               {"Name": "eth1", "DefaultRouter": "10.1.1.1"}])")),
         "10.1.1.1", 0, {}, all3("/com/zarn/Net1/Device/eth1")},
        {"GetDevicesFails", failing("GetDevices", "no devices today"), nullptr, -1,
         {"Failed to call method 'com.zarn.Net1:GetDevices': no devices today, " + std::string(strerror(EIO)),
          kObjectPathFail},
         kStage2},
        {"GetDevicesNotAnArray", fault("GetDevices", "not-array"), nullptr, -1, {mainArray, kObjectPathFail},
         kStage2},
        {"GetDevicesOfPaths", fault("GetDevices", "element-not-struct"), nullptr, -1,
         {mainArray, kObjectPathFail}, kStage2},
        {"GetDevicesWithoutObjectPaths", fault("GetDevices", "no-object-path"), nullptr, -1,
         {mainArray, kObjectPathFail}, kStage2},
        {"GetDevicesWithoutDictionaries", fault("GetDevices", "dict-not-dict"), nullptr, -1,
         {mainArray, kObjectPathFail}, kStage2},
        {"GetDevicesWithNumberKeys", fault("GetDevices", "key-not-string"), nullptr, -1,
         {mainArray, kObjectPathFail}, kStage2},
        {"NameIsANumberEvenIfALaterDeviceMatches",
         merged(net({"eth0"}, Json::parse(R"([{"path": "/com/zarn/Net1/Device/a", "properties": {"Name": 1}},
                                              {"Name": "eth0", "DefaultRouter": "10.0.0.1"}])")),
                Json::object()),
         nullptr, -1,
         {"Failed to enter variant container 'com.zarn.Net1:GetDevices': " + kNoAddress, kObjectPathFail},
         kStage2},
        {"NameNotAStringPreset", fault("GetDevices", "name-not-string"), nullptr, -1,
         {"Failed to enter variant container 'com.zarn.Net1:GetDevices': " + kNoAddress, kObjectPathFail},
         kStage2},
        {"NoDevices", fault("GetDevices", "empty"), nullptr, -1, {kObjectPathFail}, kStage2},
        {"NoDeviceOfThatName",
         net({"eth0"}, Json::parse(R"([{"Name": "ETH0", "DefaultRouter": "10.9.9.9"},
                                       {"Name": "eth00", "DefaultRouter": "10.9.9.8"}])")),
         nullptr, -1, {kObjectPathFail}, kStage2},
        {"OtherEntriesOfOtherTypesAreSkipped",
         net({"eth0"}, Json::parse(R"([{"Name": "wlan0", "DefaultRouter": "10.9.9.9"},
                                       {"path": "/com/zarn/Net1/Device/x", "DefaultRouter": "10.0.0.1",
                                        "properties": {"Up": true, "Mtu": 1500, "Addresses": ["a", "b"],
                                                       "Extra": {"k": 1}, "Name": "eth0"}}])")),
         "10.0.0.1", 0, {}, all3("/com/zarn/Net1/Device/x")},
        {"FirstOfTwoWithTheNameIsUsed",
         net({"eth0"}, Json::parse(R"([{"path": "/com/zarn/Net1/Device/p", "Name": "eth0", "DefaultRouter": "10.0.0.3"},
                                       {"path": "/com/zarn/Net1/Device/q", "Name": "eth0", "DefaultRouter": "10.0.0.4"}])")),
         "10.0.0.3", 0, {}, all3("/com/zarn/Net1/Device/p")},
        {"DefaultRouterFails", failing("DefaultRouter", "no route"), nullptr, -1,
         {"Failed to get property 'com.zarn.Net1.Device.IPv4':'DefaultRouter': no route"}, all3(kEth0)},
        {"DefaultRouterOfAnotherType", fault("DefaultRouter", "wrong-type"), nullptr, -1,
         {"Failed to get property 'com.zarn.Net1.Device.IPv4':'DefaultRouter': " + kNoAddress}, all3(kEth0)},
        {"DefaultRouterEmpty", net({"eth0"}, Json::parse(R"([{"Name": "eth0", "DefaultRouter": ""}])")), "", 0,
         {}, all3(kEth0)},
    };
}

class Route : public Integration, public ::testing::WithParamInterface<RouteCase> {};

// The text matches the service's own path and the device paths below it, so it covers the three
// steps of all3.
std::vector<std::string> networkAsked()
{
    std::vector<std::string> out;
    for (const auto &a : askedMembers())
        if (a.find("@/com/zarn/Net1") != std::string::npos)
            out.push_back(a);
    return out;
}

TEST_P(Route, WayOut)
{
    const RouteCase &c = GetParam();
    // The empty router makes the load start discovery. The case's patch is applied second and
    // could override it.
    useDevice(merged({{"upnp", {{"Router", ""}}}}, c.device));
    EXPECT_EQ(readConfig(), c.result) << dumpLogs();
    EXPECT_EQ(errors(), at3(c.errors)) << dumpLogs();
    EXPECT_EQ(str(config.router), str(c.router));
    // The router is logged once whether or not one was found, and a null one is printed as
    // "(null)".
    EXPECT_EQ(countLog(7, "Router: " + (c.router ? std::string(c.router) : "(null)")), 1) << dumpLogs();
    EXPECT_EQ(networkAsked(), c.asked);
    // The load goes on to the identifier whatever the walk did.
    EXPECT_EQ(str(config.deviceId), "zarn012345");
}

INSTANTIATE_TEST_SUITE_P(Cases, Route, ::testing::ValuesIn(routeCases()),
                         [](const ::testing::TestParamInfo<RouteCase> &i) { return i.param.name; });

TEST_F(Integration, ConfiguredRouterAsksNoNetworkService)
{
    useDevice(Json::object());
    ASSERT_EQ(readConfig(), 0);
    EXPECT_TRUE(networkAsked().empty());
}

TEST_F(Integration, RouterFailsAndNoActiveDeviceEither)
{
    // Both faults sit under the same "faults" key; the merge goes into that object, so neither
    // replaces the other.
    useDevice(merged(failing("Router", "no router"), failing("ActiveDevices", "off")));
    EXPECT_EQ(readConfig(), -1);
    // Null, unlike the "" of ActiveDevicesFails: there the Router read had succeeded with an empty
    // string, here it gave nothing to keep.
    EXPECT_EQ(config.router, nullptr);
    EXPECT_EQ(countLog(7, "Router: (null)"), 1);
}

// ---- status publication -----------------------------------------------------

struct WriteCase {
    const char *name;
    Json device;
    // Null means the value is not set: a null port skips the store and a null address skips its
    // call. An empty string is still written or sent.
    const char *port, *externalIP;
    int isActive;
    int result;
    std::vector<std::string> errors;
    std::vector<std::string> sink; // what the status sink received, in order
    const char *stored;            // the store file afterwards
};
void PrintTo(const WriteCase &c, std::ostream *os) { *os << c.name; }

const char *kBefore = "System.AlternateBoaPort=8080\n";
const std::string kSinkGone = "The name com.zarn.UPnP.Internal was not provided by any .service files";

std::vector<WriteCase> writeCases()
{
    const std::string ip = "SetExternalIPAddress 203.0.113.7";
    return {
        {"Everything", Json::object(), "9090", "203.0.113.7", 1, 0, {}, {ip, "SetActive true"},
         "System.AlternateBoaPort=9090\n"},
        {"Inactive", Json::object(), "9090", "203.0.113.7", 0, 0, {}, {ip, "SetActive false"},
         "System.AlternateBoaPort=9090\nSystem.NatTraversalProtocol=\n"},
        {"ActiveMinusOneIsTrue", Json::object(), "9090", "203.0.113.7", -1, 0, {}, {ip, "SetActive true"},
         "System.AlternateBoaPort=9090\n"},
        {"NoPortLeavesTheStoreAlone", Json::object(), nullptr, "203.0.113.7", 1, 0, {}, {ip, "SetActive true"},
         kBefore},
        {"EmptyPortIsWritten", Json::object(), "", "203.0.113.7", 1, 0, {}, {ip, "SetActive true"},
         "System.AlternateBoaPort=\n"},
        {"NoAddressSendsTheFlagOnly", Json::object(), "9090", nullptr, 1, 0, {}, {"SetActive true"},
         "System.AlternateBoaPort=9090\n"},
        {"EmptyAddressIsSent", Json::object(), "9090", "", 1, 0, {}, {"SetExternalIPAddress ", "SetActive true"},
         "System.AlternateBoaPort=9090\n"},
        {"StoreRefusesTheValue", Json::object(), "90\n90", "203.0.113.7", 1, -1,
         {"Failed to set param System.AlternateBoaPort (code 2)"}, {ip, "SetActive true"}, kBefore},
        {"AddressRefused", failing("SetExternalIPAddress", "address refused"), "9090", "203.0.113.7", 1, -1,
         {"Failed com.zarn.UPnP.Internal.NATTraversal.SetExternalIPAddress call: address refused"},
         {ip, "SetActive true"}, "System.AlternateBoaPort=9090\n"},
        {"FlagRefused", failing("SetActive", "flag refused"), "9090", "203.0.113.7", 1, -1,
         {"Failed com.zarn.UPnP.Internal.NATTraversal.SetActive call: flag refused"}, {ip, "SetActive true"},
         "System.AlternateBoaPort=9090\n"},
        {"SinkGone", {{"absent", {"com.zarn.UPnP.Internal"}}}, "9090", "203.0.113.7", 1, -1,
         {"Failed com.zarn.UPnP.Internal.NATTraversal.SetExternalIPAddress call: " + kSinkGone,
          "Failed com.zarn.UPnP.Internal.NATTraversal.SetActive call: " + kSinkGone},
         {}, "System.AlternateBoaPort=9090\n"},
    };
}

class Write : public Integration, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(Write, WhatTheSinkAndTheStoreGot)
{
    const WriteCase &c = GetParam();
    useDevice(c.device);
    // A known starting port, so that an untouched file can be told from one rewritten with 9090.
    useStore(storePath, kBefore);
    setString(&config.port, c.port);
    setString(&config.externalIP, c.externalIP);
    EXPECT_EQ(writeConfig(c.isActive), c.result) << dumpLogs();
    EXPECT_EQ(errors(), at3(c.errors)) << dumpLogs();
    EXPECT_EQ(sinkCalls(), c.sink);
    EXPECT_EQ(fileText(storePath), c.stored);
    // Publishing must not change the configuration it sends, whatever the outcome.
    EXPECT_EQ(str(config.port), str(c.port));
    EXPECT_EQ(str(config.externalIP), str(c.externalIP));
}

INSTANTIATE_TEST_SUITE_P(Cases, Write, ::testing::ValuesIn(writeCases()),
                         [](const ::testing::TestParamInfo<WriteCase> &i) { return i.param.name; });

TEST_F(Integration, SinkHoldsWhatWasPublished)
{
    useDevice(Json::object());
    setString(&config.port, "9090");
    setString(&config.externalIP, "198.51.100.4");
    ASSERT_EQ(writeConfig(1), 0);
    EXPECT_EQ(sinkAddress(), "198.51.100.4");
    EXPECT_EQ(sinkActive(), 1);
    // Sending only the flag must leave the address of the earlier call in the sink.
    ASSERT_EQ(writeConfigActive(0), 0);
    EXPECT_EQ(sinkActive(), 0);
    EXPECT_EQ(sinkAddress(), "198.51.100.4");
}

TEST_F(Integration, SyncFailsAfterTheSet)
{
    useDevice(Json::object());
    // A store whose directory cannot exist: its place is taken by a file.
    std::ofstream(scratch("not-a-dir")) << "";
    // Null content, because no file can be created below a regular file; writeConfig must run into
    // that itself when it saves.
    useStore(scratch("not-a-dir/params"), nullptr);
    setString(&config.port, "9090");
    setString(&config.externalIP, "203.0.113.7");
    EXPECT_EQ(writeConfig(1), -1);
    EXPECT_EQ(errors(), at3({"Failed to sync params (code 4)"})) << dumpLogs();
    // The address and the flag are still sent although the store failed.
    EXPECT_EQ(sinkCalls().size(), 2u);
}

TEST_F(Integration, NoBusAfterThePortIsWritten)
{
    useDevice(Json::object());
    const std::string real = getenv("DBUS_SYSTEM_BUS_ADDRESS");
    setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + scratch("no-bus-here")).c_str(), 1);
    setString(&config.port, "9090");
    setString(&config.externalIP, "203.0.113.7");
    // Both calls run while the bus address is wrong, and their results are kept for checking after
    // it is restored.
    int w = writeConfig(1);
    int a = writeConfigActive(1);
    setenv("DBUS_SYSTEM_BUS_ADDRESS", real.c_str(), 1);
    EXPECT_EQ(w, -1);
    EXPECT_EQ(a, -1);
    const std::string line = std::string("Failed to connect to system bus: ") + strerror(ENOENT);
    EXPECT_EQ(errors(), at3({line, line}));
    // The store needs no bus, so the new port is saved although the result is -1.
    EXPECT_EQ(fileText(storePath), "System.AlternateBoaPort=9090\n");
    EXPECT_TRUE(sinkCalls().empty());
}

struct ActiveCase {
    const char *name;
    Json device;
    int isActive, result;
    std::vector<std::string> errors, sink;
};
void PrintTo(const ActiveCase &c, std::ostream *os) { *os << c.name; }

class Active : public Integration, public ::testing::WithParamInterface<ActiveCase> {};

TEST_P(Active, PublishesTheFlagAlone)
{
    const ActiveCase &c = GetParam();
    useDevice(c.device);
    setString(&config.port, "9090");
    setString(&config.externalIP, "203.0.113.7");
    EXPECT_EQ(writeConfigActive(c.isActive), c.result);
    EXPECT_EQ(errors(), at3(c.errors)) << dumpLogs();
    EXPECT_EQ(sinkCalls(), c.sink);
    // Inactive: the protocol entry emptied, the port left as it was.
    EXPECT_EQ(fileText(storePath), c.isActive ? std::string(kBefore) : std::string(kBefore) + "System.NatTraversalProtocol=\n");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Active,
    ::testing::Values(
        ActiveCase{"On", Json::object(), 1, 0, {}, {"SetActive true"}},
        ActiveCase{"Off", Json::object(), 0, 0, {}, {"SetActive false"}},
        ActiveCase{"AnyNonZeroIsOn", Json::object(), 42, 0, {}, {"SetActive true"}},
        ActiveCase{"Refused", failing("SetActive", "flag refused"), 1, -1,
                   {"Failed com.zarn.UPnP.Internal.NATTraversal.SetActive call: flag refused"}, {"SetActive true"}},
        ActiveCase{"SinkGone", {{"absent", {"com.zarn.UPnP.Internal"}}}, 0, -1,
                   {"Failed com.zarn.UPnP.Internal.NATTraversal.SetActive call: " + kSinkGone}, {}}),
    [](const ::testing::TestParamInfo<ActiveCase> &i) { return i.param.name; });

// The bus itself goes away (the last thing this private bus sees).
// Parameterized so that it runs after every other suite of a whole run.
class BusGoes : public Integration, public ::testing::WithParamInterface<int> {};

TEST_P(BusGoes, Midway)
{
    useDevice(Json::object());
    ASSERT_EQ(writeConfigActive(1), 0);
    const char *pid = getenv("NT_PRIVATE_BUS_PID");
    ASSERT_NE(pid, nullptr);
    ASSERT_EQ(kill(atoi(pid), SIGTERM), 0);
    // Wait (bounded) until the bus no longer answers.
    for (int i = 0; i < 200; i++) {
        sd_bus *b = nullptr;
        if (sd_bus_open_system(&b) < 0)
            break;
        int r = sd_bus_call_method(b, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                   "org.freedesktop.DBus", "GetId", nullptr, nullptr, "");
        sd_bus_flush_close_unref(b);
        if (r < 0)
            break;
        usleep(20000);
    }
    clearCapturedLogs();
    setString(&config.port, "9090");
    EXPECT_EQ(writeConfigActive(0), -1);
    EXPECT_EQ(writeConfig(0), -1);
    EXPECT_EQ(readConfig(), -1);
    const auto lines = errors();
    ASSERT_EQ(lines.size(), 3u) << dumpLogs();
    for (const auto &l : lines)
        EXPECT_EQ(l.text.rfind("Failed to connect to system bus: ", 0), 0u) << l.text;
    // The store is written before the bus is tried: the protocol emptied.
    EXPECT_EQ(fileText(storePath), "System.AlternateBoaPort=9090\nSystem.NatTraversalProtocol=\n");
}

// The 0 is not used; a parameter is there only to make the suite parameterized.
INSTANTIATE_TEST_SUITE_P(Last, BusGoes, ::testing::Values(0));

} // namespace

int main(int argc, char **argv) { return runUnderPrivateBus(argc, argv); }
