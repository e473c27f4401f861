/* SPDX-License-Identifier: BSD-3-Clause */
// Why our own client: Debian's libnatpmp (libnatpmp1 20150609, 31 KiB
// installed) speaks NAT-PMP only: no PCP, and so no nonce. Its reader
// checks the reply's source address but not its port, length, that the
// opcode is the one asked (any of 128-130 passes) or the internal port;
// its nine tries take over two minutes, and the waiting is its caller's
// select() on a timeout it computes, with no stop to ask. PCP has no
// Debian library. The two wire formats share the port and the version
// byte, so one small client (this file and pcp_wire.cpp: 8.8 KB of text
// on x86-64) speaks both, with the checks the LAN needs and the stop.
//
// Retransmission bounds, ours to choose: PCP sends at 0 s, ~3 s and ~9 s
// (IRT 3 s, doubling, each interval times 1 +- 0.1) and gives up at 12 s:
// two lost datagrams are survived, a PCP-only router that drops the first
// request is mapped at ~3 s, and a LAN with neither protocol is known as
// such 12 s after the first request. NAT-PMP sends at 0, 0.25, 0.75, 1.75
// and 3.75 s and gives up at 7.75 s: it is only asked after a server has
// answered (its refusal of PCP, or a NAT-PMP mapping it holds), so five
// tries are plenty, and the worst first map (PCP refused at once, then a
// silent NAT-PMP) ends within 8 s.
#include "pcp_client.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "log.h"
#include "names.h"
#include "pcp_query.h"
#include "pcp_wire.h"

