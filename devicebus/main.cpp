// SPDX-License-Identifier: BSD-3-Clause
// device-services: the device's UPnP, device-information and network
// services on one bus connection, answering from a JSON configuration that
// SIGHUP reloads, with faults injectable per member. See README.md here.
#include "bus_value.h"
#include "cmdline.h"
#include "config.h"
#include "netinfo.h"

#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>

#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Serves several bus objects from one global state, g, that the handlers read and write on a
// single-threaded event loop. main loads the configuration, blocks the signals, connects,
// registers the objects and the filter, and only then asks for the bus names. An incoming call
// meets the filter first, which records it and may answer it with a configured fault; otherwise
// sd-bus passes it to the handler in the vtable. A reload, by SIGHUP or by the control object,
// replaces g.cfg, adjusts the owned names and emits change signals, and the getters read the new
// values from then on.
constexpr const char *kUpnpObj = "/com/zarn/UPnP";
constexpr const char *kUpnpIf = "com.zarn.UPnP.NATTraversal";
constexpr const char *kSinkObj = "/com/zarn/UPnP/Internal";
constexpr const char *kSinkIf = "com.zarn.UPnP.Internal.NATTraversal";
constexpr const char *kSinkStatusIf = "com.zarn.UPnP.Internal.Status";
constexpr const char *kBdiObj = "/com/zarn/BasicDeviceInfo1";
constexpr const char *kBdiIf = "com.zarn.BasicDeviceInfo1";
constexpr const char *kNetObj = "/com/zarn/Net1";
constexpr const char *kNetIf = "com.zarn.Net1";
constexpr const char *kNetSwitchIf = "com.zarn.Net1.DeviceSwitching";
constexpr const char *kNetIpv4If = "com.zarn.Net1.Device.IPv4";
constexpr const char *kControlName = "com.zarn.DeviceServices";
constexpr const char *kControlObj = "/com/zarn/DeviceServices";
constexpr const char *kControlIf = "com.zarn.DeviceServices";

// One recorded call, all as text: args is what renderMessage made of the message body. The filter
// appends these and getControl returns them as (ssss).
struct Call {
    std::string path, interface, member, args;
};

// State shared by all handlers. What a reload replaces sits in cfg; the published status, the
// recorded calls and the owned names live outside it and so survive a reload.
struct Daemon {
    std::string configPath;
    Config cfg;
    // Counts load attempts, failed ones included, so it is 1 once main has loaded the
    // configuration.
    uint32_t generation = 0;
    // Message of the last failed load, empty after a good one; loadInto derives its return value
    // from this.
    std::string configError;
    std::string statusIP;
    bool statusActive = false;
    std::vector<Call> calls;
    sd_bus *bus = nullptr;
    sd_event *event = nullptr;
    // Names this connection holds now. updateName compares it with what the configuration wants
    // and changes it only after the bus has agreed.
    std::set<std::string> owned;

    // Returns a copy. Without a configured network the interfaces are read again at each call, so
    // two calls can differ; a handler that needs a consistent picture must keep one result, and
    // pointers from find() last only as long as that result.
    NetView net() const { return cfg.network ? *cfg.network : machineNetwork(); }
};

Daemon g;

void say(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void say(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    fputs("device-services: ", stderr);
    vfprintf(stderr, fmt, ap);
    fputc('\n', stderr);
    va_end(ap);
}

using MessagePtr = std::unique_ptr<sd_bus_message, decltype(&sd_bus_message_unref)>;

// --- the UPnP service -------------------------------------------------------

int getUpnp(sd_bus *, const char *, const char *, const char *property, sd_bus_message *reply, void *,
            sd_bus_error *)
{
    // One getter serves all four properties and tells them apart by name. A property added to the
    // table needs its own branch here, or it is answered as Router.
    std::string p = property;
    // sd-bus takes "b" as an int through varargs, hence the cast.
    if (p == "Enabled")
        return sd_bus_message_append(reply, "b", (int)g.cfg.enabled);
    if (p == "ExternalIPAddress")
        return sd_bus_message_append(reply, "s", g.cfg.externalIP.c_str());
    if (p == "PortRange")
        return sd_bus_message_append(reply, "(uu)", g.cfg.minPort, g.cfg.maxPort);
    return sd_bus_message_append(reply, "s", g.cfg.router.c_str());
}

const sd_bus_vtable kUpnpVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Enabled", "b", getUpnp, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_PROPERTY("ExternalIPAddress", "s", getUpnp, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_PROPERTY("PortRange", "(uu)", getUpnp, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_PROPERTY("Router", "s", getUpnp, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_VTABLE_END,
};

