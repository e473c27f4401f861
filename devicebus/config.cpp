// SPDX-License-Identifier: BSD-3-Clause
#include "config.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <sstream>

#include <sys/stat.h>

// Turns JSON configuration text into a Config and refuses whatever does not fit while loading,
// before any of it is used. loadConfigFile reads the text and passes it to parseConfig, which
// starts from defaultConfig and lets each section that is present overwrite its part. Device
// properties and fault answers are tried against their D-Bus signatures with a null message, so a
// misfit shows up here too. The member table decides which faults can be named and, with
// presetsFor, which presets they take. Errors leave as ConfigError with the dotted place of the
// value.
const char *const kServiceNames[4] = {"com.zarn.UPnP", "com.zarn.UPnP.Internal",
                                      "com.zarn.BasicDeviceInfo1", "com.zarn.Net1"};

namespace {

// Lookups go by member name alone, so a name may appear only once. The last column tells
// properties from methods, which decides what parseFault and presetsFor allow. DefaultRouter has a
// null path because it belongs to the devices, whose paths come from the configuration; code that
// uses the path column must allow for that.
const std::vector<MemberInfo> kMembers = {
    {"Enabled", "/com/zarn/UPnP", "com.zarn.UPnP.NATTraversal", "b", true},
    {"ExternalIPAddress", "/com/zarn/UPnP", "com.zarn.UPnP.NATTraversal", "s", true},
    {"PortRange", "/com/zarn/UPnP", "com.zarn.UPnP.NATTraversal", "(uu)", true},
    {"Router", "/com/zarn/UPnP", "com.zarn.UPnP.NATTraversal", "s", true},
    {"SetExternalIPAddress", "/com/zarn/UPnP/Internal", "com.zarn.UPnP.Internal.NATTraversal", "", false},
    {"SetActive", "/com/zarn/UPnP/Internal", "com.zarn.UPnP.Internal.NATTraversal", "", false},
    {"Get", "/com/zarn/BasicDeviceInfo1", "com.zarn.BasicDeviceInfo1", "a{ss}", false},
    {"ActiveDevices", "/com/zarn/Net1", "com.zarn.Net1.DeviceSwitching", "as", true},
    {"GetDevices", "/com/zarn/Net1", "com.zarn.Net1", "a(oa{sv})", false},
    {"DefaultRouter", nullptr, "com.zarn.Net1.Device.IPv4", "s", true},
};

[[noreturn]] void bad(const std::string &where, const std::string &what)
{
    throw ConfigError(where + ": " + what);
}

const char *typeName(const Json &v)
{
    return v.type_name();
}

// A misspelt key is an error instead of being silently ignored. The inner loop runs to its end
// even after a match, so the message can list the complete set of known keys.
void onlyKeys(const Json &obj, const std::string &where, std::initializer_list<const char *> keys)
{
    for (auto it = obj.begin(); it != obj.end(); ++it) {
        bool known = false;
        std::string list;
        for (const char *k : keys) {
            known |= it.key() == k;
            list += list.empty() ? "" : ", ";
            list += k;
        }
        if (!known)
            bad(where, "unknown key \"" + it.key() + "\" (known: " + list + ")");
    }
}

// The key must exist, since operator[] on a const object does not insert a missing one; callers
// test contains first. The result refers into obj and lives no longer than it does.
const Json &need(const Json &obj, const char *key, const std::string &where,
                 bool (Json::*is)() const noexcept, const char *what)
{
    const Json &v = obj[key];
    if (!(v.*is)())
        bad(where + "." + key, std::string("must be ") + what + ", not " + typeName(v));
    return v;
}

// Takes the first 12 characters of the machine id in upper case: ab12cd34ef567890 gives
// AB12CD34EF56. A missing file or a shorter id leads to the fixed serial below, so there is a
// value in either case.
std::string machineSerial()
{
    std::ifstream f("/etc/machine-id");
    std::string id;
    if (f >> id && id.size() >= 12) {
        std::string s = id.substr(0, 12);
        for (auto &c : s)
            c = (char)toupper((unsigned char)c);
        return s;
    }
    return "0A0000000001";
}

void parseUpnp(const Json &j, Config &c)
{
    const std::string w = "upnp";
    if (!j.is_object())
        bad(w, "must be an object");
    onlyKeys(j, w, {"Enabled", "ExternalIPAddress", "PortRange", "Router"});
    if (j.contains("Enabled"))
        c.enabled = need(j, "Enabled", w, &Json::is_boolean, "true or false").get<bool>();
    if (j.contains("ExternalIPAddress"))
        c.externalIP = need(j, "ExternalIPAddress", w, &Json::is_string, "a string").get<std::string>();
    if (j.contains("Router"))
        c.router = need(j, "Router", w, &Json::is_string, "a string").get<std::string>();
    if (j.contains("PortRange")) {
        const Json &r = j["PortRange"];
        // The limits are compared in 64 bits before the values are narrowed; otherwise 4294967296
        // would wrap to 0. The unsigned test also refuses negative numbers and fractions.
        if (!r.is_array() || r.size() != 2 || !r[0].is_number_unsigned() || !r[1].is_number_unsigned() ||
            r[0].get<uint64_t>() > UINT32_MAX || r[1].get<uint64_t>() > UINT32_MAX)
            bad(w + ".PortRange", "must be [min, max], two unsigned 32-bit integers");
        c.minPort = r[0].get<uint32_t>();
        c.maxPort = r[1].get<uint32_t>();
    }
}

void parseDeviceInfo(const Json &j, Config &c)
{
    if (!j.is_object())
        bad("deviceInfo", "must be an object of name: string");
    // A given section replaces the defaults as a whole, including the SerialNumber from
    // defaultConfig. An empty object therefore leaves no entries at all.
    c.deviceInfo.clear();
    for (auto it = j.begin(); it != j.end(); ++it) {
        if (!it.value().is_string())
            bad("deviceInfo." + it.key(), std::string("must be a string, not ") + typeName(it.value()));
        c.deviceInfo.emplace_back(it.key(), it.value().get<std::string>());
    }
}

// Fills a fresh NetView and hands it over at the end, so a section that names only devices does
// not keep active devices from the defaults.
void parseNetwork(const Json &j, Config &c)
{
    const std::string w = "network";
    if (!j.is_object())
        bad(w, "must be an object");
    onlyKeys(j, w, {"ActiveDevices", "devices"});
    NetView net;
    if (j.contains("ActiveDevices")) {
        const Json &a = j["ActiveDevices"];
        if (!a.is_array())
            bad(w + ".ActiveDevices", "must be an array of strings");
        for (const auto &e : a) {
            if (!e.is_string())
                bad(w + ".ActiveDevices", "must be an array of strings");
            net.active.push_back(e.get<std::string>());
        }
    }
    if (j.contains("devices")) {
        const Json &ds = j["devices"];
        if (!ds.is_array())
            bad(w + ".devices", "must be an array of device objects");
        std::set<std::string> paths;
        for (size_t i = 0; i < ds.size(); i++) {
            const std::string dw = w + ".devices[" + std::to_string(i) + "]";
            const Json &d = ds[i];
            if (!d.is_object())
                bad(dw, "must be an object");
            onlyKeys(d, dw, {"Name", "DefaultRouter", "path", "properties"});
            NetDevice dev;
            dev.properties = Json::object();
            if (d.contains("properties")) {
                if (!d["properties"].is_object())
                    bad(dw + ".properties", "must be an object");
                dev.properties = d["properties"];
            }
            // The outer Name is a shorthand; one inside properties wins. Its type is not tested
            // here, so a device may carry a Name that is not a string, provided it has its own
            // path.
            if (d.contains("Name") && !dev.properties.contains("Name"))
                dev.properties["Name"] = d["Name"];
            try {
                // A trial run without a message: each property must fit a variant, so null or an
                // unusable explicit signature is refused now. The ValueError is turned into
                // ConfigError, the type that loadConfigFile catches.
                appendValue(nullptr, "a{sv}", dev.properties, dw + ".properties");
            } catch (const ValueError &e) {
                throw ConfigError(e.what());
            }
            if (d.contains("DefaultRouter"))
                dev.defaultRouter = need(d, "DefaultRouter", dw, &Json::is_string, "a string").get<std::string>();
            if (d.contains("path")) {
                dev.path = need(d, "path", dw, &Json::is_string, "a string").get<std::string>();
                if (!sd_bus_object_path_is_valid(dev.path.c_str()) ||
                    dev.path.rfind(std::string("/com/zarn/Net1/"), 0) != 0)
                    bad(dw + ".path", "must be a valid object path under /com/zarn/Net1/");
            } else {
                // The conditional yields a temporary, which the const reference keeps alive for
                // the block. A Name written as an explicit variant is an object, not a string, and
                // so needs a path as well.
                const Json &name = dev.properties.contains("Name") ? dev.properties["Name"] : Json();
                if (!name.is_string())
                    bad(dw, "needs a \"path\" when it has no string \"Name\"");
                char *p = nullptr;
                // sd-bus escapes characters that a path may not hold: br-lan ends up as br_2dlan
                // under the prefix. The result is allocated for the caller, hence the free once
                // dev.path has its copy.
                if (sd_bus_path_encode(kNetDevicePrefix, name.get<std::string>().c_str(), &p) < 0)
                    bad(dw, "cannot make an object path from its Name");
                dev.path = p;
                free(p);
            }
            // Two devices with the same Name derive the same path, so the clash is caught here.
            // This must come before the move below, which empties dev.
            if (!paths.insert(dev.path).second)
                bad(dw, "object path " + dev.path + " is used twice; give each device its own \"path\"");
            net.devices.push_back(std::move(dev));
        }
    }
    c.network = std::move(net);
}

Fault parseFault(const std::string &member, const Json &j)
{
    const std::string w = "faults." + member;
    const MemberInfo *info = findMember(member);
    if (!info) {
        std::string list;
        for (const auto &m : kMembers)
            list += std::string(list.empty() ? "" : ", ") + m.member;
        bad(w, "unknown member (known: " + list + ")");
    }
    // A bare string is shorthand: "empty" is handled as {"preset": "empty"}, and the checks below
    // see one form.
    Json knob = j.is_string() ? Json{{"preset", j}} : j;
    if (!knob.is_object())
        bad(w, "must be a preset name or an object");
    onlyKeys(knob, w, {"preset", "error", "message", "answer", "times"});
    Fault f;
    // Each contains adds 0 or 1, so the sum is the number of kinds given.
    int kinds = knob.contains("preset") + knob.contains("error") + knob.contains("answer");
    if (kinds != 1)
        bad(w, "needs exactly one of \"preset\", \"error\", \"answer\"");
    if (knob.contains("times")) {
        // The upper limit is LONG_MAX because the count is stored in a long. Without this key,
        // remaining keeps the value a new Fault starts with.
        const Json &t = knob["times"];
        if (!t.is_number_unsigned() || t.get<uint64_t>() == 0 || t.get<uint64_t>() > LONG_MAX)
            bad(w + ".times", "must be a positive integer");
        f.remaining = t.get<long>();
    }
    if (knob.contains("message") && !knob.contains("error") &&
        !(knob.contains("preset") && knob["preset"] == "error"))
        bad(w + ".message", "only goes with an error");
    if (knob.contains("preset")) {
        if (!knob["preset"].is_string())
            bad(w + ".preset", "must be a string");
        f.preset = knob["preset"].get<std::string>();
        // "error" works for every member, so presetsFor does not list it. It takes the same Error
        // kind as an explicit error name and gets its default name and message further down.
        if (f.preset == "error") {
            f.kind = Fault::Kind::Error;
        } else {
            auto ok = presetsFor(member);
            if (std::find(ok.begin(), ok.end(), f.preset) == ok.end()) {
                std::string list = "error";
                for (const auto &p : ok)
                    list += ", " + p;
                bad(w, "unknown preset \"" + f.preset + "\" (known: " + list + ")");
            }
            f.kind = Fault::Kind::Preset;
        }
    } else if (knob.contains("error")) {
        f.kind = Fault::Kind::Error;
        if (!knob["error"].is_string())
            bad(w + ".error", "must be a D-Bus error name");
        f.errorName = knob["error"].get<std::string>();
        if (f.errorName.find('.') == std::string::npos)
            bad(w + ".error", "\"" + f.errorName + "\" is not a D-Bus error name");
    } else {
        f.kind = Fault::Kind::Answer;
        const Json &a = knob["answer"];
        if (!a.is_object() || !a.contains("signature") || !a["signature"].is_string())
            bad(w + ".answer", "must be {\"signature\": S, \"value\": V}");
        onlyKeys(a, w + ".answer", {"signature", "value"});
        f.signature = a["signature"].get<std::string>();
        // A value left out becomes null, which fits no D-Bus type, so the trial run below accepts
        // it only when the signature has no types, as for a method that answers nothing.
        f.value = a.contains("value") ? a["value"] : Json();
        // A property value travels inside one variant, so it cannot be several types or none. A
        // method may answer "ss", which is two arguments.
        if (info->property && (f.signature.empty() || completeTypeLength(f.signature, 0) != f.signature.size()))
            bad(w + ".answer.signature", "a property answers one complete type");
        try {
            appendValues(nullptr, f.signature, f.value, w + ".answer");
        } catch (const ValueError &e) {
            throw ConfigError(e.what());
        }
    }
    if (f.kind == Fault::Kind::Error) {
        if (f.errorName.empty())
            f.errorName = "org.freedesktop.DBus.Error.Failed";
        if (knob.contains("message")) {
            if (!knob["message"].is_string())
                bad(w + ".message", "must be a string");
            f.errorMessage = knob["message"].get<std::string>();
        } else {
            f.errorMessage = "Injected fault on " + member;
        }
    }
    return f;
}

} // namespace

