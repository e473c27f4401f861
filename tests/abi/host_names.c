/* SPDX-License-Identifier: BSD-3-Clause */
/* The host's own names, the same as names the plug-in exports, and of other
 * types (so not in host_interpose.c, which includes the plug-in's header).
 * -rdynamic exports them, as a host daemon built that way does. */
#include <stddef.h>
#include <stdint.h>

#include "host_names.h"

int config = 42;
int besideConfig[8] = {7, 7, 7, 7, 7, 7, 7, 7};
static int readConfigCalls, freeConfigCalls;

int32_t readConfig(void)
{
    readConfigCalls++;
    return 0;
}

void freeConfig(void) { freeConfigCalls++; }

int hostConfigIntact(void)
{
    if (config != 42)
        return 0;
    for (size_t i = 0; i < sizeof besideConfig / sizeof besideConfig[0]; i++)
        if (besideConfig[i] != 7)
            return 0;
    return 1;
}

int hostReadConfigCalls(void) { return readConfigCalls; }
int hostFreeConfigCalls(void) { return freeConfigCalls; }
const void *hostConfigAddress(void) { return &config; }