// --- the status sink ---------------------------------------------------------

int setExternalIP(sd_bus_message *m, void *, sd_bus_error *)
{
    const char *ip;
    // The string read here belongs to the message, so it has to be copied into g before the
    // handler returns.
    int r = sd_bus_message_read(m, "s", &ip);
    if (r < 0)
        return r;
    // Store before emitting: sd-bus calls the getter to fill the signal, and the other order would
    // announce the old address.
    g.statusIP = ip;
    // Signal before the reply, so a caller that waits for the reply finds it.
    sd_bus_emit_properties_changed(g.bus, kSinkObj, kSinkStatusIf, "ExternalIPAddress", nullptr);
    // This writes into the live configuration, so the next successful reload puts the configured
    // address back.
    if (g.cfg.sinkSetsExternalIP) {
        g.cfg.externalIP = ip;
        sd_bus_emit_properties_changed(g.bus, kUpnpObj, kUpnpIf, "ExternalIPAddress", nullptr);
    }
    return sd_bus_reply_method_return(m, "");
}

int setActive(sd_bus_message *m, void *, sd_bus_error *)
{
    // sd-bus stores a "b" as a full int; passing the address of a bool here would overwrite its
    // neighbours.
    int active;
    int r = sd_bus_message_read(m, "b", &active);
    if (r < 0)
        return r;
    g.statusActive = active;
    sd_bus_emit_properties_changed(g.bus, kSinkObj, kSinkStatusIf, "Active", nullptr);
    return sd_bus_reply_method_return(m, "");
}

int getSinkStatus(sd_bus *, const char *, const char *, const char *property, sd_bus_message *reply, void *,
                  sd_bus_error *)
{
    if (strcmp(property, "Active") == 0)
        return sd_bus_message_append(reply, "b", (int)g.statusActive);
    return sd_bus_message_append(reply, "s", g.statusIP.c_str());
}

// The sink's object carries two interfaces: this one has the setters, kSinkStatusVtable has the
// readable result. Setters take effect through g, not through any user data.
const sd_bus_vtable kSinkVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("SetExternalIPAddress", "s", "", setExternalIP, 0),
    SD_BUS_METHOD("SetActive", "b", "", setActive, 0),
    SD_BUS_VTABLE_END,
};

const sd_bus_vtable kSinkStatusVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("ExternalIPAddress", "s", getSinkStatus, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_PROPERTY("Active", "b", getSinkStatus, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_VTABLE_END,
};

// --- the device-information service -----------------------------------------

int bdiGet(sd_bus_message *m, void *, sd_bus_error *)
{
    char **names = nullptr;
    int r = sd_bus_message_read_strv(m, &names);
    if (r < 0)
        return r;
    std::vector<std::string> wanted;
    // The array and each of its strings were allocated for us. Copying into wanted first lets
    // everything be freed here, before the later returns.
    for (char **n = names; n && *n; n++) {
        wanted.push_back(*n);
        free(*n);
    }
    free(names);
    sd_bus_message *raw = nullptr;
    r = sd_bus_message_new_method_return(m, &raw);
    if (r < 0)
        return r;
    MessagePtr reply(raw, sd_bus_message_unref);
    r = sd_bus_message_open_container(raw, 'a', "{ss}");
    // r carries the first failure through both loops: once it is negative, nothing more is
    // appended and the container is not closed.
    for (const auto &w : wanted)
        for (const auto &kv : g.cfg.deviceInfo)
            if (r >= 0 && kv.first == w) {
                r = sd_bus_message_append(raw, "{ss}", kv.first.c_str(), kv.second.c_str());
                // If deviceInfo holds a name more than once, the first entry wins.
                break;
            }
    if (r >= 0)
        r = sd_bus_message_close_container(raw);
    // With a null bus, sd_bus_send uses the one the message belongs to. The reply stays ours and
    // MessagePtr drops it on return.
    return r < 0 ? r : sd_bus_send(nullptr, raw, nullptr);
}

const sd_bus_vtable kBdiVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Get", "as", "a{ss}", bdiGet, 0),
    SD_BUS_VTABLE_END,
};

