// SPDX-License-Identifier: BSD-3-Clause
// Checks on values that come from the LAN or from the device's
// configuration before the core uses, stores or publishes them.
#include "log.h"
#include "plugin_internal.h"

bool isDottedQuad(const char *text)
{
    return readDottedQuad(text, nullptr);
}

bool addressAccepted(const char *value, const char *from)
{
    if (!*value || isDottedQuad(value))
        return true;
    char shown[kShownText];
    ntLog(LOG_WARNING, "Ignoring external IP address from %s, not an IPv4 address: %s", from,
          shownText(value, shown, sizeof shown));
    return false;
}