const std::vector<MemberInfo> &knownMembers()
{
    return kMembers;
}

// The match is exact, including case. The pointer leads into the constant table, so it stays valid
// and the caller must not free it; an unknown name gives null.
const MemberInfo *findMember(const std::string &member)
{
    for (const auto &m : kMembers)
        if (member == m.member)
            return &m;
    return nullptr;
}

// Names with their own list come before the general property test: ActiveDevices is a property too
// and would otherwise get only wrong-type. SetActive and SetExternalIPAddress are neither, so
// their list is empty and parseFault accepts just the error preset or an explicit error or answer
// for them.
std::vector<std::string> presetsFor(const std::string &member)
{
    const MemberInfo *m = findMember(member);
    if (!m)
        return {};
    if (member == "ActiveDevices")
        return {"wrong-type", "not-array", "first-not-string", "empty"};
    if (member == "GetDevices")
        return {"not-array", "element-not-struct", "no-object-path", "dict-not-dict",
                "key-not-string", "name-not-string", "empty"};
    if (member == "Get")
        return {"wrong-type", "no-entries"};
    if (m->property)
        return {"wrong-type"};
    return {};
}

Config defaultConfig()
{
    Config c;
    c.deviceInfo.emplace_back("SerialNumber", machineSerial());
    return c;
}

