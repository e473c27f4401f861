/* SPDX-License-Identifier: BSD-3-Clause */
#pragma once

#include <memory>
#include <string>

#include <ixml.h>
#include <upnp.h>
#undef bool
#undef true
#undef false

#include "igd_internal.h"

/* Owners that hand ixml documents, service records and malloc'd strings to their matching release
   function when a test leaves scope, with helpers to parse XML text and to turn a possibly null C
   string into a comparable one. */
struct DocFree {
    void operator()(IXML_Document *d) const { ixmlDocument_free(d); }
};
using Doc = std::unique_ptr<IXML_Document, DocFree>;
struct ServiceFree {
    void operator()(UpnpServiceDesc *s) const { freeUpnpService(s); }
};
using Service = std::unique_ptr<UpnpServiceDesc, ServiceFree>;
struct CFree {
    void operator()(void *p) const { free(p); }
};
using CStr = std::unique_ptr<char, CFree>;

inline Doc parse(const std::string &xml) { return Doc(ixmlParseBuffer(xml.c_str())); }

inline std::string str(const char *s) { return s ? s : "<NULL>"; }
