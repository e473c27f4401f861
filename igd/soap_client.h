// SPDX-License-Identifier: BSD-3-Clause
// SOAP actions sent by the plug-in itself over http_exchange: pupnp's
// UpnpSendAction keeps an endless reply for its 30 s (hundreds of
// megabytes at LAN speed) and cannot be stopped, so the request is ours,
// byte for byte what pupnp sends, and the reply is read with our bounds.
//
// Return conventions (UpnpSendAction's): 0 for the action's response, the
// gateway's UPnP fault code (1-999, the errorCode of a fault's UPnPError),
// or pupnp's negative code for what went wrong on the way.
#pragma once

#include <stddef.h>

#include "http_reader.h"
#include "nat_traversal.h"

// Left to the implementer: 256 KiB, the host daemon's default content limit
// and the description's bound. The largest reply in the routers' corpus is
// 1.6 KB.
constexpr size_t kSoapReplyLimit = 256 * 1024;

// One request being written: the envelope of one action, as pupnp writes it.
struct SoapRequest {
    char *text = nullptr; // NUL-terminated once begun
    size_t length = 0;
    size_t capacity = 0;
    const char *action = nullptr;
    const char *serviceType = nullptr;
    size_t arguments = 0;
    ~SoapRequest();
};

extern "C" {

// Starts the envelope; UPNP_E_INVALID_PARAM without an action or a service
// type, or with one that could not stand in the SOAPACTION header.
__attribute__((visibility("hidden"))) int beginSoapRequest(SoapRequest *r, const char *action,
                                                           const char *serviceType);

// One argument, its value escaped (NULL is empty), in the order given:
// UPnP's rule. UPNP_E_OUTOF_MEMORY or UPNP_E_INVALID_PARAM.
__attribute__((visibility("hidden"))) int addSoapArgument(SoapRequest *r, const char *name,
                                                          const char *value);

// Sends the request to controlURL and reads the reply (one 30 s deadline,
// kSoapReplyLimit, stop asked every 100 ms when not NULL: UPNP_E_CANCELED).
// On 0, *out gets the response element's arguments in order (NULL when it
// has none). handle is the caller's client, kept for the record.
__attribute__((visibility("hidden"))) int sendSoapRequest(int handle, const char *controlURL,
                                                          SoapRequest *r, bool (*stop)(void),
                                                          NameValuePair **out);

// The transport under sendSoapRequest (a seam for tests): request's head
// lines and body to url, the reply into reader, the code UpnpSendAction
// gives for the same failure.
__attribute__((visibility("hidden"))) int soapTransport(int handle, const char *url, const char *method,
                                                        const char *headers, const char *body,
                                                        size_t bodyLength, long long deadlineMs,
                                                        bool (*stop)(void),
                                                        http_reader::ResponseReader *reader);

// What a SOAP reply says: its status, whether its content type is XML,
// and its body, for action. 0 with *out as sendSoapRequest gives it, else
// the code.
__attribute__((visibility("hidden"))) int readSoapReply(int status, bool xmlContent,
                                                        const char *body, size_t length,
                                                        const char *action, NameValuePair **out);
}
