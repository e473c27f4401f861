// SPDX-License-Identifier: BSD-3-Clause
// The lean SOAP reply reader: what it keeps of a well-formed reply, and
// every way a malformed one is refused.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "soap_reader.h"
#include "upnp_include.h"

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// One reply and what must come of it. A code of 0 goes with the arguments kept, a positive one is
// the fault's errorCode and a negative one a refusal; with either of the last two, pairs is empty.
struct Case {
    const char *name;
    std::string body;
    int code;
    Pairs pairs;
};
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

// Must end in the 8 characters of "<s:Body>": the row header_before_body cuts off that many to put
// a Header in front. Like the helpers' other constant it must be defined before kCases, whose rows
// are built from it.
const std::string kOpen = "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>";
const std::string kClose = "</s:Body></s:Envelope>";
// Puts inner straight into the Body, with no response element around it, so that rows can place a
// fault, another action's response or stray text there.
std::string wrap(const std::string &inner) { return kOpen + inner + kClose; }
// The element is XResponse because the tests ask readEnvelope for the action "X"; the name there
// and the one here must change together.
std::string resp(const std::string &args)
{
    return wrap("<u:XResponse xmlns:u=\"urn:x\">" + args + "</u:XResponse>");
}
// Elements inside one another, not side by side: nested(2) is <d><d></d></d>. Placed in resp(),
// the outermost d counts as an argument and the inner ones only add depth.
std::string nested(int depth)
{
    std::string s;
    for (int i = 0; i < depth; i++)
        s += "<d>";
    for (int i = 0; i < depth; i++)
        s += "</d>";
    return s;
}
// Arguments side by side, all with the same name: many(2) is <A>0</A><A>1</A>. The distinct values
// show whether one was lost, merged or moved.
std::string many(int n)
{
    std::string s;
    for (int i = 0; i < n; i++)
        s += "<A>" + std::to_string(i) + "</A>";
    return s;
}
// The result expected for many(n); the name and the numbering from 0 must match it.
Pairs manyPairs(int n)
{
    Pairs p;
    for (int i = 0; i < n; i++)
        p.emplace_back("A", std::to_string(i));
    return p;
}

