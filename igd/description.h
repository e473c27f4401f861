// SPDX-License-Identifier: BSD-3-Clause
// Reading a description's service elements (service_choice.cpp), for
// findUpnpService and the lookup by choices alike.
#pragma once

#include "nat_traversal.h"
#include "upnp_include.h"

// Left to the implementer: 256 KiB, the host daemon's default content limit.
// The largest real description we hold is 13 KB; a 32-bit device can afford
// the buffer and the document parsed from it.
constexpr size_t kDescriptionLimit = 256 * 1024;

// UpnpDownloadXmlDoc's contract (its codes, no content-type check) with a
// bound on the body, stated length or not (UPNP_E_OUTOF_BOUNDS past
// kDescriptionLimit), and on the whole exchange (UPNP_E_TIMEDOUT after
// pupnp's 30 s). Once stop (when not NULL) says true, checked at least every
// 100 ms while the gateway keeps us waiting, it gives up with
// UPNP_E_CANCELED. *doc is a new document on UPNP_E_SUCCESS, else NULL.
extern "C" __attribute__((visibility("hidden"))) int downloadDescription(const char *url, bool (*stop)(void),
                                                                      IXML_Document **doc);

namespace igd_description {

// A service element's texts; they point into the document.
struct Candidate {
    const char *serviceType = nullptr;
    const char *serviceId = nullptr;
    const char *controlURL = nullptr;
    const char *eventSubURL = nullptr;
    const char *SCPDURL = nullptr;
};

void readCandidate(IXML_Node *service, Candidate *c);
// The type compared exactly; the identifier too unless serviceId is NULL.
bool matches(const Candidate &c, const char *serviceType, const char *serviceId);
// A new record with URLs made absolute against location; NULL without memory.
UpnpServiceDesc *buildRecord(const Candidate &c, const char *location);
// The description at the discovery's location, fetched and parsed; NULL
// when that fails (logged) or stop said true (not logged: the caller says
// why it stops). *location points into the discovery.
XmlDocument fetchDescription(const UpnpDiscovery *discovery, bool (*stop)(void), const char **location);

} // namespace igd_description