// --- the network service -----------------------------------------------------

Json devicesJson(const NetView &v)
{
    Json list = Json::array();
    for (const auto &d : v.devices)
        list.push_back(Json::array({d.path, d.properties}));
    return list;
}

// Encodes a JSON value under a signature and sends it as the reply to m. Ordinary GetDevices
// replies and faulty answers both go through here. Set variant for a property read, since
// Properties.Get returns its value inside a "v": the signature "s" then goes out as a variant
// holding a string.
int sendAnswer(sd_bus_message *m, const std::string &sig, const Json &value, bool variant, sd_bus_error *err)
{
    sd_bus_message *raw = nullptr;
    int r = sd_bus_message_new_method_return(m, &raw);
    if (r < 0)
        return r;
    MessagePtr reply(raw, sd_bus_message_unref);
    // A value that does not fit its signature throws midway. The half-built message is then
    // dropped unsent and the caller gets a Failed error with the text of the exception.
    try {
        if (variant) {
            r = sd_bus_message_open_container(raw, 'v', sig.c_str());
            if (r < 0)
                return r;
            appendValue(raw, sig, value, "answer");
            r = sd_bus_message_close_container(raw);
            if (r < 0)
                return r;
        } else {
            appendValues(raw, sig, value, "answer");
        }
    } catch (const ValueError &e) {
        return sd_bus_error_set(err, SD_BUS_ERROR_FAILED, e.what());
    }
    return sd_bus_send(nullptr, raw, nullptr);
}

int getDevices(sd_bus_message *m, void *, sd_bus_error *err)
{
    return sendAnswer(m, "a(oa{sv})", devicesJson(g.net()), false, err);
}

int getActiveDevices(sd_bus *, const char *, const char *, const char *, sd_bus_message *reply, void *,
                     sd_bus_error *)
{
    int r = sd_bus_message_open_container(reply, 'a', "s");
    // The loop binds to a member of the temporary view, which keeps the whole view alive until the
    // loop ends.
    for (const auto &a : g.net().active)
        if (r >= 0)
            r = sd_bus_message_append_basic(reply, 's', a.c_str());
    return r < 0 ? r : sd_bus_message_close_container(reply);
}

int getDefaultRouter(sd_bus *, const char *path, const char *, const char *, sd_bus_message *reply, void *,
                     sd_bus_error *err)
{
    // d points into v, so the view must be held in a variable until the reply has been filled.
    NetView v = g.net();
    const NetDevice *d = v.find(path);
    // findDevice has already matched the path, but the view is fetched anew here and an interface
    // can have gone in between.
    if (!d)
        return sd_bus_error_setf(err, SD_BUS_ERROR_UNKNOWN_OBJECT, "No device at %s", path);
    return sd_bus_message_append(reply, "s", d->defaultRouter.c_str());
}

// Tells sd-bus whether a device exists at path: 1 for yes, 0 to act as if no object were there.
// Being asked for each lookup, it follows reloads and interface changes without any registration
// of device objects.
int findDevice(sd_bus *, const char *path, const char *, void *userdata, void **found, sd_bus_error *)
{
    if (!g.net().find(path))
        return 0;
    *found = userdata;
    return 1;
}

// A fallback table applies to every path below its prefix. This keeps GetDevices and ActiveDevices
// on the service's own object, so that they do not show up on devices as well.
int findNetRoot(sd_bus *, const char *path, const char *, void *userdata, void **found, sd_bus_error *)
{
    if (strcmp(path, kNetObj) != 0)
        return 0;
    *found = userdata;
    return 1;
}

