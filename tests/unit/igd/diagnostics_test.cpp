// SPDX-License-Identifier: BSD-3-Clause
// Event-type names and XML dumps: exact text, one line, priority 7.
#include <gtest/gtest.h>

#include <string>

#include "igd_test_util.h"
#include "log_capture.h"

namespace {

TEST(PrintEventType, EveryValueAndTheUnknown)
{
    // Plain numbers pin each value to its name. The named values run from 0 to 14 without a gap,
    // so 15 and -1 test both edges, and the last two lie far outside.
    const std::pair<int, const char *> cases[] = {
        {0, "UPNP_CONTROL_ACTION_REQUEST"},
        {1, "UPNP_CONTROL_ACTION_COMPLETE"},
        {2, "UPNP_CONTROL_GET_VAR_REQUEST"},
        {3, "UPNP_CONTROL_GET_VAR_COMPLETE"},
        {4, "UPNP_DISCOVERY_ADVERTISEMENT_ALIVE"},
        {5, "UPNP_DISCOVERY_ADVERTISEMENT_BYEBYE"},
        {6, "UPNP_DISCOVERY_SEARCH_RESULT"},
        {7, "UPNP_DISCOVERY_SEARCH_TIMEOUT"},
        {8, "UPNP_EVENT_SUBSCRIPTION_REQUEST"},
        {9, "UPNP_EVENT_RECEIVED"},
        {10, "UPNP_EVENT_RENEWAL_COMPLETE"},
        {11, "UPNP_EVENT_SUBSCRIBE_COMPLETE"},
        {12, "UPNP_EVENT_UNSUBSCRIBE_COMPLETE"},
        {13, "UPNP_EVENT_AUTORENEWAL_FAILED"},
        {14, "UPNP_EVENT_SUBSCRIPTION_EXPIRED"},
        {15, "Unknown event type!"},
        {-1, "Unknown event type!"},
        {1000, "Unknown event type!"},
        {INT32_MIN, "Unknown event type!"},
    };
    for (const auto &c : cases) {
        // Cleared for each case, so the comparison also proves that exactly one line is written
        // per call.
        clearCapturedLogs();
        printEventType(c.first);
        EXPECT_EQ(capturedLogs(), (std::vector<LogLine>{{7, c.second}})) << c.first;
    }
}

TEST(PrintXMLDoc, WholeDocumentAsOneMessage)
{
    clearCapturedLogs();
    Doc d = parse("<root xmlns=\"urn:x\"><a>1</a><b attr=\"v\"/></root>");
    // An ixml document is itself a node, so the cast prints the whole tree from the top.
    printXMLDoc(reinterpret_cast<IXML_Node *>(d.get()));
    auto logs = capturedLogs();
    ASSERT_EQ(logs.size(), 1u) << dumpLogs();
    EXPECT_EQ(logs[0].priority, 7);
    // ixml writes an empty element as an open and a close tag.
    EXPECT_NE(logs[0].text.find("<root xmlns=\"urn:x\">"), std::string::npos) << logs[0].text;
    EXPECT_NE(logs[0].text.find("<a>1</a>"), std::string::npos) << logs[0].text;
    EXPECT_NE(logs[0].text.find("<b attr=\"v\"></b>"), std::string::npos) << logs[0].text;
    EXPECT_NE(logs[0].text.find("</root>"), std::string::npos) << logs[0].text;
}

TEST(PrintXMLDoc, LongDocumentIsNotSplit)
{
    clearCapturedLogs();
    // The loop makes a text of 32903 characters: 26000 for the item tags, 6890 for the digits and
    // 13 for the root tags.
    std::string xml = "<root>";
    for (int i = 0; i < 2000; i++)
        xml += "<item>" + std::to_string(i) + "</item>";
    xml += "</root>";
    Doc d = parse(xml);
    printXMLDoc(reinterpret_cast<IXML_Node *>(d.get()));
    auto logs = capturedLogs();
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].priority, 7);
    EXPECT_NE(logs[0].text.find("<item>0</item>"), std::string::npos);
    size_t last = logs[0].text.find("<item>1999</item>");
    ASSERT_NE(last, std::string::npos);
    // The closing root tag must come after the last item, which shows that the end of the text was
    // not cut off.
    EXPECT_GT(logs[0].text.rfind("</root>"), last);
    // Means at least as long as the input. Exact equality is not required, so the printer may add
    // whitespace.
    EXPECT_GT(logs[0].text.size(), xml.size() - 1);
}

TEST(PrintXMLDoc, AnyNodeOfTheTree)
{
    clearCapturedLogs();
    Doc d = parse("<root><a>1</a><b>2</b></root>");
    IXML_NodeList *l = ixmlDocument_getElementsByTagName(d.get(), "b");
    printXMLDoc(ixmlNodeList_item(l, 0));
    // Frees only the list. The nodes belong to the document, which d still holds.
    ixmlNodeList_free(l);
    auto logs = capturedLogs();
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].priority, 7);
    EXPECT_NE(logs[0].text.find("<b>2</b>"), std::string::npos);
    // The sibling must be missing: printing starts at the given node, not at the root of its
    // document.
    EXPECT_EQ(logs[0].text.find("<a>"), std::string::npos);
}

} // namespace
