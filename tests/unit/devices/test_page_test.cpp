/*
 * Pins the exact output of the text clean-up helpers and the generated sample PDF. The helper
 * tests compare strings directly. The PDF tests share a fixture that builds the document afresh
 * for each test under a fixed time zone, then check its page text, its cross-reference offsets
 * and, where qpdf is installed, whether that program accepts it.
 */
#include "devices/test_page.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <regex>

#include "base/process.hpp"
#include "support/core/sandbox.hpp"

namespace plenwarth {
namespace {

TEST(EscapePdfText, KeepsPrintableAsciiAndMasksTheRest) {
    // One question mark stands for a character, not a byte: the nine UTF-8 bytes of the first
    // Chinese row give three marks.
    const std::pair<const char*, const char*> rows[] = {
        {"A (B) C\\D", "A \\(B\\) C\\\\D"},
        {"标签机", "???"},
        {"Zebra 标签 1", "Zebra ?? 1"},
        {"tab\there", "tab?here"},
        {"~ok~", "~ok~"},
        {"\xff", "?"},
        {"\xE3@\x80x", "?@?x"},  // a broken sequence does not swallow the "@"
        {"\xE4\xBD", "?"},       // a cut-off sequence is one character
        {"", ""},
    };
    for (auto [in, want] : rows) EXPECT_EQ(escape_pdf_text(in), want) << in;
}

TEST(CleanLabelText, DropsCaretsAndCutsAtFortyCharacters) {
    EXPECT_EQ(clean_label_text("^XA Label^FS"), "XA LabelFS");
    const std::string fifty(50, 'n');
    EXPECT_EQ(clean_label_text(fifty), std::string(40, 'n'));
    // Counted in characters after the carets are gone, not in bytes.
    std::string chinese;
    // Each of these characters takes three bytes in UTF-8, so a cut at 40 bytes would split the
    // fourteenth one.
    for (int i = 0; i < 45; ++i) chinese += "标";
    std::string want;
    for (int i = 0; i < 40; ++i) want += "标";
    EXPECT_EQ(clean_label_text("^^" + chinese), want);
}

class SamplePdf : public ::testing::Test {
protected:
    // 2026-03-01 12:34:56 UTC, shown in UTC.
    test::ScopedEnv tz_{"TZ", "UTC"};
    // Members initialise in declaration order: TZ is set first, tzset() then makes the C library
    // read it, and only then is the PDF built. Moving this below pdf_ would leave the printed time
    // to the machine's zone.
    int tz_set_ = (::tzset(), 0);
    std::string pdf_ =
        sample_document_pdf("Label 标签", "Test (1)", UtcTime{std::chrono::seconds{1'772'368'496}});
};

TEST_F(SamplePdf, ContentHoldsTheFourLines) {
    // The backslash in "?\?)" keeps the compiler from reading a trigraph where those are enabled;
    // the string still holds two question marks.
    const std::string content =
        "BT /F1 20 Tf 72 720 Td (Test \\(1\\)) Tj ET\n"
        "BT /F1 12 Tf 72 680 Td (Printer: Label ?\?) Tj ET\n"
        "BT /F1 12 Tf 72 656 Td (Time: 2026-03-01 12:34:56) Tj ET\n"
        "BT /F1 12 Tf 72 608 Td (If you can read this page, document printing works.) Tj ET";
    // /Length counts the content alone, without the newline before endstream.
    const std::string stream =
        "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream";
    EXPECT_NE(pdf_.find(stream), std::string::npos) << pdf_;
    EXPECT_TRUE(pdf_.starts_with("%PDF-1.4\n1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n"));
    EXPECT_NE(pdf_.find("/MediaBox [0 0 612 792]"), std::string::npos);
    EXPECT_TRUE(pdf_.ends_with("%%EOF\n"));
}

TEST_F(SamplePdf, CrossReferencePointsAtEveryObject) {
    const auto xref = pdf_.find("xref\n0 6\n0000000000 65535 f \n");
    ASSERT_NE(xref, std::string::npos);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(pdf_, m, std::regex("startxref\n(\\d+)\n%%EOF\n$")));
    EXPECT_EQ(std::stoul(m[1]), xref);
    // Skips the header and the free entry of object 0, landing on the entry of object 1.
    std::size_t at = xref + std::string("xref\n0 6\n0000000000 65535 f \n").size();
    // An entry is exactly 20 bytes: a ten-digit offset, then the ten characters checked below.
    for (int obj = 1; obj <= 5; ++obj, at += 20) {
        const std::string entry = pdf_.substr(at, 20);
        ASSERT_TRUE(entry.ends_with(" 00000 n \n")) << entry;
        const std::size_t off = std::stoul(entry.substr(0, 10));
        // " 0 obj" is six characters, so object 1 compares seven bytes at its offset.
        EXPECT_EQ(pdf_.substr(off, std::to_string(obj).size() + 6), std::to_string(obj) + " 0 obj")
            << obj;
    }
    EXPECT_NE(pdf_.find("trailer\n<< /Size 6 /Root 1 0 R >>\nstartxref\n"), std::string::npos);
}

TEST_F(SamplePdf, AReaderOpensItWithoutRepair) {
    if (!std::filesystem::exists("/usr/bin/qpdf"))
        GTEST_SKIP() << "qpdf is not installed (Debian package qpdf)";
    test::TempDir dir;
    test::write_all(dir.path() / "t.pdf", pdf_);
    // Merged stderr puts qpdf's complaints into the text that a failed check prints.
    auto r = run_process(
        {.argv = {"qpdf", "--check", (dir.path() / "t.pdf").string()}, .merge_stderr = true});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->exit_code, 0) << r->out;  // 3 would mean warnings (repairs)
    EXPECT_NE(r->out.find("No syntax or stream encoding errors"), std::string::npos) << r->out;
}

}  // namespace
}  // namespace plenwarth
