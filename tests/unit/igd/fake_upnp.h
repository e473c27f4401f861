/* SPDX-License-Identifier: BSD-3-Clause */
// Link-time stand-ins for pupnp's network calls (-Wl,--wrap), so the IGD
// control point runs without a network: descriptions are served from
// strings, and every action is recorded and answered from a script.
#pragma once

#include <string>
#include <utility>
#include <vector>

struct _IXML_Document;
struct s_UpnpDiscovery;

namespace fakeupnp {

struct SentAction {
    int handle = 0;
    std::string controlURL;   // "(null)" when NULL was passed
    std::string serviceType;  // as passed to UpnpSendAction
    bool udnIsNull = false;
    std::string element;      // the request's root element, e.g. "u:AddPortMapping"
    std::string nsURI;        // its namespace
    std::vector<std::pair<std::string, std::string>> args; // in document order
    std::vector<int> argHasText; // 1 where the argument element has a text child
};

struct Reply {
    int code = 0;        // what UpnpSendAction returns
    std::string xml;     // response document when code == 0; empty: no document
};

// Forget everything: descriptions, script, records, failure injection.
void reset();

// downloadDescription(url) parses xml as it does: a syntax error gives
// UPNP_E_INVALID_DESC.
void serveDescription(const std::string &url, const std::string &xml);
void failDescription(const std::string &url, int code);
const std::vector<std::string> &downloads();

// Replies in order; when the script runs out, `fallback` answers.
void script(std::vector<Reply> replies);
void setFallback(Reply reply);
const std::vector<SentAction> &sent();

// The nth (1-based) UpnpAddToAction call returns code instead of working.
void failAddToActionAt(int nth, int code);
int addToActionCalls();

// What pupnp's UpnpSendAction makes of a SOAP envelope from a gateway for
// the given action (UPnP Device Architecture 1.0, 3.2.2): the
// <action>Response element of the Body as a new document; else a Fault's
// UPnPError/errorCode above 400 as the result; else UPNP_E_BAD_RESPONSE.
Reply replyFromEnvelope(const std::string &envelope, const std::string &action);

// A discovery record whose location is `location`; free with freeDiscovery.
s_UpnpDiscovery *makeDiscovery(const std::string &location);
void freeDiscovery(s_UpnpDiscovery *d);

std::string readFile(const std::string &path);

} // namespace fakeupnp
