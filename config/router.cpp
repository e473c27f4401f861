// SPDX-License-Identifier: BSD-3-Clause
// Router discovery through the network service: active device name, then
// that device's object, then its IPv4 default router.
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <systemd/sd-bus.h>

#include "bus_call.h"
#include "config_internal.h"
#include "log.h"
#include "raii.h"

namespace {

// The first name in ActiveDevices, or null when none can be determined.
CString activeDeviceName(sd_bus *bus)
{
    BusError error;
    BusMessage dbus_msg;
    int r = BUS_CALL(error, sd_bus_get_property(bus, DBUS_NETD_NAME, DBUS_NETD_OBJ,
                                                DBUS_NETD_SWITCH_IF, DBUS_NETD_PROP_ACTIVE_DEVICES,
                                                &error, &dbus_msg, "as"));
    if (r < 0) {
        ntLog(LOG_ERR, "Failed to get property '%s:%s': %s", DBUS_NETD_SWITCH_IF,
              DBUS_NETD_PROP_ACTIVE_DEVICES, error.message());
        return nullptr;
    }
    r = sd_bus_message_enter_container(dbus_msg, SD_BUS_TYPE_ARRAY, "s");
    if (r < 0) {
        ntLog(LOG_ERR, "Failed to enter array container '%s:%s': %s", DBUS_NETD_SWITCH_IF,
              DBUS_NETD_PROP_ACTIVE_DEVICES, strerror(-r));
        return nullptr;
    }
    const char *first = nullptr;
    r = sd_bus_message_read_basic(dbus_msg, SD_BUS_TYPE_STRING, &first);
    if (r < 0) {
        ntLog(LOG_ERR, "Failed to parse active interface property '%s:%s': %s",
              DBUS_NETD_SWITCH_IF, DBUS_NETD_PROP_ACTIVE_DEVICES, strerror(-r));
        return nullptr;
    }
    // Only the first active device counts; an empty list determines none.
    CString name(r > 0 && first ? strdup(first) : nullptr);
    (void)sd_bus_message_exit_container(dbus_msg);
    return name;
}

// A read inside a structure, entry or variant has no "no further element":
// 0 there means the reply is not what it claims.
int requireElement(int r) { return r == 0 ? -EBADMSG : r; }

// Reads the device's "a{sv}" properties, positioned inside the array, up to
// the next entry Name = `name` (1: the reply stays positioned after it) or
// the array's end (0). Negative, logged where the reply is malformed, when
// the search must end.
int findNameEntry(sd_bus_message *m, const char *name)
{
    for (;;) {
        int r = sd_bus_message_enter_container(m, SD_BUS_TYPE_DICT_ENTRY, "sv");
        if (r < 0) {
            ntLog(LOG_ERR, "Failed to enter dict container '%s:%s': %s", DBUS_NETD_NAME,
                  DBUS_NETD_METHOD_GET_DEVICES, strerror(-r));
            return r;
        }
        if (r == 0)
            return 0;
        const char *key = nullptr;
        r = requireElement(sd_bus_message_read_basic(m, SD_BUS_TYPE_STRING, &key));
        if (r < 0) {
            ntLog(LOG_ERR, "Failed to parse Name '%s:%s': %s", DBUS_NETD_NAME,
                  DBUS_NETD_METHOD_GET_DEVICES, strerror(-r));
            return r;
        }
        const char *value = nullptr;
        const bool isName = strcmp(key, "Name") == 0;
        if (isName) {
            r = requireElement(sd_bus_message_enter_container(m, SD_BUS_TYPE_VARIANT, "s"));
            if (r < 0) {
                ntLog(LOG_ERR, "Failed to enter variant container '%s:%s': %s", DBUS_NETD_NAME,
                      DBUS_NETD_METHOD_GET_DEVICES, strerror(-r));
                return r;
            }
            r = requireElement(sd_bus_message_read_basic(m, SD_BUS_TYPE_STRING, &value));
            if (r < 0) {
                ntLog(LOG_ERR, "Failed to parse Name value '%s:%s': %s", DBUS_NETD_NAME,
                      DBUS_NETD_METHOD_GET_DEVICES, strerror(-r));
                return r;
            }
            r = sd_bus_message_exit_container(m);
        } else {
            r = sd_bus_message_skip(m, "v");
        }
        // Skipping a value or leaving a container fails only on a reply
        // that is not what its signature says; the search ends there, and
        // the caller reports that no device was found.
        if (r < 0 || (r = sd_bus_message_exit_container(m)) < 0)
            return r;
        if (isName && strcmp(value, name) == 0)
            return 1;
    }
}

// Searches the GetDevices answer for the first device named `name` and
// returns a copy of its object path, or null; logs a malformed answer.
CString findDevicePath(sd_bus_message *m, const char *name)
{
    int r = sd_bus_message_enter_container(m, SD_BUS_TYPE_ARRAY, "(oa{sv})");
    if (r < 0) {
        ntLog(LOG_ERR, "Failed to enter main array '%s:%s': %s", DBUS_NETD_NAME,
              DBUS_NETD_METHOD_GET_DEVICES, strerror(-r));
        return nullptr;
    }
    for (;;) {
        r = sd_bus_message_enter_container(m, SD_BUS_TYPE_STRUCT, "oa{sv}");
        if (r < 0) {
            ntLog(LOG_ERR, "Failed to enter struct '%s:%s': %s", DBUS_NETD_NAME,
                  DBUS_NETD_METHOD_GET_DEVICES, strerror(-r));
            return nullptr;
        }
        if (r == 0) {
            (void)sd_bus_message_exit_container(m);
            return nullptr;
        }
        // Points into the reply, which outlives this search.
        const char *path = nullptr;
        r = requireElement(sd_bus_message_read_basic(m, SD_BUS_TYPE_OBJECT_PATH, &path));
        if (r < 0) {
            ntLog(LOG_ERR, "Failed to parse object path '%s:%s': %s", DBUS_NETD_NAME,
                  DBUS_NETD_METHOD_GET_DEVICES, strerror(-r));
            return nullptr;
        }
        r = requireElement(sd_bus_message_enter_container(m, SD_BUS_TYPE_ARRAY, "{sv}"));
        if (r < 0) {
            ntLog(LOG_ERR, "Failed to enter array container '%s:%s': %s", DBUS_NETD_NAME,
                  DBUS_NETD_METHOD_GET_DEVICES, strerror(-r));
            return nullptr;
        }
        while ((r = findNameEntry(m, name)) > 0) {
            CString copy(strdup(path));
            if (copy)
                return copy;
            // Out of memory: pass this device over.
        }
        if (r < 0)
            return nullptr;
        if (sd_bus_message_exit_container(m) < 0 || sd_bus_message_exit_container(m) < 0)
            return nullptr;
    }
}

} // namespace

