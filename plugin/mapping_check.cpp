// SPDX-License-Identifier: BSD-3-Clause
// Whether our mapping is still on the gateway (GetSpecificPortMappingEntry,
// bounded when a stop waits for it), and the stop's delete that asks that
// first: DeletePortMapping names only the port, and the gateway may have
// given it to another host since.
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "log.h"
#include "plugin_internal.h"
#include "raii.h"
#include "upnp_faults.h"

namespace {

// A gateway may keep and list only the first bytes of a description
// (miniupnpd keeps 64): a cut this long of ours still names ours.
constexpr size_t kShortestDescriptionCut = 32;

bool sameDescription(const char *listed, const char *ours)
{
    if (!listed || !ours)
        return false;
    size_t n = strlen(listed);
    if (strcmp(listed, ours) == 0)
        return true;
    return n >= kShortestDescriptionCut && n < strlen(ours) && strncmp(listed, ours, n) == 0;
}

} // namespace

PortMappingEntry *copyEntry(const PortMappingEntry *e)
{
    Owned<PortMappingEntry, freePortMapping> copy(
        static_cast<PortMappingEntry *>(calloc(1, sizeof(PortMappingEntry))));
    if (!copy)
        return nullptr;
    char *PortMappingEntry::*const fields[] = {
        &PortMappingEntry::remoteHost,     &PortMappingEntry::externalPort,
        &PortMappingEntry::protocol,       &PortMappingEntry::internalPort,
        &PortMappingEntry::internalClient, &PortMappingEntry::enabled,
        &PortMappingEntry::description,    &PortMappingEntry::leaseDuration,
    };
    for (auto f : fields)
        if (e->*f && !(copy.get()->*f = strdup(e->*f)))
            return nullptr;
    return copy.release();
}

UpnpServiceDesc *queryTarget(const UpnpServiceDesc *svc)
{
    Owned<UpnpServiceDesc, freeUpnpService> copy(
        static_cast<UpnpServiceDesc *>(calloc(1, sizeof(UpnpServiceDesc))));
    if (!copy || !(copy->serviceType = strdup(svc->serviceType ? svc->serviceType : "")))
        return nullptr;
    if (svc->controlURL && !(copy->controlURL = strdup(svc->controlURL)))
        return nullptr;
    return copy.release();
}

MappingOnGateway checkMapping(int handle, const UpnpServiceDesc *svc, const PortMappingEntry *ours)
{
    PortMappingEntry *raw = nullptr;
    int rc = getSpecificPortMapping(handle, svc, ours, &raw);
    Owned<PortMappingEntry, freePortMapping> found(raw);
    if (rc == kUpnpNoSuchEntryInArray)
        return MappingOnGateway::Gone;
    // A router without the action (401) or that refuses it still answers
    // where it did: that is no sign that it went away.
    if (rc > 0)
        return MappingOnGateway::Untold;
    if (rc != 0)
        return MappingOnGateway::Unknown;
    const char *client = found->internalClient;
    if (client && ours->internalClient && strcmp(client, ours->internalClient) == 0 &&
        sameDescription(found->description, ours->description))
        return MappingOnGateway::Ours;
    char shownClient[NT_SHOWN_TEXT], shownDescription[NT_SHOWN_TEXT];
    ntLog(LOG_INFO, "Port %s on the gateway is not ours: it maps to %s (%s)", orNull(ours->externalPort),
          shownText(client, shownClient, sizeof shownClient),
          shownText(found->description, shownDescription, sizeof shownDescription));
    return MappingOnGateway::Elsewhere;
}

namespace {

// A check that teardown waits for only so long: a gateway that stalls
// would otherwise cost the stop a whole exchange more before its delete.
// A gateway on the LAN answers in milliseconds; one that does not answer
// within this counts as not read, and the delete goes as it always did.
constexpr int kCheckWait = 3;

// Shared by the waiting thread and the one asking; the last to let go
// frees it.
struct CheckJob {
    pthread_mutex_t mu;
    pthread_cond_t cv;
    int handle;
    UpnpServiceDesc *svc;
    PortMappingEntry *ours;
    MappingOnGateway result; // mu
    bool done;               // mu
    int refs;                // mu
};

void releaseJob(CheckJob *job)
{
    pthread_mutex_lock(&job->mu);
    bool last = --job->refs == 0;
    pthread_mutex_unlock(&job->mu);
    if (!last)
        return;
    pthread_cond_destroy(&job->cv);
    pthread_mutex_destroy(&job->mu);
    freeUpnpService(job->svc);
    freePortMapping(job->ours);
    free(job);
}

} // namespace

void *mappingCheckBody(void *arg)
{
    auto *job = static_cast<CheckJob *>(arg);
    MappingOnGateway found = checkMapping(job->handle, job->svc, job->ours);
    pthread_mutex_lock(&job->mu);
    job->result = found;
    job->done = true;
    pthread_cond_signal(&job->cv);
    pthread_mutex_unlock(&job->mu);
    releaseJob(job);
    gateLeave();
    return nullptr;
}

namespace {

// checkMapping, waiting at most kCheckWait seconds for the answer. The
// asking thread counts as inside the gate until its exchange ends, so that
// exit waits for it.
MappingOnGateway checkMappingWithin(int handle, const UpnpServiceDesc *svc, const PortMappingEntry *ours)
{
    auto *job = static_cast<CheckJob *>(calloc(1, sizeof(CheckJob)));
    if (!job)
        return MappingOnGateway::Unknown;
    pthread_mutex_init(&job->mu, nullptr);
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&job->cv, &attr);
    pthread_condattr_destroy(&attr);
    job->handle = handle;
    job->svc = queryTarget(svc);
    job->ours = copyEntry(ours);
    job->refs = 2;
    if (!job->svc || !job->ours) {
        job->refs = 1;
        releaseJob(job);
        return MappingOnGateway::Unknown;
    }
    if (startInsideGate(GatedThread::MappingCheck, mappingCheckBody, job) != 0) {
        job->refs = 1;
        releaseJob(job);
        return checkMapping(handle, svc, ours);
    }
    struct timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += kCheckWait;
    pthread_mutex_lock(&job->mu);
    while (!job->done && pthread_cond_timedwait(&job->cv, &job->mu, &deadline) == 0) {
    }
    bool done = job->done;
    MappingOnGateway found = done ? job->result : MappingOnGateway::Unknown;
    pthread_mutex_unlock(&job->mu);
    releaseJob(job);
    if (!done)
        ntLog(LOG_INFO, "No answer within %d s to the check of port %s", kCheckWait,
              orNull(ours->externalPort));
    return found;
}

} // namespace

int deleteOurMapping(int handle, const UpnpServiceDesc *svc, const PortMappingEntry *ours)
{
    switch (checkMappingWithin(handle, svc, ours)) {
    case MappingOnGateway::Gone:
        return 0;
    case MappingOnGateway::Elsewhere:
        ntLog(LOG_INFO, "Not deleting port %s: the gateway's entry for it is another's",
              orNull(ours->externalPort));
        return 0;
    default:
        // Ours, or not known: the answer lost on the way is the common case.
        return deletePortMapping(handle, svc, ours);
    }
}