// The bounds are tried on both sides. Envelope, Body and XResponse take three levels, so
// nested(kMaxDepth - 3) just fits and nested(kMaxDepth - 2) is one too deep. The outermost d then
// shows up as an argument with an empty value, since its first child is an element. Two rows in
// the refused half are accepted forms set beside their bad neighbours: fault_code_entity_digits,
// where &#55; is the digit 7 and the code reads 718, and xml_declaration_full.
const Case kCases[] = {
    // What is kept.
    {"arguments_in_order", resp("<B>2</B><A>1</A>"), 0, {{"B", "2"}, {"A", "1"}}},
    {"no_arguments", resp(""), 0, {}},
    {"empty_and_self_closed", resp("<A></A><B/>"), 0, {{"A", ""}, {"B", ""}}},
    {"five_entities", resp("<A>&amp;&lt;&gt;&quot;&apos;</A>"), 0, {{"A", "&<>\"'"}}},
    {"numeric_references", resp("<A>&#65;&#x42;&#xe9;&#x1F600;</A>"), 0, {{"A", "AB\xc3\xa9\xf0\x9f\x98\x80"}}},
    // An argument's value is its first text, as ixml's first child gave it.
    {"cdata_first_is_the_value", resp("<A> <![CDATA[<b>&amp;]]>c</A>"), 0, {{"A", "<b>&amp;"}}},
    {"text_before_cdata_is_the_value", resp("<A>a<![CDATA[b]]>c</A>"), 0, {{"A", "a"}}},
    {"comment_ends_the_text", resp("<A>1<!--c-->2</A><B> <!--c-->3</B>"), 0, {{"A", "1"}, {"B", "3"}}},
    {"blanks_alone_are_no_value", resp("<A> \r\n\t</A>"), 0, {{"A", ""}}},
    {"blanks_around_text_kept", resp("<A> x </A>"), 0, {{"A", " x "}}},
    {"text_up_to_the_first_child", resp("<A>x<i>y</i>z</A><B><i/>w</B>"), 0, {{"A", "x"}, {"B", ""}}},
    // A router of the corpus answers with the address as bare text.
    {"text_between_arguments_skipped", resp("<A>1</A>junk&amp;<B>2</B>"), 0, {{"A", "1"}, {"B", "2"}}},
    {"blanks_between_elements", "<s:Envelope xmlns:s=\"e\">\n <s:Body>\n  <u:XResponse xmlns:u=\"x\">\n   "
                                "<A>1</A>\n  </u:XResponse>\n </s:Body>\n</s:Envelope>\n",
     0, {{"A", "1"}}},
    {"comments_and_pis_anywhere", "<?xml version=\"1.0\"?><!-- a -->\n" +
         wrap("<!--b--><u:XResponse xmlns:u=\"urn:x\"><?p q?><A><!--c-->12</A></u:XResponse>") + "<!-- d -->\n",
     0, {{"A", "12"}}},
    {"other_prefixes", "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"e\"><SOAP-ENV:Body><m:XResponse xmlns:m=\"x\">"
                       "<A>1</A></m:XResponse></SOAP-ENV:Body></SOAP-ENV:Envelope>",
     0, {{"A", "1"}}},
    // As a router of the corpus sends it (its declaration names u0).
    {"undeclared_prefix", wrap("<u:XResponse xmlns:u0=\"urn:x\"><A>1</A></u:XResponse>"), 0, {{"A", "1"}}},
    {"default_namespace", "<Envelope xmlns=\"e\"><Body><XResponse><A>1</A></XResponse></Body></Envelope>", 0,
     {{"A", "1"}}},
    {"prefixed_argument_named_as_written", resp("<u:A>1</u:A>"), 0, {{"u:A", "1"}}},
    {"prefix_declared_further_out", "<s:Envelope xmlns:s=\"e\" xmlns:u=\"x\"><s:Body><u:XResponse>"
                                    "<A xml:lang=\"en\">1</A></u:XResponse></s:Body></s:Envelope>",
     0, {{"A", "1"}}},
    {"header_before_body", kOpen.substr(0, kOpen.size() - 8) + "<s:Header><X/></s:Header><s:Body>" +
                               "<u:XResponse xmlns:u=\"urn:x\"><A>1</A></u:XResponse>" + kClose,
     0, {{"A", "1"}}},
    {"response_wins_over_fault", wrap("<s:Fault><detail><UPnPError><errorCode>718</errorCode></UPnPError></detail>"
                                      "</s:Fault><u:XResponse xmlns:u=\"urn:x\"/>"),
     0, {}},
    {"attributes_single_and_double", resp("<A a='1' b=\"&lt;2\" >3</A>"), 0, {{"A", "3"}}},
    {"fault_code", wrap("<s:Fault><faultcode>s:Client</faultcode><detail><UPnPError xmlns=\"urn:c\"><errorCode>"
                        "714</errorCode><errorDescription>x</errorDescription></UPnPError></detail></s:Fault>"),
     714, {}},
    {"fault_code_blanks_and_cdata", wrap("<s:Fault><detail><UPnPError><errorCode> <![CDATA[501]]>\n</errorCode>"
                                         "</UPnPError></detail></s:Fault>"),
     501, {}},
    // Envelope, Body and the response are three levels of the bound.
    {"at_the_depth_bound", resp("<A>1</A>" + nested(soap_reader::kMaxDepth - 3)), 0, {{"A", "1"}, {"d", ""}}},
    {"at_the_argument_bound", resp(many(soap_reader::kMaxArguments)), 0, manyPairs(soap_reader::kMaxArguments)},

    // What is refused.
    {"not_an_envelope", "<Other><Body><XResponse/></Body></Other>", UPNP_E_BAD_RESPONSE, {}},
    {"another_action", wrap("<u:YResponse xmlns:u=\"urn:x\"/>"), UPNP_E_BAD_RESPONSE, {}},
    {"response_outside_the_body", "<s:Envelope><u:XResponse/></s:Envelope>", UPNP_E_BAD_RESPONSE, {}},
    {"fault_without_errorcode", wrap("<s:Fault><detail><UPnPError/></detail></s:Fault>"), UPNP_E_BAD_RESPONSE, {}},
    {"fault_code_zero", wrap("<s:Fault><detail><UPnPError><errorCode>0</errorCode></UPnPError></detail></s:Fault>"),
     UPNP_E_BAD_RESPONSE, {}},
    {"fault_code_entity_digits", wrap("<s:Fault><detail><UPnPError><errorCode>&#55;18</errorCode></UPnPError>"
                                      "</detail></s:Fault>"),
     718, {}},
    {"empty", "", UPNP_E_BAD_RESPONSE, {}},
    {"blanks_only", " \n", UPNP_E_BAD_RESPONSE, {}},
    {"mismatched_end_tag", resp("<A>1</B>"), UPNP_E_BAD_RESPONSE, {}},
    {"prefix_differs_in_end_tag", resp("<u:A>1</v:A>"), UPNP_E_BAD_RESPONSE, {}},
    {"unclosed", kOpen + "<u:XResponse xmlns:u=\"urn:x\"><A>1</A>", UPNP_E_BAD_RESPONSE, {}},
    {"two_roots", resp("") + "<x/>", UPNP_E_BAD_RESPONSE, {}},
    {"text_after_the_root", resp("") + "junk", UPNP_E_BAD_RESPONSE, {}},
    {"text_before_the_root", "junk" + resp(""), UPNP_E_BAD_RESPONSE, {}},
    {"doctype", "<!DOCTYPE s [<!ENTITY e \"x\">]>" + resp("<A>&e;</A>"), UPNP_E_BAD_RESPONSE, {}},
    {"undeclared_entity", resp("<A>&nbsp;</A>"), UPNP_E_BAD_RESPONSE, {}},
    {"bare_ampersand", resp("<A>a & b</A>"), UPNP_E_BAD_RESPONSE, {}},
    {"unterminated_reference", resp("<A>&amp</A>"), UPNP_E_BAD_RESPONSE, {}},
    {"reference_to_nul", resp("<A>&#0;</A>"), UPNP_E_BAD_RESPONSE, {}},
    {"reference_to_control", resp("<A>&#x1;</A>"), UPNP_E_BAD_RESPONSE, {}},
    {"reference_to_surrogate", resp("<A>&#xD800;</A>"), UPNP_E_BAD_RESPONSE, {}},
    {"reference_past_unicode", resp("<A>&#x110000;</A>"), UPNP_E_BAD_RESPONSE, {}},
    {"reference_too_long", resp("<A>&#0000000065;</A>"), UPNP_E_BAD_RESPONSE, {}},
    {"empty_reference", resp("<A>&#;</A>"), UPNP_E_BAD_RESPONSE, {}},
    {"control_byte", resp("<A>\x01</A>"), UPNP_E_BAD_RESPONSE, {}},
    {"bad_utf8", resp("<A>\xc3\x28</A>"), UPNP_E_BAD_RESPONSE, {}},
    {"overlong_utf8", resp("<A>\xc0\xaf</A>"), UPNP_E_BAD_RESPONSE, {}},
    {"utf8_surrogate", resp("<A>\xed\xa0\x80</A>"), UPNP_E_BAD_RESPONSE, {}},
    {"cdata_end_in_text", resp("<A>a]]>b</A>"), UPNP_E_BAD_RESPONSE, {}},
    {"less_than_in_attribute", resp("<A a=\"<\">1</A>"), UPNP_E_BAD_RESPONSE, {}},
    {"unquoted_attribute", resp("<A a=1>1</A>"), UPNP_E_BAD_RESPONSE, {}},
    {"duplicate_attribute", resp("<A a=\"1\" a=\"2\">1</A>"), UPNP_E_BAD_RESPONSE, {}},
    {"attribute_without_blank", resp("<A a=\"1\"b=\"2\">1</A>"), UPNP_E_BAD_RESPONSE, {}},
    {"double_dash_in_comment", resp("<!-- a -- b -->"), UPNP_E_BAD_RESPONSE, {}},
    {"unterminated_comment", resp("") + "<!-- x", UPNP_E_BAD_RESPONSE, {}},
    {"unterminated_cdata", kOpen + "<u:XResponse xmlns:u=\"urn:x\"><A><![CDATA[x", UPNP_E_BAD_RESPONSE, {}},
    {"xml_declaration_not_first", "<!-- c --><?xml version=\"1.0\"?>" + resp(""), UPNP_E_BAD_RESPONSE, {}},
    {"xml_declaration_inside", resp("<A>1<?xml version=\"1.0\"?></A>"), UPNP_E_BAD_RESPONSE, {}},
    {"xml_declaration_without_version", "<?xml encoding=\"UTF-8\"?>" + resp(""), UPNP_E_BAD_RESPONSE, {}},
    {"xml_declaration_odd_version", "<?xml version=\"2.0\"?>" + resp(""), UPNP_E_BAD_RESPONSE, {}},
    {"xml_declaration_full", "<?xml version='1.0' encoding=\"UTF-8\" standalone=\"yes\" ?>\n" + resp(""), 0, {}},
    {"xml_target_in_other_case", "<?XML version=\"1.0\"?>" + resp(""), UPNP_E_BAD_RESPONSE, {}},
    {"text_in_the_body", wrap("x<u:XResponse xmlns:u=\"urn:x\"/>"), UPNP_E_BAD_RESPONSE, {}},
    {"text_in_the_envelope", "<s:Envelope>x<s:Body><u:XResponse/></s:Body></s:Envelope>", UPNP_E_BAD_RESPONSE, {}},
    {"name_with_two_colons", resp("<a:b:c>1</a:b:c>"), UPNP_E_BAD_RESPONSE, {}},
    {"name_beyond_ascii", resp("<\xc3\xa9>1</\xc3\xa9>"), UPNP_E_BAD_RESPONSE, {}},
    {"byte_order_mark", "\xef\xbb\xbf" + resp("<A>1</A>"), UPNP_E_BAD_RESPONSE, {}},
    {"name_starting_with_digit", resp("<1A>1</1A>"), UPNP_E_BAD_RESPONSE, {}},
    {"past_the_depth_bound", resp(nested(soap_reader::kMaxDepth - 2)), UPNP_E_BAD_RESPONSE, {}},
    {"past_the_argument_bound", resp(many(soap_reader::kMaxArguments + 1)), UPNP_E_BAD_RESPONSE, {}},
};

