/* SPDX-License-Identifier: BSD-3-Clause */
// What device-services answers, as loaded from its JSON configuration. The
// format is described in README.md next to this file.
#pragma once

#include "bus_value.h"

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

struct ConfigError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct Fault {
    enum class Kind { Error, Answer, Preset };
    Kind kind = Kind::Error;
    std::string errorName;    // Error
    std::string errorMessage; // Error
    std::string signature;    // Answer
    Json value;               // Answer
    std::string preset;       // Preset
    long remaining = -1;      // calls left to fail; -1 for every call
};

struct NetDevice {
    std::string path;
    Json properties; // the a{sv} dictionary, "Name" included
    std::string defaultRouter;
};

struct NetView {
    std::vector<std::string> active;
    std::vector<NetDevice> devices;
    const NetDevice *find(const std::string &path) const
    {
        for (const auto &d : devices)
            if (d.path == path)
                return &d;
        return nullptr;
    }
};

struct Config {
    bool enabled = true;
    std::string externalIP;
    uint32_t minPort = 32768, maxPort = 65535;
    std::string router;
    std::vector<std::pair<std::string, std::string>> deviceInfo;
    std::optional<NetView> network; // unset: this machine's own interfaces
    std::map<std::string, Fault> faults; // by member name
    std::set<std::string> absent;        // bus names not to own
    // A device's UPnP service holds one address: what the plug-in published
    // becomes its ExternalIPAddress. Off by default, so that tests can tell
    // the configured value from the published one.
    bool sinkSetsExternalIP = false;
};

// Every member a fault can be attached to, with the interface it lives on and
// whether it is a property.
struct MemberInfo {
    const char *member;
    const char *path; // null: on every device object of the network service
    const char *interface;
    const char *signature; // of the property, or of the method's reply
    bool property;
};
const MemberInfo *findMember(const std::string &member);
const std::vector<MemberInfo> &knownMembers();
// Presets a member accepts besides "error".
std::vector<std::string> presetsFor(const std::string &member);

extern const char *const kServiceNames[4];
constexpr const char *kNetDevicePrefix = "/com/zarn/Net1/Device";

Config parseConfig(const std::string &text);
Config loadConfigFile(const std::string &path);
// Defaults when no file is given.
Config defaultConfig();
