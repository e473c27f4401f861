/* SPDX-License-Identifier: BSD-3-Clause */
/* Where the log lines of the plug-in's functions go while this program
 * runs them. The plug-in logs through syslog, as a library must (it never
 * opens the log: that is its host's to do). Here this program is the host,
 * and a person or a script polling it must not fill the device's log: the
 * syslog calls of the libraries it loads resolve to the definitions below
 * first (the executable leads the dynamic linker's lookup; they are
 * exported for that, tools/CMakeLists.txt) and go to stderr with the
 * program's one prefix, to syslog only when asked (--syslog). */
/* The definitions below replace the C library's, which _FORTIFY_SOURCE
 * would declare inline. */
#undef _FORTIFY_SOURCE
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <syslog.h>

#include "meltor.h"
#include "tool.h"

static struct {
    int showUpTo; /* stderr gets priorities up to this one */
    int toSyslog;
    LogTally tally;
} route = {LOG_WARNING, 0, {0, 0}};

void routeLog(int showUpTo, int toSyslog)
{
    route.showUpTo = showUpTo;
    route.toSyslog = toSyslog;
    if (toSyslog)
        openlog("nat-traversal", LOG_PID, LOG_USER);
}

void endLog(void)
{
    if (route.toSyslog)
        closelog();
}

LogTally takeLogTally(void)
{
    LogTally t = route.tally;
    memset(&route.tally, 0, sizeof route.tally);
    return t;
}

/* readConfig's line for a parameter it could not read, when the store says
 * the parameter does not exist: the documented "no port", no failure. The
 * code is our store's (meltor.h); a device's own store may word absence
 * otherwise, and then the line stays a failure. */
static int isAbsentPort(const char *format, va_list ap)
{
    va_list copy;
    const char *name;
    int code;
    if (strcmp(format, "Failed to get param %s (code %d)") != 0)
        return 0;
    va_copy(copy, ap);
    name = va_arg(copy, const char *);
    code = va_arg(copy, int);
    va_end(copy);
    return name && strcmp(name, NT_PARAM_ALTERNATE_PORT) == 0 && code == CLI_ERR_NOT_FOUND;
}

static void routeLine(int priority, const char *format, va_list ap)
{
    char text[1024];
    int level = LOG_PRI(priority);
    int shown = level;
    if (!format)
        return;
    if (isAbsentPort(format, ap)) {
        ++route.tally.absentPort;
        shown = LOG_DEBUG;
    } else if (level <= LOG_ERR) {
        ++route.tally.failures;
    }
    vsnprintf(text, sizeof text, format, ap);
    if (shown <= route.showUpTo)
        fprintf(stderr, "nat-traversal: %s\n", text);
    if (route.toSyslog)
        syslog(priority, "%s", text);
}

void vsyslog(int priority, const char *format, va_list ap);
void __vsyslog_chk(int priority, int flag, const char *format, va_list ap);

/* Both spellings a library may have been built to call: _FORTIFY_SOURCE
 * turns vsyslog into __vsyslog_chk. */
void vsyslog(int priority, const char *format, va_list ap)
{
    routeLine(priority, format, ap);
}

void __vsyslog_chk(int priority, int flag, const char *format, va_list ap)
{
    (void)flag;
    routeLine(priority, format, ap);
}