// Only carries the row. The plain TEST below uses the same name without this class, which works
// because the instantiated suite is called Cases/LeanReader.
class LeanReader : public ::testing::TestWithParam<Case> {};

// Checks the result code and the list for each row, so a refusal must also hand back no arguments,
// even when some were well formed before the error, as in two_roots or past_the_argument_bound.
TEST_P(LeanReader, KeepsOrRefuses)
{
    const Case &c = GetParam();
    // Starts as null so that the loop below has a defined value to test if the reader sets no
    // list.
    NameValuePair *raw = nullptr;
    // The action is passed without "Response"; the reader matches XResponse under whatever prefix,
    // or none, as the rows other_prefixes and default_namespace show.
    EXPECT_EQ(soap_reader::readEnvelope(c.body.data(), c.body.size(), "X", &raw), c.code);
    Pairs got;
    // The list is an array closed by an entry with a null name, and a null list counts as empty.
    // An argument without text must still have "" as its value, since a std::string cannot be made
    // from a null pointer.
    for (NameValuePair *p = raw; p && p->name; p++)
        got.emplace_back(p->name, p->value);
    // The names and values were copied into got first, because the list's strings must not be used
    // after this. The checks around it are EXPECTs, so a failed one does not skip the release.
    freeNameValueList(raw);
    // Compares order as well as content: B before A in arguments_in_order must stay that way.
    EXPECT_EQ(got, c.pairs);
}

