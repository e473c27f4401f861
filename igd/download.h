// SPDX-License-Identifier: BSD-3-Clause
// Fetching a device description (download.cpp), for the service lookups
// of service_choice.cpp.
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
