/* SPDX-License-Identifier: BSD-3-Clause */
// How the plug-in knows its own mappings on a gateway.
#pragma once

// True when description is one that this device wrote: its identifier as
// the whole first word, then the blank that our format puts after it
// ("ID (IP:PORT) PORT PROTO"). Whatever follows may differ (an earlier
// address, another port), so mappings of an earlier run still count. An
// absent or empty identifier or description is nobody's.
__attribute__((visibility("hidden"))) bool isOwnDescription(const char *description, const char *deviceId);
