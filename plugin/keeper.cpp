// SPDX-License-Identifier: BSD-3-Clause
// The keeper: the plug-in's one timer thread. It renews a mapping that has
// a lifetime before the router lets it go, tries the other protocols at
// the router when no IGD serves, fetches a description that could not be
// read again, searches again while no gateway answers, checks our IGD
// mapping a random while after the router seems to have restarted, and
// (with a PCP or NAT-PMP mapping) listens for the router's announcements.
// It sleeps in poll() with no time-out while there is nothing to keep, so
// an IGD mapping for good costs no wake-up at all.
#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include "log.h"
#include "mapping.h"
#include "raii.h"

#if NT_PCP
#include "pcp_client.h"
#endif

namespace {

// The other protocols are tried this long after a search began, unless an
// IGD of the router was chosen by then: a router's IGD that answers at all
// answers a search within a second or two (miniupnpd at once), the router
// may also be one whose pupnp waits up to 26 s, and a device must be
// mapped within 10 s of its start. An IGD chosen while the attempt is on
// the wire still wins: its mapping is deleted again (tryOtherProtocols).
constexpr long long kOthersDelayMs = 2000;
// Devices of one product boot in the same second and share the router:
// each waits up to this much more, drawn per device.
constexpr long long kOthersSpreadMs = 1000;
// A renewal comes at half the lifetime, less up to an eighth of the
// lifetime drawn per renewal, so that devices that mapped together do not
// renew together.
constexpr uint32_t kRenewSpreadDivisor = 8;
// Unanswered renewals are tried again at half of what is left, never more
// often than this; a lifetime that ran out is tried at this pace.
constexpr long long kRetryFloorMs = 2000;
constexpr long long kExpiredRetryMs = 30000;
// The router's announcement (it restarted, or its address changed) is
// answered after a random delay up to this (RFC 6887 section 14.1.3 asks
// for a spread, so that every client does not answer at once).
constexpr long long kAnnouncementSpreadMs = 2000;

// Library-lifetime, as the gate: never destroyed. Lock order: stateLock,
// config.lock, then keeperMutex, which is never held while waiting for
// another lock.
pthread_mutex_t keeperMutex = PTHREAD_MUTEX_INITIALIZER;
struct Keeper {
    pthread_t thread;
    bool running;       // a thread was started and not yet joined
    bool quitting;
    int wakeFd;         // eventfd: a deadline moved, or quit
    long long renewAt;  // CLOCK_MONOTONIC ms; 0: none
    unsigned renewGeneration;
    uint32_t lifetime;  // what the mapping was last granted, seconds
    long long expiresAt;
    long long othersAt;
    bool listening;     // the mapping is PCP's or NAT-PMP's: announcements count
    long long describeAt;  // a description's retry; 0: none
    unsigned describeGeneration;
    long long searchAt;    // the next search while no gateway is chosen; 0: none
    // The check of our IGD mapping after the gateway's evidence of a
    // restart (keeperCheckGateway): when, for which generation, after what.
    long long checkAt;
    unsigned checkGeneration;
    GatewayEvidence checkEvidence;
    char checkSaid[kEvidenceTextSize];
} keeper = {pthread_t{}, false, false, -1, 0, 0, 0, 0, 0, false, 0, 0, 0, 0, 0, GatewayEvidence::Announcement, ""};

long long nowMs(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Drawn from the kernel, per device (a seed from the clock would be the
// same on devices booted together); the clock only when that fails.
long long randomBelow(long long bound)
{
    if (bound <= 0)
        return 0;
    uint32_t r;
    if (getrandom(&r, sizeof r, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof r)) {
        struct timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        r = static_cast<uint32_t>(ts.tv_nsec);
    }
    return static_cast<long long>(r % static_cast<uint64_t>(bound));
}

// Caller holds keeperMutex.
void wake(void)
{
    if (keeper.wakeFd >= 0) {
        uint64_t one = 1;
        ssize_t n = write(keeper.wakeFd, &one, sizeof one);
        (void)n; // a counter already set wakes it just as well
    }
}

// Caller holds keeperMutex: starts the thread when none runs.
void ensureThread(void)
{
    if (keeper.running)
        return;
    keeper.wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (keeper.wakeFd < 0) {
        ntLog(LOG_ERR, "Failed to start the mapping keeper: %d", errno);
        return;
    }
    keeper.quitting = false;
    int rc = pthread_create(&keeper.thread, nullptr, keeperThreadBody, nullptr);
    if (rc != 0) {
        ntLog(LOG_ERR, "Failed to start the mapping keeper: %d", rc);
        close(keeper.wakeFd);
        keeper.wakeFd = -1;
        return;
    }
    keeper.running = true;
}

// Caller holds keeperMutex.
void armRenewal(long long at, unsigned generation)
{
    keeper.renewAt = at;
    keeper.renewGeneration = generation;
    ensureThread();
    wake();
}

// When a lifetime granted now is renewed.
long long renewalDue(uint32_t lifetime, long long now)
{
    long long half = static_cast<long long>(lifetime) * 500;
    long long at = half - randomBelow(static_cast<long long>(lifetime) * 1000 / kRenewSpreadDivisor);
    return now + (at < 1000 ? 1000 : at);
}

// Caller holds stateLock and keeperMutex.
void keepLifetime(uint32_t lifetime, unsigned generation)
{
    long long now = nowMs();
    keeper.lifetime = lifetime;
    keeper.expiresAt = lifetime ? now + static_cast<long long>(lifetime) * 1000 : 0;
    if (lifetime)
        armRenewal(renewalDue(lifetime, now), generation);
    else
        keeper.renewAt = 0;
}

// A renewal got no answer: again at half of what is left.
long long retryDue(long long now)
{
    long long left = keeper.expiresAt - now;
    if (left <= 0)
        return now + kExpiredRetryMs;
    return now + (left / 2 > kRetryFloorMs ? left / 2 : kRetryFloorMs);
}

void runRenewal(unsigned generation)
{
    TraversalState &s = traversalState;
    BothLocks locks(s, configRecord());
    if (phaseOf(s) != Phase::Active || stopAsked() || pluginFlags.generation != generation || !s.client)
        return;
    uint32_t lifetime = 0;
    RenewResult r = s.client->renew(s, configRecord(), &lifetime);
    bool ranOut = false;
    {
        ScopedLock k(&keeperMutex);
        switch (r) {
        case RenewResult::Renewed:
            ntLog(LOG_DEBUG, "Port mapping %s renewed via %s for %u s", orNull(s.currentPort), s.client->name,
                  lifetime);
            keepLifetime(lifetime, generation);
            break;
        case RenewResult::NoAnswer:
            if (stopAsked())
                break;
            ntLog(LOG_INFO, "Port mapping %s not renewed via %s: trying again", orNull(s.currentPort),
                  s.client->name);
            armRenewal(retryDue(nowMs()), generation);
            break;
        case RenewResult::Refused:
            if (stopAsked())
                break;
            // Refused until the lease ran out: the router holds nothing of
            // ours now, and only a setup (with its fallbacks) maps again.
            ranOut = keeper.expiresAt && nowMs() >= keeper.expiresAt;
            if (ranOut)
                break;
            ntLog(LOG_WARNING, "Port mapping %s not renewed via %s: the gateway refused it, trying again",
                  orNull(s.currentPort), s.client->name);
            armRenewal(retryDue(nowMs()), generation);
            break;
        case RenewResult::Lost:
            // Set up again by the client; its new mapping arms the keeper.
            break;
        }
    }
    // keeperMutex is never held over another lock or an exchange.
    if (ranOut) {
        ntLog(LOG_INFO, "Port mapping %s ran out on the gateway: setting it up again", orNull(s.currentPort));
        setUpAgain(s);
    }
}

#if NT_PCP
// The announcement socket, open while a PCP or NAT-PMP mapping is kept.
// Keeper thread only.
int announcements = -1;

void followAnnouncements(bool wanted)
{
    if (wanted && announcements < 0) {
        announcements = pmpOpenAnnouncements();
        if (announcements < 0)
            ntLog(LOG_INFO, "Router announcements cannot be heard: the mapping is renewed on time only");
    } else if (!wanted && announcements >= 0) {
        close(announcements);
        announcements = -1;
    }
}

// A valid announcement from the router: the mapping is set up again (the
// renewal does it) after a short spread.
void readAnnouncements(void)
{
    char router[16] = "";
    {
        TraversalState &s = traversalState;
        BothLocks locks(s, configRecord());
        if (phaseOf(s) != Phase::Active || !s.client || s.client == &upnpClient || !configRecord().router)
            router[0] = '\0';
        else
            snprintf(router, sizeof router, "%s", configRecord().router);
    }
    uint32_t epoch = 0;
    bool heard = false;
    for (int i = 0; i < 16; ++i) {
        int r = pmpReadAnnouncement(announcements, router[0] ? router : "0.0.0.0", &epoch);
        if (r < 0)
            break;
        heard = heard || r == 1;
    }
    if (!heard || !router[0])
        return;
    ntLog(LOG_INFO, "Announcement from the router (epoch %u): setting the mapping up again", epoch);
    ScopedLock k(&keeperMutex);
    keeper.renewAt = nowMs() + randomBelow(kAnnouncementSpreadMs);
}
#endif

} // namespace

void keeperMapped(TraversalState &s)
{
    uint32_t lifetime = s.client && s.client->granted ? s.client->granted(s) : 0;
    ScopedLock k(&keeperMutex);
    keeper.listening = s.client && s.client != &upnpClient;
    keeper.othersAt = 0;
    keepLifetime(lifetime, pluginFlags.generation);
    if (keeper.listening)
        wake();
}

void keeperSearchStarted(void)
{
    if (!otherProtocolsBuiltIn)
        return;
    ScopedLock k(&keeperMutex);
    keeper.othersAt = nowMs() + kOthersDelayMs + randomBelow(kOthersSpreadMs);
    ensureThread();
    wake();
}

void keeperIgdFailed(void)
{
    if (!otherProtocolsBuiltIn)
        return;
    ScopedLock k(&keeperMutex);
    keeper.othersAt = nowMs();
    ensureThread();
    wake();
}

void keeperStop(void)
{
    pthread_t thread;
    {
        ScopedLock k(&keeperMutex);
        if (!keeper.running)
            return;
        keeper.quitting = true;
        wake();
        thread = keeper.thread;
    }
    pthread_join(thread, nullptr);
    ScopedLock k(&keeperMutex);
    close(keeper.wakeFd);
    keeper = Keeper{pthread_t{}, false, false, -1, 0, 0, 0, 0, 0, false, 0, 0, 0, 0, 0, GatewayEvidence::Announcement, ""};
}

void keeperRetryDescription(long long delayMs, unsigned generation)
{
    ScopedLock k(&keeperMutex);
    keeper.describeAt = nowMs() + delayMs;
    keeper.describeGeneration = generation;
    ensureThread();
    wake();
}

void keeperCheckGateway(const char *said, GatewayEvidence evidence, unsigned generation)
{
    ScopedLock k(&keeperMutex);
    if (keeper.checkAt && keeper.checkGeneration == generation) {
        // One check for all the evidence until it is made; the one that
        // asks most of it is what it acts on.
        if (static_cast<int>(evidence) > static_cast<int>(keeper.checkEvidence)) {
            keeper.checkEvidence = evidence;
            snprintf(keeper.checkSaid, sizeof keeper.checkSaid, "%s", said);
        }
        return;
    }
    keeper.checkAt = nowMs() + randomBelow(gatewayCheckSpreadMs);
    keeper.checkGeneration = generation;
    keeper.checkEvidence = evidence;
    snprintf(keeper.checkSaid, sizeof keeper.checkSaid, "%s", said);
    ensureThread();
    wake();
}

void keeperSearchAgain(long long delayMs)
{
    ScopedLock k(&keeperMutex);
    keeper.searchAt = nowMs() + delayMs;
    ensureThread();
    wake();
}

void keeperSearchSettled(void)
{
    ScopedLock k(&keeperMutex);
    keeper.searchAt = 0;
}

void keeperCancelRetries(void)
{
    ScopedLock k(&keeperMutex);
    keeper.searchAt = 0;
    keeper.describeAt = 0;
}

void keeperForgetCheck(void)
{
    ScopedLock k(&keeperMutex);
    keeper.checkAt = 0;
}

long long keeperDeadline(KeeperJob *job)
{
    ScopedLock k(&keeperMutex);
    const struct {
        long long at;
        KeeperJob job;
    } due[] = {{keeper.renewAt, KeeperJob::Renew},
               {keeper.othersAt, KeeperJob::TryOthers},
               {keeper.describeAt, KeeperJob::Describe},
               {keeper.searchAt, KeeperJob::Search},
               {keeper.checkAt, KeeperJob::CheckGateway}};
    *job = KeeperJob::None;
    long long at = 0;
    for (const auto &d : due) {
        if (d.at && (!at || d.at < at)) {
            at = d.at;
            *job = d.job;
        }
    }
    return at;
}

void *keeperThreadBody(void *)
{
    for (;;) {
        KeeperJob job;
        long long at = keeperDeadline(&job);
        int fd;
        bool listening;
        {
            ScopedLock k(&keeperMutex);
            if (keeper.quitting)
                break;
            fd = keeper.wakeFd;
            listening = keeper.listening;
        }
#if NT_PCP
        followAnnouncements(listening);
#else
        (void)listening;
#endif
        long long now = nowMs();
        if (job == KeeperJob::None || at > now) {
            struct pollfd fds[2] = {{fd, POLLIN, 0}, {-1, POLLIN, 0}};
#if NT_PCP
            fds[1].fd = announcements;
#endif
            long long wait = job == KeeperJob::None ? -1 : at - now;
            int n = poll(fds, fds[1].fd >= 0 ? 2 : 1, wait > INT32_MAX ? INT32_MAX : static_cast<int>(wait));
            if (n > 0 && (fds[0].revents & POLLIN)) {
                uint64_t count;
                ssize_t got = read(fd, &count, sizeof count);
                (void)got;
            }
#if NT_PCP
            if (n > 0 && fds[1].fd >= 0 && (fds[1].revents & POLLIN) && gateEnter()) {
                readAnnouncements();
                gateLeave();
            }
#endif
            continue;
        }
        unsigned generation;
        GatewayEvidence evidence = GatewayEvidence::Announcement;
        char said[kEvidenceTextSize] = "";
        {
            ScopedLock k(&keeperMutex);
            generation = job == KeeperJob::Describe ? keeper.describeGeneration : keeper.renewGeneration;
            switch (job) {
            case KeeperJob::Renew:
                keeper.renewAt = 0;
                break;
            case KeeperJob::TryOthers:
                keeper.othersAt = 0;
                break;
            case KeeperJob::Describe:
                keeper.describeAt = 0;
                break;
            case KeeperJob::Search:
                keeper.searchAt = 0;
                break;
            case KeeperJob::CheckGateway:
                keeper.checkAt = 0;
                generation = keeper.checkGeneration;
                evidence = keeper.checkEvidence;
                memcpy(said, keeper.checkSaid, sizeof said);
                break;
            case KeeperJob::None:
                break;
            }
        }
        // exit closes the gate before it joins this thread.
        if (!gateEnter())
            continue;
        switch (job) {
        case KeeperJob::Renew:
            runRenewal(generation);
            break;
        case KeeperJob::TryOthers:
            (void)tryOtherProtocols();
            break;
        case KeeperJob::CheckGateway:
            recheckGateway(said, evidence, generation);
            break;
        case KeeperJob::Describe:
            retryUnreadDescription(generation);
            break;
        case KeeperJob::Search:
            searchGatewayAgain();
            break;
        case KeeperJob::None:
            break;
        }
        gateLeave();
    }
#if NT_PCP
    followAnnouncements(false);
#endif
    return nullptr;
}
