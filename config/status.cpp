// SPDX-License-Identifier: BSD-3-Clause
// Status publication: the external port into the parameter store, the
// external address and the active flag to the UPnP service's status sink.
#include <errno.h>
#include <string.h>

#include <systemd/sd-bus.h>

#include "bus_call.h"
#include "config.h"
#include "config_internal.h"
#include "config_record.h"
#include "log.h"
#include "meltor.h"
#include "nat_traversal.h"

namespace {

int writePort(const char *port)
{
    cli_options options{};
    int32_t status = 0;
    cli_resetOptions(&options);
    (void)cli_setCustomParam(NT_PARAM_ALTERNATE_PORT, port, &options, &status);
    if (status != 0) {
        ntLog(LOG_ERR, "Failed to set param %s (code %d)", NT_PARAM_ALTERNATE_PORT, status);
        return -1;
    }
    (void)cli_sync(&options, &status);
    if (status != 0) {
        ntLog(LOG_ERR, "Failed to sync params (code %d)", status);
        return -1;
    }
    return 0;
}

// Both publications say "active" through this one call, so they log the
// same call text.
int publishActive(sd_bus *bus, BusError &error, BusMessage &dbus_reply, int isActive)
{
    int r = BUS_CALL(error, sd_bus_call_method(bus, DBUS_INTERNAL_TRAVERSAL_NAME,
                                               DBUS_INTERNAL_TRAVERSAL_OBJ,
                                               DBUS_INTERNAL_TRAVERSAL_IF,
                                               DBUS_INTERNAL_TRAVERSAL_METHOD_SETACTIVE,
                                               &error, &dbus_reply, "b", isActive ? 1 : 0));
    if (r < 0) {
        ntLog(LOG_ERR, "Failed %s.%s call: %s", DBUS_INTERNAL_TRAVERSAL_IF,
              DBUS_INTERNAL_TRAVERSAL_METHOD_SETACTIVE, error.message());
        sd_bus_error_free(&error);
        return -1;
    }
    return 0;
}

} // namespace

// The record is named `config`, as the call text that a retry logs spells
// it (bus_call.h).
extern "C" int publishStatus(const TraversalConfig &config, int isActive)
{
    int result = 0;
    // Nothing written is undone when the bus part fails.
    if (config.port && writePort(config.port) < 0)
        result = -1;

    BusConnection bus;
    if (openSystemBus(bus) < 0)
        return -1;
    BusError error;
    BusMessage dbus_reply;

    // The address goes before the flag, so a sink that sees "active" has it.
    if (config.externalIP) {
        int r = BUS_CALL(error, sd_bus_call_method(bus, DBUS_INTERNAL_TRAVERSAL_NAME,
                                                   DBUS_INTERNAL_TRAVERSAL_OBJ,
                                                   DBUS_INTERNAL_TRAVERSAL_IF,
                                                   DBUS_INTERNAL_TRAVERSAL_METHOD_SETEXTERNALIP,
                                                   &error, &dbus_reply, "s", config.externalIP));
        if (r < 0) {
            ntLog(LOG_ERR, "Failed %s.%s call: %s", DBUS_INTERNAL_TRAVERSAL_IF,
                  DBUS_INTERNAL_TRAVERSAL_METHOD_SETEXTERNALIP, error.message());
            sd_bus_error_free(&error);
            result = -1;
        }
        dbus_reply.reset();
    }

    if (publishActive(bus, error, dbus_reply, isActive) < 0)
        result = -1;
    return result;
}

extern "C" int writeConfig(int isActive)
{
    return publishStatus(configRecord(), isActive);
}

extern "C" int writeConfigActive(int isActive)
{
    BusConnection bus;
    if (openSystemBus(bus) < 0)
        return -1;
    BusError error;
    BusMessage dbus_reply;
    return publishActive(bus, error, dbus_reply, isActive);
}
