/* SPDX-License-Identifier: BSD-3-Clause */
/* The few bus reads the exported functions do not offer: whether the bus
 * and the UPnP service are there at all (readConfig only says -1), the
 * configured Router as it is (readConfig replaces an empty one with the
 * discovered router), and the status sink's read-back. Each call opens its
 * own connection and releases it, its reply and its error on every path. */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <systemd/sd-bus.h>

#include "tool.h"

#define _cleanup_(f) __attribute__((cleanup(f)))

static void whyFrom(char *why, size_t size, const sd_bus_error *error, int r)
{
    if (error && sd_bus_error_is_set(error))
        snprintf(why, size, "%s", error->name);
    else
        snprintf(why, size, "%s", strerror(-r));
}

int probeBus(char *why, size_t size)
{
    _cleanup_(sd_bus_flush_close_unrefp) sd_bus *bus = NULL;
    _cleanup_(sd_bus_error_free) sd_bus_error error = SD_BUS_ERROR_NULL;
    _cleanup_(sd_bus_message_unrefp) sd_bus_message *reply = NULL;
    int owned = 0;
    int r = sd_bus_open_system(&bus);
    if (r < 0) {
        snprintf(why, size, "cannot connect to the system bus: %s", strerror(-r));
        return EXIT_BUS_DOWN;
    }
    r = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus", "NameHasOwner", &error, &reply, "s",
                           DBUS_TRAVERSAL_NAME);
    if (r >= 0)
        r = sd_bus_message_read(reply, "b", &owned);
    if (r < 0) {
        char detail[128];
        whyFrom(detail, sizeof detail, &error, r);
        snprintf(why, size, "the system bus does not answer: %s", detail);
        return EXIT_BUS_DOWN;
    }
    if (!owned) {
        snprintf(why, size, "the UPnP service %s is not on the system bus", DBUS_TRAVERSAL_NAME);
        return EXIT_BUS_DOWN;
    }
    return EXIT_OK;
}

int readStringProperty(const char *service, const char *path, const char *interface,
                       const char *property, char **out, char *why, size_t size)
{
    _cleanup_(sd_bus_flush_close_unrefp) sd_bus *bus = NULL;
    _cleanup_(sd_bus_error_free) sd_bus_error error = SD_BUS_ERROR_NULL;
    char *value = NULL;
    int r = sd_bus_open_system(&bus);
    if (r >= 0)
        r = sd_bus_get_property_string(bus, service, path, interface, property, &error, &value);
    if (r < 0) {
        whyFrom(why, size, &error, r);
        return EXIT_BUS_DOWN;
    }
    *out = value;
    return EXIT_OK;
}

int readBooleanProperty(const char *service, const char *path, const char *interface,
                        const char *property, int *out, char *why, size_t size)
{
    _cleanup_(sd_bus_flush_close_unrefp) sd_bus *bus = NULL;
    _cleanup_(sd_bus_error_free) sd_bus_error error = SD_BUS_ERROR_NULL;
    int value = 0;
    int r = sd_bus_open_system(&bus);
    if (r >= 0)
        r = sd_bus_get_property_trivial(bus, service, path, interface, property, &error, 'b',
                                        &value);
    if (r < 0) {
        whyFrom(why, size, &error, r);
        return EXIT_BUS_DOWN;
    }
    *out = value != 0;
    return EXIT_OK;
}