// Lists the device paths for introspection, since sd-bus cannot know the objects that findDevice
// accepts. On success the caller owns the array and its strings and releases them with free, hence
// calloc and strdup.
int enumerateDevices(sd_bus *, const char *, void *, char ***nodes, sd_bus_error *)
{
    NetView v = g.net();
    // The extra zeroed slot is the terminating null: two devices need three slots.
    char **list = static_cast<char **>(calloc(v.devices.size() + 1, sizeof(char *)));
    if (!list)
        return -ENOMEM;
    for (size_t i = 0; i < v.devices.size(); i++) {
        list[i] = strdup(v.devices[i].path.c_str());
        if (!list[i]) {
            // Slots 0 to i-1 hold copies made so far; they must be freed by hand because nodes is
            // not set on failure.
            for (size_t k = 0; k < i; k++)
                free(list[k]);
            free(list);
            return -ENOMEM;
        }
    }
    *nodes = list;
    return 0;
}

const sd_bus_vtable kNetVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("GetDevices", "", "a(oa{sv})", getDevices, 0),
    SD_BUS_VTABLE_END,
};

const sd_bus_vtable kNetSwitchVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("ActiveDevices", "as", getActiveDevices, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_VTABLE_END,
};

// DefaultRouter carries no change flag, and announceReload emits no signal for device objects;
// clients have to read it again.
const sd_bus_vtable kNetIpv4Vtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("DefaultRouter", "s", getDefaultRouter, 0, 0),
    SD_BUS_VTABLE_END,
};

// --- faults ------------------------------------------------------------------

std::pair<std::string, Json> presetAnswer(const MemberInfo &info, const std::string &preset)
{
    std::string member = info.member;
    if (member == "Get") {
        if (preset == "no-entries")
            return {"a{ss}", Json::object()};
        Json d = Json::object(); // wrong-type: the values as variants
        for (const auto &kv : g.cfg.deviceInfo)
            d[kv.first] = kv.second;
        return {"a{sv}", d};
    }
    NetView v = g.net();
    // With no active device a plausible name stands in, so the string answer below is not empty.
    std::string firstActive = v.active.empty() ? "eth0" : v.active[0];
    if (member == "ActiveDevices") {
        if (preset == "first-not-string")
            return {"ai", Json::array({1, 2})};
        if (preset == "empty")
            return {"as", Json::array()};
        return {"s", firstActive}; // not-array, wrong-type
    }
    if (member == "GetDevices") {
        Json devs = devicesJson(v);
        if (preset == "empty")
            return {"a(oa{sv})", Json::array()};
        // Sends the first device's struct without the array around it. With no devices, one is
        // made up at /com/zarn/Net1/Device/none with an empty dictionary.
        if (preset == "not-array")
            return {"(oa{sv})", devs.empty() ? Json::array({std::string(kNetDevicePrefix) + "/none", Json::object()})
                                             : devs[0]};
        if (preset == "element-not-struct") {
            Json paths = Json::array();
            for (const auto &d : devs)
                paths.push_back(d[0]);
            return {"ao", paths};
        }
        // Same data as a good reply; only the signature changes, so the path travels as a plain
        // string.
        if (preset == "no-object-path")
            return {"a(sa{sv})", devs};
        Json out = Json::array();
        for (size_t i = 0; i < devs.size(); i++) {
            // A copy, so that replacing "Name" below leaves devs as it was.
            Json dict = devs[i][1];
            if (preset == "dict-not-dict") {
                Json keys = Json::array();
                for (auto it = dict.begin(); it != dict.end(); ++it)
                    keys.push_back(it.key());
                out.push_back(Json::array({devs[i][0], keys}));
            } else if (preset == "key-not-string") {
                // JSON object keys are strings, so a dictionary with integer keys is written as a
                // list of pairs: three properties get the keys 0, 1 and 2.
                Json pairs = Json::array();
                int k = 0;
                for (auto it = dict.begin(); it != dict.end(); ++it)
                    pairs.push_back(Json::array({k++, it.value()}));
                out.push_back(Json::array({devs[i][0], pairs}));
            } else { // name-not-string
                // Device 0 gets the number 1 as its name, device 1 gets 2. A device without "Name"
                // stays unchanged.
                if (dict.contains("Name"))
                    dict["Name"] = (int)i + 1;
                out.push_back(Json::array({devs[i][0], dict}));
            }
        }
        if (preset == "dict-not-dict")
            return {"a(oas)", out};
        if (preset == "key-not-string")
            return {"a(oa{iv})", out};
        return {"a(oa{sv})", out};
    }
    // wrong-type of a plain property
    std::string sig = info.signature;
    // Each plain type is answered with another one: a boolean becomes the string "true", the
    // default port range becomes "32768-65535", and the rest, such as strings, become the integer
    // 42.
    if (sig == "b")
        return {"s", "true"};
    if (sig == "(uu)")
        return {"s", std::to_string(g.cfg.minPort) + "-" + std::to_string(g.cfg.maxPort)};
    return {"i", 42};
}

