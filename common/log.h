/* SPDX-License-Identifier: BSD-3-Clause */
// The one logging seam. The plug-in links log_syslog.cpp; test binaries link
// a capturing implementation instead, so messages and priorities can be
// asserted without touching the system log.
#pragma once

#include <syslog.h>

extern "C" void ntLog(int priority, const char *format, ...)
    __attribute__((format(printf, 2, 3), visibility("hidden")));

// printf's "%s" of NULL is undefined behaviour; messages promise "(null)".
inline const char *orNull(const char *s) { return s ? s : "(null)"; }