extern "C" int discoverRouter(sd_bus *bus, char **routerSlot)
{
    CString activeName = activeDeviceName(bus);
    if (!activeName)
        return 0;

    // From here the slot is ours to fill, with a router or with null.
    clearString(routerSlot);

    CString objPath;
    {
        BusError error;
        BusMessage dbus_msg;
        int r = BUS_CALL(error, sd_bus_call_method(bus, DBUS_NETD_NAME, DBUS_NETD_OBJ, DBUS_NETD_IF,
                                                   DBUS_NETD_METHOD_GET_DEVICES, &error, &dbus_msg,
                                                   NULL));
        if (r < 0)
            ntLog(LOG_ERR, "Failed to call method '%s:%s': %s, %s", DBUS_NETD_NAME,
                  DBUS_NETD_METHOD_GET_DEVICES, error.message(), strerror(-r));
        else
            objPath = findDevicePath(dbus_msg, activeName.get());
    }
    if (!objPath) {
        ntLog(LOG_ERR, "Failed to get object path for %s", activeName.get());
        return -1;
    }

    char *router = nullptr;
    {
        BusError error;
        const char *obj_path = objPath.get();
        int r = BUS_CALL(error, sd_bus_get_property_string(bus, DBUS_NETD_NAME, obj_path,
                                                           DBUS_NETD_IPV4_IF, DBUS_NETD_PROP_ROUTER,
                                                           &error, &router));
        if (r < 0) {
            ntLog(LOG_ERR, "Failed to get property '%s':'%s': %s", DBUS_NETD_IPV4_IF,
                  DBUS_NETD_PROP_ROUTER, error.message());
            clearString(&router);
        }
    }
    *routerSlot = router;
    return router ? 0 : -1;
}
