/* SPDX-License-Identifier: BSD-3-Clause */
/* A plug-in that only records which entry the host calls, and on which
 * thread, so the host's driving can be checked without a gateway. Built
 * in variants: FAKE_VERSION sets the table's version, FAKE_NO_INITLIB
 * leaves initLib out. NT_FAKE_PLUGIN_RECORD names the record file; with
 * NT_FAKE_PLUGIN_ALARM set, start arms alarm(1) as the real worker does
 * after a refused add. */
#define _GNU_SOURCE
#include "nat_traversal.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

static void record(const char *entry)
{
    const char *path = getenv("NT_FAKE_PLUGIN_RECORD");
    FILE *f;
    if (!path || !(f = fopen(path, "a")))
        return;
    fprintf(f, "%s %ld %ld\n", entry, (long)getpid(), (long)syscall(SYS_gettid));
    fclose(f);
}

static void fakeInit(void) { record("init"); }
static void fakeStart(void)
{
    record("start");
    if (getenv("NT_FAKE_PLUGIN_ALARM"))
        alarm(1);
}
static void fakeStop(void) { record("stop"); }
static void fakeExit(void) { record("exit"); }
static void fakeRefresh(void) { record("refresh"); }
static void fakeReload(void) { record("reload"); }

#ifndef FAKE_NO_INITLIB
NT_EXPORT void initLib(PluginInterface *table)
{
    table->version = FAKE_VERSION;
    table->init = fakeInit;
    table->start = fakeStart;
    table->stop = fakeStop;
    table->exit = fakeExit;
    table->refresh = fakeRefresh;
    table->reload = fakeReload;
}
#else
NT_EXPORT void notInitLib(void) { (void)fakeInit; (void)fakeStart; (void)fakeStop;
    (void)fakeExit; (void)fakeRefresh; (void)fakeReload; }
#endif
