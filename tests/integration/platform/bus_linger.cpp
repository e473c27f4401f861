// SPDX-License-Identifier: BSD-3-Clause
// A bus client that stays connected until the bus goes away: stands for a
// process that leaks its connection. Prints its pid once connected.
#include <systemd/sd-bus.h>

#include <cstdio>
#include <cstring>
#include <unistd.h>

int main()
{
    sd_bus *bus = nullptr;
    int r = sd_bus_open_system(&bus);
    if (r < 0) {
        fprintf(stderr, "bus_linger: %s\n", strerror(-r));
        return 1;
    }
    printf("%d\n", (int)getpid());
    fflush(stdout);
    while ((r = sd_bus_process(bus, nullptr)) >= 0)
        if (r == 0 && sd_bus_wait(bus, UINT64_MAX) < 0)
            break;
    sd_bus_flush_close_unref(bus);
    return 0;
}