namespace {

struct Schedule {
    int firstMs;    // the first interval
    int sends;      // requests at most
    int totalMs;    // the whole exchange's bound
    bool randomise; // each interval times 1 +- 0.1
};
constexpr Schedule kPcpSchedule = {3000, 3, 12000, true};
constexpr Schedule kNatPmpSchedule = {250, 5, 7750, false};
constexpr int kStopSliceMs = 100;
constexpr uint32_t kDropLogSeconds = 60;

long long nowMs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool randomBytes(void *buf, size_t size)
{
    uint8_t *p = static_cast<uint8_t *>(buf);
    while (size > 0) {
        const ssize_t n = getrandom(p, size, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// The last minute (monotonic seconds + 1, 0: never) each kind was logged;
// any thread may drop a datagram, so the slot is taken atomically.
uint32_t dropLogged[static_cast<int>(PmpDrop::Count)];

void logDrop(PmpDrop why, const sockaddr_in &from)
{
    const uint32_t now = static_cast<uint32_t>(nowMs() / 1000) + 1;
    uint32_t *slot = &dropLogged[static_cast<int>(why)];
    uint32_t last = __atomic_load_n(slot, __ATOMIC_RELAXED);
    if (last != 0 && now - last < kDropLogSeconds)
        return;
    if (!__atomic_compare_exchange_n(slot, &last, now, false, __ATOMIC_RELAXED,
                                     __ATOMIC_RELAXED))
        return;
    char text[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
    ntLog(LOG_DEBUG, "PCP/NAT-PMP datagram from %s:%u dropped: %s", text,
          static_cast<unsigned>(ntohs(from.sin_port)), pmpDropText(why));
}

bool readAddress(const char *text, uint32_t *address)
{
    in_addr a;
    if (!text || inet_pton(AF_INET, text, &a) != 1)
        return false;
    *address = a.s_addr;
    return true;
}

// What an exchange waits for: the reply to the one request it sends.
struct Expect {
    enum Kind { PcpMap, NatPmpMap, NatPmpAddress } kind;
    const PcpMapRequest *pcp;
    uint16_t internalPort;
    uint32_t lifetime;
};

PmpDrop decode(const Expect &e, const uint8_t *data, size_t size, PmpReply *reply)
{
    switch (e.kind) {
    case Expect::PcpMap: return pcpDecodeMap(data, size, *e.pcp, reply);
    case Expect::NatPmpMap: return natPmpDecodeMap(data, size, e.internalPort, e.lifetime, reply);
    case Expect::NatPmpAddress: return natPmpDecodeAddress(data, size, reply);
    }
    return PmpDrop::Opcode;
}

// A UDP socket from our address to router:5351. Connected, so the kernel
// delivers only the router's datagrams; each is still checked.
int openSocket(uint32_t local, uint32_t router)
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        ntLog(LOG_ERR, "PCP/NAT-PMP: cannot open a socket: %m");
        return -1;
    }
    sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = local;
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        ntLog(LOG_ERR, "PCP/NAT-PMP: cannot bind to the device's address: %m");
        close(fd);
        return -1;
    }
    a.sin_addr.s_addr = router;
    a.sin_port = htons(kPmpServerPort);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        ntLog(LOG_ERR, "PCP/NAT-PMP: cannot reach the router: %m");
        close(fd);
        return -1;
    }
    return fd;
}

int nextInterval(const Schedule &s, int previous)
{
    int ms = previous ? previous * 2 : s.firstMs;
    if (s.randomise) {
        uint16_t r = 0;
        randomBytes(&r, sizeof r); // without randomness: the plain interval
        const int perMille = static_cast<int>(r % 201) - 100;
        ms += ms * perMille / 1000;
    }
    return ms;
}

// Sends request by s until a datagram that e accepts comes from router:5351.
int exchange(int fd, uint32_t router, const uint8_t *request, size_t size, const Schedule &s,
             bool (*stop)(void), const Expect &e, PmpReply *reply)
{
    const long long start = nowMs();
    const long long deadline = start + s.totalMs;
    long long nextSend = start;
    int sent = 0;
    int interval = 0;
    uint8_t buf[kPcpMaxSize + 4];
    for (;;) {
        if (stop && stop())
            return kPmpStopped;
        long long t = nowMs();
        if (t >= deadline)
            return kPmpNoAnswer;
        if (sent < s.sends && t >= nextSend) {
            // A failed send (no route yet, a late ICMP error) is a lost
            // datagram: the schedule goes on.
            while (send(fd, request, size, 0) < 0 && errno == EINTR) {
            }
            ++sent;
            interval = nextInterval(s, interval);
            nextSend = t + interval;
        }
        const long long until = sent < s.sends && nextSend < deadline ? nextSend : deadline;
        long long wait = until - t;
        if (wait > kStopSliceMs)
            wait = kStopSliceMs;
        pollfd p = {fd, POLLIN, 0};
        const int ready = poll(&p, 1, static_cast<int>(wait < 0 ? 0 : wait));
        if (ready <= 0)
            continue;
        for (;;) {
            sockaddr_in from;
            socklen_t fromSize = sizeof from;
            memset(&from, 0, sizeof from);
            const ssize_t n = recvfrom(fd, buf, sizeof buf, MSG_DONTWAIT | MSG_TRUNC,
                                       reinterpret_cast<sockaddr *>(&from), &fromSize);
            if (n < 0) {
                if (errno == EINTR || errno == ECONNREFUSED)
                    continue;
                break;
            }
            if (fromSize != sizeof from || from.sin_family != AF_INET ||
                from.sin_addr.s_addr != router || from.sin_port != htons(kPmpServerPort)) {
                logDrop(PmpDrop::Source, from);
                continue;
            }
            if (static_cast<size_t>(n) > kPcpMaxSize) {
                logDrop(PmpDrop::Length, from);
                continue;
            }
            const PmpDrop why = decode(e, buf, static_cast<size_t>(n), reply);
            if (why == PmpDrop::None)
                return 0;
            logDrop(why, from);
        }
    }
}

bool nonceSet(const uint8_t nonce[12])
{
    for (int i = 0; i < 12; ++i)
        if (nonce[i])
            return true;
    return false;
}

// The epoch check against what mapping held, then the new epoch recorded.
void takeEpoch(PmpMapping *m, PmpProtocol protocol, uint32_t epoch, bool *lost)
{
    const long long t = nowMs();
    if (m->epochSeenMs != 0 && m->protocol == protocol &&
        pmpEpochLost(protocol, m->epoch, m->epochSeenMs, epoch, t))
        *lost = true;
    m->epoch = epoch;
    m->epochSeenMs = t;
}

void showAddress(uint32_t address, char out[16])
{
    if (!inet_ntop(AF_INET, &address, out, 16))
        out[0] = '\0';
}

int natPmpMap(int fd, uint32_t router, uint16_t internalPort, uint32_t lifetime,
              bool (*stop)(void), PmpMapping *m, bool *lost)
{
    uint8_t request[kNatPmpMapRequestSize];
    natPmpEncodeMap(internalPort, m->externalPort, lifetime, request, sizeof request);
    const Expect e = {Expect::NatPmpMap, nullptr, internalPort, lifetime};
    PmpReply reply;
    int rc = exchange(fd, router, request, sizeof request, kNatPmpSchedule, stop, e, &reply);
    if (rc != 0)
        return rc;
    if (reply.result != 0)
        return kPmpNatPmpResultBase + reply.result;
    takeEpoch(m, PmpProtocol::NatPmp, reply.epoch, lost);
    m->protocol = PmpProtocol::NatPmp;
    m->internalPort = internalPort;
    m->externalPort = reply.externalPort;
    m->lifetime = reply.lifetime;

    uint8_t ask[kNatPmpAddressRequestSize];
    natPmpEncodeAddress(ask, sizeof ask);
    const Expect ea = {Expect::NatPmpAddress, nullptr, 0, 0};
    rc = exchange(fd, router, ask, sizeof ask, kNatPmpSchedule, stop, ea, &reply);
    if (rc != 0)
        return rc;
    if (reply.result != 0)
        return kPmpNatPmpResultBase + reply.result;
    takeEpoch(m, PmpProtocol::NatPmp, reply.epoch, lost);
    showAddress(reply.externalAddress, m->externalAddress);
    return 0;
}

} // namespace

