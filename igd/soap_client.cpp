// SPDX-License-Identifier: BSD-3-Clause
// SOAP actions over our own bounded exchange (soap_client.h): the request
// as pupnp 1.8.4 and 1.14.20 write it (same envelope, headers, SOAPACTION;
// our USER-AGENT), the reply judged as their UpnpSendAction judges it and
// read by soap_reader without a DOM.
#include "soap_client.h"

#include <stdlib.h>
#include <string.h>

#include "http_exchange.h"
#include "soap_reader.h"
#include "upnp_include.h"

namespace {

using http_reader::ResponseReader;
using http_reader::Step;

const char kEnvelopeStart[] = "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                              "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">\r\n"
                              "<s:Body>";
const char kEnvelopeEnd[] = "</s:Body>\r\n</s:Envelope>\r\n\r\n";

bool append(SoapRequest *r, const char *s, size_t n)
{
    if (r->length + n + 1 > r->capacity) {
        size_t capacity = r->capacity ? r->capacity : 512;
        while (capacity < r->length + n + 1)
            capacity *= 2;
        char *p = static_cast<char *>(realloc(r->text, capacity));
        if (!p)
            return false;
        r->text = p;
        r->capacity = capacity;
    }
    memcpy(r->text + r->length, s, n);
    r->length += n;
    r->text[r->length] = '\0';
    return true;
}

bool append(SoapRequest *r, const char *s)
{
    return append(r, s, strlen(s));
}

// The five XML entities, as ixml prints text and attributes; every other
// byte as it is.
bool appendEscaped(SoapRequest *r, const char *s)
{
    for (const char *run = s;; s++) {
        const char *entity = *s == '&'  ? "&amp;"
                             : *s == '<'  ? "&lt;"
                             : *s == '>'  ? "&gt;"
                             : *s == '"'  ? "&quot;"
                             : *s == '\'' ? "&apos;"
                                          : nullptr;
        if (!entity && *s)
            continue;
        if (!append(r, run, static_cast<size_t>(s - run)) || (entity && !append(r, entity)))
            return false;
        if (!*s)
            return true;
        run = s + 1;
    }
}

// A name that goes into the SOAPACTION header and an element name as it
// is: printable, no blank, no quote, no markup.
bool plainName(const char *s)
{
    if (!s || !*s)
        return false;
    for (; *s; s++) {
        const unsigned char c = static_cast<unsigned char>(*s);
        if (c <= 0x20 || c >= 0x7f || c == '"' || c == '<' || c == '>' || c == '&' || c == '\'')
            return false;
    }
    return true;
}

} // namespace

SoapRequest::~SoapRequest()
{
    free(text);
}

extern "C" {

int beginSoapRequest(SoapRequest *r, const char *action, const char *serviceType)
{
    if (!plainName(action) || !plainName(serviceType))
        return UPNP_E_INVALID_PARAM;
    r->action = action;
    r->serviceType = serviceType;
    r->length = 0;
    r->arguments = 0;
    if (!append(r, kEnvelopeStart) || !append(r, "<u:") || !append(r, action) || !append(r, " xmlns:u=\"") ||
        !appendEscaped(r, serviceType) || !append(r, "\">"))
        return UPNP_E_OUTOF_MEMORY;
    return UPNP_E_SUCCESS;
}

int addSoapArgument(SoapRequest *r, const char *name, const char *value)
{
    if (!r->action || !plainName(name))
        return UPNP_E_INVALID_PARAM;
    // ixml prints each child on a line of its own.
    if (!append(r, "\r\n<") || !append(r, name) || !append(r, ">") || !appendEscaped(r, value ? value : "") ||
        !append(r, "</") || !append(r, name) || !append(r, ">"))
        return UPNP_E_OUTOF_MEMORY;
    r->arguments++;
    return UPNP_E_SUCCESS;
}

int readSoapReply(int status, bool xmlContent, const char *body, size_t length, const char *action,
                  NameValuePair **out)
{
    *out = nullptr;
    // Only 200 and 500 carry an answer, and only as XML.
    if ((status != 200 && status != 500) || !xmlContent || length == 0 || strlen(body) != length)
        return UPNP_E_BAD_RESPONSE;
    return soap_reader::readEnvelope(body, length, action, out);
}

int sendSoapRequest(int handle, const char *controlURL, SoapRequest *r, bool (*stop)(void), NameValuePair **out)
{
    *out = nullptr;
    if (!r->action)
        return UPNP_E_INVALID_PARAM;
    if (!controlURL)
        return UPNP_E_INVALID_URL;
    // The request element ends, with the envelope, once.
    if (r->arguments ? !append(r, "\r\n</u:") : !append(r, "</u:"))
        return UPNP_E_OUTOF_MEMORY;
    if (!append(r, r->action) || !append(r, ">\r\n") || !append(r, kEnvelopeEnd))
        return UPNP_E_OUTOF_MEMORY;

    // pupnp's order; it sends an Accept-Ranges in the request too.
    char length[24];
    int digits = 0;
    for (size_t v = r->length; digits == 0 || v > 0; v /= 10)
        length[digits++] = static_cast<char>('0' + v % 10);
    const long long deadline = http_exchange::nowMs() + http_exchange::kBudgetMs;
    for (bool mpost = false;; mpost = true) {
        SoapRequest headers;
        bool ok = append(&headers, "CONTENT-LENGTH: ");
        for (int i = digits; ok && i-- > 0;)
            ok = append(&headers, &length[i], 1);
        ok = ok && append(&headers, "\r\nAccept-Ranges: bytes\r\nCONTENT-TYPE: text/xml; charset=\"utf-8\"\r\n") &&
             (!mpost || append(&headers, "MAN: \"http://schemas.xmlsoap.org/soap/envelope/\"; ns=01\r\n01-")) &&
             append(&headers, "SOAPACTION: \"") && append(&headers, r->serviceType) && append(&headers, "#") &&
             append(&headers, r->action) &&
             append(&headers, "\"\r\nUSER-AGENT: Linux, UPnP/1.0, libnat_traversal/" NAT_TRAVERSAL_VERSION "\r\n");
        if (!ok)
            return UPNP_E_OUTOF_MEMORY;
        ResponseReader reader(kSoapReplyLimit, true);
        int rc = soapTransport(handle, controlURL, mpost ? "M-POST" : "POST", headers.text, r->text, r->length,
                               deadline, stop, &reader);
        if (rc != UPNP_E_SUCCESS)
            return rc;
        // As pupnp: a POST refused with 405 is sent once more as M-POST.
        if (reader.status() == 405 && !mpost)
            continue;
        return readSoapReply(reader.status(), reader.xmlContent(), reader.body(), reader.bodyLength(), r->action,
                             out);
    }
}

} // extern "C"