// Takes each test's name from its row, which therefore needs a unique name of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Cases, LeanReader, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

// A body is read by its length: a NUL inside is a byte like any other, and
// refused; nothing past the length is looked at.
TEST(LeanReader, ReadsByLength)
{
    const std::string good = resp("<A>1</A>");
    // The length 9 counts the NUL: three characters of start tag, the 1, the NUL and four of end
    // tag. Without it the string would stop after the 1, and the reply would be refused for its
    // missing end tag instead.
    const std::string withNul = resp(std::string("<A>1\0</A>", 9));
    NameValuePair *raw = nullptr;
    EXPECT_EQ(soap_reader::readEnvelope(withNul.data(), withNul.size(), "X", &raw), UPNP_E_BAD_RESPONSE);
    // An unfinished tag follows the envelope in the same buffer. Read to the end it would break
    // the reply, as text or a second root does in the rows above; passing good.size() must keep it
    // out of sight.
    const std::string longer = good + "<trailing";
    EXPECT_EQ(soap_reader::readEnvelope(longer.data(), good.size(), "X", &raw), 0);
    // An ASSERT, because the next line reads the first entry and cannot run on a null list.
    ASSERT_NE(raw, nullptr);
    EXPECT_STREQ(raw[0].value, "1");
    freeNameValueList(raw);
}

} // namespace
