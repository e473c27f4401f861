// SPDX-License-Identifier: BSD-3-Clause
// The exported configuration record and its loading from the parameter
// store, the UPnP service and the device-information service.
//
// The steps read into the record they are given, named `config` as the call
// texts that a retry logs spell it (bus_call.h); loadConfig hands them a
// record of its own.
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <systemd/sd-bus.h>

#include "bus_call.h"
#include "config.h"
#include "config_internal.h"
#include "config_record.h"
#include "log.h"
#include "meltor.h"
#include "nat_traversal.h"
#include "raii.h"

extern "C" {

// All zero at load; the plug-in's init sets up the lock.
NT_EXPORT TraversalConfig config;
// The same object under a name that binds inside the library.
extern TraversalConfig configOwn __attribute__((alias("config"), visibility("hidden")));

void freeConfig(void)
{
    TraversalConfig &config = configRecord();
    clearString(&config.deviceId);
    clearString(&config.externalIP);
    clearString(&config.port);
    clearString(&config.router);
    config.enabled = 0;
    config.minPort = 0;
    config.maxPort = 0;
}

} // extern "C"

TraversalConfig *configRecordBound = &configOwn;

namespace {

// Which object the process calls `config`, once relocations are done and
// before anything can call in. A program linked with the plug-in that
// reads `config` directly may hold a copy of ours (a copy relocation: a
// program built without PIE gets one, and so does a PIE one on x86-64):
// that copy is then the process's `config`, ours is never read, and the
// plug-in must write there. Such a copy carries our version node; a host's
// own variable of the name does not, and glibc's lookup by version skips
// it. Anything but our versioned symbol keeps our own (as does every C
// library without symbol versions).
constexpr const char *kVersionNode = "NAT_TRAVERSAL_1"; // include/nat_traversal.exports

__attribute__((constructor)) void bindConfigRecord()
{
    TraversalConfig *named = &config; // as the dynamic linker bound the name
    __asm__("" : "+r"(named));        // not folded into &configOwn
    if (named == &configOwn)
        return;
#ifdef __GLIBC__
    if (dlvsym(RTLD_DEFAULT, "config", kVersionNode) == named)
        configRecordBound = named;
#endif
}

constexpr const char *kFallbackSerial = "02a4f1cd0000";
// The first six characters of a serial are the same on every device.
constexpr size_t kSerialPrefixLength = 6;

// The part of the serial that tells this device apart. A serial with
// nothing after its shared prefix is used whole: the identifier marks this
// device's mappings on a gateway that other devices share, and a bare "zarn"
// (or the fallback) would claim every such device's mappings as ours. An
// empty serial tells nothing and is treated like a missing one.
const char *serialTail(const char *serial)
{
    if (!serial || !serial[0])
        return kFallbackSerial;
    if (strnlen(serial, kSerialPrefixLength + 1) <= kSerialPrefixLength)
        return serial;
    return serial + kSerialPrefixLength;
}

int32_t readExternalPort(TraversalConfig &config)
{
    int32_t result = 0;
    cli_options options{};
    int32_t status = 0;
    cli_resetOptions(&options);
    // The store's string is ours whatever the status says.
    config.port = cli_getCustomParam(NT_PARAM_ALTERNATE_PORT, &options, &status);
    if (status != 0) {
        ntLog(LOG_ERR, "Failed to get param %s (code %d)", NT_PARAM_ALTERNATE_PORT, status);
        result = -1;
    }
    ntLog(LOG_DEBUG, "External port: %s", orNull(config.port));
    return result;
}

// The value of the first entry of an "a{ss}" reply, whatever its key; null
// for an empty dictionary. Reading it with an element count of 1 would
// demand a dictionary of exactly one entry: an empty one would count as
// malformed, and a service that answers with more entries would have its
// serial thrown away.
int readFirstValue(sd_bus_message *m, const char **value)
{
    int r = sd_bus_message_enter_container(m, SD_BUS_TYPE_ARRAY, "{ss}");
    if (r <= 0)
        return r;
    r = sd_bus_message_enter_container(m, SD_BUS_TYPE_DICT_ENTRY, "ss");
    if (r <= 0)
        return r;
    return sd_bus_message_read(m, "ss", NULL, value);
}

// Forms config.deviceId from the Get reply, while the reply (which holds
// the serial text) is still alive.
int32_t formDeviceId(TraversalConfig &config, sd_bus_message *dbus_reply)
{
    int32_t result = 0;
    const char *serial = nullptr;
    int r = readFirstValue(dbus_reply, &serial);
    const char *text;
    if (r < 0) {
        ntLog(LOG_ERR, "Failed to parse property '%s:%s': %s", DBUS_BDI_NAME,
              DBUS_BDI_PROP_SERIAL, strerror(-r));
        result = -1;
        text = kFallbackSerial;
    } else {
        text = serialTail(serial);
    }
    if (asprintf(&config.deviceId, "zarn%s", text) < 0)
        config.deviceId = nullptr;
    return result;
}

// One helper per property. Each has its own error and reply holders, so no
// call can meet a record an earlier one left set; each returns 0 or -1 and
// leaves its field at its default when the read fails.

int32_t readEnabled(TraversalConfig &config, sd_bus *bus)
{
    BusError error;
    int r = BUS_CALL(error, sd_bus_get_property_trivial(bus, DBUS_TRAVERSAL_NAME, DBUS_TRAVERSAL_OBJ,
                                                        DBUS_TRAVERSAL_IF, DBUS_TRAVERSAL_PROP_ENABLED,
                                                        &error, SD_BUS_TYPE_BOOLEAN, &config.enabled));
    int32_t result = 0;
    if (r < 0) {
        ntLog(LOG_ERR, "Failed to get property '%s:%s': %s", DBUS_TRAVERSAL_IF,
              DBUS_TRAVERSAL_PROP_ENABLED, error.message());
        result = -1;
        config.enabled = 0;
    }
    ntLog(LOG_DEBUG, "NAT traversal: %d", config.enabled);
    return result;
}

int32_t readExternalIP(TraversalConfig &config, sd_bus *bus)
{
    BusError error;
    int r = BUS_CALL(error, sd_bus_get_property_string(bus, DBUS_TRAVERSAL_NAME, DBUS_TRAVERSAL_OBJ,
                                                       DBUS_TRAVERSAL_IF, DBUS_TRAVERSAL_PROP_EXTERNALIP,
                                                       &error, &config.externalIP));
    int32_t result = 0;
    if (r < 0) {
        ntLog(LOG_ERR, "Failed to get property '%s:%s': %s", DBUS_TRAVERSAL_IF,
              DBUS_TRAVERSAL_PROP_EXTERNALIP, error.message());
        result = -1;
        clearString(&config.externalIP);
    }
    ntLog(LOG_DEBUG, "External IP: %s", orNull(config.externalIP));
    return result;
}

// A partial parse may have written the first member: both ends go into
// config together, or neither does. As given: readPortRange checks them.
int32_t readRangeProperty(TraversalConfig &config, sd_bus *bus)
{
    BusError error;
    BusMessage dbus_reply;
    uint32_t minPort = kDefaultMinPort, maxPort = kDefaultMaxPort;
    int32_t result = 0;
    int r = BUS_CALL(error, sd_bus_get_property(bus, DBUS_TRAVERSAL_NAME, DBUS_TRAVERSAL_OBJ,
                                                DBUS_TRAVERSAL_IF, DBUS_TRAVERSAL_PROP_PORTRANGE,
                                                &error, &dbus_reply, "(uu)"));
    if (r < 0) {
        ntLog(LOG_ERR, "Failed to get property '%s:%s': %s", DBUS_TRAVERSAL_IF,
              DBUS_TRAVERSAL_PROP_PORTRANGE, error.message());
        result = -1;
    } else if ((r = sd_bus_message_read(dbus_reply, "(uu)", &minPort, &maxPort)) < 0) {
        ntLog(LOG_ERR, "Failed to parse property '%s:%s': %s", DBUS_TRAVERSAL_IF,
              DBUS_TRAVERSAL_PROP_PORTRANGE, strerror(-r));
        result = -1;
    }
    config.minPort = result == 0 ? minPort : kDefaultMinPort;
    config.maxPort = result == 0 ? maxPort : kDefaultMaxPort;
    ntLog(LOG_DEBUG, "Min port: %d", (int)config.minPort);
    ntLog(LOG_DEBUG, "Max port: %d", (int)config.maxPort);
    return result;
}

// Router, else the network service's default router when it is missing or
// empty.
int32_t readRouter(TraversalConfig &config, sd_bus *bus)
{
    BusError error;
    int r = BUS_CALL(error, sd_bus_get_property_string(bus, DBUS_TRAVERSAL_NAME, DBUS_TRAVERSAL_OBJ,
                                                       DBUS_TRAVERSAL_IF, DBUS_TRAVERSAL_PROP_ROUTER,
                                                       &error, &config.router));
    int32_t result = 0;
    if (r < 0) {
        ntLog(LOG_ERR, "Failed to get property '%s:%s': %s", DBUS_TRAVERSAL_IF,
              DBUS_TRAVERSAL_PROP_ROUTER, error.message());
        result = -1;
        clearString(&config.router);
    }
    if (r < 0 || !config.router || !config.router[0]) {
        if (discoverRouter(bus, &config.router) < 0)
            result = -1;
    }
    ntLog(LOG_DEBUG, "Router: %s", orNull(config.router));
    return result;
}

int32_t readDeviceId(TraversalConfig &config, sd_bus *bus)
{
    BusError error;
    BusMessage dbus_reply;
    int r = BUS_CALL(error, sd_bus_call_method(bus, DBUS_BDI_NAME, DBUS_BDI_OBJ, DBUS_BDI_IF,
                                               DBUS_BDI_METHOD_GET, &error, &dbus_reply, "as", 1,
                                               DBUS_BDI_PROP_SERIAL));
    int32_t result = 0;
    if (r < 0) {
        ntLog(LOG_ERR, "Failed to call method '%s:%s': %s", DBUS_BDI_NAME, DBUS_BDI_PROP_SERIAL,
              error.message());
        result = -1;
    } else if (formDeviceId(config, dbus_reply) < 0) {
        result = -1;
    }
    ntLog(LOG_DEBUG, "Device ID: %s", orNull(config.deviceId));
    return result;
}

// Every step is made whatever the ones before it gave.
int32_t loadSteps(TraversalConfig &config)
{
    int32_t result = readExternalPort(config);

    BusConnection bus;
    if (openSystemBus(bus) < 0)
        return -1;
    int32_t (*const steps[])(TraversalConfig &, sd_bus *) = {readEnabled, readExternalIP,
                                                             readRangeProperty, readRouter,
                                                             readDeviceId};
    for (auto step : steps)
        if (step(config, bus) < 0)
            result = -1;
    return result;
}

} // namespace

