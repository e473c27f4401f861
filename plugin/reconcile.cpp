// SPDX-License-Identifier: BSD-3-Clause
// Reconciliation: carries what the gateway reported into config and
// publishes it.
#include <stdlib.h>
#include <string.h>

#include "log.h"
#include "plugin_internal.h"
#include "raii.h"

namespace {
// An absent string on either side counts as "" and stays so afterwards.
bool makePresent(char **s)
{
    if (!*s)
        *s = strdup("");
    return *s != nullptr;
}

// Copies `from` into *to when they differ; true when *to then equals `from`.
bool follow(const char *from, char **to, bool *changed)
{
    *changed = strcmp(from, *to) != 0;
    if (!*changed)
        return true;
    char *copy = strdup(from);
    if (!copy)
        return false;
    replaceString(to, copy);
    return true;
}

bool isActive(const TraversalConfig &cfg)
{
    char *end = nullptr;
    long port = strtol(cfg.port, &end, 10);
    return end != cfg.port && port > 0 && cfg.externalIP[0] != '\0';
}
} // namespace

void updateStatus(TraversalState &s, TraversalConfig &cfg)
{
    if (!s.mappingActive)
        return;

    bool changed = false;
    // Out of memory: publish nothing rather than a half-updated status.
    if (!makePresent(&s.currentIP) || !makePresent(&cfg.externalIP) ||
        !follow(s.currentIP, &cfg.externalIP, &changed)) {
        ntLog(LOG_ERR, "Out of memory, status not published");
        return;
    }
    if (changed)
        ntLog(LOG_INFO, "External IP address changed to %s", s.currentIP);

    if (!makePresent(&s.currentPort) || !makePresent(&cfg.port) ||
        !follow(s.currentPort, &cfg.port, &changed)) {
        ntLog(LOG_ERR, "Out of memory, status not published");
        return;
    }
    if (changed)
        ntLog(LOG_INFO, "External port changed to %s", s.currentPort);

    // writeConfig publishes the exported record: cfg is that record.
    int rc = writeConfig(isActive(cfg) ? 1 : 0);
    // Counted once the call has returned: see teardownTraversal.
    ++pluginFlags.statusPublications;
    if (rc != 0)
        ntLog(LOG_ERR, "writeConfig failed: %d", rc);
}
