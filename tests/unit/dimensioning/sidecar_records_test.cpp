/*
 * Pins down how the sidecar's answers become records, and how a finished run becomes either an
 * answer or an operator message. The record tests parse a text first and pass the value to a
 * deserialize method, which returns the record or an error text. read_sidecar_output works one
 * step earlier, from the exit status, standard output and standard error. The helper that parses
 * the text dereferences its result unchecked, so the record tests may feed it valid JSON only.
 */
#include "dimensioning/sidecar_records.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <string>

#include "base/json_io.hpp"
#include "base/utf8.hpp"
#include "dimensioning/sidecar_runner.hpp"

namespace plenwarth::dimensioning {
namespace {

using nlohmann::json;

// The answer line as the runner parses it (keys sorted, a later key wins).
json answer(std::string_view text) { return *rec::parse_json_value(text); }

struct ReadCase {
    const char* name;
    const char* text;
    const char* error;  // nullptr: reads
};

// Image sizes must be whole, non-negative JSON integers: -1 and 640.0 fail, while 0 reads.
TEST(SidecarMeasurementRead, FailureTextsAndTheirOrder) {
    // Members are visited in sorted key order, so a bad confidence is reported before a bad ok.
    // Missing members come up only after the present values have been read:
    // {"ok":1,"confidence":null} names the null, while {} names ok. An array is read by position
    // and needs at least the first six of eleven elements; five are too few and twelve too many.
    const ReadCase cases[] = {
        {"only_ok_and_confidence", R"({"ok":true,"confidence":0.9})", nullptr},
        {"rejection_is_a_record",
         R"({"ok":false,"confidence":0.2,"reject_reason":"low_confidence"})", nullptr},
        {"confidence_missing", R"({"ok":true})", "missing field `confidence`"},
        {"both_missing_names_ok_first", R"({})", "missing field `ok`"},
        {"ok_as_integer", R"({"ok":1,"confidence":0.5})",
         "invalid type: integer `1`, expected a boolean"},
        {"value_failure_before_missing_field", R"({"ok":1,"confidence":null})",
         "invalid type: null, expected f64"},
        {"wrong_confidence_and_no_ok", R"({"confidence":"high"})",
         "invalid type: string \"high\", expected f64"},
        {"flags_null", R"({"ok":true,"confidence":1,"flags":null})",
         "invalid type: null, expected a sequence"},
        {"flag_not_text", R"({"ok":true,"confidence":1,"flags":[1]})",
         "invalid type: integer `1`, expected a string"},
        {"key_case_matters", R"({"OK":true,"Ok":true,"confidence":1})", "missing field `ok`"},
        {"unknown_deep_member_unread", R"({"ok":true,"confidence":1,"x":{"a":[[[{"b":null}]]]}})",
         nullptr},
        {"negative_width",
         R"({"ok":true,"confidence":1,"evidence":{"rgb":{"width":-1,"height":1,"rgb_b64":""}}})",
         "invalid value: integer `-1`, expected usize"},
        {"whole_fraction_width",
         R"({"ok":true,"confidence":1,"evidence":{"rgb":{"width":640.0,"height":1,"rgb_b64":""}}})",
         "invalid type: floating point `640.0`, expected usize"},
        {"zero_width_reads",
         R"({"ok":true,"confidence":1,"evidence":{"depth":{"width":0,"height":0,"rgb_b64":"x"}}})",
         nullptr},
        {"raster_not_text",
         R"({"ok":true,"confidence":1,"evidence":{"rgb":{"width":1,"height":1,"rgb_b64":5}}})",
         "invalid type: integer `5`, expected a string"},
        {"evidence_wrong_kind", R"({"ok":true,"confidence":1,"evidence":"none"})",
         "invalid type: string \"none\", expected struct SidecarEvidence"},
        {"positional_six", R"([true,100,50,20,100,0.9])", nullptr},
        {"positional_five", R"([true,100,50,20,100])",
         "invalid length 5, expected struct SidecarMeasurement with 11 elements"},
        {"positional_twelve", R"([true,1,2,3,4,0.5,0,[],"x",null,null,7])",
         "invalid length 12, expected fewer elements in array"},
        {"bare_number", "3", "invalid type: integer `3`, expected struct SidecarMeasurement"},
        {"repeated_ok_later_wins", R"({"ok":false,"confidence":1,"ok":true})", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = SidecarMeasurement::deserialize(answer(c.text));
        if (c.error) {
            // ASSERT leaves the whole test at the first wrong row, which keeps error() from being
            // read on a result that holds a record.
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error(), c.error);
        } else {
            // The message is built only when the expectation fails, so error() is read only when
            // there is one.
            EXPECT_TRUE(r.has_value()) << r.error();
        }
    }
}

TEST(SidecarMeasurementRead, DefaultsAndHeldValues) {
    auto minimal = SidecarMeasurement::deserialize(answer(R"({"ok":true,"confidence":0.9})"));
    ASSERT_TRUE(minimal);
    EXPECT_FALSE(minimal->length_mm || minimal->width_mm || minimal->height_mm ||
                 minimal->true_volume_cm3 || minimal->tilt_deg || minimal->evidence);
    EXPECT_TRUE(minimal->flags.empty());
    EXPECT_TRUE(minimal->diagnostics.is_null());

    // An explicit null reads like an absent length, the integer 7 becomes 7.0, and an empty
    // evidence object is present but holds neither rgb nor depth. Diagnostics are kept whole, with
    // sorted keys.
    auto held = SidecarMeasurement::deserialize(
        answer(R"({"ok":true,"confidence":1,"length_mm":null,"width_mm":7,"flags":[],
                   "evidence":{},"diagnostics":{"b":[1,{"c":2}],"a":null}})"));
    ASSERT_TRUE(held);
    EXPECT_EQ(held->confidence, 1.0);
    EXPECT_FALSE(held->length_mm);
    EXPECT_EQ(held->width_mm, 7.0);
    ASSERT_TRUE(held->evidence);
    EXPECT_FALSE(held->evidence->rgb || held->evidence->depth);
    EXPECT_EQ(held->diagnostics.dump(), R"({"a":null,"b":[1,{"c":2}]})");

    // Diagnostics need not be an object: an array, a number, null and a string come back
    // unchanged.
    for (const char* diag : {"[1,2]", "3.5", "null", "\"x\""}) {
        auto r = SidecarMeasurement::deserialize(
            answer(std::string(R"({"ok":true,"confidence":1,"diagnostics":)") + diag + "}"));
        ASSERT_TRUE(r) << diag;
        EXPECT_EQ(r->diagnostics.dump(), diag);
    }
    // Unlike the empty object above, null leaves evidence unset.
    auto absent =
        SidecarMeasurement::deserialize(answer(R"({"ok":true,"confidence":1,"evidence":null})"));
    ASSERT_TRUE(absent);
    EXPECT_FALSE(absent->evidence);
    // The table above shows only that a repeated ok is accepted; this shows that the last value is
    // the one kept.
    auto twice =
        SidecarMeasurement::deserialize(answer(R"({"ok":false,"confidence":1,"ok":true})"));
    ASSERT_TRUE(twice);
    EXPECT_TRUE(twice->ok);
}

TEST(SidecarCalibrationAndAlignmentRead, Cases) {
    auto only_ok = SidecarCalibration::deserialize(answer(R"({"ok":true})"));
    ASSERT_TRUE(only_ok);
    EXPECT_FALSE(only_ok->scale || only_ok->max_err_after_mm || only_ok->max_err_before_mm ||
                 only_ok->reject_reason);
    auto rejected = SidecarCalibration::deserialize(
        answer(R"({"ok":false,"reject_reason":"board_not_found"})"));
    ASSERT_TRUE(rejected);
    EXPECT_EQ(rejected->reject_reason, "board_not_found");
    EXPECT_EQ(SidecarCalibration::deserialize(answer("[]")).error(),
              "invalid length 0, expected struct SidecarCalibration with 5 elements");

    // The rotation is a list of rows. Nine flat numbers fail at the first one, 1.0, where a row is
    // expected.
    EXPECT_EQ(SidecarDualAlignment::deserialize(
                  answer(R"({"ok":true,"rotation_ba":[1.0,0,0,0,1,0,0,0,1]})"))
                  .error(),
              "invalid type: floating point `1.0`, expected a sequence");
    // Reading does not check the shape: two rows and four translation values are kept as given, so
    // a successful read does not prove a 3 by 3 rotation.
    auto two_rows = SidecarDualAlignment::deserialize(
        answer(R"({"ok":true,"rotation_ba":[[1,0,0],[0,1,0]],"translation_ba":[1,2,3,4]})"));
    ASSERT_TRUE(two_rows);
    EXPECT_EQ(two_rows->rotation_ba->size(), 2u);
    EXPECT_EQ(two_rows->translation_ba->size(), 4u);
    EXPECT_EQ(SidecarDualAlignment::deserialize(
                  answer("[true,null,null,null,null,null,null,null,null,1]"))
                  .error(),
              "invalid length 10, expected fewer elements in array");
}

// The runner's reading of a finished run: what the sidecar printed and how it ended.
TEST(SidecarOutputRead, ExitsAndOutputs) {
    // One finished run and its expected reading. A null json_or_error checks only that the run
    // fails; those texts are tested after the loop.
    struct Case {
        const char* name;
        bool zero;
        std::string out, err;
        bool truncated;
        const char* json_or_error;  // the answer dumped, or the operator message
        bool ok;
    };
    std::string cjk;
    // This character takes three bytes in UTF-8, so 300 of them tell a cut by characters from a
    // cut by bytes.
    for (int i = 0; i < 300; ++i) cjk += "量";
    std::string cjk160;
    for (int i = 0; i < 160; ++i) cjk160 += "量";
    // After a zero exit only the last line is parsed: progress lines are skipped, but a blank last
    // line fails even when a good answer stands before it. Truncated output is refused with its
    // own message. After a failed exit the whole output must be one object with a text error;
    // otherwise the first line of standard error is shown.
    const Case cases[] = {
        {"progress_then_answer", true, "step 1\nstep 2\n{\"ok\":true}\n", "", false,
         R"({"ok":true})", true},
        {"crlf_line_end", true, "{\"b\":1,\"a\":2}\r\n", "", false, R"({"a":2,"b":1})", true},
        {"no_final_newline", true, "x\n {\"a\":1} ", "", false, R"({"a":1})", true},
        {"blank_last_line", true, "{\"ok\":true}\n\n", "", false, nullptr, false},
        {"no_output", true, "", "", false, nullptr, false},
        {"cut_output_never_parses_an_earlier_line", true, "{\"ok\":true}\n###", "", true,
         "量方 sidecar 输出解析失败：输出超过 64 MiB", false},
        {"error_text", false, " {\"error\":\"点云为空\"}\n", "ignored", false,
         "量方计算失败：点云为空", false},
        {"numeric_error_uses_stderr", false, "{\"error\":3}",
         "Traceback (most recent call last):\n  File \"x.py\"\n", false,
         "量方 sidecar 异常退出：Traceback (most recent call last):", false},
        {"progress_before_error_uses_stderr", false, "working\n{\"error\":\"x\"}", "boom\r\nmore",
         false, "量方 sidecar 异常退出：boom", false},
        {"empty_stderr", false, "", "", false, "量方 sidecar 异常退出：", false},
        {"stderr_cut_at_160_characters", false, "", cjk + "\n", false, nullptr, false},
        {"invalid_bytes_replaced", false, "", "bad \xff\xfe end", false,
         "量方 sidecar 异常退出：bad \uFFFD\uFFFD end", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = read_sidecar_output(
            {.exited_zero = c.zero, .out = c.out, .err = c.err, .out_truncated = c.truncated});
        ASSERT_EQ(r.has_value(), c.ok);
        if (c.ok) {
            EXPECT_EQ(r->dump(), c.json_or_error);
        } else if (c.json_or_error) {
            EXPECT_EQ(r.error(), c.json_or_error);
        }
    }
    auto cut = read_sidecar_output({.exited_zero = false, .err = cjk + "\n"});
    EXPECT_EQ(cut.error(), "量方 sidecar 异常退出：" + cjk160);
    // The parser's text quotes the bytes it read, here the first of U+FFFD.
    auto cut_char = read_sidecar_output({.exited_zero = true, .out = "[true,1,\x83,3]"});
    ASSERT_FALSE(cut_char);
    EXPECT_TRUE(is_valid_utf8(cut_char.error())) << cut_char.error();
    // The parser quotes the token it read: a huge one is cut like standard error.
    const std::string token(100000, 'x');
    // The control byte 0x01 is illegal inside a JSON string, so parsing stops only after the long
    // token, which then lands in the error text.
    auto long_token = read_sidecar_output({.exited_zero = true, .out = "[\"" + token + "\x01\"]"});
    ASSERT_FALSE(long_token);
    const std::string prefix = "量方 sidecar 输出解析失败：";
    ASSERT_TRUE(long_token.error().starts_with(prefix)) << long_token.error().substr(0, 300);
    // The limit covers the parser's text alone; the prefix is not counted in the 160.
    EXPECT_EQ(utf8::count_chars(std::string_view(long_token.error()).substr(prefix.size())), 160u);
    // The blank last line and the empty output, whose texts the table left open, both give the
    // parse message.
    for (const char* text : {"{\"ok\":true}\n\n", ""}) {
        auto r = read_sidecar_output({.exited_zero = true, .out = text});
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().starts_with("量方 sidecar 输出解析失败：")) << r.error();
    }
}

}  // namespace
}  // namespace plenwarth::dimensioning
