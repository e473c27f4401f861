// SPDX-License-Identifier: BSD-3-Clause
// PCP's and NAT-PMP's side of the one mapping (pcp/pcp_client.h speaks
// both): tried at the router when no IGD of it serves, published as an
// IGD's mapping is, renewed by the keeper, deleted by a teardown. Built
// only with NT_PCP; without it nothing here is linked but the two names
// the keeper asks for.
#include "mapping.h"

#if NT_PCP
#include <atomic>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "log.h"
#include "names.h"
#include "pcp_client.h"
#include "raii.h"

namespace {

// What we ask for: RFC 6886 section 3.3's recommended two hours (the
// server may grant less; the keeper renews at half of what it grants).
constexpr uint32_t kAskedLifetime = 7200;
// A delete that the router does not answer (a stop, exit) ends after this:
// the mapping then runs out on the router by itself.
constexpr long long kDeleteBoundMs = 3000;
// A granted external port other than ours is tried once as our port.
constexpr int kPortAttempts = 2;

// stateLock: the mapping as granted, and where and for whom it was made.
PmpMapping held;
char heldRouter[16];
char heldLocal[16];
// stateLock: "no answer" said once until a mapping is made.
bool noAnswerSaid;

std::atomic<long long> deleteDeadline;

long long nowMs(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool deleteOverdue(void)
{
    return nowMs() > deleteDeadline.load();
}

// Not cut short by the stop that asks for it: bounded by its own clock.
int boundedDelete(const char *router, const char *local, const PmpMapping *m)
{
    deleteDeadline.store(nowMs() + kDeleteBoundMs);
    return pmpDelete(router, local, m, deleteOverdue);
}

const char *nameOf(PmpProtocol p)
{
    return p == PmpProtocol::NatPmp ? NT_PROTOCOL_NATPMP : NT_PROTOCOL_PCP;
}

uint32_t pmpGranted(TraversalState &)
{
    return held.lifetime;
}

RenewResult pmpRenew(TraversalState &s, TraversalConfig &cfg, uint32_t *lifetime);
void pmpRemove(TraversalState &);

} // namespace

const MappingClient pcpClient = {NT_PROTOCOL_PCP, pmpGranted, pmpRenew, pmpRemove};
const MappingClient natPmpClient = {NT_PROTOCOL_NATPMP, pmpGranted, pmpRenew, pmpRemove};
const bool otherProtocolsBuiltIn = true;

namespace {

// What the server said, said once where it repeats.
void sayFailure(const char *what, int rc)
{
    if (rc == kPmpStopped)
        return;
    if (rc == kPmpNoAnswer) {
        if (!noAnswerSaid)
            ntLog(LOG_WARNING, "No answer from the router to PCP or NAT-PMP %s", what);
        noAnswerSaid = true;
        return;
    }
    if (rc > kPmpNatPmpResultBase)
        ntLog(LOG_WARNING, "Router refused the NAT-PMP %s: result %d", what, rc - kPmpNatPmpResultBase);
    else if (rc > 0)
        ntLog(LOG_WARNING, "Router refused the PCP %s: result %d", what, rc);
    else
        ntLog(LOG_WARNING, "PCP/NAT-PMP %s failed on our side", what);
}

// Caller holds both locks: the granted mapping becomes the state's and is
// published. False when out of memory (nothing published).
bool takeMapping(TraversalState &s, TraversalConfig &cfg, const PmpMapping &m)
{
    char port[8];
    snprintf(port, sizeof port, "%u", static_cast<unsigned>(m.externalPort));
    char *p = strdup(port);
    if (!p)
        return false;
    replaceString(&s.currentPort, p);
    char address[sizeof m.externalAddress];
    memcpy(address, m.externalAddress, sizeof address);
    address[sizeof address - 1] = '\0';
    if (addressAccepted(address, nameOf(m.protocol))) {
        char *a = strdup(address);
        if (!a)
            return false;
        replaceString(&s.currentIP, a);
    }
    if (!s.currentIP && !(s.currentIP = strdup("")))
        return false;
    held = m;
    s.client = m.protocol == PmpProtocol::NatPmp ? &natPmpClient : &pcpClient;
    s.mappingActive = 1;
    updateStatus(s, cfg);
    return true;
}

RenewResult pmpRenew(TraversalState &s, TraversalConfig &cfg, uint32_t *lifetime)
{
    PmpMapping m = held;
    bool back = false;
    int rc = pmpMap(heldRouter, heldLocal, m.internalPort, kAskedLifetime, stopAsked, &m, &back);
    if (rc > 0) {
        // The router no longer grants it: set up afresh (a new nonce).
        sayFailure("renewal", rc);
        int w = writeConfigActive(0);
        if (w != 0)
            ntLog(LOG_ERR, "writeConfigActive failed: %d", w);
        held = PmpMapping{};
        s.mappingActive = 0;
        s.client = nullptr;
        keeperIgdFailed();
        return RenewResult::Lost;
    }
    if (rc != 0) {
        sayFailure("renewal", rc);
        return RenewResult::NoAnswer;
    }
    if (back)
        ntLog(LOG_INFO, "Router lost its mappings (its epoch went back): port mapping set up again via %s",
              nameOf(m.protocol));
    if (!takeMapping(s, cfg, m))
        ntLog(LOG_ERR, "Out of memory, status not published");
    *lifetime = m.lifetime;
    return RenewResult::Renewed;
}

void pmpRemove(TraversalState &)
{
    if (held.protocol == PmpProtocol::None)
        return;
    int rc = boundedDelete(heldRouter, heldLocal, &held);
    if (rc != 0)
        ntLog(LOG_INFO, "Port mapping %u not confirmed deleted via %s: it runs out in %u s",
              static_cast<unsigned>(held.externalPort), nameOf(held.protocol), held.lifetime);
    held = PmpMapping{};
}

// Whether an attempt may map now: no mapping, no IGD setup running or
// holding a mapping, no stop. Caller holds both locks.
bool attemptFits(const TraversalState &s, const TraversalConfig &cfg)
{
    Phase p = phaseOf(s);
    return cfg.enabled && !stopAsked() && !s.setupPending && (p == Phase::Idle || p == Phase::Refused) &&
           !pluginFlags.restartDue;
}

// The port to ask for: a configured one, else the one drawn for the
// setup, else a new draw. 0 when out of memory.
uint16_t portToAsk(TraversalState &s, const TraversalConfig &cfg)
{
    int port = portConfigured(cfg);
    if (port)
        return static_cast<uint16_t>(port);
    PortRange range = readPortRange(cfg);
    port = readPort(s.currentPort);
    if (port && port >= range.lo && port <= range.hi)
        return static_cast<uint16_t>(port);
    char *drawn = drawPort(range);
    if (!drawn)
        return 0;
    replaceString(&s.currentPort, drawn);
    return static_cast<uint16_t>(readPort(s.currentPort));
}

// A Refused IGD setup gives way: its gateway, service and any lost add go.
void letIgdGo(TraversalState &s)
{
    if (s.unconfirmed && s.wanService)
        (void)deleteOurMapping(s.clientHandle, s.wanService, s.unconfirmed);
    freePortMapping(s.unconfirmed);
    s.unconfirmed = nullptr;
    dropSubscription(s);
    freeUpnpService(s.wanService);
    s.wanService = nullptr;
    if (s.gateway)
        UpnpDiscovery_delete(s.gateway);
    s.gateway = nullptr;
    s.unreadDescriptions = 0;
}

} // namespace

bool tryOtherProtocols(void)
{
    TraversalState &s = traversalState;
    TraversalConfig &cfg = configRecord();
    char router[16], local[16];
    uint16_t port;
    bool configured;
    unsigned generation;
    {
        BothLocks locks(s, cfg);
        if (!attemptFits(s, cfg))
            return false;
        unsigned char quad[4];
        const char *serverIP = UpnpGetServerIpAddress();
        if (!cfg.router || !readDottedQuad(cfg.router, quad) || !serverIP || !readDottedQuad(serverIP, quad)) {
            ntLog(LOG_DEBUG, "No router or local address for PCP/NAT-PMP");
            return false;
        }
        snprintf(router, sizeof router, "%s", cfg.router);
        snprintf(local, sizeof local, "%s", serverIP);
        configured = portConfigured(cfg) != 0;
        port = portToAsk(s, cfg);
        generation = pluginFlags.generation;
        if (!port)
            return false;
    }
    PmpMapping m{};
    int rc = 0;
    for (int attempt = 0; attempt < kPortAttempts; ++attempt) {
        m = PmpMapping{};
        m.internalPort = port;
        m.externalPort = port;
        rc = pmpMap(router, local, port, kAskedLifetime, stopAsked, &m, nullptr);
        if (rc != 0 || m.externalPort == port)
            break;
        // Our port is the one the host serves on, inside and out alike.
        ntLog(LOG_INFO, "Router gave external port %u for %u via %s: asking for %s", m.externalPort, port,
              nameOf(m.protocol), configured ? "nothing else" : "that one");
        (void)boundedDelete(router, local, &m);
        rc = kPmpFailed;
        if (configured || attempt + 1 == kPortAttempts)
            break;
        port = m.externalPort;
    }
    BothLocks locks(s, cfg);
    if (rc != 0) {
        sayFailure("mapping", rc);
        return false;
    }
    if (!attemptFits(s, cfg) || pluginFlags.generation != generation) {
        // UPnP first: an IGD chosen meanwhile keeps the router's table ours
        // alone; a stop leaves nothing behind.
        ntLog(LOG_INFO, "Mapping via %s not used: %s", nameOf(m.protocol),
              stopAsked() ? "the traversal is stopping" : "an IGD of the router was chosen meanwhile");
        (void)boundedDelete(router, local, &m);
        return false;
    }
    if (phaseOf(s) == Phase::Refused)
        letIgdGo(s);
    snprintf(heldRouter, sizeof heldRouter, "%s", router);
    snprintf(heldLocal, sizeof heldLocal, "%s", local);
    noAnswerSaid = false;
    if (!takeMapping(s, cfg, m)) {
        ntLog(LOG_ERR, "Out of memory, status not published");
        (void)boundedDelete(router, local, &m);
        held = PmpMapping{};
        s.mappingActive = 0;
        s.client = nullptr;
        return false;
    }
    ntLog(LOG_INFO, "Port mapping via %s: %s:%u to %s:%u for %u s", nameOf(m.protocol),
          s.currentIP[0] ? s.currentIP : "(address not told)", m.externalPort, local, m.internalPort,
          m.lifetime);
    keeperMapped(s);
    return true;
}

#else

const bool otherProtocolsBuiltIn = false;

bool tryOtherProtocols(void)
{
    return false;
}

#endif
