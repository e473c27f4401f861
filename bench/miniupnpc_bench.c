/* SPDX-License-Identifier: BSD-3-Clause */
/* nt-miniupnpc-bench: the peer's side of scripts/bench's call-level rows,
 * libminiupnpc's own calls (the library only, never its daemon), run only
 * inside the bench's network namespaces.
 *
 *   nt-miniupnpc-bench list LOCATION
 *       the description first (UPNP_GetIGDFromUrl, not timed), then
 *       UPNP_GetGenericPortMappingEntry from index 0 until the gateway
 *       refuses an index, each entry copied out as getPortMappings keeps
 *       it: timed
 *   nt-miniupnpc-bench add LOCATION PORT CLIENT
 *       UPNP_AddPortMapping, timed; then the mapping is deleted (not timed)
 *
 * Prints one line of KEY=VALUE pairs (times in microseconds), as
 * nt-netbench does: entries (list), rc, wall_us, cpu_us (this process,
 * over the call). */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>

static long long usNow(clockid_t clock)
{
    struct timespec t;
    clock_gettime(clock, &t);
    return t.tv_sec * 1000000LL + t.tv_nsec / 1000;
}

static void die(const char *what)
{
    fprintf(stderr, "nt-miniupnpc-bench: %s\n", what);
    exit(1);
}

struct Entry {
    char extPort[6], intClient[16], intPort[6], protocol[4], desc[80], enabled[4], rHost[64],
        duration[16];
};

int main(int argc, char **argv)
{
    struct UPNPUrls urls;
    struct IGDdatas data;
    char lan[64];
    long long w0, c0, w1, c1;

    if (argc < 3 || (strcmp(argv[1], "list") != 0 && strcmp(argv[1], "add") != 0) ||
        (!strcmp(argv[1], "list") && argc != 3) || (!strcmp(argv[1], "add") && argc != 5)) {
        fprintf(stderr, "usage: nt-miniupnpc-bench list LOCATION | add LOCATION PORT CLIENT\n");
        return 2;
    }
    if (!getenv("NT_GW_EXEC"))
        die("only inside the bench's namespaces (NT_GW_EXEC)");
    memset(&urls, 0, sizeof urls);
    memset(&data, 0, sizeof data);
    if (UPNP_GetIGDFromUrl(argv[2], &urls, &data, lan, sizeof lan) != 1)
        die("no IGD at the location");

    if (!strcmp(argv[1], "list")) {
        struct Entry *entries = NULL;
        size_t n = 0, cap = 0;
        w0 = usNow(CLOCK_MONOTONIC);
        c0 = usNow(CLOCK_PROCESS_CPUTIME_ID);
        for (;;) {
            struct Entry e;
            char index[12];
            memset(&e, 0, sizeof e);
            snprintf(index, sizeof index, "%zu", n);
            if (UPNP_GetGenericPortMappingEntry(urls.controlURL, data.first.servicetype, index,
                                                e.extPort, e.intClient, e.intPort, e.protocol,
                                                e.desc, e.enabled, e.rHost, e.duration) != 0)
                break;
            if (n == cap) {
                struct Entry *more;
                cap = cap ? 2 * cap : 16;
                more = realloc(entries, cap * sizeof *entries);
                if (!more)
                    die("out of memory");
                entries = more;
            }
            entries[n++] = e;
        }
        w1 = usNow(CLOCK_MONOTONIC);
        c1 = usNow(CLOCK_PROCESS_CPUTIME_ID);
        free(entries);
        printf("entries=%zu wall_us=%lld cpu_us=%lld\n", n, w1 - w0, c1 - c0);
    } else {
        int rc;
        w0 = usNow(CLOCK_MONOTONIC);
        c0 = usNow(CLOCK_PROCESS_CPUTIME_ID);
        rc = UPNP_AddPortMapping(urls.controlURL, data.first.servicetype, argv[3], argv[3], argv[4],
                                 "nt-miniupnpc-bench", "TCP", NULL, "0");
        w1 = usNow(CLOCK_MONOTONIC);
        c1 = usNow(CLOCK_PROCESS_CPUTIME_ID);
        if (rc == 0)
            (void)UPNP_DeletePortMapping(urls.controlURL, data.first.servicetype, argv[3], "TCP",
                                         NULL);
        printf("rc=%d wall_us=%lld cpu_us=%lld\n", rc, w1 - w0, c1 - c0);
    }
    FreeUPNPUrls(&urls);
    return 0;
}
