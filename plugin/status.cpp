// Carries what the gateway reported into config and publishes it.
#include <stdlib.h>
#include <string.h>

#include "log.h"
#include "plugin_internal.h"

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
    free(*to);
    *to = copy;
    return true;
}

bool isActive(void)
{
    char *end = nullptr;
    long port = strtol(config.port, &end, 10);
    return end != config.port && port > 0 && config.externalIP[0] != '\0';
}
} // namespace

std::atomic<unsigned> statusPublications;

void updateStatus(void)
{
    TraversalState &s = traversalState;
    if (!s.mappingActive)
        return;

    bool changed = false;
    // Out of memory: publish nothing rather than a half-updated status.
    if (!makePresent(&s.currentIP) || !makePresent(&config.externalIP) ||
        !follow(s.currentIP, &config.externalIP, &changed)) {
        ntLog(LOG_ERR, "Out of memory, status not published");
        return;
    }
    if (changed)
        ntLog(LOG_INFO, "External IP address changed to %s", s.currentIP);

    if (!makePresent(&s.currentPort) || !makePresent(&config.port) ||
        !follow(s.currentPort, &config.port, &changed)) {
        ntLog(LOG_ERR, "Out of memory, status not published");
        return;
    }
    if (changed)
        ntLog(LOG_INFO, "External port changed to %s", s.currentPort);

    int rc = writeConfig(isActive() ? 1 : 0);
    // Counted once the call has returned: see teardownTraversal.
    ++statusPublications;
    if (rc != 0)
        ntLog(LOG_ERR, "writeConfig failed: %d", rc);
}
