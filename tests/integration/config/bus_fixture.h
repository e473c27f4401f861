/* SPDX-License-Identifier: BSD-3-Clause */
// The private bus and the stand-in device services, as the configuration
// tests use them: the device's answers as a patch over a healthy device,
// what the services were asked, and a main() that gives each run a private
// bus of its own.
#pragma once

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <systemd/sd-bus.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <string>
#include <vector>

using Json = nlohmann::ordered_json;

// ---- the private bus and the stand-ins ------------------------------------

inline std::string scratch(const std::string &name)
{
    const char *dir = getenv("NT_PRIVATE_BUS_DIR");
    return std::string(dir ? dir : "/tmp") + "/" + name;
}

struct Bus {
    sd_bus *bus = nullptr;
    Bus()
    {
        int r = sd_bus_open_system(&bus);
        if (r < 0)
            ADD_FAILURE() << "test cannot reach the private bus: " << strerror(-r);
    }
    ~Bus() { sd_bus_flush_close_unref(bus); }
};

inline void control(const char *method)
{
    Bus b;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message *reply = nullptr;
    int r = sd_bus_call_method(b.bus, "com.zarn.DeviceServices", "/com/zarn/DeviceServices",
                               "com.zarn.DeviceServices", method, &error, &reply, "");
    EXPECT_GE(r, 0) << method << ": " << (error.message ? error.message : strerror(-r));
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
}

inline const Json kHealthy = Json::parse(R"({
  "upnp": {"Enabled": true, "ExternalIPAddress": "203.0.113.7", "PortRange": [40000, 50000],
           "Router": "192.168.1.1"},
  "deviceInfo": {"SerialNumber": "ABCDEF012345"},
  "network": {"ActiveDevices": ["eth0"],
              "devices": [{"Name": "eth0", "DefaultRouter": "10.0.0.1"}]}
})");

// The device answers as kHealthy patched with `patch` (null removes a key).
inline void useDevice(const Json &patch)
{
    Json cfg = kHealthy;
    cfg.merge_patch(patch);
    const char *file = getenv("NT_DEVICES_CONFIG");
    ASSERT_NE(file, nullptr);
    std::ofstream(file) << cfg.dump(2);
    control("Reload");
    control("ClearCalls");
}

struct Recorded {
    std::string path, interface, member, args;
};

inline std::vector<Recorded> recordedCalls()
{
    Bus b;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message *reply = nullptr;
    std::vector<Recorded> out;
    int r = sd_bus_get_property(b.bus, "com.zarn.DeviceServices", "/com/zarn/DeviceServices",
                                "com.zarn.DeviceServices", "Calls", &error, &reply, "a(ssss)");
    EXPECT_GE(r, 0) << (error.message ? error.message : "");
    if (r >= 0 && sd_bus_message_enter_container(reply, 'a', "(ssss)") > 0) {
        const char *p, *i, *m, *a;
        while (sd_bus_message_read(reply, "(ssss)", &p, &i, &m, &a) > 0)
            out.push_back({p, i, m, a});
    }
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    return out;
}

// Members asked of the services (property reads by their property's name).
inline std::vector<std::string> askedMembers()
{
    std::vector<std::string> out;
    for (const auto &c : recordedCalls()) {
        if (c.interface == "org.freedesktop.DBus.Properties" && c.member == "Get") {
            // "interface property"
            out.push_back(c.args.substr(c.args.rfind(' ') + 1) + " @" + c.path);
        } else {
            out.push_back(c.member + " @" + c.path);
        }
    }
    return out;
}

// Runs this binary again under a private bus of its own (unless it already
// is, or only lists its tests), with a device configuration file the tests
// rewrite, and removes that file's directory afterwards.
inline int runUnderPrivateBus(int argc, char **argv)
{
    bool listing = false;
    for (int i = 1; i < argc; i++)
        listing |= strncmp(argv[i], "--gtest_list_tests", 18) == 0;
    if (!listing && !getenv("NT_PRIVATE_BUS_PID")) {
        char dir[] = "/tmp/config-it.XXXXXX";
        if (!mkdtemp(dir)) {
            perror("mkdtemp");
            return 1;
        }
        const std::string file = std::string(dir) + "/devices.json";
        std::ofstream(file) << kHealthy.dump(2);
        setenv("NT_DEVICES_CONFIG", file.c_str(), 1);
        std::vector<char *> args = {(char *)NT_PRIVATE_BUS, (char *)"--services", (char *)NT_DEVICE_SERVICES,
                                    (char *)"--config", (char *)file.c_str(), (char *)"--", argv[0]};
        for (int i = 1; i < argc; i++)
            args.push_back(argv[i]);
        args.push_back(nullptr);
        pid_t child = fork();
        if (child == 0) {
            execv(args[0], args.data());
            perror("execv private-bus");
            _exit(1);
        }
        int status = 1;
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        unlink(file.c_str());
        rmdir(dir);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