// Sees every call before the objects do: records it, and answers it itself
// when a fault is configured for its member.
int filter(sd_bus_message *m, void *, sd_bus_error *err)
{
    // Returning 0 hands the message on to the objects; a positive result means it has been
    // answered and goes no further.
    uint8_t type = 0;
    if (sd_bus_message_get_type(m, &type) < 0 || type != SD_BUS_MESSAGE_METHOD_CALL)
        return 0;
    const char *path = sd_bus_message_get_path(m), *iface = sd_bus_message_get_interface(m),
               *member = sd_bus_message_get_member(m);
    // Calls to the control object are left out, so reading or clearing the record does not add to
    // it. Introspection and pings are skipped too, as is a call that names no interface.
    if (!path || !iface || !member || strncmp(path, "/com/zarn/", 10) != 0 ||
        strncmp(path, kControlObj, strlen(kControlObj)) == 0 ||
        strcmp(iface, "org.freedesktop.DBus.Introspectable") == 0 || strcmp(iface, "org.freedesktop.DBus.Peer") == 0)
        return 0;
    // Recorded before any fault is looked up, so calls answered with a fault are listed as well.
    g.calls.push_back({path, iface, member, renderMessage(m)});
    // renderMessage has read through the body. Without a full rewind the handler behind the filter
    // would find no arguments left; the same holds after the read below.
    sd_bus_message_rewind(m, 1);

    std::string targetIf = iface, target = member;
    bool property = false;
    // A property read names its real target in its arguments. Get of ExternalIPAddress thus
    // becomes a lookup for that property. GetAll and Set are recorded but pass on without faults.
    if (targetIf == "org.freedesktop.DBus.Properties") {
        if (target != "Get")
            return 0;
        const char *i = nullptr, *p = nullptr;
        int r = sd_bus_message_read(m, "ss", &i, &p);
        sd_bus_message_rewind(m, 1);
        if (r < 0)
            return 0;
        targetIf = i;
        target = p;
        property = true;
    }
    const MemberInfo *info = findMember(target);
    // Faults are keyed by member name alone, so interface and kind must match too; otherwise a
    // method of the same name elsewhere would fail with it.
    if (!info || targetIf != info->interface || info->property != property)
        return 0;
    // A member with a fixed path must be called there; one without applies to any device that
    // exists now. A call to an unknown path keeps its normal error and uses up no fault.
    if (info->path ? strcmp(path, info->path) != 0 : !g.net().find(path))
        return 0;
    auto f = g.cfg.faults.find(target);
    if (f == g.cfg.faults.end() || f->second.remaining == 0)
        return 0;
    Fault &fault = f->second;
    // Counts down per matching call: with 2, two calls fail, and the third finds 0 above and is
    // answered normally. A negative count is left alone, so it never runs out. A successful reload
    // starts the count afresh.
    if (fault.remaining > 0)
        fault.remaining--;
    int r;
    if (fault.kind == Fault::Kind::Error) {
        // This error only borrows the two strings. They live in g.cfg, which cannot change before
        // the reply is made.
        sd_bus_error e = SD_BUS_ERROR_MAKE_CONST(fault.errorName.c_str(), fault.errorMessage.c_str());
        r = sd_bus_reply_method_error(m, &e);
    } else if (fault.kind == Fault::Kind::Answer) {
        r = sendAnswer(m, fault.signature, fault.value, property, err);
    } else {
        auto a = presetAnswer(*info, fault.preset);
        r = sendAnswer(m, a.first, a.second, property, err);
    }
    return r < 0 ? r : 1;
}

