// SPDX-License-Identifier: BSD-3-Clause
// The pure URL and XML functions, on documents parsed from strings.
#include <gtest/gtest.h>

#include <pthread.h>
#include <string.h>

#include <string>
#include <vector>

#include "igd_test_util.h"
#include "log_capture.h"

namespace {

// Feeds short XML strings and hand-built lists to the helpers that resolve URLs, read element
// text, and build, read and release name/value lists, port mappings and service records. Much of
// it is about ownership: which results are fresh copies, which point into the document, and which
// records a free function releases whole. The list tests depend on a terminating pair with a null
// name, which makePairs() supplies and toVector() stops at. The last tests pin down how ixml
// itself treats very large documents and trailing content.
const char *const kLoc = "http://198.18.0.1:5000/rootDesc.xml";

struct UrlCase {
    const char *base;
    const char *url;
    const char *want; // nullptr: NULL
};

TEST(ResolveURL, Table)
{
    clearCapturedLogs();
    const UrlCase cases[] = {
        {kLoc, "/ctl", "http://198.18.0.1:5000/ctl"},
        {kLoc, "ctl", "http://198.18.0.1:5000ctl"}, // no separator is inserted
        {kLoc, "", "http://198.18.0.1:5000"},
        {kLoc, "http://10.0.0.1:80/x", "http://10.0.0.1:80/x"},
        {kLoc, "/ctl?next=scheme://x", "/ctl?next=scheme://x"},
        {"http://h/a/b/c.xml", "/ctl", "http://h/ctl"},
        {"http://198.18.0.1:5000", "/ctl", nullptr},
        {"http://198.18.0.1:5000", "http://x/y", "http://x/y"},
        {"198.18.0.1:5000/desc.xml", "/ctl", nullptr},
        {"", "/ctl", nullptr},
        {"http:///x", "/y", "http:///y"},
        {"a://b/c://d/e", "/f", "a://b/f"},
    };
    for (const auto &c : cases) {
        CStr got(resolveURL(c.base, c.url));
        if (c.want)
            EXPECT_STREQ(got.get(), c.want) << c.base << " + " << c.url;
        else
            EXPECT_EQ(got.get(), nullptr) << c.base << " + " << c.url << " -> " << got.get();
    }
    EXPECT_TRUE(capturedLogs().empty()) << dumpLogs();
}

TEST(ResolveURL, ReturnsANewCopyAndToleratesNull)
{
    const char *url = "http://x/y";
    CStr got(resolveURL(kLoc, url));
    ASSERT_NE(got.get(), nullptr);
    // Even an absolute URL that needs no change comes back as a separate allocation, so the caller
    // can free the result whichever way it was made.
    EXPECT_NE(got.get(), url);
    EXPECT_EQ(resolveURL(nullptr, "/x"), nullptr);
    EXPECT_EQ(resolveURL(kLoc, nullptr), nullptr);
}

struct ItemCase {
    const char *xml;
    const char *tag;
    const char *want;
};

TEST(GetFirstDocumentItem, Table)
{
    // The first element with the tag, at any depth, decides alone. If it is empty, or its first
    // child is an element, the result is NULL, even when a later one has text.
    const ItemCase cases[] = {
        {"<r><a>1</a><a>2</a></r>", "a", "1"},
        {"<r><a/><a>2</a></r>", "a", nullptr}, // only the first element counts
        {"<r><a></a><a>2</a></r>", "a", nullptr},
        {"<r><b>1</b></r>", "a", nullptr},
        {"<r><a><b>x</b></a></r>", "a", nullptr}, // first child is an element
        {"<r><x><y><b>deep</b></y></x></r>", "b", "deep"},
        {"<r><A>1</A></r>", "a", nullptr},
        {"<r><a>with spaces &amp; entity</a></r>", "a", "with spaces & entity"},
    };
    for (const auto &c : cases) {
        Doc d = parse(c.xml);
        ASSERT_NE(d.get(), nullptr) << c.xml;
        CStr got(getFirstDocumentItem(d.get(), c.tag));
        if (c.want)
            EXPECT_STREQ(got.get(), c.want) << c.xml;
        else
            EXPECT_EQ(got.get(), nullptr) << c.xml << " -> " << got.get();
    }
    EXPECT_EQ(getFirstDocumentItem(nullptr, "a"), nullptr);
}

TEST(GetFirstDocumentItem, CopyOutlivesTheDocument)
{
    Doc d = parse("<r><a>kept</a></r>");
    CStr got(getFirstDocumentItem(d.get(), "a"));
    // Frees the whole tree before the string is read, so a pointer into the document would dangle
    // here.
    d.reset();
    EXPECT_STREQ(got.get(), "kept");
}

// Freeing the list leaves its nodes alone. The node returned belongs to the document and is valid
// only while that lives.
IXML_Node *firstElement(IXML_Document *d, const char *tag)
{
    IXML_NodeList *l = ixmlDocument_getElementsByTagName(d, tag);
    IXML_Node *n = ixmlNodeList_item(l, 0);
    ixmlNodeList_free(l);
    return n;
}

TEST(GetFirstChildValue, PointsIntoTheDocument)
{
    Doc d = parse("<r><a>text</a><e/><n><m>x</m></n></r>");
    IXML_Node *a = firstElement(d.get(), "a");
    const char *v = getFirstChildValue(a);
    EXPECT_STREQ(v, "text");
    EXPECT_EQ(v, ixmlNode_getNodeValue(ixmlNode_getFirstChild(a))); // not a copy
    EXPECT_EQ(getFirstChildValue(firstElement(d.get(), "e")), nullptr);
    EXPECT_EQ(getFirstChildValue(firstElement(d.get(), "n")), nullptr);
    // A text node has no children, so passing the text in place of its element gives NULL and not
    // the text itself.
    EXPECT_EQ(getFirstChildValue(ixmlNode_getFirstChild(a)), nullptr); // a text node
    EXPECT_EQ(getFirstChildValue(nullptr), nullptr);
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Stops at the first null name, and a null list gives an empty vector. A null value within the
// list is reported as a failure, because an element without text is expected to give an empty
// string.
Pairs toVector(const NameValuePair *p)
{
    Pairs out;
    for (; p && p->name; p++) {
        EXPECT_NE(p->value, nullptr) << p->name;
        out.emplace_back(p->name, str(p->value));
    }
    return out;
}

struct NvCase {
    const char *xml;
    Pairs want;
};

TEST(CreateNameValueList, OnePairPerChildNode)
{
    // Pairs keep document order and duplicates, and names keep their prefix. Only a child's own
    // leading text is its value, so an element that holds another element gets an empty one.
    const NvCase cases[] = {
        {"<r><NewA>1</NewA><NewB/><x:C xmlns:x=\"urn:x\">3</x:C></r>",
         {{"NewA", "1"}, {"NewB", ""}, {"x:C", "3"}}},
        {"<r><b>2</b><a>1</a><b>3</b></r>", {{"b", "2"}, {"a", "1"}, {"b", "3"}}},
        {"<r><n><m>x</m></n></r>", {{"n", ""}}},
        // Text between elements is a node too (ixml drops comments and
        // whitespace-only text while parsing).
        {"<r>lead<a>1</a><!--note--></r>", {{"#text", ""}, {"a", "1"}}},
    };
    for (const auto &c : cases) {
        Doc d = parse(c.xml);
        ASSERT_NE(d.get(), nullptr) << c.xml;
        // These strings have no XML declaration or leading comment, so the document's first child
        // is the root element.
        auto *root = reinterpret_cast<IXML_Element *>(ixmlNode_getFirstChild(
            reinterpret_cast<IXML_Node *>(d.get())));
        NameValuePair *pairs = createNameValueList(root);
        ASSERT_NE(pairs, nullptr) << c.xml;
        // This must be an ASSERT: it proves that the list holds exactly the wanted number of
        // pairs, so that index n below is the terminator and not past the end of the array.
        ASSERT_EQ(toVector(pairs), c.want) << c.xml;
        size_t n = c.want.size();
        EXPECT_EQ(pairs[n].name, nullptr);
        EXPECT_EQ(pairs[n].value, nullptr);
        freeNameValueList(pairs);
    }
}

TEST(CreateNameValueList, NullWithoutChildren)
{
    Doc d = parse("<r><empty/></r>");
    EXPECT_EQ(createNameValueList(
                  reinterpret_cast<IXML_Element *>(firstElement(d.get(), "empty"))),
              nullptr);
    EXPECT_EQ(createNameValueList(nullptr), nullptr);
}

TEST(FreeNameValueList, NullDoesNothing) { freeNameValueList(nullptr); }

NameValuePair *makePairs(const Pairs &in)
{
    // One zeroed pair more than asked for: its null name ends the list. An empty input gives just
    // the terminator. Names and values are heap copies because freeNameValueList() releases them.
    auto *p = static_cast<NameValuePair *>(calloc(in.size() + 1, sizeof(NameValuePair)));
    for (size_t i = 0; i < in.size(); i++) {
        p[i].name = strdup(in[i].first.c_str());
        p[i].value = strdup(in[i].second.c_str());
    }
    return p;
}

// The table rows and strings() fill this by position, so a change in the order of the fields must
// be made in both, and a new field also needs adding to the comparison and the printing.
struct EntryStrings {
    std::string remoteHost, externalPort, protocol, internalPort, internalClient, enabled,
        description, leaseDuration;
    bool operator==(const EntryStrings &o) const
    {
        return remoteHost == o.remoteHost && externalPort == o.externalPort &&
               protocol == o.protocol && internalPort == o.internalPort &&
               internalClient == o.internalClient && enabled == o.enabled &&
               description == o.description && leaseDuration == o.leaseDuration;
    }
};
std::ostream &operator<<(std::ostream &os, const EntryStrings &e)
{
    return os << "{" << e.remoteHost << "," << e.externalPort << "," << e.protocol << ","
              << e.internalPort << "," << e.internalClient << "," << e.enabled << ","
              << e.description << "," << e.leaseDuration << "}";
}
// A field never set reads "<NULL>" and one set to an empty value reads "", so the rows can tell
// the two apart.
EntryStrings strings(const PortMappingEntry &e)
{
    return {str(e.remoteHost), str(e.externalPort), str(e.protocol), str(e.internalPort),
            str(e.internalClient), str(e.enabled), str(e.description), str(e.leaseDuration)};
}

struct ParseCase {
    const char *what;
    Pairs pairs;
    EntryStrings want;
};

TEST(ParsePortMappingParam, Table)
{
    // Names must match exactly, prefix and case included, and the later of two equal names wins:
    // external port 1 followed by 2 gives 2. Fields whose name is absent stay NULL.
    const ParseCase cases[] = {
        {"all eight, any order, others ignored",
         {{"NewLeaseDuration", "0"},
          {"NewEnabled", "1"},
          {"#text", ""},
          {"NewRemoteHost", ""},
          {"NewPortMappingDescription", "cam (1.2.3.4:80) TCP 8080"},
          {"NewInternalClient", "198.18.0.2"},
          {"NewProtocol", "TCP"},
          {"NewExternalPort", "8080"},
          {"NewInternalPort", "80"},
          {"Other", "x"}},
         {"", "8080", "TCP", "80", "198.18.0.2", "1", "cam (1.2.3.4:80) TCP 8080", "0"}},
        {"later value wins",
         {{"NewExternalPort", "1"}, {"NewExternalPort", "2"}},
         {"<NULL>", "2", "<NULL>", "<NULL>", "<NULL>", "<NULL>", "<NULL>", "<NULL>"}},
        {"prefixed and other-case names ignored",
         {{"u:NewProtocol", "UDP"}, {"newprotocol", "UDP"}, {"NewProtocol", "TCP"}},
         {"<NULL>", "<NULL>", "TCP", "<NULL>", "<NULL>", "<NULL>", "<NULL>", "<NULL>"}},
        {"no description",
         {{"NewRemoteHost", "h"},
          {"NewExternalPort", "1"},
          {"NewProtocol", "TCP"},
          {"NewInternalPort", "2"},
          {"NewInternalClient", "c"},
          {"NewEnabled", "0"},
          {"NewLeaseDuration", "60"}},
         {"h", "1", "TCP", "2", "c", "0", "<NULL>", "60"}},
        {"empty list", {}, {"<NULL>", "<NULL>", "<NULL>", "<NULL>", "<NULL>", "<NULL>",
                            "<NULL>", "<NULL>"}},
    };
    for (const auto &c : cases) {
        NameValuePair *pairs = makePairs(c.pairs);
        // Allocated on the heap because freePortMapping() releases the record along with its
        // strings. The list is freed separately afterwards, so the entry must hold copies; shared
        // pointers would be freed twice.
        auto *e = static_cast<PortMappingEntry *>(calloc(1, sizeof(PortMappingEntry)));
        parsePortMappingParam(e, pairs);
        EXPECT_EQ(strings(*e), c.want) << c.what;
        freePortMapping(e);
        freeNameValueList(pairs);
    }
}

TEST(ParsePortMappingParam, OverwritesWithoutReleasing)
{
    // The caller passes an empty entry; whatever it holds is not ours to
    // free (a free of these literals would crash under the sanitizers).
    static char junk[] = "not heap";
    // With no pairs to read, all eight fields must still be reset to NULL.
    PortMappingEntry e{junk, junk, junk, junk, junk, junk, junk, junk};
    parsePortMappingParam(&e, nullptr);
    EXPECT_EQ(strings(e), (EntryStrings{"<NULL>", "<NULL>", "<NULL>", "<NULL>", "<NULL>",
                                        "<NULL>", "<NULL>", "<NULL>"}));
}

TEST(FreePortMapping, NullAndPartialEntries)
{
    freePortMapping(nullptr);
    // The zeroed allocation leaves the other five fields null, and the release has to cope with
    // that.
    auto *e = static_cast<PortMappingEntry *>(calloc(1, sizeof(PortMappingEntry)));
    e->externalPort = strdup("8080");
    e->description = strdup("d");
    e->leaseDuration = strdup("0");
    freePortMapping(e); // leak checking proves the three and the record went
}

TEST(FreeUpnpService, NullAndFull)
{
    freeUpnpService(nullptr);
    auto *s = static_cast<UpnpServiceDesc *>(calloc(1, sizeof(UpnpServiceDesc)));
    s->serviceType = strdup("t");
    s->controlURL = strdup("u");
    freeUpnpService(s);
}

// The known limit docs/KNOWN-LIMITS.md names: ixml refuses a document with trailing
// content and loses the node it made for it (the ASan build's leak check
// passes only through the two ixml suppressions in tests/lsan.supp).
// A document of N elements, nested or side by side, parsed and freed on a
// thread with a 64 KiB stack: small enough that 20,000 levels of 1.8.4's
// recursion overflow it on every target (ARM's frames are small: at
// 256 KiB armhf needs more than twice as many).
bool parseAndFreeOnSmallStack(int n, bool nested)
{
    // For n = 2 this gives "<r><a><a></a></a></r>" when nested and "<r><a/><a/></r>" when side by
    // side.
    std::string doc = "<r>";
    for (int i = 0; i < n; i++)
        doc += nested ? "<a>" : "<a/>";
    for (int i = 0; nested && i < n; i++)
        doc += "</a>";
    doc += "</r>";
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 64 * 1024);
    pthread_t t;
    // Captures nothing, as it must to convert to the plain function pointer pthread_create takes.
    // The text comes in through the argument, and the same pointer goes back as the sign of a
    // successful parse.
    auto run = [](void *text) -> void * {
        IXML_Document *d = ixmlParseBuffer(static_cast<std::string *>(text)->c_str());
        bool parsed = d != nullptr;
        // Freed here and not after the join, because the release itself has to run on the small
        // stack.
        ixmlDocument_free(d);
        return parsed ? text : nullptr;
    };
    void *result = nullptr;
    // The join is skipped if the thread never started. Otherwise it ends before doc goes out of
    // scope, so the thread can read the string throughout.
    bool ok = pthread_create(&t, &attr, run, &doc) == 0 && pthread_join(t, &result) == 0;
    pthread_attr_destroy(&attr);
    return ok && result != nullptr;
}

// CVE-2021-28302: 1.8.4 frees a document recursively, and enough nested or
// sibling elements exhaust a thread's stack; 1.14.5 and later free it in a
// loop. Any reply, description or NOTIFY body can be such a document.
TEST(IxmlLimitDeathTest, DeepAndWideDocumentsOnSmallStack)
{
    // A thousand elements must work with any library version. For the older ones the large
    // document is run by EXPECT_DEATH in a child process, since the overflow would otherwise take
    // the whole test program down.
    for (bool nested : {true, false}) {
        EXPECT_TRUE(parseAndFreeOnSmallStack(1000, nested)) << "nested " << nested;
#if NT_PUPNP_VERSION_NUMBER >= 11405
        EXPECT_TRUE(parseAndFreeOnSmallStack(20000, nested)) << "pupnp " NT_PUPNP_VERSION << ", nested " << nested;
#else
        EXPECT_DEATH(parseAndFreeOnSmallStack(20000, nested), "") << "pupnp " NT_PUPNP_VERSION << ", nested " << nested;
#endif
    }
}

// Both generations: 1.14.20 refuses (and leaks) the same way as 1.8.4.
TEST(IxmlLimit, TrailingTextIsRefused)
{
    // After the root element there may be no text, no second element and no CDATA section.
    const char *refused[] = {"<a>x</a>junk", "<a>x</a><b/>", "<e:propertyset/>0", "<a>x</a><![CDATA[y]]>"};
    for (const char *doc : refused)
        EXPECT_EQ(ixmlParseBuffer(doc), nullptr) << doc;
    // Whitespace after the root is accepted, so the refusals above are about content and not about
    // any bytes that follow.
    IXML_Document *fine = ixmlParseBuffer("<a>x</a>  \n");
    EXPECT_NE(fine, nullptr);
    ixmlDocument_free(fine);
}

} // namespace
