/*
 * Checks how XML text becomes a flat list of elements in document order, and which texts are
 * turned down. Tests hand text to parse_xml() or parse_xml_prefix(), make sure a document came
 * back before reading it, then look at names, texts and attributes through elements(),
 * descendants() and first_text(). Small helpers build large inputs whose element count and nesting
 * are known exactly, so that the caps on bytes, elements and depth can be probed at the limit and
 * one step past it.
 */
#include "base/xml.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace plenwarth {
namespace {

std::string repeat(std::string_view piece, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
}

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
    // Index 0 is the root, so its descendants are the other five of the six elements. An element
    // is not its own descendant.
    EXPECT_EQ(names(doc->descendants(0)).size(), 5u);
    EXPECT_EQ(names(doc->descendants(1)), (std::vector<std::string>{"Leaf", "Leaf"}));
    EXPECT_TRUE(doc->descendants(2).empty());
    EXPECT_TRUE(doc->descendants(5).empty());
    EXPECT_EQ(all[0].local_name(), "Root");
    EXPECT_EQ(all[0].attribute("x"), "1");
    EXPECT_EQ(all[0].attribute("y"), std::nullopt);
    // The comment drops out and the text on both sides of it is joined untrimmed: two spaces after
    // "two" plus one before "more" make three.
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
    // The content alone fills the byte cap, so the tags push the text over it.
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
    // The text is 3 + 4 + 4 = 11 bytes long, so a text exactly as long as the cap is still read.
    EXPECT_TRUE(parse_xml("<a>1234</a>", 11));
}

// With the default inner element the result has depth + 1 levels and as many elements.
std::string nested(std::size_t depth, std::string_view inner = "<v>deep</v>") {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += "<d>";
    text += inner;
    for (std::size_t i = 0; i < depth; ++i) text += "</d>";
    return text;
}

// The root counts towards the total, hence the loop from 1: many(3) gives a root with two
// children. The text is 4 * count + 3 bytes long.
std::string many(std::size_t count) {
    std::string text = "<r>";
    for (std::size_t i = 1; i < count; ++i) text += "<a/>";
    return text + "</r>";
}

TEST(Xml, DeepNestingIsReadUpToTheCap) {
    const std::size_t depth = kXmlMaxDepth - 1;  // and the innermost <v>
    const auto doc = parse_xml(nested(depth));
    ASSERT_TRUE(doc) << doc.error();
    EXPECT_EQ(doc->elements().size(), depth + 1);
    EXPECT_EQ(doc->descendants(0).size(), depth);
    // Elements are indexed from the outside in, so depth - 1 is the innermost "d" and its one
    // descendant is "v".
    EXPECT_EQ(first_text(doc->descendants(depth - 1), "v"), "deep");
}

// Element count and nesting are capped before anything is parsed, with a
// clear error; markup-like text in comments, CDATA sections, declarations and
// attribute values is no element.
TEST(Xml, ElementAndDepthCaps) {
    const std::string too_many = "too many elements (over 100000)";
    const std::string too_deep = "elements nested too deeply (over 256 levels)";
    // Were this markup counted as elements it would break the element cap twice over, so rows that
    // embed it pass only if it is skipped.
    const std::string lots = repeat("<x><y/></x>", kXmlMaxElements);
    // In the quoted '>' rows, kXmlMaxDepth - 2 wrappers plus "v" and "w" land exactly on the depth
    // cap, and one more wrapper goes over it. The row filling the byte cap stays 5 bytes or more
    // below it, so the element error is the one reported.
    const struct {
        const char* why;
        std::string text;
        std::string error;  // empty: read
    } rows[] = {
        {"elements at the cap", many(kXmlMaxElements), ""},
        {"one element past it", many(kXmlMaxElements + 1), too_many},
        {"4 MiB of empty elements", many((kXmlMaxBytes - 8) / 4), too_many},
        {"nesting at the cap", nested(kXmlMaxDepth - 1), ""},
        {"one level past it", nested(kXmlMaxDepth), too_deep},
        {"empty-element tags do not nest", nested(kXmlMaxDepth - 1, "<v/><v/><v a='/'/>"), ""},
        {"markup in a comment", "<r><!--" + lots + "--></r>", ""},
        {"markup in CDATA", "<r><![CDATA[" + lots + "]]></r>", ""},
        {"a '>' in a quoted value ends no tag", nested(kXmlMaxDepth - 2, "<v a='/>'><w>t</w></v>"),
         ""},
        {"so the tag holding it nests", nested(kXmlMaxDepth - 1, "<v a=\"/>\"><w>t</w></v>"),
         too_deep},
        {"markup in a processing instruction", "<?pi " + lots + "?><r/>", ""},
        {"markup in a document type", "<!DOCTYPE r [<!ENTITY e \"" + lots + "\">]><r/>", ""},
    };
    for (const auto& r : rows) {
        for (const bool prefix : {false, true}) {
            const auto doc = prefix ? parse_xml_prefix(r.text) : parse_xml(r.text);
            if (r.error.empty()) {
                // GoogleTest evaluates the streamed operands only when the check fails, so error()
                // is not called on a document that was read.
                EXPECT_TRUE(doc) << r.why << (prefix ? " (prefix)" : "") << ": " << doc.error();
            } else {
                ASSERT_FALSE(doc) << r.why;
                EXPECT_EQ(doc.error(), r.error) << r.why << (prefix ? " (prefix)" : "");
            }
        }
    }
}

TEST(Xml, FirstTextPassesOverElementsWithoutText) {
    const auto doc = parse_xml(
        "<r><x:Uri/><Uri>   </Uri><Uri><inner>child only</inner></Uri>"
        "<y:Uri>\n  rtsp://a/b \t</y:Uri><Uri>second</Uri><UriX>no</UriX></r>");
    ASSERT_TRUE(doc);
    // Two empty or blank elements and one whose text sits in a child are passed over. The match is
    // on the whole local name, whatever the prefix, and the result is trimmed.
    EXPECT_EQ(first_text(doc->elements(), "Uri"), "rtsp://a/b");
    EXPECT_EQ(first_text(doc->elements(), "inner"), "child only");
    EXPECT_EQ(first_text(doc->elements(), "Ur"), std::nullopt);
    EXPECT_EQ(first_text(doc->elements(), "Missing"), std::nullopt);
    EXPECT_EQ(first_text(XmlDocument{}.elements(), "Uri"), std::nullopt);
}

}  // namespace
}  // namespace plenwarth