// Sections may come in any order in the text, as each is looked up by name. The first error ends
// the parse, so no half-filled Config is returned.
Config parseConfig(const std::string &text)
{
    Json j;
    try {
        j = Json::parse(text);
    } catch (const Json::parse_error &e) {
        throw ConfigError(std::string("not valid JSON: ") + e.what());
    }
    if (!j.is_object())
        throw ConfigError("the configuration must be a JSON object");
    onlyKeys(j, "configuration", {"upnp", "deviceInfo", "network", "faults", "absent", "sinkSetsExternalIPAddress"});
    Config c = defaultConfig();
    if (j.contains("upnp"))
        parseUpnp(j["upnp"], c);
    if (j.contains("deviceInfo"))
        parseDeviceInfo(j["deviceInfo"], c);
    if (j.contains("network"))
        parseNetwork(j["network"], c);
    if (j.contains("faults")) {
        if (!j["faults"].is_object())
            bad("faults", "must be an object of member: fault");
        for (auto it = j["faults"].begin(); it != j["faults"].end(); ++it)
            c.faults[it.key()] = parseFault(it.key(), it.value());
    }
    if (j.contains("sinkSetsExternalIPAddress"))
        c.sinkSetsExternalIP = need(j, "sinkSetsExternalIPAddress", "configuration", &Json::is_boolean, "true or false").get<bool>();
    if (j.contains("absent")) {
        const Json &a = j["absent"];
        if (!a.is_array())
            bad("absent", "must be an array of bus names");
        for (const auto &n : a) {
            bool known = false;
            // is_string has to be tested first: get on a number or null would throw the library's
            // own type error, not a ConfigError.
            for (const char *s : kServiceNames)
                known |= n.is_string() && n.get<std::string>() == s;
            // The names are spelled out again in this message, so a change to kServiceNames has to
            // be repeated here.
            if (!known)
                bad("absent", "unknown bus name " + n.dump() +
                                  " (known: com.zarn.UPnP, com.zarn.UPnP.Internal, com.zarn.BasicDeviceInfo1, com.zarn.Net1)");
            c.absent.insert(n.get<std::string>());
        }
    }
    return c;
}

Config loadConfigFile(const std::string &path)
{
    // An ifstream opens a directory and then reads nothing, which would read
    // as a truncated JSON text.
    struct stat st;
    // A failing stat is passed over on purpose, since opening the file below then reports the
    // reason.
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        throw ConfigError(path + ": is a directory, not a configuration file");
    std::ifstream f(path);
    if (!f)
        throw ConfigError(path + ": cannot be read: " + strerror(errno));
    std::stringstream ss;
    ss << f.rdbuf();
    if (f.bad())
        throw ConfigError(path + ": read error");
    // Adds the file name to errors from the parser, as in "x.json: upnp.Router: must be a string,
    // not number". The throws above carry the path already and stay outside this try, so it is not
    // added twice.
    try {
        return parseConfig(ss.str());
    } catch (const ConfigError &e) {
        throw ConfigError(path + ": " + e.what());
    }
}
