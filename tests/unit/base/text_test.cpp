/*
 * Pins down the text helpers byte by byte: trimming, line splitting, ASCII case folding, debug
 * quoting, splicing, and reducing a failure message to its kind. Most tests run a table of inputs
 * through one helper, or through several that must agree with each other. Case folding touches
 * ASCII letters alone, while trimming knows Unicode white space, so multi-byte and ill-formed
 * input appears in both groups. Offsets and lengths count bytes, not characters.
 */
#include "base/text.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "base/debug_quote.hpp"

namespace plenwarth {
namespace {

TEST(Text, TrimUnicodeWhiteSpace) {
    struct Case {
        std::string_view in, out;
    };
    // Trimming works on whole decoded characters: E3 80 80 is U+3000 and goes, but the same
    // sequence cut to E3 80 stays, since ill-formed bytes are never white space.
    const Case cases[] = {
        {"", ""},
        {"  a b  ", "a b"},
        {"\t\n\r\v\fx\n", "x"},
        {"\u3000\u00A0x\u2003\u2029", "x"},
        {"\u200Bx", "\u200Bx"},  // zero-width space is not white space
        {"   ", ""},
        {"配对", "配对"},
        {"\xC3", "\xC3"},
        {"\xE3\x80\x80\xE3\x80", "\xE3\x80"},  // a cut-off sequence is not white space
        {"\xE3@\x80x", "\xE3@\x80x"},          // nor is E3 40 80 an ideographic space
    };
    // PrintToString escapes bytes that are not printable, so a failing case can be told from its
    // neighbours in the output.
    for (const auto& c : cases)
        EXPECT_EQ(trim(c.in), c.out) << testing::PrintToString(std::string(c.in));
}

TEST(Text, LinesEndAtLineFeedOrCarriageReturnLineFeed) {
    struct Case {
        const char* why;
        std::string_view text;
        std::vector<std::string_view> lines;
    };
    // A line feed ends a line rather than separating two, so "a\nb\n" has two lines and "\n" has
    // one empty line. One CR directly before the LF belongs to the line end; any other CR is
    // content.
    const Case cases[] = {
        {"empty text, no line", "", {}},
        {"last line without an end counts", "a\nb", {"a", "b"}},
        {"final line end gives no empty line", "a\nb\n", {"a", "b"}},
        {"CR LF ends a line", "a\r\nb\r\n", {"a", "b"}},
        {"empty lines in between stay", "a\n\n\r\nb", {"a", "", "", "b"}},
        {"a lone line end is one empty line", "\n", {""}},
        {"only the CR before LF goes", "a\r\r\n", {"a\r"}},
        {"CR without LF is no line end", "a\rb\r", {"a\rb\r"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(split_lines(c.text), c.lines) << c.why;
        std::vector<std::string_view> seen;
        // The callback form must visit the same lines in the same order as split_lines returns
        // them.
        for_each_line(c.text, [&](std::string_view line) { seen.push_back(line); });
        EXPECT_EQ(seen, c.lines) << c.why;
        // Empty text has no first line in the table, yet first_line still answers, with an empty
        // view.
        EXPECT_EQ(first_line(c.text), c.lines.empty() ? "" : c.lines.front()) << c.why;
    }
}

TEST(Text, LowerAsciiOnly) {
    EXPECT_EQ(to_lower_ascii("HTTPS://WMS.Example"), "https://wms.example");
    // Both letters are two-byte UTF-8 sequences with every byte above 0x7F, so folding must leave
    // them alone.
    EXPECT_EQ(to_lower_ascii("ÀÉ"), "ÀÉ");
    EXPECT_TRUE(starts_with_ci("HTTPS://x", "https://"));
    // The text is shorter than the prefix, which must give false without reading past its end.
    EXPECT_FALSE(starts_with_ci("HTTP", "https"));
}

TEST(Text, CaseBlindSearchAndCompareOnAsciiLetters) {
    struct Case {
        std::string_view text, needle;
        std::size_t from, found;
    };
    constexpr auto npos = std::string_view::npos;
    // The result counts from the start of the text, not from the given start: searching "x BEARER
    // y bearer z" from 3 skips the match at 2 and gives 11. An empty needle is found at the start
    // position, even when that is the end of the text.
    const Case cases[] = {
        {"Authorization: x", "authorization", 0, 0},
        {"x BEARER y bearer z", "bearer ", 0, 2},
        {"x BEARER y bearer z", "bearer ", 3, 11},
        {"tok TOKEN_ ToKeN", "token", 1, 4},
        {"ÀTOKEN", "token", 0, 2},   // bytes of other letters stay as they are
        {"À", "à", 0, npos},         // only ASCII letters are folded
        {"_a_A", "_a", 1, 2},        // a first byte that is not a letter
        {"abc", "abcd", 0, npos},    // needle longer than the rest
        {"abcabc", "ABC", 4, npos},  // start past the last place
        {"abc", "", 3, 3},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(find_ascii_ci(c.text, c.needle, c.from), c.found) << c.text << " / " << c.needle;
        // With npos, substr would throw std::out_of_range, so the cross-check runs only on real
        // matches. It ties the search to equals_ascii_ci: what one finds, the other must call
        // equal.
        if (c.found != npos && !c.needle.empty()) {
            EXPECT_TRUE(equals_ascii_ci(c.text.substr(c.found, c.needle.size()), c.needle));
        }
    }
    EXPECT_FALSE(equals_ascii_ci("abc", "abcd"));
    EXPECT_FALSE(equals_ascii_ci("a[", "A{"));  // '[' and '{' differ by the case bit
}

TEST(Text, DebugQuotedEscapesQuotesBackslashesAndControls) {
    // The NUL case passes its length explicitly, because a view built from a plain literal would
    // stop at the NUL.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", R"("")"},
        {"plain 中文", R"("plain 中文")"},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"\n\r\t", R"("\n\r\t")"},
        {std::string_view("x\0y", 3), R"("x\0y")"},  // NUL by its letter
        {"\x01\x1b\x7f", R"("\u{1}\u{1b}\u{7f}")"},  // other controls and DEL in hex
        {"\b\f", R"("\u{8}\u{c}")"},
        {"\xff\x80", "\"\xff\x80\""},  // bytes above ASCII pass through
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(debug_quoted(in), want) << want;
    EXPECT_EQ(debug_optional("x"), "Some(\"x\")");
    EXPECT_EQ(debug_optional(std::nullopt), "None");
}

TEST(Text, SpliceCopiesOnlyWhatChanged) {
    TextSplice none("unchanged");
    // Without edits the optional result is empty, which tells the caller to go on using the
    // original text.
    EXPECT_FALSE(std::move(none).take_if_changed());
    TextSplice edits("key=secret next=1 tail");
    // Positions are half-open ranges in the original text, even after earlier edits changed its
    // length: 4 to 10 is "secret", 16 to 17 is the "1", and 22 to 22 inserts at the end. The edits
    // are given from front to back.
    edits.replace(4, 10, "***");
    edits.replace(16, 17, "");
    edits.replace(22, 22, "!");
    EXPECT_EQ(std::move(edits).take(), "key=*** next= tail!");
}

}  // namespace
// Two tries of one failure have one kind; two failures that differ in what
// went wrong (the curl sentence, the status, the port) do not.
TEST(Text, AFailureKeepsItsKindAcrossTries) {
    struct Case {
        const char* why;
        std::string_view a, b;
        bool same;
    };
    // Durations, byte counts and addresses may change between tries without changing the kind. In
    // "12 out of 300 bytes" the 12 does not stand directly before its unit, yet it must be ignored
    // too. Ports, statuses and plain counts have to keep telling failures apart.
    const Case cases[] = {
        {"the elapsed time of a time-out",
         "HTTP 请求失败: Timeout was reached: Operation timed out after 1501 milliseconds with 0 "
         "bytes received (https://h.test/rest/v1/t)",
         "HTTP 请求失败: Timeout was reached: Operation timed out after 1500 milliseconds with 0 "
         "bytes received (https://h.test/rest/v1/t)",
         true},
        {"the bytes a cut answer had brought",
         "读取响应失败: Operation timed out after 2001 milliseconds with 12 out of 300 bytes "
         "received",
         "读取响应失败: Operation timed out after 2003 milliseconds with 90 out of 300 bytes "
         "received",
         true},
        {"the picture a storage failed on",
         "证据图直传失败（网络）：Couldn't connect to server: Failed to connect to 127.0.0.1 port "
         "41234 after 0 ms: Couldn't connect to server (http://127.0.0.1:41234/up/r1/rgb)",
         "证据图直传失败（网络）：Couldn't connect to server: Failed to connect to 127.0.0.1 port "
         "41234 after 1 ms: Couldn't connect to server (http://127.0.0.1:41234/up/r9/depth)",
         true},
        {"another status", "Supabase 503 Service Unavailable", "Supabase 500 Internal Server Error",
         false},
        {"another curl failure", "HTTP 请求失败: Timeout was reached (https://h.test/x)",
         "HTTP 请求失败: Couldn't connect to server (https://h.test/x)", false},
        {"another port",
         "Failed to connect to 127.0.0.1 port 41234 after 0 ms: Couldn't connect to server",
         "Failed to connect to 127.0.0.1 port 41235 after 0 ms: Couldn't connect to server", false},
        {"a number that is no measure", "已连续 3 次失败", "已连续 4 次失败", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // Only equality of the two kinds is compared here, so the table does not depend on how a
        // kind is spelled.
        EXPECT_EQ(failure_kind(c.a) == failure_kind(c.b), c.same)
            << failure_kind(c.a) << " | " << failure_kind(c.b);
    }
    // The spelling itself: 1501 and 7 become N with their units kept, with or without a space
    // between, and the address becomes <url> inside its parentheses.
    EXPECT_EQ(failure_kind("timed out after 1501 milliseconds (https://h/a.jpg) msg 7ms"),
              "timed out after N milliseconds (<url>) msg Nms");
}

}  // namespace plenwarth