// --- control -----------------------------------------------------------------

void updateNames(bool fatal);

// Loads the file, or the defaults without one, and swaps it in only if it parsed. Returns 0, or
// -EINVAL with the message in g.configError and, if given, in *error. Emits nothing: at startup
// there is no bus yet, and later callers run announceReload.
int loadInto(std::string *error)
{
    try {
        // Parsed into a local first: an exception leaves g.cfg whole, with its remaining fault
        // counts.
        Config c = g.configPath.empty() ? defaultConfig() : loadConfigFile(g.configPath);
        g.cfg = std::move(c);
        g.configError.clear();
    } catch (const ConfigError &e) {
        g.configError = e.what();
    }
    g.generation++;
    if (error)
        *error = g.configError;
    return g.configError.empty() ? 0 : -EINVAL;
}

// Runs after failed loads too, since Generation and ConfigError have changed even then. The names
// are adjusted first, so a service that is coming back owns its name before its signals go out.
void announceReload()
{
    if (!g.configError.empty())
        say("configuration not reloaded, keeping the previous one: %s", g.configError.c_str());
    else
        say("configuration reloaded (generation %u)", (unsigned)g.generation);
    updateNames(false);
    // The signals carry the values that the getters return now, so g.cfg must already be the new
    // one.
    sd_bus_emit_properties_changed(g.bus, kUpnpObj, kUpnpIf, "Enabled", "ExternalIPAddress", "PortRange",
                                   "Router", nullptr);
    sd_bus_emit_properties_changed(g.bus, kNetObj, kNetSwitchIf, "ActiveDevices", nullptr);
    sd_bus_emit_properties_changed(g.bus, kControlObj, kControlIf, "Generation", "ConfigError", nullptr);
}

int reloadMethod(sd_bus_message *m, void *, sd_bus_error *err)
{
    std::string error;
    loadInto(&error);
    // Announced before replying, also on failure: when the caller gets its answer, names and
    // signals are up to date.
    announceReload();
    if (!error.empty())
        return sd_bus_error_set(err, "com.zarn.DeviceServices.Error.BadConfig", error.c_str());
    return sd_bus_reply_method_return(m, "");
}

int clearCalls(sd_bus_message *m, void *, sd_bus_error *)
{
    g.calls.clear();
    return sd_bus_reply_method_return(m, "");
}

int getControl(sd_bus *, const char *, const char *, const char *property, sd_bus_message *reply, void *,
               sd_bus_error *)
{
    if (strcmp(property, "Generation") == 0)
        return sd_bus_message_append(reply, "u", g.generation);
    if (strcmp(property, "ConfigError") == 0)
        return sd_bus_message_append(reply, "s", g.configError.c_str());
    // What remains is Calls: the record in order of arrival, oldest first.
    int r = sd_bus_message_open_container(reply, 'a', "(ssss)");
    for (const auto &c : g.calls)
        if (r >= 0)
            r = sd_bus_message_append(reply, "(ssss)", c.path.c_str(), c.interface.c_str(), c.member.c_str(),
                                      c.args.c_str());
    return r < 0 ? r : sd_bus_message_close_container(reply);
}

const sd_bus_vtable kControlVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Generation", "u", getControl, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_PROPERTY("ConfigError", "s", getControl, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_PROPERTY("Calls", "a(ssss)", getControl, 0, SD_BUS_VTABLE_PROPERTY_EMITS_INVALIDATION),
    SD_BUS_METHOD("Reload", "", "", reloadMethod, 0),
    SD_BUS_METHOD("ClearCalls", "", "", clearCalls, 0),
    SD_BUS_VTABLE_END,
};

