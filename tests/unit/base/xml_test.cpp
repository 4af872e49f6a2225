#include "base/xml.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace plenwarth {
namespace {

std::vector<std::string> names(std::span<const XmlElement> range) {
    std::vector<std::string> out;
    for (const auto& e : range) out.push_back(e.name);
    return out;
}

TEST(Xml, ElementsInDocumentOrderWithTheirDescendants) {
    const auto doc = parse_xml(
        "<a:Root x='1'><b:One><Leaf>t</Leaf><Leaf/></b:One><Two>  two  <!-- c --> more </Two>"
        "<Three><![CDATA[<raw> & text]]></Three></a:Root>");
    ASSERT_TRUE(doc) << doc.error();
    const auto all = doc->elements();
    EXPECT_EQ(names(all),
              (std::vector<std::string>{"a:Root", "b:One", "Leaf", "Leaf", "Two", "Three"}));
    EXPECT_EQ(names(doc->descendants(0)).size(), 5u);
    EXPECT_EQ(names(doc->descendants(1)), (std::vector<std::string>{"Leaf", "Leaf"}));
    EXPECT_TRUE(doc->descendants(2).empty());
    EXPECT_TRUE(doc->descendants(5).empty());
    EXPECT_EQ(all[0].local_name(), "Root");
    EXPECT_EQ(all[0].attribute("x"), "1");
    EXPECT_EQ(all[0].attribute("y"), std::nullopt);
    EXPECT_EQ(all[4].text, "  two   more ");
    EXPECT_EQ(all[5].text, "<raw> & text");
}

TEST(Xml, ReferencesAreDecodedButDeclaredEntitiesNeverExpanded) {
    struct Case {
        const char* why;
        const char* doc;
        const char* text;  // of the first element named "v"
    };
    const Case cases[] = {
        {"predefined entities", "<v>a&amp;b&lt;c&gt;&quot;&apos;</v>", "a&b<c>\"'"},
        {"character references", "<v>&#x41;&#66;&#x4e2d;</v>", "AB中"},
        {"an entity from the internal subset stays as written",
         "<!DOCTYPE v [<!ENTITY e \"EXPANDED\">]><v>&e;</v>", "&e;"},
        {"nested entity definitions cannot multiply the text",
         "<!DOCTYPE v [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;\">]><v>&b;</v>",
         "&b;"},
        {"an external entity is not fetched",
         "<!DOCTYPE v [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><v>&x;</v>", "&x;"},
    };
    for (const auto& c : cases) {
        const auto doc = parse_xml(c.doc);
        ASSERT_TRUE(doc) << c.why << ": " << doc.error();
        EXPECT_EQ(first_text(doc->elements(), "v"), c.text) << c.why;
    }
}

TEST(Xml, RefusesWhatIsNotOneWholeDocument) {
    const std::string big = "<v>" + std::string(kXmlMaxBytes, 'x') + "</v>";
    const struct {
        const char* why;
        std::string text;
    } cases[] = {
        {"empty", ""},
        {"plain text", "not xml at all"},
        {"unclosed", "<a><b></a>"},
        {"mismatched close", "<a></b>"},
        {"two root elements", "<a>1</a><b>2</b>"},
        {"text before the root", "junk<a>1</a>"},
        {"text after the root", "<a>1</a>junk"},
        {"over the size cap", big},
    };
    for (const auto& c : cases) EXPECT_FALSE(parse_xml(c.text)) << c.why;
    // The cap is a parameter.
    EXPECT_FALSE(parse_xml("<a>1234</a>", 8));
    EXPECT_TRUE(parse_xml("<a>1234</a>", 11));
}

TEST(Xml, DeepNestingIsReadWithoutRecursion) {
    constexpr int kDepth = 100'000;
    std::string text;
    for (int i = 0; i < kDepth; ++i) text += "<d>";
    text += "<v>deep</v>";
    for (int i = 0; i < kDepth; ++i) text += "</d>";
    const auto doc = parse_xml(text);
    ASSERT_TRUE(doc) << doc.error();
    EXPECT_EQ(doc->elements().size(), static_cast<std::size_t>(kDepth) + 1);
    EXPECT_EQ(doc->descendants(0).size(), static_cast<std::size_t>(kDepth));
    EXPECT_EQ(first_text(doc->descendants(kDepth - 1), "v"), "deep");
}

TEST(Xml, FirstTextPassesOverElementsWithoutText) {
    const auto doc = parse_xml(
        "<r><x:Uri/><Uri>   </Uri><Uri><inner>child only</inner></Uri>"
        "<y:Uri>\n  rtsp://a/b \t</y:Uri><Uri>second</Uri><UriX>no</UriX></r>");
    ASSERT_TRUE(doc);
    EXPECT_EQ(first_text(doc->elements(), "Uri"), "rtsp://a/b");
    EXPECT_EQ(first_text(doc->elements(), "inner"), "child only");
    EXPECT_EQ(first_text(doc->elements(), "Ur"), std::nullopt);
    EXPECT_EQ(first_text(doc->elements(), "Missing"), std::nullopt);
    EXPECT_EQ(first_text(XmlDocument{}.elements(), "Uri"), std::nullopt);
}

}  // namespace
}  // namespace plenwarth
