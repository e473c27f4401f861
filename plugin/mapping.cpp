// SPDX-License-Identifier: BSD-3-Clause
// The IGD's side of the one mapping: the lease the gateway granted, the
// renewal (the re-add the host's refresh shares, beside the setup's add in
// worker.cpp), and what a teardown deletes.
#include <stdint.h>
#include <string.h>

#include "log.h"
#include "mapping.h"
#include "names.h"
#include "raii.h"
#include "upnp_faults.h"

namespace {

// Nothing we ask for is longer; a longer lease is kept as a week.
constexpr uint32_t kLongestLease = 604800;

// A lease as the gateway or our record spells it: decimal digits only.
bool readLease(const char *text, uint32_t *seconds)
{
    if (!text || !*text)
        return false;
    uint64_t v = 0;
    size_t n = 0;
    for (const char *p = text; *p; ++p, ++n) {
        if (*p < '0' || *p > '9' || n == 10)
            return false;
        v = v * 10 + static_cast<uint64_t>(*p - '0');
    }
    *seconds = v > kLongestLease ? kLongestLease : static_cast<uint32_t>(v);
    return true;
}

// What GetSpecificPortMappingEntry says is left of the lease just granted
// (many routers cap a lease without saying so in the add's answer). A
// gateway that cannot tell keeps what we asked for; a timed lease read
// back as 0 is taken as the one asked, never as for good.
uint32_t upnpGranted(TraversalState &s)
{
    uint32_t asked = 0;
    (void)readLease(s.mapping->leaseDuration, &asked);
    PortMappingEntry *raw = nullptr;
    int rc = getSpecificPortMapping(s.clientHandle, s.wanService, s.mapping, &raw);
    Owned<PortMappingEntry, freePortMapping> found(raw);
    uint32_t lease = 0;
    if (rc != 0 || !found)
        return asked;
    if (!readLease(found->leaseDuration, &lease)) {
        char shown[NT_SHOWN_TEXT];
        ntLog(LOG_DEBUG, "Lease of port %s read back is no number: %s", orNull(s.currentPort),
              shownText(found->leaseDuration, shown, sizeof shown));
        return asked;
    }
    return lease ? lease : asked;
}

RenewResult upnpRenew(TraversalState &s, TraversalConfig &, uint32_t *lifetime)
{
    int rc = readdMapping(s);
    if (rc == kUpnpConflictInMappingEntry)
        return RenewResult::Lost;
    // The gateway's own fault (501, 606, 725...) is an answer: the mapping
    // it holds runs out at the end of its lease unless a later try takes.
    if (rc > 0)
        return RenewResult::Refused;
    if (rc != 0)
        return RenewResult::NoAnswer;
    *lifetime = upnpGranted(s);
    return RenewResult::Renewed;
}

void upnpRemove(TraversalState &s)
{
    if (!s.wanService)
        return;
    // DeletePortMapping names only the port: the gateway may have given it
    // to another host since.
    if (s.mapping)
        (void)deleteOurMapping(s.clientHandle, s.wanService, s.mapping);
    if (s.unconfirmed)
        (void)deleteOurMapping(s.clientHandle, s.wanService, s.unconfirmed);
}

} // namespace

const MappingClient upnpClient = {NT_PROTOCOL_UPNP, upnpGranted, upnpRenew, upnpRemove};

void removeMappings(TraversalState &s)
{
    upnpRemove(s);
    if (s.client && s.client != &upnpClient)
        s.client->remove(s);
}
