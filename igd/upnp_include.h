/* SPDX-License-Identifier: BSD-3-Clause */
// pupnp's headers, made safe for C++: 1.8.4's list.h defines `bool` and
// `true` as macros, which must not leak into our code.
#pragma once

#include <ixml.h>
#include <upnp.h>
#include <upnptools.h>

#undef bool
#undef true
#undef false

#include "raii.h"

// Owners for what ixml hands out.
using XmlDocument = Owned<IXML_Document, ixmlDocument_free>;
using XmlNodeList = Owned<IXML_NodeList, ixmlNodeList_free>;
using DomString = Owned<char, ixmlFreeDOMString>;
