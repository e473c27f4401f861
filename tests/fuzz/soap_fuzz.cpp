// SPDX-License-Identifier: BSD-3-Clause
// SOAP replies from the gateway, read by our reply reader behind the
// wrapped transport: GetExternalIPAddress, the listing loop,
// createNameValueList and parsePortMappingParam; and the reader beside
// pupnp's way of reading the same envelope (never a success that pupnp
// would have refused). Input: one or more SOAP
// envelopes separated by NUL bytes (so each reply of the routers' corpus is
// a seed as it is); the listing gets them as its replies in index order.
// An input that ends in a NUL makes the gateway answer every later index
// with its first reply, which runs the listing to its bound.
#include <stdlib.h>
#include <string.h>

#include <map>
#include <vector>

#include "fake_upnp.h"
#include "fuzz_support.h"
#include "igd_internal.h"
#include "soap_client.h"

namespace {

// The listing's bound on indexes (a gateway that answers every index).
constexpr size_t kMaxIndexes = 1024;

// Allocated with calloc and strdup because the target gives the whole service to freeUpnpService
// at its end; fields not set here stay zero.
UpnpServiceDesc *makeService()
{
    auto *s = static_cast<UpnpServiceDesc *>(calloc(1, sizeof(UpnpServiceDesc)));
    s->serviceType = strdup("urn:schemas-upnp-org:service:WANIPConnection:1");
    s->controlURL = strdup("http://198.18.0.1:5000/ctl/IPConn");
    return s;
}

// Checks the list made from an element's children, then what parsePortMappingParam copies out of
// it. A null list is accepted and ends the check.
void checkPairs(IXML_Element *element)
{
    NameValuePair *pairs = createNameValueList(element);
    if (!pairs)
        return;
    size_t children = 0;
    for (IXML_Node *c = ixmlNode_getFirstChild(reinterpret_cast<IXML_Node *>(element)); c;
         c = ixmlNode_getNextSibling(c))
        ++children;
    size_t n = 0;
    // A null name ends the array. One child gives at most one pair, so n may be below children but
    // not above.
    for (const NameValuePair *p = pairs; p->name; ++p, ++n)
        FUZZ_CHECK(p->value, "pair %zu has a name and no value", n);
    FUZZ_CHECK(n >= 1 && n <= children, "%zu pairs from %zu children", n, children);

    PortMappingEntry entry;
    memset(&entry, 0xa5, sizeof entry); // whatever was there is not read
    // This must write each field in the table below: one left alone would still hold 0xa5 bytes,
    // and strcmp and free would take them for a pointer.
    parsePortMappingParam(&entry, pairs);
    struct Field {
        const char *name;
        char *value;
    } fields[] = {
        {"NewRemoteHost", entry.remoteHost},       {"NewExternalPort", entry.externalPort},
        {"NewProtocol", entry.protocol},           {"NewInternalPort", entry.internalPort},
        {"NewInternalClient", entry.internalClient}, {"NewEnabled", entry.enabled},
        {"NewPortMappingDescription", entry.description},
        {"NewLeaseDuration", entry.leaseDuration},
    };
    for (const Field &f : fields) {
        // When a name repeats, the last one wins: with NewProtocol as TCP and then UDP, the entry
        // must say UDP. A name that does not occur must leave a null field.
        const char *last = nullptr;
        for (const NameValuePair *p = pairs; p->name; ++p)
            if (strcmp(p->name, f.name) == 0)
                last = p->value;
        FUZZ_CHECK((!last && !f.value) || (last && f.value && strcmp(last, f.value) == 0),
                   "%s is \"%s\", the reply's last says \"%s\"", f.name, f.value ? f.value : "(null)",
                   last ? last : "(null)");
        // The entry must own its strings, since the pairs are still read for the next field and
        // are freed separately afterwards.
        free(f.value);
    }
    freeNameValueList(pairs);
}

void checkDocument(const std::string &xml)
{
    IXML_Document *doc = nullptr;
    if (ixmlParseBufferEx(xml.c_str(), &doc) != IXML_SUCCESS)
        return;
    IXML_Node *root = ixmlNode_getFirstChild(reinterpret_cast<IXML_Node *>(doc));
    checkPairs(reinterpret_cast<IXML_Element *>(root));
    ixmlDocument_free(doc);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string input = asText(data, size);
    std::vector<std::string> envelopes;
    for (size_t start = 0;;) {
        size_t nul = input.find('\0', start);
        envelopes.push_back(input.substr(start, nul == std::string::npos ? nul : nul - start));
        if (nul == std::string::npos)
            break;
        start = nul + 1;
    }
    for (const std::string &e : envelopes)
        if (hitsIxmlCdataOverread(e))
            return 0;
    const bool endless = envelopes.size() > 1 && envelopes.back().empty();
    if (endless)
        envelopes.pop_back();
    UpnpServiceDesc *service = makeService();

    // Our reader's verdict on each envelope as that action's reply, beside
    // pupnp's.
    auto verdict = [](const std::string &e, const char *action) {
        NameValuePair *pairs = nullptr;
        const int code = readSoapReply(200, true, e.c_str(), e.size(), action, &pairs);
        FUZZ_CHECK(code == 0 || !pairs, "arguments with code %d", code);
        freeNameValueList(pairs);
        const fakeupnp::Reply theirs = fakeupnp::replyFromEnvelope(e, action);
        FUZZ_CHECK(code != 0 || theirs.code == 0, "a success where pupnp read %d", theirs.code);
        FUZZ_CHECK(code <= 0 || code < 1000, "fault code %d", code);
        return code;
    };

    // GetExternalIPAddress.
    fakeupnp::reset();
    const int ipCode = verdict(envelopes[0], "GetExternalIPAddress");
    fakeupnp::script({fakeupnp::Reply(0, "", envelopes[0].empty() ? " " : envelopes[0])});
    char *address = getExternalIPAddress(3, service);
    FUZZ_CHECK(ipCode == 0 || !address, "an address from failed action %d", ipCode);
    FUZZ_CHECK(fakeupnp::sent().size() == 1, "%zu requests for one address", fakeupnp::sent().size());
    free(address);

    // The listing, index by index.
    fakeupnp::reset();
    std::vector<fakeupnp::Reply> replies;
    std::vector<int> codes;
    for (const std::string &e : envelopes) {
        codes.push_back(verdict(e, "GetGenericPortMappingEntry"));
        replies.push_back(fakeupnp::Reply(0, "", e.empty() ? " " : e));
        checkDocument(fakeupnp::replyFromEnvelope(e, "GetGenericPortMappingEntry").xml);
        checkDocument(e);
    }
    fakeupnp::script(replies);
    if (endless)
        fakeupnp::setFallback(replies[0]);
    PortMappingNode *list = getPortMappings(3, service);
    const std::vector<fakeupnp::SentAction> &sent = fakeupnp::sent();
    FUZZ_CHECK(!sent.empty() && sent.size() <= kMaxIndexes, "%zu listing requests", sent.size());
    size_t answered = 0;
    for (size_t i = 0; i < sent.size(); ++i) {
        FUZZ_CHECK(sent[i].args.size() == 1 && sent[i].args[0].first == "NewPortMappingIndex" &&
                       sent[i].args[0].second == std::to_string(i),
                   "request %zu does not ask for index %zu", i, i);
        const int past = endless ? codes[0] : 713;
        const int code = i < codes.size() ? codes[i] : past;
        if (code == 0)
            ++answered;
        else
            FUZZ_CHECK(i + 1 == sent.size(), "the listing went on after fault %d at %zu", code, i);
    }
    size_t entries = 0;
    while (list) {
        PortMappingNode *next = list->next;
        FUZZ_CHECK(list->entry, "a node without an entry");
        freePortMapping(list->entry);
        free(list);
        list = next;
        ++entries;
    }
    FUZZ_CHECK(entries <= answered, "%zu entries from %zu answers", entries, answered);

    freeUpnpService(service);
    return 0;
}
