// SPDX-License-Identifier: BSD-3-Clause
// The lean SOAP reply reader. Input: a reply body. The reader must never
// read outside it, must hand back what its contract says (pairs only with
// success, a fault code of 1-999) and must never accept what ixml, the
// strict XML parser pupnp read replies with, refuses: a success of ours is
// a success there, with the same arguments, and the same fault code.
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "fake_upnp.h"
#include "fuzz_support.h"
#include "igd_internal.h"
#include "soap_reader.h"
#include "upnp_include.h"

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

Pairs ixmlPairs(const std::string &element)
{
    Pairs out;
    IXML_Document *doc = nullptr;
    if (ixmlParseBufferEx(element.c_str(), &doc) != IXML_SUCCESS)
        return out;
    NameValuePair *pairs = createNameValueList(
        reinterpret_cast<IXML_Element *>(ixmlNode_getFirstChild(reinterpret_cast<IXML_Node *>(doc))));
    // A "#text" pair of ixml's is text straight inside the response
    // element, which the reader skips (no argument has that name).
    for (NameValuePair *p = pairs; p && p->name; p++)
        if (strcmp(p->name, "#text") != 0)
            out.emplace_back(p->name, p->value);
    freeNameValueList(pairs);
    ixmlDocument_free(doc);
    return out;
}

// Whether a tag's name has a prefix that no " xmlns:PREFIX=" of the text
// declares.
bool undeclaredPrefix(const std::string &text)
{
    for (size_t at = text.find('<'); at != std::string::npos; at = text.find('<', at + 1)) {
        size_t end = at + 1;
        if (end < text.size() && text[end] == '/')
            end++;
        const size_t start = end;
        while (end < text.size() && !strchr(" \t\r\n/>", text[end]))
            end++;
        const std::string name = text.substr(start, end - start);
        const size_t colon = name.find(':');
        if (colon == std::string::npos)
            continue;
        // A declaration is an attribute of its own, after a blank.
        const std::string decl = "xmlns:" + name.substr(0, colon) + "=";
        bool declared = false;
        for (size_t d = text.find(decl); d != std::string::npos && !declared; d = text.find(decl, d + 1))
            declared = d > 0 && strchr(" \t\r\n", text[d - 1]);
        if (!declared)
            return true;
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // An exact copy, so that ASan sees a read past its end.
    char *body = static_cast<char *>(malloc(size + 1));
    memcpy(body, data, size);
    body[size] = '\0';
    NameValuePair *pairs = nullptr;
    const int code = soap_reader::readEnvelope(body, size, "GetGenericPortMappingEntry", &pairs);
    FUZZ_CHECK(code == 0 || !pairs, "arguments with code %d", code);
    FUZZ_CHECK(code <= 0 ? code == 0 || code == UPNP_E_BAD_RESPONSE || code == UPNP_E_OUTOF_MEMORY : code < 1000,
               "code %d", code);
    Pairs ours;
    size_t n = 0;
    for (NameValuePair *p = pairs; p && p->name; p++, n++) {
        FUZZ_CHECK(p->value, "argument %zu without a value", n);
        ours.emplace_back(p->name, p->value);
    }
    FUZZ_CHECK(n <= soap_reader::kMaxArguments, "%zu arguments", n);
    freeNameValueList(pairs);

    const std::string text(body, size);
    free(body);
    // ixml's own over-read and whatever a NUL cuts off are not comparable.
    if (code == UPNP_E_BAD_RESPONSE || hitsIxmlCdataOverread(text) || text.find('\0') != std::string::npos)
        return 0;
    // ixml resolves prefixes and refuses some it cannot, where pupnp's own
    // reading (and ours) goes by local names: a prefix without its
    // declaration is not compared.
    if (undeclaredPrefix(text))
        return 0;
    // ixml misreads CDATA sections (it refuses one holding U+FEFF or
    // "<?xml", cuts another short at U+FEFF): with one, it is no judge; the
    // reader's sections are held to the LeanReader table instead.
    if (text.find("<![CDATA[") != std::string::npos)
        return 0;
    const fakeupnp::Reply theirs = fakeupnp::replyFromEnvelope(text, "GetGenericPortMappingEntry");
    // ixml refuses comments XML allows ("<!---->", "<!--->- c -->"): where
    // it refused a document with a comment, it is no judge.
    if (theirs.code == UPNP_E_BAD_RESPONSE && text.find("<!--") != std::string::npos)
        return 0;
    if (code > 0) {
        FUZZ_CHECK(theirs.code == code || (code <= 400 && theirs.code == UPNP_E_BAD_RESPONSE),
                   "fault %d where ixml read %d", code, theirs.code);
        return 0;
    }
    FUZZ_CHECK(theirs.code == 0, "a response where ixml read %d", theirs.code);
    const Pairs ixml = ixmlPairs(theirs.xml);
    size_t first = 0;
    while (first < ours.size() && first < ixml.size() && ours[first] == ixml[first])
        first++;
    // Text straight in the response element makes ixml lose the arguments
    // after it; the reader skips the text and keeps them.
    const bool prefix = ixml.size() < ours.size() && std::equal(ixml.begin(), ixml.end(), ours.begin());
    FUZZ_CHECK(ixml == ours || prefix, "arguments differ from ixml's at %zu of %zu/%zu: [%s]=[%s] against [%s]=[%s]", first,
               ours.size(), ixml.size(), first < ours.size() ? ours[first].first.c_str() : "",
               first < ours.size() ? ours[first].second.c_str() : "", first < ixml.size() ? ixml[first].first.c_str() : "",
               first < ixml.size() ? ixml[first].second.c_str() : "");
    return 0;
}
