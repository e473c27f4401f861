// SPDX-License-Identifier: BSD-3-Clause
// The setup's port choice, pure but for the random draw: the configured
// port or a draw from the range, moved off the ports the gateway lists and
// those it refused.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "log.h"
#include "plugin_internal.h"
#include "raii.h"

namespace {
// When every port of the range may be taken, stop after as many draws as
// the range has ports (at most this many) and handle it like a refused add.
constexpr int64_t kMaxRedraws = 1000;

char *formatPort(int port)
{
    char buf[16];
    snprintf(buf, sizeof buf, "%d", port);
    return strdup(buf);
}

// A set of the ports 0-65535: 8 KiB on the worker's stack, no allocation.
class PortSet {
public:
    void add(int port) { bits_[port >> 3] |= static_cast<unsigned char>(1u << (port & 7)); }
    bool has(int port) const { return bits_[port >> 3] & (1u << (port & 7)); }

private:
    unsigned char bits_[(kMaxPort + 1) / 8] = {};
};
} // namespace

char *drawPort(const PortRange &range)
{
    return formatPort(getRandomPort(range.lo, range.hi));
}

int redrawLimit(const PortRange &range)
{
    int64_t size = static_cast<int64_t>(range.hi) - range.lo + 1;
    return static_cast<int>(size < kMaxRedraws ? size : kMaxRedraws);
}

int portConfigured(const TraversalConfig &cfg)
{
    int configured = readPort(cfg.port);
    // Absent, empty and "0" are the usual "no port configured".
    if (!configured && cfg.port && cfg.port[0] && strcmp(cfg.port, "0") != 0) {
        char shown[NT_SHOWN_TEXT];
        ntLog(LOG_WARNING, "Configured external port is not a port in 1-65535, using a random one: %s",
              shownText(cfg.port, shown, sizeof shown));
    }
    return configured;
}

bool RefusedPorts::has(int port) const
{
    for (int i = 0; i < count; ++i)
        if (ports[i] == port)
            return true;
    return false;
}

void RefusedPorts::add(int port)
{
    if (!port || has(port))
        return;
    if (count == kCapacity) {
        memmove(ports, ports + 1, sizeof ports[0] * (kCapacity - 1));
        --count;
    }
    ports[count++] = port;
}

namespace {
// The first port of the range from `from` on (wrapping round) that is
// neither listed nor refused; 0 when there is none. At most 65535 looks.
int firstFreePort(const PortRange &range, int from, const PortSet &used, const RefusedPorts &refused)
{
    const int64_t size = static_cast<int64_t>(range.hi) - range.lo + 1;
    if (from < range.lo || from > range.hi)
        from = range.lo;
    for (int64_t i = 0; i < size; ++i) {
        int port = static_cast<int>(range.lo + (from - range.lo + i) % size);
        if (port >= 1 && port <= kMaxPort && !used.has(port) && !refused.has(port))
            return port;
    }
    return 0;
}
} // namespace

PortSearch avoidPortsInUse(TraversalState &s, const PortRange &range, const PortMappingNode *list,
                           const RefusedPorts *refused)
{
    // One pass over the listing, then one look per draw: the locks are held
    // meanwhile. By number: a gateway may list "08080" for 8080. An entry
    // without a port that reads as one takes none.
    PortSet used;
    for (const PortMappingNode *n = list; n; n = n->next) {
        int port = readPort(n->entry ? n->entry->externalPort : nullptr);
        if (port)
            used.add(port);
    }
    const int limit = redrawLimit(range);
    int redraws = 0;
    for (;;) {
        const int port = readPort(s.currentPort);
        const bool listed = used.has(port);
        if (!listed && !(refused && refused->has(port)))
            return PortSearch::Free;
        if (listed)
            ntLog(LOG_INFO, "External port %s already in use!", s.currentPort);
        if (redraws++ == limit) {
            // Random draws can keep missing the few ports left: a port the
            // gateway just refused is asked for again only when no other is.
            int left = refused ? firstFreePort(range, port, used, *refused) : 0;
            if (!left) {
                ntLog(LOG_WARNING, "No free external port in %d-%d", range.lo, range.hi);
                return PortSearch::NoneFree;
            }
            char *text = formatPort(left);
            if (!text)
                return PortSearch::OutOfMemory;
            replaceString(&s.currentPort, text);
            return PortSearch::Free;
        }
        char *drawn = drawPort(range);
        if (!drawn)
            return PortSearch::OutOfMemory;
        replaceString(&s.currentPort, drawn);
    }
}

char *choosePort(const TraversalState &s, const TraversalConfig &cfg, const PortRange &range)
{
    int configured = portConfigured(cfg);
    if (configured)
        return formatPort(configured);
    // A reload may have moved the range since that draw.
    int drawn = readPort(s.currentPort);
    if (drawn && drawn >= range.lo && drawn <= range.hi)
        return strdup(s.currentPort);
    return drawPort(range);
}

char *drawRetryPort(const PortRange &range, const RefusedPorts &refused)
{
    // Only the refused ports to avoid: the retry lists the gateway again.
    int drawn = getRandomPort(range.lo, range.hi);
    for (int i = 0; refused.has(drawn) && i < redrawLimit(range); ++i)
        drawn = getRandomPort(range.lo, range.hi);
    if (refused.has(drawn)) {
        const PortSet none;
        int left = firstFreePort(range, drawn, none, refused);
        // A range of refused ports only: the draw stands.
        if (left)
            drawn = left;
    }
    return formatPort(drawn);
}
