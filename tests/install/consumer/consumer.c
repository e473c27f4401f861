/* SPDX-License-Identifier: BSD-3-Clause */
/* A program of a device's own, built against the installed tree only: it
 * calls exported functions, prints what it got and fails on anything wrong.
 *   consumer                 the release, getRandomPort and initLib
 *   consumer --read-config   also readConfig (system bus, parameter store)
 *                            and writeConfigActive(1) */
#include <stdio.h>
#include <string.h>

#include <nat_traversal.h>

/* Calls the library through its public header and prints what comes back, so that a broken install
   shows as a failed build, a message or an exit status of 1. check counts failures here and main
   turns the count into the exit status. The port and entry table checks run every time; reading
   and publishing the configuration happens only on request, and its results are printed without
   being counted. */
static int failures;

static void check(int ok, const char *what)
{
    if (!ok) {
        fprintf(stderr, "consumer: FAIL: %s\n", what);
        failures++;
    }
}

static const char *text(const char *s) { return s ? s : "(null)"; }

static void randomPorts(void)
{
    static const struct { int min, max; } ranges[] = {{40000, 40009}, {40009, 40000}, {5, 5}, {1, 65535}};
    for (size_t r = 0; r < sizeof ranges / sizeof ranges[0]; r++) {
        /* Ranges may be given backwards: {40009, 40000} must still give ports from 40000 to 40009,
           both ends allowed. */
        int lo = ranges[r].min < ranges[r].max ? ranges[r].min : ranges[r].max;
        int hi = ranges[r].min < ranges[r].max ? ranges[r].max : ranges[r].min;
        for (int i = 0; i < 200; i++) {
            int p = getRandomPort(ranges[r].min, ranges[r].max);
            if (p < lo || p > hi) {
                fprintf(stderr, "consumer: getRandomPort(%d, %d) gave %d\n", ranges[r].min, ranges[r].max, p);
                check(0, "getRandomPort stays in its range");
                /* One stray port is enough, so the function stops instead of counting up to 200
                   failures for a range. */
                return;
            }
        }
    }
    printf("getRandomPort: in range\n");
}

static void entryTable(void)
{
    PluginInterface table;
    /* Zeroed so that an entry initLib leaves unset reads as null in the check below. */
    memset(&table, 0, sizeof table);
    initLib(&table);
    check(table.version == NAT_TRAVERSAL_PLUGIN_VERSION, "initLib writes version 1");
    check(table.init && table.start && table.stop && table.exit && table.refresh && table.reload,
          "initLib fills every entry");
    printf("initLib: version %u\n", (unsigned)table.version);
}

static void readAndPublish(void)
{
    /* The lock is held until the strings are printed and freed, since they belong to the shared
       config. */
    pthread_mutex_lock(&config.lock);
    int r = readConfig();
    printf("readConfig: %d enabled=%d port=%s router=%s range=%u-%u deviceId=%s externalIP=%s\n", (int)r,
           (int)config.enabled, text(config.port), text(config.router), (unsigned)config.minPort,
           (unsigned)config.maxPort, text(config.deviceId), text(config.externalIP));
    freeConfig();
    pthread_mutex_unlock(&config.lock);
    printf("writeConfigActive: %d\n", writeConfigActive(1));
}

int main(int argc, char **argv)
{
    printf("version %s (%d.%d.%d)\n", NAT_TRAVERSAL_VERSION, NAT_TRAVERSAL_VERSION_MAJOR,
           NAT_TRAVERSAL_VERSION_MINOR, NAT_TRAVERSAL_VERSION_PATCH);
    randomPorts();
    entryTable();
    if (argc > 1 && strcmp(argv[1], "--read-config") == 0)
        readAndPublish();
    return failures ? 1 : 0;
}