extern "C" {

int pmpMap(const char *router, const char *internalAddress, uint16_t internalPort,
           uint32_t lifetime, bool (*stop)(void), PmpMapping *mapping, bool *epochWentBack)
{
    uint32_t routerAddress = 0;
    uint32_t local = 0;
    if (!mapping || internalPort == 0 || lifetime == 0 || !readAddress(router, &routerAddress) ||
        !readAddress(internalAddress, &local)) {
        // The values are not shown: a text that is no dotted quad may hold anything.
        ntLog(LOG_ERR, "PCP/NAT-PMP: no mapping asked: the router or the device's address is "
                       "no dotted quad, or port %u or lifetime %u is 0",
              static_cast<unsigned>(internalPort), static_cast<unsigned>(lifetime));
        return kPmpFailed;
    }
    PmpMapping work = *mapping;
    bool lost = false;
    if (work.protocol == PmpProtocol::None)
        memset(work.nonce, 0, sizeof work.nonce);
    if (work.protocol != PmpProtocol::NatPmp && !nonceSet(work.nonce) &&
        !randomBytes(work.nonce, sizeof work.nonce)) {
        ntLog(LOG_ERR, "PCP: no random nonce: %m");
        return kPmpFailed;
    }
    const int fd = openSocket(local, routerAddress);
    if (fd < 0)
        return kPmpFailed;

    int rc = 0;
    bool natPmp = work.protocol == PmpProtocol::NatPmp;
    if (!natPmp) {
        PcpMapRequest request;
        memset(&request, 0, sizeof request);
        request.lifetime = lifetime;
        request.clientAddress = local;
        memcpy(request.nonce, work.nonce, sizeof request.nonce);
        request.internalPort = internalPort;
        request.suggestedPort = work.externalPort;
        if (work.protocol == PmpProtocol::Pcp)
            readAddress(work.externalAddress, &request.suggestedAddress);
        uint8_t packet[kPcpMapSize];
        pcpEncodeMap(request, packet, sizeof packet);
        const Expect e = {Expect::PcpMap, &request, internalPort, lifetime};
        PmpReply reply;
        rc = exchange(fd, routerAddress, packet, sizeof packet, kPcpSchedule, stop, e, &reply);
        if (rc == 0 && reply.unsupportedVersion) {
            // A PCP mapping's server that now speaks only NAT-PMP has been
            // replaced or reset: its mapping is gone either way.
            if (work.protocol == PmpProtocol::Pcp)
                lost = true;
            ntLog(LOG_DEBUG, "PCP refused by the router (version 0): NAT-PMP");
            work.protocol = PmpProtocol::None;
            work.epochSeenMs = 0;
            memset(work.nonce, 0, sizeof work.nonce);
            natPmp = true;
        } else if (rc == 0 && reply.result != 0) {
            rc = reply.result;
        } else if (rc == 0) {
            takeEpoch(&work, PmpProtocol::Pcp, reply.epoch, &lost);
            work.protocol = PmpProtocol::Pcp;
            work.internalPort = internalPort;
            work.externalPort = reply.externalPort;
            work.lifetime = reply.lifetime;
            showAddress(reply.externalAddress, work.externalAddress);
        }
    }
    if (natPmp)
        rc = natPmpMap(fd, routerAddress, internalPort, lifetime, stop, &work, &lost);
    close(fd);
    if (rc == kPmpNoAnswer)
        ntLog(LOG_DEBUG, "No PCP/NAT-PMP answer from %s", router);
    if (rc != 0)
        return rc;
    *mapping = work;
    if (epochWentBack)
        *epochWentBack = lost;
    return 0;
}

int pmpDelete(const char *router, const char *internalAddress, const PmpMapping *mapping,
              bool (*stop)(void))
{
    uint32_t routerAddress = 0;
    uint32_t local = 0;
    if (!mapping || !readAddress(router, &routerAddress) || !readAddress(internalAddress, &local))
        return kPmpFailed;
    if (mapping->protocol == PmpProtocol::None)
        return 0;
    const int fd = openSocket(local, routerAddress);
    if (fd < 0)
        return kPmpFailed;
    PmpReply reply;
    int rc;
    if (mapping->protocol == PmpProtocol::Pcp) {
        PcpMapRequest request;
        memset(&request, 0, sizeof request);
        request.clientAddress = local;
        memcpy(request.nonce, mapping->nonce, sizeof request.nonce);
        request.internalPort = mapping->internalPort;
        request.suggestedPort = mapping->externalPort;
        readAddress(mapping->externalAddress, &request.suggestedAddress);
        uint8_t packet[kPcpMapSize];
        pcpEncodeMap(request, packet, sizeof packet);
        const Expect e = {Expect::PcpMap, &request, mapping->internalPort, 0};
        rc = exchange(fd, routerAddress, packet, sizeof packet, kPcpSchedule, stop, e, &reply);
        if (rc == 0 && reply.unsupportedVersion)
            rc = 0; // a server that no longer speaks PCP holds no PCP mapping
        else if (rc == 0)
            rc = reply.result;
    } else {
        uint8_t packet[kNatPmpMapRequestSize];
        natPmpEncodeMap(mapping->internalPort, 0, 0, packet, sizeof packet);
        const Expect e = {Expect::NatPmpMap, nullptr, mapping->internalPort, 0};
        rc = exchange(fd, routerAddress, packet, sizeof packet, kNatPmpSchedule, stop, e, &reply);
        if (rc == 0 && reply.result != 0)
            rc = kPmpNatPmpResultBase + reply.result;
    }
    close(fd);
    return rc;
}

int pmpOpenAnnouncements(void)
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    const int on = 1;
    sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(kPmpAnnouncePort);
    a.sin_addr.s_addr = htonl(INADDR_ALLHOSTS_GROUP);
    ip_mreq group;
    memset(&group, 0, sizeof group);
    group.imr_multiaddr.s_addr = htonl(INADDR_ALLHOSTS_GROUP);
    group.imr_interface.s_addr = htonl(INADDR_ANY);
    // Bound to the group's address: only what is sent to 224.0.0.1:5350
    // arrives, and other programs of the device may listen as well.
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group) != 0) {
        ntLog(LOG_WARNING, "PCP/NAT-PMP: cannot listen for the router's announcements: %m");
        close(fd);
        return -1;
    }
    return fd;
}

