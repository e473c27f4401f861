// SPDX-License-Identifier: BSD-3-Clause
#include "fake_upnp.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include <ixml.h>
#include <upnp.h>
#include <upnptools.h>
#undef bool
#undef true
#undef false

#include "soap_client.h"

namespace fakeupnp {
namespace {

// What a download of one URL gives: with code 0 the text is parsed, with any other code that code
// is returned and the text is ignored.
struct Description {
    int code = 0;
    std::string xml;
};

struct State {
    std::map<std::string, Description> descriptions;
    std::vector<std::string> downloads;
    // Replies are used up in order through next; once they run out, fallback answers every further
    // request without being consumed.
    std::vector<Reply> script;
    size_t next = 0;
    // The default is the normal end of a listing, so a test that scripts only entries still
    // terminates.
    Reply fallback{713, ""};
    std::vector<SentAction> sent;
    // Counted from 1, so 0 matches no call and means that no failure is planned.
    int addFailAt = 0;
    int addFailCode = 0;
    int addCalls = 0;
};

State &state()
{
    static State s;
    return s;
}

std::string textOf(IXML_Node *n)
{
    // Reads the first child only; an element without children gives an empty string.
    IXML_Node *c = ixmlNode_getFirstChild(n);
    const char *v = c ? ixmlNode_getNodeValue(c) : nullptr;
    return v ? v : "";
}

// Drops the namespace prefix, so u:AddPortMapping becomes AddPortMapping and a name without a
// colon stays as it is.
std::string localName(IXML_Node *n)
{
    const char *name = ixmlNode_getNodeName(n);
    if (!name)
        return "";
    const char *colon = strchr(name, ':');
    return colon ? colon + 1 : name;
}

// Direct child by local name, as pupnp's SOAP reader matches names; the
// first element child for an empty name.
IXML_Node *child(IXML_Node *parent, const std::string &name)
{
    // Accepting a null parent lets lookups be nested: when one level is missing, the outer calls
    // pass the null along.
    if (!parent)
        return nullptr;
    for (IXML_Node *c = ixmlNode_getFirstChild(parent); c; c = ixmlNode_getNextSibling(c))
        if (ixmlNode_getNodeType(c) == eELEMENT_NODE && (name.empty() || localName(c) == name))
            return c;
    return nullptr;
}

} // namespace

void reset()
{
    // Replaces the whole state, so planned failures, the fallback and the counters go too.
    // Elements reached earlier through sent() or downloads() are gone afterwards.
    state() = State{};
}

void serveDescription(const std::string &url, const std::string &xml)
{
    state().descriptions[url] = Description{0, xml};
}

void failDescription(const std::string &url, int code)
{
    state().descriptions[url] = Description{code, ""};
}

const std::vector<std::string> &downloads() { return state().downloads; }

// Restarts at the first reply but leaves the recorded requests and the fallback alone.
void script(std::vector<Reply> replies)
{
    state().script = std::move(replies);
    state().next = 0;
}

void setFallback(Reply reply) { state().fallback = std::move(reply); }
// The vector grows with each request, so a reference to one of its elements should not be kept
// across another send.
const std::vector<SentAction> &sent() { return state().sent; }

// The position counts from the last reset, not from this call, so arguments added in between are
// included.
void failAddToActionAt(int nth, int code)
{
    state().addFailAt = nth;
    state().addFailCode = code;
}
int addToActionCalls() { return state().addCalls; }

// Turns a complete envelope into a Reply: a matching response gives 0 and its printed element, a
// fault with a code above 400 gives that code, and the rest stays UPNP_E_BAD_RESPONSE. A fault of
// 718 becomes 718, while 400 or plain text, which atoi reads as 0, does not count.
Reply replyFromEnvelope(const std::string &envelope, const std::string &action)
{
    IXML_Document *doc = nullptr;
    if (ixmlParseBufferEx(envelope.c_str(), &doc) != IXML_SUCCESS)
        return Reply{UPNP_E_BAD_RESPONSE, ""};
    Reply out{UPNP_E_BAD_RESPONSE, ""};
    IXML_Node *root = ixmlNode_getFirstChild(reinterpret_cast<IXML_Node *>(doc));
    IXML_Node *body = child(root, "Body");
    if (IXML_Node *resp = child(body, action + "Response")) {
        char *text = ixmlPrintNode(resp);
        out = Reply{0, text ? text : ""};
        ixmlFreeDOMString(text);
    } else if (IXML_Node *err = child(child(child(body, "Fault"), "detail"), "UPnPError")) {
        if (IXML_Node *code = child(err, "errorCode")) {
            int c = atoi(textOf(code).c_str());
            if (c > 400)
                out = Reply{c, ""};
        }
    }
    ixmlDocument_free(doc);
    return out;
}

s_UpnpDiscovery *makeDiscovery(const std::string &location)
{
    UpnpDiscovery *d = UpnpDiscovery_new();
    UpnpDiscovery_strcpy_Location(d, location.c_str());
    return d;
}

void freeDiscovery(s_UpnpDiscovery *d)
{
    if (d)
        UpnpDiscovery_delete(d);
}

std::string readFile(const std::string &path)
{
    // Binary mode keeps line ends as they are in the file. A file that cannot be opened yields an
    // empty string.
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

} // namespace fakeupnp

using namespace fakeupnp;

extern "C" {

// These names follow the linker's wrap option: calls to addSoapArgument arrive at the __wrap_
// function, and __real_ reaches the genuine one.
int __real_addSoapArgument(SoapRequest *r, const char *name, const char *value);

int __wrap_downloadDescription(const char *url, bool (*)(void), IXML_Document **doc)
{
    State &s = state();
    std::string u = url ? url : "(null)";
    // Recorded before the lookup, so failed and unknown URLs show up in downloads() as well. URLs
    // are matched as exact strings.
    s.downloads.push_back(u);
    *doc = nullptr;
    auto it = s.descriptions.find(u);
    if (it == s.descriptions.end())
        return UPNP_E_SOCKET_CONNECT;
    if (it->second.code != 0)
        return it->second.code;
    int rc = ixmlParseBufferEx(it->second.xml.c_str(), doc);
    if (rc == IXML_SUCCESS)
        return UPNP_E_SUCCESS;
    *doc = nullptr;
    return rc == IXML_INSUFFICIENT_MEMORY ? UPNP_E_OUTOF_MEMORY : UPNP_E_INVALID_DESC;
}

int __wrap_soapTransport(int handle, const char *url, const char *method, const char *headers,
                         const char *body, size_t bodyLength, long long, bool (*)(void),
                         http_reader::ResponseReader *reader)
{
    State &s = state();
    SentAction rec;
    rec.handle = handle;
    rec.controlURL = url ? url : "(null)";
    rec.udnIsNull = true;
    rec.method = method;
    rec.headers = headers ? headers : "";
    rec.body.assign(body, bodyLength);
    // The header value has the form type#action. The part between the opening quote and the hash
    // is stored as the service type, which stays empty if either is missing.
    const std::string soapAction = "SOAPACTION: \"";
    size_t at = rec.headers.find(soapAction);
    if (at != std::string::npos) {
        size_t from = at + soapAction.size(), hash = rec.headers.find('#', from);
        if (hash != std::string::npos)
            rec.serviceType = rec.headers.substr(from, hash - from);
    }
    std::string action;
    IXML_Document *doc = nullptr;
    // A control byte in a value is sent as pupnp sends it, which ixml
    // itself then refuses to read: such a request is recorded unparsed.
    if (ixmlParseBufferEx(rec.body.c_str(), &doc) != IXML_SUCCESS)
        doc = nullptr;
    IXML_Node *root =
        doc ? child(child(ixmlNode_getFirstChild(reinterpret_cast<IXML_Node *>(doc)), "Body"), "") : nullptr;
    if (root) {
        const char *name = ixmlNode_getNodeName(root);
        const char *ns = ixmlNode_getNamespaceURI(root);
        rec.element = name ? name : "";
        rec.nsURI = ns ? ns : "";
        action = localName(root);
        for (IXML_Node *c = ixmlNode_getFirstChild(root); c; c = ixmlNode_getNextSibling(c)) {
            if (ixmlNode_getNodeType(c) != eELEMENT_NODE)
                continue;
            const char *cn = ixmlNode_getNodeName(c);
            rec.args.emplace_back(cn ? cn : "", textOf(c));
            rec.argHasText.push_back(ixmlNode_getFirstChild(c) != nullptr);
        }
    }
    ixmlDocument_free(doc);
    // Stored before a reply is chosen, so a request whose send then fails is still counted.
    s.sent.push_back(rec);

    const Reply &r = s.next < s.script.size() ? s.script[s.next++] : s.fallback;
    // A negative code stands for a failure of the transport itself: it is returned at once and the
    // reader gets no bytes.
    if (r.code < 0)
        return r.code;
    std::string status = "200 OK", xml;
    const std::string start = "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                              "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>";
    const std::string end = "</s:Body></s:Envelope>";
    // The order decides: a given envelope goes out untouched with status 200, a positive code
    // becomes a 500 with a fault, an empty text becomes an empty response named after the
    // requested action, and other text is wrapped in an envelope.
    if (!r.envelope.empty()) {
        xml = r.envelope;
    } else if (r.code > 0) {
        status = "500 Internal Server Error";
        xml = start + "<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
                      "<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>" +
              std::to_string(r.code) + "</errorCode></UPnPError></detail></s:Fault>" + end;
    } else if (r.xml.empty()) {
        xml = start + "<u:" + action + "Response xmlns:u=\"" + rec.serviceType + "\"/>" + end;
    } else {
        xml = start + r.xml + end;
    }
    const std::string reply = "HTTP/1.1 " + status + "\r\nCONTENT-TYPE: text/xml; charset=\"utf-8\"\r\n"
                              "CONTENT-LENGTH: " + std::to_string(xml.size()) + "\r\n\r\n" + xml;
    // The real response reader parses this text, so the tests exercise it too; if it fails, its
    // own error becomes the result.
    if (reader->feed(reply.data(), reply.size()) == http_reader::Step::Failed)
        return reader->error();
    return UPNP_E_SUCCESS;
}

int __wrap_addSoapArgument(SoapRequest *r, const char *name, const char *value)
{
    State &s = state();
    // The count rises before the comparison, so the first call is number 1. Only the matching call
    // fails; the others reach the real function.
    if (++s.addCalls == s.addFailAt)
        return s.addFailCode;
    return __real_addSoapArgument(r, name, value);
}

} // extern "C"
