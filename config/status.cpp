// SPDX-License-Identifier: BSD-3-Clause
// Status publication: the external port and the protocol that made its
// mapping into the parameter store, the external address and the active
// flag to the UPnP service's status sink.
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
#include "raii.h"

namespace {

// Stages each value given (NULL: left alone) and syncs them together, so
// the port and the protocol that made its mapping reach the store at once.
int writeParams(const char *port, const char *protocol)
{
    if (!port && !protocol)
        return 0;
    cli_options options{};
    int32_t status = 0;
    int result = 0;
    cli_resetOptions(&options);
    const char *names[2] = {NT_PARAM_ALTERNATE_PORT, NT_PARAM_PROTOCOL};
    const char *values[2] = {port, protocol};
    bool staged = false;
    for (int i = 0; i < 2; ++i) {
        if (!values[i])
            continue;
        status = 0;
        (void)cli_setCustomParam(names[i], values[i], &options, &status);
        if (status != 0) {
            ntLog(LOG_ERR, "Failed to set param %s (code %d)", names[i], status);
            result = -1;
        } else {
            staged = true;
        }
    }
    if (!staged)
        return result;
    status = 0;
    (void)cli_sync(&options, &status);
    if (status != 0) {
        ntLog(LOG_ERR, "Failed to sync params (code %d)", status);
        return -1;
    }
    return result;
}

// Whether the store's System.AlternateBoaPort differs from what was last
// loaded or written; false when that cannot be told (nothing known, or the
// read fails: the write then goes ahead as it always did). The store gives
// no compare-and-set: a change between this read and the write is lost.
bool storePortChanged(void)
{
    const char *seen = nullptr;
    if (!storePortSeen(&seen))
        return false;
    cli_options options{};
    int32_t status = 0;
    cli_resetOptions(&options);
    CString now(cli_getCustomParam(NT_PARAM_ALTERNATE_PORT, &options, &status));
    if (status != 0)
        return false;
    if ((!now && !seen) || (now && seen && strcmp(now.get(), seen) == 0))
        return false;
    // The store's own value, set on this device: not cut as LAN text is.
    ntLog(LOG_INFO, "%s changed to %s since it was read: not overwritten", NT_PARAM_ALTERNATE_PORT,
          orNull(now.get()));
    return true;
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
namespace {
// The protocol goes into the store only beside an active flag; an inactive
// publication empties it, so the store never names a protocol for a
// mapping that does not serve.
const char *protocolToWrite(int isActive, const char *protocol)
{
    return isActive ? protocol : "";
}

int publish(const TraversalConfig &config, int isActive, const char *protocol, bool keepUsersPort,
            bool *portLeft)
{
    int result = 0;
    // Nothing written is undone when the bus part fails.
    const char *port = config.port;
    if (port && keepUsersPort && storePortChanged()) {
        if (portLeft)
            *portLeft = true;
        port = nullptr;
    }
    if (writeParams(port, protocolToWrite(isActive, protocol)) < 0)
        result = -1;
    else if (port)
        rememberStorePort(port);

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

} // namespace

extern "C" int publishStatus(const TraversalConfig &config, int isActive, const char *protocol,
                             bool *portLeft)
{
    if (portLeft)
        *portLeft = false;
    return publish(config, isActive, protocol, true, portLeft);
}

// The host's call knows no protocol: an active one leaves the store's as
// the plug-in wrote it.
extern "C" int writeConfig(int isActive)
{
    return publish(configRecord(), isActive, nullptr, false, nullptr);
}

extern "C" int writeConfigActive(int isActive)
{
    int result = writeParams(nullptr, protocolToWrite(isActive, nullptr)) < 0 ? -1 : 0;
    BusConnection bus;
    if (openSystemBus(bus) < 0)
        return -1;
    BusError error;
    BusMessage dbus_reply;
    return publishActive(bus, error, dbus_reply, isActive) < 0 ? -1 : result;
}
