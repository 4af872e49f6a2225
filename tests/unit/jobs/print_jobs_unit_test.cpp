// The print-job channel's pure pieces: the document decoder and the poll's
// query.
#include <gtest/gtest.h>

#include "jobs/print_executor.hpp"
#include "jobs/print_poll.hpp"

namespace plenwarth::cloud {
namespace {

// The three messages keep the decoder's fault classes apart: a text length that is not a positive
// multiple of four, a pad sign where none may stand, and a character outside the standard
// alphabet. The cases compare the whole text, so a change of wording fails them.
constexpr const char* kLength = "文档内容编码损坏（base64 长度不对）";
constexpr const char* kPadding = "文档内容编码损坏（base64 填充不对）";
constexpr const char* kSymbol = "文档内容编码损坏（base64 含非法字符）";

TEST(DecodeBase64, DecodesOrNamesTheFirstFault) {
    struct Case {
        const char* why;
        std::string text;
        std::optional<std::string> bytes;  // nothing: `error`
        const char* error;
    };
    // In "JVBERg==" the group "Rg==" holds the values 17 and 32, which give the one byte 70, "F".
    // "Rh==" ends in 33 instead; its extra low bit lies among the four bits that are dropped, so
    // the result stays "%PDF". The length is judged before the groups: "JVB===" has six characters
    // and fails there, while "J===" has four and reaches the padding rule.
    const std::vector<Case> cases = {
        {"a padded group", "JVBERg==", "%PDF", ""},
        {"leftover bits are not checked", "JVBERh==", "%PDF", ""},
        {"one pad", "JVBERi0=", "%PDF-", ""},
        {"no padding", "JVBERi0x", "%PDF-1", ""},
        {"empty", "", std::nullopt, kLength},
        {"six symbols", "JVBERg", std::nullopt, kLength},
        {"a blank", "JVBE Rg=", std::nullopt, kSymbol},
        {"url-safe symbol", "JVBE-g==", std::nullopt, kSymbol},
        {"a line break", "JVBE\nRg=", std::nullopt, kSymbol},
        {"padding in a group that is not the last", "JV==JVBE", std::nullopt, kPadding},
        {"padding not at the end of the group", "JVBERg=A", std::nullopt, kPadding},
        {"three pads", "JVB===", std::nullopt, kLength},
        {"three pads in a group", "J===", std::nullopt, kPadding},
        {"padding before a bad symbol: padding wins", "J=-A", std::nullopt, kPadding},
        // Groups are judged in order: the first faulty one names the fault.
        {"a bad symbol before misplaced padding", "JV-EJV==JVBE", std::nullopt, kSymbol},
        {"a bad symbol before padding in the last group", "J VBJVB=A=A=", std::nullopt, kSymbol},
        {"misplaced padding before a bad symbol", "JV==J-BE", std::nullopt, kPadding},
    };
    for (const auto& c : cases) {
        auto got = decode_base64(c.text);
        // The optional picks the branch: with bytes set, the case's error text is never compared.
        if (c.bytes) {
            ASSERT_TRUE(got) << c.why << ": " << got.error();
            EXPECT_EQ(*got, *c.bytes) << c.why;
        } else {
            ASSERT_FALSE(got) << c.why;
            EXPECT_EQ(got.error(), c.error) << c.why;
        }
    }
}

TEST(PollQuery, ListsTheMappedDevicesInOrderEncoded) {
    auto client = SbClient::make("https://db.test", "k", "org 1");
    ASSERT_TRUE(client);
    struct Case {
        DeviceMap mapping;
        bool paper;
        std::string text;
    };
    // The separators of the filter stay bare, while the space in the organisation becomes %20.
    const std::string head = "?organization_id=eq.org%201&status=eq.queued&device_id=in.(";
    const std::string tail_paper =
        ")&order=created_at.asc&select=id,device_id,job_kind,zpl_content,document_content,"
        "document_name,copies,paper_w_in,paper_h_in&limit=20";
    // Without the paper flag the select list ends at copies and asks for neither paper column.
    const std::string tail_older =
        ")&order=created_at.asc&select=id,device_id,job_kind,zpl_content,document_content,"
        "document_name,copies&limit=20";
    // The mapping is read in its own order and repeats are kept, so c, a, c gives three ids. A
    // comma inside an id becomes %2C, since a bare one would split the id in two within the
    // in.(...) list.
    const std::vector<Case> cases = {
        {{{"d1", "A"}}, true, head + "d1" + tail_paper},
        {{{"c", "A"}, {"a", "B"}, {"c", "C"}}, true, head + "c,a,c" + tail_paper},
        {{{"a,b", "A"}, {"x y", "B"}}, false, head + "a%2Cb,x%20y" + tail_older},
    };
    for (const auto& c : cases) EXPECT_EQ(poll_query(*client, c.mapping, c.paper), c.text);
}

}  // namespace
}  // namespace plenwarth::cloud
