// The exported configuration record and its loading from the parameter
// store, the UPnP service and the device-information service.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <systemd/sd-bus.h>

#include "bus_call.h"
#include "config_internal.h"
#include "log.h"
#include "meltor.h"
#include "nat_traversal.h"

extern "C" {

// All zero at load; the plug-in's init sets up the lock.
NT_EXPORT TraversalConfig config;

void freeConfig(void)
{
    free(config.deviceId);
    config.deviceId = nullptr;
    free(config.externalIP);
    config.externalIP = nullptr;
    free(config.port);
    config.port = nullptr;
    free(config.router);
    config.router = nullptr;
    config.enabled = 0;
    config.minPort = 0;
    config.maxPort = 0;
}

} // extern "C"

namespace {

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

int32_t readExternalPort()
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
int32_t formDeviceId(sd_bus_message *dbus_reply)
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

} // namespace

extern "C" int32_t readConfig(void)
{
    freeConfig();
    int32_t result = readExternalPort();

    BusConnection bus;
    int r = openSystemBus(bus);
    if (r < 0)
        return -1;
    BusError error;
    BusMessage dbus_reply;

    r = BUS_CALL(error, sd_bus_get_property_trivial(bus, DBUS_TRAVERSAL_NAME, DBUS_TRAVERSAL_OBJ,
                                                    DBUS_TRAVERSAL_IF, DBUS_TRAVERSAL_PROP_ENABLED,
                                                    &error, SD_BUS_TYPE_BOOLEAN, &config.enabled));
    if (r < 0) {
        ntLog(LOG_ERR, "Failed to get property '%s:%s': %s", DBUS_TRAVERSAL_IF,
              DBUS_TRAVERSAL_PROP_ENABLED, error.message());
        sd_bus_error_free(&error);
        result = -1;
        config.enabled = 0;
    }
    ntLog(LOG_DEBUG, "NAT traversal: %d", config.enabled);

    r = BUS_CALL(error, sd_bus_get_property_string(bus, DBUS_TRAVERSAL_NAME, DBUS_TRAVERSAL_OBJ,
                                                   DBUS_TRAVERSAL_IF, DBUS_TRAVERSAL_PROP_EXTERNALIP,
                                                   &error, &config.externalIP));
    if (r < 0) {
        ntLog(LOG_ERR, "Failed to get property '%s:%s': %s", DBUS_TRAVERSAL_IF,
              DBUS_TRAVERSAL_PROP_EXTERNALIP, error.message());
        sd_bus_error_free(&error);
        result = -1;
        free(config.externalIP);
        config.externalIP = nullptr;
    }
    ntLog(LOG_DEBUG, "External IP: %s", orNull(config.externalIP));

    config.minPort = kDefaultMinPort;
    config.maxPort = kDefaultMaxPort;
    r = BUS_CALL(error, sd_bus_get_property(bus, DBUS_TRAVERSAL_NAME, DBUS_TRAVERSAL_OBJ,
                                            DBUS_TRAVERSAL_IF, DBUS_TRAVERSAL_PROP_PORTRANGE,
                                            &error, &dbus_reply, "(uu)"));
    if (r < 0) {
        ntLog(LOG_ERR, "Failed to get property '%s:%s': %s", DBUS_TRAVERSAL_IF,
              DBUS_TRAVERSAL_PROP_PORTRANGE, error.message());
        sd_bus_error_free(&error);
        result = -1;
    } else {
        r = sd_bus_message_read(dbus_reply, "(uu)", &config.minPort, &config.maxPort);
        if (r < 0) {
            ntLog(LOG_ERR, "Failed to parse property '%s:%s': %s", DBUS_TRAVERSAL_IF,
                  DBUS_TRAVERSAL_PROP_PORTRANGE, strerror(-r));
            // A partial parse may have written the first member.
            config.minPort = kDefaultMinPort;
            config.maxPort = kDefaultMaxPort;
            result = -1;
        }
    }
    dbus_reply.reset();
    ntLog(LOG_DEBUG, "Min port: %d", (int)config.minPort);
    ntLog(LOG_DEBUG, "Max port: %d", (int)config.maxPort);

    r = BUS_CALL(error, sd_bus_get_property_string(bus, DBUS_TRAVERSAL_NAME, DBUS_TRAVERSAL_OBJ,
                                                   DBUS_TRAVERSAL_IF, DBUS_TRAVERSAL_PROP_ROUTER,
                                                   &error, &config.router));
    if (r < 0) {
        ntLog(LOG_ERR, "Failed to get property '%s:%s': %s", DBUS_TRAVERSAL_IF,
              DBUS_TRAVERSAL_PROP_ROUTER, error.message());
        sd_bus_error_free(&error);
        result = -1;
        free(config.router);
        config.router = nullptr;
    }
    if (r < 0 || !config.router || !config.router[0]) {
        if (discoverRouter(bus, &config.router) < 0)
            result = -1;
    }
    ntLog(LOG_DEBUG, "Router: %s", orNull(config.router));

    r = BUS_CALL(error, sd_bus_call_method(bus, DBUS_BDI_NAME, DBUS_BDI_OBJ, DBUS_BDI_IF,
                                           DBUS_BDI_METHOD_GET, &error, &dbus_reply, "as", 1,
                                           DBUS_BDI_PROP_SERIAL));
    if (r < 0) {
        ntLog(LOG_ERR, "Failed to call method '%s:%s': %s", DBUS_BDI_NAME, DBUS_BDI_PROP_SERIAL,
              error.message());
        sd_bus_error_free(&error);
        result = -1;
    } else if (formDeviceId(dbus_reply) < 0) {
        result = -1;
    }
    dbus_reply.reset();
    ntLog(LOG_DEBUG, "Device ID: %s", orNull(config.deviceId));

    return result;
}
