/* SPDX-License-Identifier: BSD-3-Clause */
/* Shared by the binding tests: a scratch parameter store with a configured
 * port, and a system bus address that reaches nothing, so that readConfig
 * runs on what this process gives it and never on a real bus. */
#ifndef BINDING_SUPPORT_H
#define BINDING_SUPPORT_H

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define BINDING_PORT "31000"

static int binding_failures;

static void binding_check(int ok, const char *what)
{
    printf("%s: %s\n", ok ? "ok" : "FAIL", what);
    if (!ok)
        binding_failures++;
}

/* Call before the plug-in reads anything; returns the store's path. */
static char *binding_setup(void)
{
    static char dir[] = "/tmp/nt-binding.XXXXXX";
    static char store[sizeof dir + 16];
    if (!mkdtemp(dir)) {
        perror("mkdtemp");
        exit(1);
    }
    snprintf(store, sizeof store, "%s/store", dir);
    FILE *f = fopen(store, "w");
    if (!f || fputs("System.AlternateBoaPort=" BINDING_PORT "\n", f) < 0 || fclose(f) != 0) {
        perror(store);
        exit(1);
    }
    setenv("MELTOR_STORE", store, 1);
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/nt-binding-test", 1);
    return store;
}

static int binding_verdict(const char *store)
{
    unlink(store);
    char dir[64];
    snprintf(dir, sizeof dir, "%s", store);
    char *slash = strrchr(dir, '/');
    if (slash) {
        *slash = '\0';
        rmdir(dir);
    }
    printf("%s\n", binding_failures ? "FAILED" : "all checks passed");
    return binding_failures ? 1 : 0;
}

#endif