PortRange readPortRange(const TraversalConfig &cfg)
{
    uint32_t a = cfg.minPort, b = cfg.maxPort;
    constexpr uint32_t top = 65535;
    if (!(a >= 1 && a <= top && b >= 1 && b <= top)) {
        ntLog(LOG_WARNING, "Port range %u-%u is not within 1-65535; using %u-%u", a, b, kDefaultMinPort,
              kDefaultMaxPort);
        return {static_cast<int>(kDefaultMinPort), static_cast<int>(kDefaultMaxPort)};
    }
    int lo = static_cast<int>(a), hi = static_cast<int>(b);
    return lo <= hi ? PortRange{lo, hi} : PortRange{hi, lo};
}

extern "C" {

int32_t loadConfig(TraversalConfig &out)
{
    TraversalConfig config{};
    int32_t result = loadSteps(config);
    // Moved over whole; out's lock stays as its caller holds it.
    replaceString(&out.deviceId, config.deviceId);
    replaceString(&out.externalIP, config.externalIP);
    replaceString(&out.port, config.port);
    replaceString(&out.router, config.router);
    out.enabled = config.enabled;
    out.minPort = config.minPort;
    out.maxPort = config.maxPort;
    return result;
}

int32_t readConfig(void)
{
    return loadConfig(configRecord());
}

} // extern "C"
