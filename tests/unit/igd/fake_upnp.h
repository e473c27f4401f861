/* SPDX-License-Identifier: BSD-3-Clause */
// Link-time stand-ins for the network calls (-Wl,--wrap), so the IGD
// control point runs without a network: descriptions are served from
// strings, and every SOAP request is recorded and answered from a script,
// through the real reply reader.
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
    std::string serviceType;  // from the SOAPACTION header
    bool udnIsNull = false;   // always: the request names no device
    std::string method;       // POST or M-POST
    std::string headers;      // the request's head lines, as sent
    std::string body;         // the envelope, as sent
    std::string element;      // the request's root element, e.g. "u:AddPortMapping"
    std::string nsURI;        // its namespace
    std::vector<std::pair<std::string, std::string>> args; // in document order
    std::vector<int> argHasText; // 1 where the argument element has a text child
};

// What the gateway answers: a negative code is the transport's failure; a
// positive one a fault (HTTP 500, UPnPError with that errorCode); 0 the
// response element xml in an envelope (empty: one without arguments), or
// envelope as it stands when given (HTTP 200, text/xml).
struct Reply {
    Reply(int c = 0, std::string x = "", std::string e = "") : code(c), xml(std::move(x)), envelope(std::move(e)) {}
    int code;
    std::string xml;
    std::string envelope;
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

// The nth (1-based) argument added to a request fails with code instead.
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
