/*
 * Checks how a charset is found in a Content-Type value and how bytes in that charset become
 * UTF-8. Decoding reports no error: bad bytes are replaced, and an unknown or empty charset name
 * is read as UTF-8.
 */
#include "base/charset.hpp"

#include <gtest/gtest.h>

namespace plenwarth {
namespace {

TEST(Charset, ParameterOfContentType) {
    // The parameter name must match as a whole, in either letter case, so "xcharset" does not
    // count. An empty value, quoted or not, is the same as none.
    const struct {
        const char* value;
        std::optional<std::string> charset;
    } cases[] = {
        {"application/soap+xml; charset=utf-8", "utf-8"},
        {"application/soap+xml;charset=\"GBK\";action=\"x\"", "GBK"},
        {"text/xml; action=\"urn:x\"; CHARSET = gb2312 ", "gb2312"},
        {"text/xml", std::nullopt},
        {"text/xml; charset=", std::nullopt},
        {"text/xml; charset=\"\"", std::nullopt},
        {"text/xml; xcharset=utf-8", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(content_type_charset(c.value), c.charset) << c.value;
}

TEST(Charset, DecodesToUtf8) {
    const std::string gbk_text = "\xD6\xF7\xC2\xEB\xC1\xF7 main";  // 主码流 in GBK
    // The UTF-16LE bytes form the pair D83D DE00: 0x10000 + (0x3D << 10) + 0x200 is U+1F600.
    // "a\xFF" and "b" are separate literals because 'b' would otherwise be read as a hex digit of
    // the escape.
    const struct {
        const char* why;
        std::string bytes;
        const char* charset;
        std::string utf8;
    } cases[] = {
        {"GBK", gbk_text, "GBK", "主码流 main"},
        {"charset names ignore letter case", gbk_text, "gbk", "主码流 main"},
        {"GB 18030 is a superset", gbk_text, "GB18030", "主码流 main"},
        {"Latin-1", "caf\xE9", "ISO-8859-1", "café"},
        {"UTF-16 with a character beyond the basic plane", std::string("\x3D\xD8\x00\xDE", 4),
         "UTF-16LE", "\xF0\x9F\x98\x80"},
        {"UTF-8 keeps good text", "主码流", "UTF-8", "主码流"},
        {"bad UTF-8 bytes are replaced",
         "a\xFF"
         "b",
         "utf-8", "a\uFFFDb"},
        {"an unknown charset is read as UTF-8",
         "a\xFF"
         "b",
         "no-such-charset", "a\uFFFDb"},
        {"no charset is UTF-8", "主", "", "主"},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_to_utf8(c.bytes, c.charset), c.utf8) << c.why;
    // A GBK lead byte without its second byte never survives as raw bytes.
    const std::string cut = decode_to_utf8("ab\xD6", "GBK");
    // What stands in for the cut character is left open.
    EXPECT_TRUE(cut.starts_with("ab")) << cut;
    EXPECT_EQ(cut.find('\xD6'), std::string::npos);
}

}  // namespace
}  // namespace plenwarth
