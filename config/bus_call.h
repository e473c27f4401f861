/* SPDX-License-Identifier: BSD-3-Clause */
// The one way the configuration code calls over the system bus, and the
// owners of what such calls hand back.
//
// Return conventions: sd-bus's, passed through: >= 0 for success, a
// negative errno for a failure.
//
// BUS_CALL logs the call's own source text, and those texts are required
// log lines: renaming a variable inside a call (bus, error, dbus_reply,
// dbus_msg, obj_path, router, config.*) changes what is logged, and the
// tests that pin those texts fail.
#pragma once

#include <errno.h>
#include <string.h>
#include <systemd/sd-bus.h>

#include "log.h"

// Makes `call`; when it is interrupted (-EINTR) empties the error record
// `err`, logs the call's own source text, and makes it exactly once more.
// The second result is final. Write `call` with ", " between arguments:
// its stringification is the logged text.
#define BUS_CALL(err, call)                                          \
    ([&]() noexcept -> int {                                         \
        int busCallResult_ = (call);                                 \
        if (busCallResult_ == -EINTR) {                              \
            sd_bus_error_free(&(err));                               \
            ntLog(LOG_DEBUG, "EINTR, retrying (%s)", #call);         \
            busCallResult_ = (call);                                 \
        }                                                            \
        return busCallResult_;                                       \
    }())

// One reference from sd-bus. `&holder` gives the out-parameter slot that an
// sd-bus call fills, so calls are written as in C (and log as written);
// whatever the holder had is dropped first, so nothing is ever leaked or
// released twice.
template <typename T, T *(*unref)(T *)>
class BusRef {
public:
    BusRef() noexcept = default;
    ~BusRef() { reset(); }
    BusRef(const BusRef &) = delete;
    BusRef &operator=(const BusRef &) = delete;

    T **operator&() noexcept
    {
        reset();
        return &p_;
    }
    operator T *() const noexcept { return p_; }
    T *get() const noexcept { return p_; }
    void reset() noexcept
    {
        if (p_)
            unref(p_);
        p_ = nullptr;
    }

private:
    T *p_ = nullptr;
};

using BusConnection = BusRef<sd_bus, sd_bus_unref>;
using BusMessage = BusRef<sd_bus_message, sd_bus_message_unref>;

// An sd_bus_error that is emptied when it goes out of scope. `&error` is the
// record itself, for sd-bus calls and sd_bus_error_free.
class BusError {
public:
    BusError() noexcept = default;
    ~BusError() { sd_bus_error_free(&e_); }
    BusError(const BusError &) = delete;
    BusError &operator=(const BusError &) = delete;

    sd_bus_error *operator&() noexcept { return &e_; }
    const char *message() const noexcept { return orNull(e_.message); }

private:
    sd_bus_error e_{};
};

// Each operation opens its own connection; a failure is logged one way.
inline int openSystemBus(BusConnection &bus) noexcept
{
    int r = sd_bus_open_system(&bus);
    if (r < 0)
        ntLog(LOG_ERR, "Failed to connect to system bus: %s", strerror(-r));
    return r;
}