int pmpReadAnnouncement(int fd, const char *router, uint32_t *epoch)
{
    uint8_t buf[kPcpMaxSize + 4];
    sockaddr_in from;
    socklen_t fromSize = sizeof from;
    memset(&from, 0, sizeof from);
    ssize_t n;
    do {
        n = recvfrom(fd, buf, sizeof buf, MSG_DONTWAIT | MSG_TRUNC,
                     reinterpret_cast<sockaddr *>(&from), &fromSize);
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        return -1;
    uint32_t routerAddress = 0;
    if (!readAddress(router, &routerAddress) || fromSize != sizeof from ||
        from.sin_family != AF_INET || from.sin_addr.s_addr != routerAddress ||
        from.sin_port != htons(kPmpServerPort)) {
        logDrop(PmpDrop::Source, from);
        return 0;
    }
    if (static_cast<size_t>(n) > kPcpMaxSize) {
        logDrop(PmpDrop::Length, from);
        return 0;
    }
    PmpReply reply;
    const PmpDrop why = pmpDecodeAnnouncement(buf, static_cast<size_t>(n), &reply);
    if (why != PmpDrop::None) {
        logDrop(why, from);
        return 0;
    }
    if (epoch)
        *epoch = reply.epoch;
    return 1;
}

bool pmpEpochWentBack(const PmpMapping *mapping, uint32_t epoch, long long nowMs)
{
    if (!mapping || mapping->protocol == PmpProtocol::None || mapping->epochSeenMs == 0)
        return false;
    return pmpEpochLost(mapping->protocol, mapping->epoch, mapping->epochSeenMs, epoch, nowMs);
}

long long pmpNowMs(void) { return nowMs(); }

static_assert(PMP_QUERY_FAILED == kPmpFailed && PMP_QUERY_NO_ANSWER == kPmpNoAnswer &&
                  PMP_QUERY_STOPPED == kPmpStopped &&
                  PMP_QUERY_RESULT_BASE == kPmpNatPmpResultBase,
              "pcp_query.h's codes are the client's");

// NAT-PMP's opcode 0 rather than PCP: it is the one request of either
// protocol that asks for the address alone and leaves no state at the
// router (PCP's ANNOUNCE carries no address; a MAP would create a mapping
// to delete). miniupnpd and NAT-PMP-only servers answer it; a PCP-only
// server is not found by it.
int pmpQueryExternalAddress(const char *router, const char *internalAddress, bool (*stop)(void),
                            int timeoutMs, char out[16], const char **protocol)
{
    uint32_t routerAddress = 0;
    uint32_t local = 0;
    if (out)
        out[0] = '\0';
    if (!out || !readAddress(router, &routerAddress) || !readAddress(internalAddress, &local))
        return kPmpFailed;
    const int fd = openSocket(local, routerAddress);
    if (fd < 0)
        return kPmpFailed;
    uint8_t ask[kNatPmpAddressRequestSize];
    natPmpEncodeAddress(ask, sizeof ask);
    const Expect e = {Expect::NatPmpAddress, nullptr, 0, 0};
    PmpReply reply;
    Schedule s = kNatPmpSchedule;
    if (timeoutMs > 0 && timeoutMs < s.totalMs)
        s.totalMs = timeoutMs;
    int rc = exchange(fd, routerAddress, ask, sizeof ask, s, stop, e, &reply);
    close(fd);
    if (rc == 0 && reply.result != 0)
        rc = kPmpNatPmpResultBase + reply.result;
    if (rc == kPmpNoAnswer)
        ntLog(LOG_DEBUG, "No NAT-PMP answer from %s", router);
    if (rc != 0)
        return rc;
    showAddress(reply.externalAddress, out);
    if (protocol)
        *protocol = NT_PROTOCOL_NATPMP;
    return out[0] ? 0 : kPmpFailed;
}

} // extern "C"
