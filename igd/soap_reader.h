// SPDX-License-Identifier: BSD-3-Clause
// A SOAP reply's envelope read without a DOM: one strict pass over the
// body that keeps only what an action's reply carries (the response
// element's arguments, or a fault's UPnPError errorCode). ixml built a
// whole document per reply and spent most of a listing's CPU on it.
//
// What it takes is well-formed XML 1.0 in UTF-8 (every element closed by
// its own name, attributes quoted and unique, the five entities and
// numeric references to XML characters, comments, CDATA sections,
// processing instructions, an XML declaration), no document type (and so
// no entity of the gateway's own), names in ASCII, at most kMaxDepth
// elements deep and kMaxArguments arguments. Names are matched by their
// local part, with or without a prefix, as pupnp matched them (gateways
// use s:, SOAP-ENV:, a default namespace, ...). Neither namespaces nor the declaration of a
// prefix are checked, as pupnp did not check them: a router in the corpus
// answers DeletePortMapping with an undeclared u:.
//
// Return conventions: readSoapReply's (soap_client.h).
#pragma once

#include <stddef.h>

#include "nat_traversal.h"

namespace soap_reader {

constexpr int kMaxDepth = 32;
constexpr size_t kMaxArguments = 64;

// 0 with *out the arguments of action's response element (names as
// written, values with their references decoded; NULL when it has none),
// the fault's code (1-999), UPNP_E_BAD_RESPONSE for anything else or
// anything malformed, UPNP_E_OUTOF_MEMORY.
int readEnvelope(const char *body, size_t length, const char *action, NameValuePair **out);

} // namespace soap_reader