// Brings one name to the wanted state and does nothing if it is there already. A failure is
// logged; it returns false only when fatal is set. Otherwise g.owned stays unchanged and the next
// reload tries again.
bool updateName(const char *name, bool want, bool fatal)
{
    bool have = g.owned.count(name);
    if (want == have)
        return true;
    int r = want ? sd_bus_request_name(g.bus, name, 0) : sd_bus_release_name(g.bus, name);
    if (r < 0) {
        say("cannot %s %s: %s", want ? "own" : "release", name, strerror(-r));
        if (fatal)
            return false;
    } else if (want) {
        g.owned.insert(name);
    } else {
        g.owned.erase(name);
    }
    return true;
}

// Set only by the fatal pass at startup, as updateName otherwise returns true. main checks it
// after updateNames, which returns nothing.
bool g_namesFailed = false;

void updateNames(bool fatal)
{
    // Goes on after a failure, so that one start reports every name it could not get.
    for (const char *n : kServiceNames)
        if (!updateName(n, !g.cfg.absent.count(n), fatal))
            g_namesFailed = true;
}

int onSignal(sd_event_source *, const struct signalfd_siginfo *si, void *)
{
    if (si->ssi_signo == SIGHUP) {
        loadInto(nullptr);
        announceReload();
        return 0;
    }
    // SIGTERM and SIGINT end the loop with code 0, which main tells apart from a lost bus.
    return sd_event_exit(g.event, 0);
}

const CmdProgram kProgram = {"device-services",
                             "usage: device-services [--config FILE] [--address ADDRESS] [--check]\n"};

