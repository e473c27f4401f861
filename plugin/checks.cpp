// SPDX-License-Identifier: BSD-3-Clause
// Checks on values that come from the LAN or from the device's
// configuration before the core uses, stores or publishes them.
#include "log.h"
#include "plugin_internal.h"

bool addressAccepted(const char *value, const char *from)
{
    if (!*value || readDottedQuad(value, nullptr))
        return true;
    char shown[NT_SHOWN_TEXT];
    ntLog(LOG_WARNING, "Ignoring external IP address from %s, not an IPv4 address: %s", from,
          shownText(value, shown, sizeof shown));
    return false;
}
