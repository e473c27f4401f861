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
#include <stdlib.h>
#include <string.h>
#include <syslog.h>

#include "tool.h"

/* Lines held back from stderr (holdLog): enough for every line of one
 * readConfig that stderr shows, debug ones included (--verbose). */
#define HELD_MAX 32

static struct {
    int showUpTo; /* stderr gets priorities up to this one */
    int toSyslog;
    int failures;
    int holding;
    int heldCount;
    struct {
        int level;
        char *text;
    } held[HELD_MAX];
} route = {LOG_WARNING, 0, 0, 0, 0, {{0, NULL}}};

void routeLog(int showUpTo, int toSyslog)
{
    route.showUpTo = showUpTo;
    route.toSyslog = toSyslog;
    if (toSyslog)
        openlog("nat-traversal", LOG_PID, LOG_USER);
}

void endLog(void)
{
    releaseLog(0);
    if (route.toSyslog)
        closelog();
}

LogTally takeLogTally(void)
{
    LogTally t;
    t.failures = route.failures;
    route.failures = 0;
    return t;
}

static void show(int level, const char *text)
{
    if (level <= route.showUpTo)
        fprintf(stderr, "nat-traversal: %s\n", text);
}

void holdLog(void)
{
    route.holding = 1;
}

void releaseLog(int demoteLoneFailure)
{
    int i, failures = 0;
    for (i = 0; i < route.heldCount; ++i)
        failures += route.held[i].level <= LOG_ERR;
    for (i = 0; i < route.heldCount; ++i) {
        int level = route.held[i].level;
        show(demoteLoneFailure && failures == 1 && level <= LOG_ERR ? LOG_DEBUG : level,
             route.held[i].text);
        free(route.held[i].text);
    }
    route.heldCount = 0;
    route.holding = 0;
}

static void routeLine(int priority, const char *format, va_list ap)
{
    char text[1024];
    int level = LOG_PRI(priority);
    if (!format)
        return;
    if (level <= LOG_ERR)
        ++route.failures;
    vsnprintf(text, sizeof text, format, ap);
    if (route.toSyslog)
        syslog(priority, "%s", text);
    /* Held lines can only be shown less, never more: one not shown now is
     * not held. */
    if (level > route.showUpTo)
        return;
    if (route.holding) {
        char *copy = route.heldCount < HELD_MAX ? strdup(text) : NULL;
        if (copy) {
            route.held[route.heldCount].level = level;
            route.held[route.heldCount].text = copy;
            ++route.heldCount;
            return;
        }
        /* No room: what is held goes out as it is, and this line after it. */
        releaseLog(0);
    }
    show(level, text);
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