int usage()
{
    printf("usage: device-services [--config FILE] [--address ADDRESS] [--check]\n"
           "Owns com.zarn.UPnP, com.zarn.UPnP.Internal, com.zarn.BasicDeviceInfo1 and\n"
           "com.zarn.Net1 on the system bus ($DBUS_SYSTEM_BUS_ADDRESS), or on ADDRESS.\n"
           "  --config FILE      answers and faults (JSON); reloaded on SIGHUP\n"
           "  --address ADDRESS  the bus to serve instead of the system bus\n"
           "  --check            only check the configuration\n"
           "  -h, --help         this text\n"
           "  --version          the version\n"
           "Exit status: 0 after SIGTERM/SIGINT, 1 bus failure, 2 bad usage or configuration.\n"
           "See device-services(8).\n");
    // Flushing here turns a failed write, say to a full disk, into exit status 1.
    return fflush(stdout) == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    // Starting at 256 keeps the long-only options clear of character codes such as 'h'.
    enum { kConfig = 256, kAddress, kCheck, kVersion };
    static const struct option longOptions[] = {
        {"config", required_argument, nullptr, kConfig},
        {"address", required_argument, nullptr, kAddress},
        {"check", no_argument, nullptr, kCheck},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, kVersion},
        {nullptr, 0, nullptr, 0},
    };
    std::string address;
    bool checkOnly = false;
    int c;
    while ((c = cmdNextOption(&kProgram, argc, argv, "h", longOptions)) != -1) {
        switch (c) {
        case kConfig: g.configPath = optarg; break;
        case kAddress: address = optarg; break;
        case kCheck: checkOnly = true; break;
        case 'h': return usage();
        case kVersion: return cmdPrintVersion(&kProgram);
        default: return CMD_EXIT_USAGE;
        }
    }
    if (optind != argc)
        return cmdUsageError(&kProgram, "unexpected argument: %s", argv[optind]);
    // Checked before touching the bus, so --check works without one and a bad file gives status 2
    // in both modes.
    if (loadInto(nullptr) < 0) {
        say("%s", g.configError.c_str());
        return 2;
    }
    if (checkOnly) {
        printf("device-services: configuration is valid\n");
        return 0;
    }

    // sd-event takes signals through a signalfd and refuses ones that are not blocked. Unblocked,
    // they would also keep their default action and kill the process.
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGHUP);
    sigaddset(&mask, SIGTERM);
    sigaddset(&mask, SIGINT);
    sigprocmask(SIG_BLOCK, &mask, nullptr);

    int r = sd_event_default(&g.event);
    if (r < 0) {
        say("cannot make an event loop: %s", strerror(-r));
        return 1;
    }
    for (int sig : {SIGHUP, SIGTERM, SIGINT})
        sd_event_add_signal(g.event, nullptr, sig, onSignal, nullptr);

    // r holds the first failure from here on, and each later step is skipped once it is negative,
    // so a single check covers the chain.
    if (address.empty()) {
        r = sd_bus_open_system(&g.bus);
    } else {
        r = sd_bus_new(&g.bus);
        if (r >= 0)
            r = sd_bus_set_address(g.bus, address.c_str());
        // Needed for a connection opened by address: it makes sd-bus register with the bus daemon,
        // without which there is no unique name and no name can be owned.
        if (r >= 0)
            r = sd_bus_set_bus_client(g.bus, 1);
        if (r >= 0)
            r = sd_bus_start(g.bus);
    }
    if (r < 0) {
        say("cannot connect to the bus: %s", strerror(-r));
        sd_bus_unref(g.bus);
        sd_event_unref(g.event);
        return 1;
    }

    struct {
        const char *path, *iface;
        const sd_bus_vtable *vtable;
    } objects[] = {
        {kUpnpObj, kUpnpIf, kUpnpVtable},           {kSinkObj, kSinkIf, kSinkVtable},
        {kSinkObj, kSinkStatusIf, kSinkStatusVtable}, {kBdiObj, kBdiIf, kBdiVtable},
        {kControlObj, kControlIf, kControlVtable},
    };
    for (const auto &o : objects)
        if (r >= 0)
            r = sd_bus_add_object_vtable(g.bus, nullptr, o.path, o.iface, o.vtable, nullptr);
    // Device objects may sit anywhere under the service's object, and one node
    // cannot mix plain and fallback tables: all of them are fallbacks here.
    if (r >= 0)
        r = sd_bus_add_fallback_vtable(g.bus, nullptr, kNetObj, kNetIf, kNetVtable, findNetRoot, nullptr);
    if (r >= 0)
        r = sd_bus_add_fallback_vtable(g.bus, nullptr, kNetObj, kNetSwitchIf, kNetSwitchVtable, findNetRoot,
                                       nullptr);
    if (r >= 0)
        r = sd_bus_add_fallback_vtable(g.bus, nullptr, kNetObj, kNetIpv4If, kNetIpv4Vtable, findDevice,
                                       nullptr);
    if (r >= 0)
        r = sd_bus_add_node_enumerator(g.bus, nullptr, kNetObj, enumerateDevices, nullptr);
    // Filters run before object lookup, which is what lets a fault replace the answer of a real
    // object.
    if (r >= 0)
        r = sd_bus_add_filter(g.bus, nullptr, filter, nullptr);
    // Makes a lost connection end the event loop with a nonzero code, instead of leaving a process
    // that serves nobody.
    if (r >= 0)
        r = sd_bus_set_exit_on_disconnect(g.bus, 1);
    if (r >= 0)
        r = sd_bus_attach_event(g.bus, g.event, SD_EVENT_PRIORITY_NORMAL);
    if (r < 0) {
        say("cannot set up the services: %s", strerror(-r));
        return 1;
    }
    // Names are requested after all objects are registered, so a client that sees a name appear
    // finds its object behind it.
    updateNames(true);
    // Owned last: once it shows on the bus, every other name is there too.
    if (g_namesFailed || !updateName(kControlName, true, true)) {
        sd_bus_flush_close_unref(g.bus);
        sd_event_unref(g.event);
        return 1;
    }
    const char *unique = nullptr;
    sd_bus_get_unique_name(g.bus, &unique);
    printf("device-services: ready as %s (pid %d)\n", unique ? unique : "?", (int)getpid());
    // stdout is buffered when it is not a terminal; without the flush, a parent waiting for this
    // line would not see it while the loop runs.
    fflush(stdout);

    r = sd_event_loop(g.event);
    if (r != 0)
        say("the bus went away");
    sd_bus_flush_close_unref(g.bus);
    sd_event_unref(g.event);
    return r == 0 ? 0 : 1;
}
