// SPDX-License-Identifier: BSD-3-Clause
// Reconciliation: carries what the gateway reported into config and
// publishes it.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "log.h"
#include "mapping.h"
#include "plugin_internal.h"
#include "raii.h"

namespace {
constexpr unsigned kConfigChangedAlarm = 1;

// An absent string on either side counts as "" and stays so afterwards.
// False when out of memory.
bool emptyIfAbsent(char **s)
{
    if (!*s)
        *s = strdup("");
    return *s != nullptr;
}

// Copies `from` into *to when they differ, saying so in *changed. False
// when out of memory (*to is then as it was).
bool copyIfDifferent(const char *from, char **to, bool *changed)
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

// Behind a second NAT the gateway's address is not the Internet's: the
// mapping is made and published all the same, and said once per address.
void judgeAddress(TraversalState &s, const char *address)
{
    char *judged = s.judgedAddress;
    unsigned char quad[4];
    if (!*address || strcmp(address, judged) == 0 || !readDottedQuad(address, quad))
        return;
    snprintf(judged, sizeof s.judgedAddress, "%s", address);
    const NtAddressVerdict *verdict = addressVerdict(quad);
    if (verdict)
        ntLog(LOG_WARNING, "External IP address %s is not a public address: %s", address, verdict->why);
}

// 0.0.0.0 is what a gateway reports while its WAN has no address (cable
// out, PPP down): nothing reaches the port then, so it is no traversal. The
// mapping stays on the gateway (it serves once the WAN is up) and the flag
// turns active with the first real address, evented or asked for.
bool unspecifiedAddress(const char *address)
{
    unsigned char quad[4];
    return readDottedQuad(address, quad) && (quad[0] | quad[1] | quad[2] | quad[3]) == 0;
}

// What the published flag says: a port that reads as one and an address
// the gateway told, other than "none".
bool publishedAsActive(const TraversalConfig &cfg)
{
    return readPort(cfg.port) != 0 && cfg.externalIP[0] != '\0' && !unspecifiedAddress(cfg.externalIP);
}
} // namespace

void updateStatus(TraversalState &s, TraversalConfig &cfg)
{
    if (!s.mappingActive)
        return;
    if (pluginFlags.restartDue) {
        ntLog(LOG_DEBUG, "Not publishing: a restart for the configured port is due");
        return;
    }

    bool changed = false;
    // Out of memory: publish nothing rather than a half-updated status.
    if (!emptyIfAbsent(&s.currentIP) || !emptyIfAbsent(&cfg.externalIP) ||
        !copyIfDifferent(s.currentIP, &cfg.externalIP, &changed)) {
        ntLog(LOG_ERR, "Out of memory, status not published");
        return;
    }
    if (changed)
        ntLog(LOG_INFO, "External IP address changed to %s", s.currentIP);
    judgeAddress(s, cfg.externalIP);

    if (!emptyIfAbsent(&s.currentPort) || !emptyIfAbsent(&cfg.port) ||
        !copyIfDifferent(s.currentPort, &cfg.port, &changed)) {
        ntLog(LOG_ERR, "Out of memory, status not published");
        return;
    }
    if (changed)
        ntLog(LOG_INFO, "External port changed to %s", s.currentPort);

    bool portLeft = false;
    // The client's name is all the store is told of the protocol.
    int rc = publishStatus(cfg, publishedAsActive(cfg) ? 1 : 0, s.client ? s.client->name : nullptr,
                           &portLeft);
    // Counted once the call has returned: see teardownTraversal.
    ++pluginFlags.statusPublications;
    if (rc != 0)
        ntLog(LOG_ERR, "writeConfig failed: %d", rc);
    // The user set another port while this one was being set up: what a
    // reload does with it (a restart on it when it is a port and not the
    // one in use) is due. The host reloads on the alarm, as it does to
    // retry a refused add; the host's own reload, when one is waiting for
    // the locks, finds the same and the alarm's then changes nothing.
    if (portLeft)
        alarm(kConfigChangedAlarm);
}
