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

namespace fakeupnp {
namespace {

// A nonzero code is returned as the download result and xml is then unused. With code 0 the text
// is parsed on each download.
struct Description {
    int code = 0;
    std::string xml;
};

struct State {
    std::map<std::string, Description> descriptions;
    std::vector<std::string> downloads;
    std::vector<Reply> script;
    size_t next = 0;
    Reply fallback{713, ""};
    std::vector<SentAction> sent;
    int addFailAt = 0;
    int addFailCode = 0;
    int addCalls = 0;
};

// The one instance shared by the functions tests call and the wrapped library calls, created on
// first use.
State &state()
{
    static State s;
    return s;
}

// Reads only the first child. An element with no child gives an empty string, the same as one with
// empty text.
std::string textOf(IXML_Node *n)
{
    IXML_Node *c = ixmlNode_getFirstChild(n);
    const char *v = c ? ixmlNode_getNodeValue(c) : nullptr;
    return v ? v : "";
}

std::string localName(IXML_Node *n)
{
    const char *name = ixmlNode_getNodeName(n);
    if (!name)
        return "";
    // Drops the prefix, so "u:AddPortMapping" becomes "AddPortMapping".
    const char *colon = strchr(name, ':');
    return colon ? colon + 1 : name;
}

// Direct child by local name, as pupnp's SOAP reader matches names.
IXML_Node *child(IXML_Node *parent, const std::string &name)
{
    // Accepting null lets lookups be nested: a missing step carries through as null to the end of
    // the chain.
    if (!parent)
        return nullptr;
    for (IXML_Node *c = ixmlNode_getFirstChild(parent); c; c = ixmlNode_getNextSibling(c))
        if (ixmlNode_getNodeType(c) == eELEMENT_NODE && localName(c) == name)
            return c;
    return nullptr;
}

} // namespace

void reset()
{
    // Ends the life of the old contents, so references into earlier sent() or downloads() records
    // must not be used afterwards.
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

void script(std::vector<Reply> replies)
{
    state().script = std::move(replies);
    // Rewinds, so a new script starts at its first reply.
    state().next = 0;
}

void setFallback(Reply reply) { state().fallback = std::move(reply); }
const std::vector<SentAction> &sent() { return state().sent; }

void failAddToActionAt(int nth, int code)
{
    // The count runs from the last reset, not from this call.
    state().addFailAt = nth;
    state().addFailCode = code;
}
int addToActionCalls() { return state().addCalls; }

Reply replyFromEnvelope(const std::string &envelope, const std::string &action)
{
    IXML_Document *doc = nullptr;
    if (ixmlParseBufferEx(envelope.c_str(), &doc) != IXML_SUCCESS)
        return Reply{UPNP_E_BAD_RESPONSE, ""};
    // The result unless a branch below finds something better.
    Reply out{UPNP_E_BAD_RESPONSE, ""};
    IXML_Node *root = ixmlNode_getFirstChild(reinterpret_cast<IXML_Node *>(doc));
    IXML_Node *body = child(root, "Body");
    if (IXML_Node *resp = child(body, action + "Response")) {
        // The node dies with doc below, so it is kept as text and parsed again when the reply is
        // sent.
        char *text = ixmlPrintNode(resp);
        out = Reply{0, text ? text : ""};
        ixmlFreeDOMString(text);
    } else if (IXML_Node *err = child(child(child(body, "Fault"), "detail"), "UPnPError")) {
        if (IXML_Node *code = child(err, "errorCode")) {
            // Text that is not a number gives 0. Both that and 400 keep UPNP_E_BAD_RESPONSE, while
            // 401 is taken as the result.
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
    // A file that cannot be opened gives an empty string, not an error.
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

} // namespace fakeupnp

using namespace fakeupnp;

extern "C" {

// With the linker's wrap option this name reaches the library's own function, while ordinary calls
// land in the __wrap_ versions. C linkage keeps the names unmangled so that they match.
int __real_UpnpAddToAction(IXML_Document **, const char *, const char *, const char *,
                           const char *);

int __wrap_downloadDescription(const char *url, bool (*)(void), IXML_Document **doc)
{
    State &s = state();
    std::string u = url ? url : "(null)";
    // Recorded before the lookup, so failed downloads are listed too. The stop callback is not
    // consulted.
    s.downloads.push_back(u);
    *doc = nullptr;
    auto it = s.descriptions.find(u);
    // An address nobody set up behaves like a host that cannot be reached.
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

int __wrap_UpnpSendAction(int handle, const char *url, const char *type, const char *udn,
                          IXML_Document *action, IXML_Document **response)
{
    State &s = state();
    SentAction rec;
    rec.handle = handle;
    rec.controlURL = url ? url : "(null)";
    rec.serviceType = type ? type : "(null)";
    rec.udnIsNull = udn == nullptr;
    IXML_Node *root = ixmlNode_getFirstChild(reinterpret_cast<IXML_Node *>(action));
    if (root) {
        const char *name = ixmlNode_getNodeName(root);
        const char *ns = ixmlNode_getNamespaceURI(root);
        rec.element = name ? name : "";
        rec.nsURI = ns ? ns : "";
        for (IXML_Node *c = ixmlNode_getFirstChild(root); c; c = ixmlNode_getNextSibling(c)) {
            const char *cn = ixmlNode_getNodeName(c);
            rec.args.emplace_back(cn ? cn : "", textOf(c));
            rec.argHasText.push_back(ixmlNode_getFirstChild(c) != nullptr);
        }
    }
    // Stored before a reply is chosen, so sends that fail are recorded as well.
    s.sent.push_back(rec);

    // With two scripted replies, the third and later calls get the fallback, which is not used up.
    const Reply &r = s.next < s.script.size() ? s.script[s.next++] : s.fallback;
    *response = nullptr;
    if (r.code == 0 && !r.xml.empty()) {
        *response = ixmlParseBuffer(r.xml.c_str());
        // Fails the test on a malformed script, which would otherwise look like a success without
        // a document.
        EXPECT_NE(*response, nullptr) << "scripted reply does not parse: " << r.xml;
    }
    return r.code;
}

int __wrap_UpnpAddToAction(IXML_Document **doc, const char *action, const char *type,
                           const char *name, const char *value)
{
    State &s = state();
    // The failing call counts itself and leaves the document untouched, so a failure at 5 leaves
    // the counter at 5 if the caller stops there.
    if (++s.addCalls == s.addFailAt)
        return s.addFailCode;
    return __real_UpnpAddToAction(doc, action, type, name, value);
}

} // extern "C"
