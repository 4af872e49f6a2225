// Framers and parsers of the serial scale protocols, as tables per protocol.
#include "devices/scale_protocols.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "base/float_text.hpp"
#include "base/json_io.hpp"
#include "devices/scale_engine.hpp"
#include "devices/scale_proto_and.hpp"
#include "devices/scale_proto_cas.hpp"
#include "devices/scale_proto_generic.hpp"
#include "devices/scale_proto_nci.hpp"
#include "devices/scale_proto_toledo.hpp"

namespace plenwarth {
namespace {

namespace sp = scale_protocols;
using K = ScaleParse::Kind;

// ---- expected parser outcomes ------------------------------------------------------

struct Want {
    // The kind decides which other fields count: grams, unit and stable are compared only for a
    // Reading, error only for an Error. The defaults let none() and overload() name just the kind.
    K kind;
    double grams = 0;
    std::string unit;
    bool stable = false;
    std::string error;
};
// The weight is given in grams whatever the unit; the unit is the text the parser should report,
// so 1.25 kg is written reading(1250, "kg", true).
Want reading(double g, std::string unit, bool stable) {
    return {K::Reading, g, std::move(unit), stable, {}};
}
Want none() { return {K::NoReading}; }
Want overload() { return {K::Overload}; }
Want error(std::string text) { return {K::Error, 0, {}, false, std::move(text)}; }

// The ASSERT on the kind leaves this function, not the calling test, so one wrong row skips its
// own field checks and the table goes on with the next row. The trace puts the row's name on each
// failure.
void expect_outcome(const ScaleParse& got, const Want& want, const std::string& why) {
    SCOPED_TRACE(why);
    // The parser's error text is printed with a wrong kind, because an unexpected Error is easiest
    // to understand from its message.
    ASSERT_EQ(static_cast<int>(got.kind), static_cast<int>(want.kind))
        << "error text: " << got.error;
    if (want.kind == K::Reading) {
        // The tolerance is relative with a small absolute part, so it also works for an expected
        // weight of zero. For 1250 g it is 1.25e-9 + 1e-12, about 1.251e-9 g.
        EXPECT_NEAR(got.reading.weight_g, want.grams, std::abs(want.grams) * 1e-12 + 1e-12);
        EXPECT_EQ(got.reading.unit, want.unit);
        EXPECT_EQ(got.reading.stable, want.stable);
    }
    if (want.kind == K::Error) {
        EXPECT_EQ(got.error, want.error);
    }
}

struct ParseCase {
    std::string name;
    std::string frame;
    // The fixed unit passed as the parser's second argument; the {} in the tables leaves it unset.
    std::optional<std::string> hint;
    Want want;
};

// Parsers are called directly with a finished frame, so no framer or receive buffer takes part and
// the rows do not affect each other.
void run_parse_table(ScaleParser parser, const std::vector<ParseCase>& cases) {
    for (const auto& c : cases) expect_outcome(parser(c.frame, c.hint), c.want, c.name);
}

// ---- presets ----------------------------------------------------------------------------

TEST(ScalePresets, LookupTrimsButKeepsCase) {
    // Blanks around a code are trimmed but case must match, so "  nci" is found and "NCI" is not.
    // The empty code and "custom_ascii" both lead to generic_ascii, and "cas_continuous" leads to
    // cas.
    struct Case {
        std::string code;
        const char* want;  // nullptr: none
    } cases[] = {
        {"  nci", "nci"},
        {"NCI", nullptr},
        {"", "generic_ascii"},
        {"generic_ascii", "generic_ascii"},
        {"custom_ascii", "generic_ascii"},
        {"cas_continuous", "cas"},
        {"cas", "cas"},
        {"and_stream", "and_stream"},
        {"toledo_continuous", "toledo_continuous"},
        {" toledo_continuous\t", "toledo_continuous"},
        {"toledo", nullptr},
        {"ascii", nullptr},
    };
    for (const auto& c : cases) {
        const PresetDef* def = sp::preset_by_code(c.code);
        if (!c.want) {
            EXPECT_EQ(def, nullptr) << "'" << c.code << "'";
        } else {
            // This has to be an ASSERT: the next line dereferences def, and a null pointer there
            // would crash the whole test program instead of failing one row.
            ASSERT_NE(def, nullptr) << "'" << c.code << "'";
            EXPECT_EQ(def->code, c.want) << "'" << c.code << "'";
        }
    }
}

TEST(ScalePresets, EntrySettingsAlwaysWinAndCodeStaysTheDefinitions) {
    // Baud, parity and stop bits differ from the Toledo preset's own 9600, even and 1, so the
    // checks below can tell the entry's values from the preset's.
    ScaleSettings entry;
    entry.baud = 2400;
    entry.data_bits = 7;
    entry.parity = "odd";
    entry.stop_bits = 2;
    entry.unit_hint = "lb";

    // Without an entry the preset's own defaults come through, including the poll request that
    // makes an nci scale answer.
    auto nci = sp::resolve("nci");
    ASSERT_TRUE(nci);
    EXPECT_EQ(nci->baud, 9600u);
    EXPECT_EQ(nci->parity, "none");
    EXPECT_FALSE(nci->unit_hint);
    ASSERT_TRUE(nci->poll);
    EXPECT_EQ(nci->poll->request, std::string("W\r"));
    EXPECT_EQ(nci->poll->interval_ms, 300u);

    // With an entry the line settings and the unit hint come from it, while polling still follows
    // the preset: toledo_continuous has no poll.
    auto toledo = sp::resolve("toledo_continuous", &entry);
    ASSERT_TRUE(toledo);
    EXPECT_EQ(toledo->baud, 2400u);
    EXPECT_EQ(toledo->data_bits, 7);
    EXPECT_EQ(toledo->parity, "odd");
    EXPECT_EQ(toledo->stop_bits, 2);
    EXPECT_EQ(toledo->unit_hint, "lb");
    EXPECT_FALSE(toledo->poll);

    // An alias resolves to the code of the definition it leads to, not to the text that was asked
    // for. An unknown code gives an empty result.
    EXPECT_EQ(sp::resolve("")->code, "generic_ascii");
    EXPECT_EQ(sp::resolve("custom_ascii")->code, "generic_ascii");
    EXPECT_EQ(sp::resolve("cas_continuous")->code, "cas");
    EXPECT_FALSE(sp::resolve("mettler"));

    // resolve_custom keeps the code "custom_ascii", which resolve() would turn into
    // "generic_ascii". Framer and parser are still the generic pair, and the unit hint is taken
    // from the entry.
    ResolvedScalePreset custom = sp::resolve_custom(entry);
    EXPECT_EQ(custom.code, "custom_ascii");
    EXPECT_EQ(custom.name_key, "scale.proto.custom_ascii");
    EXPECT_EQ(custom.framer, &scale_proto_generic::line_framer);
    EXPECT_EQ(custom.parser, &scale_proto_generic::parse_generic);
    EXPECT_EQ(custom.unit_hint, "lb");
}

TEST(ScalePresets, CatalogOrderAndJsonForm) {
    auto catalog = sp::preset_catalog();
    std::vector<std::string> codes;
    for (const auto& p : catalog) codes.push_back(p.code);
    // The order matters to the checks below, which pick presets by index: 1 is toledo_continuous,
    // 2 nci, 4 and_stream and 5 custom_ascii.
    EXPECT_EQ(codes, (std::vector<std::string>{"generic_ascii", "toledo_continuous", "nci", "cas",
                                               "and_stream", "custom_ascii"}));
    // ordered_json keeps the keys in insertion order, so comparing the dumped text pins the key
    // order as well as the values. The JSON form reduces poll to a bool, and an unset unit hint
    // adds no key.
    nlohmann::ordered_json all = nlohmann::ordered_json::array();
    for (const auto& p : catalog) all.push_back(rec::to_json(p));
    EXPECT_EQ(
        all[1].dump(),
        R"({"code":"toledo_continuous","name_key":"scale.proto.toledo_continuous","baud":9600,)"
        R"("data_bits":7,"parity":"even","stop_bits":1,"poll":false})");
    EXPECT_EQ(all[2]["poll"], true);
    EXPECT_EQ(all[4]["parity"], "even");
    EXPECT_EQ(all[5].dump(),
              R"({"code":"custom_ascii","name_key":"scale.proto.custom_ascii","baud":9600,)"
              R"("data_bits":8,"parity":"none","stop_bits":1,"poll":false})");
}

TEST(ScalePresets, SettingsCopyFromAnyEntryShapedRecord) {
    // A local type unrelated to ScaleSettings: scale_settings_from has to work from the member
    // names alone. Members that the settings do not need, such as family or is_default, must not
    // get in its way.
    struct Entry {  // the configured scale entry has these members
        std::string device_id = "scale-ser:/dev/ttyUSB0", name = "Desk", port = "/dev/ttyUSB0";
        std::uint32_t baud = 4800;
        std::string protocol = " nci ", family = "serial";
        std::uint8_t data_bits = 7;
        std::string parity = "even";
        std::uint8_t stop_bits = 2;
        bool is_default = true;
        std::optional<std::string> unit_hint = "g";
    } e;
    ScaleSettings s = scale_settings_from(e);
    EXPECT_EQ(s.device_id, e.device_id);
    EXPECT_EQ(s.port, e.port);
    // The protocol is copied with its blanks; trimming is left to the preset lookup.
    EXPECT_EQ(s.protocol, " nci ");
    EXPECT_EQ(s.baud, 4800u);
    EXPECT_EQ(s.data_bits, 7);
    EXPECT_EQ(s.parity, "even");
    EXPECT_EQ(s.stop_bits, 2);
    EXPECT_EQ(s.unit_hint, "g");
}

// ---- shared helpers ----------------------------------------------------------------------

TEST(ScaleHelpers, ScanNumber) {
    // The second value of a result is the offset just past the number, counted from the beginning
    // of the text and not from start. In "ST,GS,+  1.250kg" the digits begin at 9 and end before
    // the k at 14; scanning "12 34" from 3 ends at 5. A start beyond the end finds nothing.
    struct Case {
        std::string text;
        std::size_t start;
        std::optional<std::pair<double, std::size_t>> want;
    } cases[] = {
        {"ST,GS,+  1.250kg", 0, std::pair{1.25, 14}},  // a sign apart from its digits is dropped
        {"-  1.25", 0, std::pair{1.25, 7}},
        {"x-3.5y", 0, std::pair{-3.5, 5}},
        {".5", 0, std::pair{0.5, 2}},
        {"7.", 0, std::pair{7.0, 2}},
        {"+.25", 0, std::pair{0.25, 4}},
        {"1.2.3", 0, std::pair{1.2, 3}},  // at most one point
        {"..5", 0, std::pair{0.5, 3}},
        {"+.x 4", 0, std::pair{4.0, 5}},  // a run without digits is skipped
        {"12 34", 3, std::pair{34.0, 5}},
        {"abc", 0, std::nullopt},
        {"", 0, std::nullopt},
        {"+-", 0, std::nullopt},
        {"-", 0, std::nullopt},
        {"12", 5, std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = sp::scan_number(c.text, c.start);
        ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
        if (got) {
            EXPECT_DOUBLE_EQ(got->first, c.want->first) << c.text;
            EXPECT_EQ(got->second, c.want->second) << c.text;
        }
    }
}

TEST(ScaleHelpers, ScanUnit) {
    // A run of letters must be a unit as a whole: "3lbs" and "2 grams" give nothing although they
    // begin with lb and g. The slash in "5 g/t" ends the run, so g is found first. The unit comes
    // back in lower case.
    struct Case {
        std::string text;
        std::optional<std::string> want;
    } cases[] = {
        {"12.5kg", "kg"},
        {"12.5 KG", "kg"},
        {"3lbs", std::nullopt},
        {"5 g/t", "g"},
        {"1 oz", "oz"},
        {"2 Mg", "mg"},
        {"2 t", "t"},
        {"2 grams", std::nullopt},
        {"2 \xC3\xA9kg", "kg"},
        {"2 kg\xC3\xA9", "kg"},  // a non-ASCII character is no letter
        {"\xEF\xBF\xBD", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = sp::scan_unit(c.text, 0);
        ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
        if (got) {
            EXPECT_EQ(got->first, *c.want) << c.text;
        }
    }
}

TEST(ScaleHelpers, UnitToGrams) {
    // Blanks and case are ignored. The plural "lbs" is converted here although scan_unit does not
    // find it in a line; "kgs" is refused. An empty unit has no default at this level, so kg for a
    // bare number is the generic parser's choice.
    struct Case {
        std::string unit;
        double value;
        std::optional<double> want;
    } cases[] = {
        {"g", 2, 2},
        {" KG ", 1.5, 1500},
        {"mg", 500, 0.5},
        {"t", 0.002, 2000},
        {"lb", 1, 453.59237},
        {"LBS", 2, 907.18474},
        {"oz", 1, 28.349523125},
        {"", 1, std::nullopt},
        {"pcs", 1, std::nullopt},
        {"kgs", 1, std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = sp::unit_to_grams(c.unit, c.value);
        ASSERT_EQ(got.has_value(), c.want.has_value()) << c.unit;
        if (got) {
            // This check allows a few units in the last place. The test of the reading's
            // resolution below compares exact text instead.
            EXPECT_DOUBLE_EQ(*got, *c.want) << c.unit;
        }
    }
}

// Grams come out at the reading's resolution, as each protocol parses a
// frame: no float noise from the unit factor (64.121 kg is 64121 g, not
// 64120.99999999999).
TEST(ScaleHelpers, GramsCarryTheReadingsResolution) {
    // The Toledo literal is split after "\x02" because a hex escape takes every hex digit that
    // follows and would swallow the "50". In that frame '5' is 0x35, whose low three bits give
    // three decimals, and '0' is 0x30, which has the kg bit 0x10 set, so 064121 means 64.121 kg.
    struct Case {
        const char* name;
        ScaleParser parser;
        std::string frame;
        const char* grams;  // the shortest text of weight_g
    } cases[] = {
        {"generic kg", scale_proto_generic::parse_generic, "ST,GS,+ 64.121kg", "64121"},
        {"generic kg up", scale_proto_generic::parse_generic, "ST,GS,+ 64.055kg", "64055"},
        {"generic lb", scale_proto_generic::parse_generic, "US,GS,   0.85 lb", "385.5535145"},
        {"generic oz", scale_proto_generic::parse_generic, "ST 1.23 oz", "34.86991344375"},
        {"generic mg", scale_proto_generic::parse_generic, "ST 1001 mg", "1.001"},
        {"generic t", scale_proto_generic::parse_generic, "ST 0.064121 t", "64121"},
        {"a&d", scale_proto_and::parse_and, "ST,+0064.121 kg", "64121"},
        {"cas", scale_proto_cas::parse_cas, "ST,GS,+64.121kg", "64121"},
        {"nci", scale_proto_nci::parse_nci, "\n 64.121kg\r\n00\r", "64121"},
        {"nci lb", scale_proto_nci::parse_nci, "\n 12.34 lb\r\n00\r", "5597.3298458"},
        {"toledo", scale_proto_toledo::parse_toledo,
         "\x02"
         "50 064121000000\r",
         "64121"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScaleParse p = c.parser(c.frame, std::nullopt);
        ASSERT_EQ(p.kind, K::Reading) << p.error;
        // The shortest text that reads back as the same double shows even a last-bit error. 0.85
        // lb must print as 385.5535145: two decimals from the reading and five from the factor
        // 453.59237 make seven.
        EXPECT_EQ(shortest_f64(p.reading.weight_g), c.grams);
    }
    // Past what a double holds at that many decimals the grams stay as they are.
    EXPECT_EQ(sp::grams_at_resolution(1e300, 1e297, -3), 1e300);
    // NaN must pass through as NaN; it is unequal to itself, so EXPECT_EQ could not check it.
    EXPECT_TRUE(std::isnan(sp::grams_at_resolution(NAN, 1, -3)));
}

TEST(ScaleHelpers, ParseDecimalAcceptsOnlyPlainDecimals) {
    // The whole text has to be one number, unlike with scan_number, which takes 1.2 out of
    // "1.2.3". A leading plus and a missing digit on one side of the point are fine.
    EXPECT_EQ(sp::parse_decimal("+001.234"), 1.234);
    EXPECT_EQ(sp::parse_decimal("-3.5"), -3.5);
    EXPECT_EQ(sp::parse_decimal("7."), 7.0);
    EXPECT_EQ(sp::parse_decimal(".5"), 0.5);
    // Several of these, such as "1e5", "inf", "nan" and "0x10", are valid input to the C library's
    // strtod, so the helper has to be stricter than that.
    for (const char* bad : {"", "+", ".", "1e5", "inf", "nan", "+-1", "1 2", "0x10", "1.2.3"})
        EXPECT_FALSE(sp::parse_decimal(bad)) << bad;
}

// ---- generic lines ----------------------------------------------------------------------

TEST(GenericProtocol, LineFramer) {
    // A wanted pair is the frame without its line end and the number of buffer bytes used up.
    // "abc\r\n" gives 3 bytes and consumes 5. A bare LF gives an empty frame but still consumes 1,
    // so the buffer moves on. Without an LF the framer waits up to 512 bytes and hands out the
    // whole buffer from 513.
    struct Case {
        std::string name, buffer;
        std::optional<std::pair<std::string, std::size_t>> want;
    } cases[] = {
        {"crlf line", "abc\r\nrest", std::pair{std::string("abc"), std::size_t{5}}},
        {"several CRs", "a\r\r\nb", std::pair{std::string("a"), std::size_t{4}}},
        {"bare LF", "\n", std::pair{std::string(), std::size_t{1}}},
        {"no LF yet", "ST,GS,1.0kg\r", std::nullopt},
        {"512 bytes wait", std::string(512, 'x'), std::nullopt},
        {"513 bytes flush", std::string(513, 'x'),
         std::pair{std::string(513, 'x'), std::size_t{513}}},
        {"600 bytes flush", std::string(600, '7'),
         std::pair{std::string(600, '7'), std::size_t{600}}},
        {"empty", "", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = scale_proto_generic::line_framer(c.buffer);
        ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
        if (got) {
            EXPECT_EQ(got->bytes, c.want->first) << c.name;
            EXPECT_EQ(got->consumed, c.want->second) << c.name;
        }
    }
}

TEST(GenericProtocol, Parser) {
    // Only an ST prefix, in any case, makes a reading stable. Without a recognised unit the hint
    // is used and reported exactly as written, and without a hint the unit is kg, so "12 lbs"
    // counts as 12 kg. OL means overload unless a digit follows it. Error texts show invalid bytes
    // as U+FFFD.
    run_parse_table(
        scale_proto_generic::parse_generic,
        {
            {"stable kg", "ST,GS,+  1.250kg", {}, reading(1250, "kg", true)},
            {"unstable lb", "US,GS,   0.85 lb", {}, reading(0.85 * 453.59237, "lb", false)},
            {"bare number defaults to kg", "  12.5  ", {}, reading(12500, "kg", false)},
            {"hint lb", "12.5", "lb", reading(5669.904625, "lb", false)},
            {"hint kept as written", "12.5", " LB ", reading(5669.904625, " LB ", false)},
            {"hint not convertible", "12.5", "pcs", error("固定单位无法换算：pcs")},
            {"negative", "ST,GS,-0.120kg", {}, reading(-120, "kg", true)},
            {"upper-case unit", "ST 3 G", {}, reading(3, "g", true)},
            {"stable prefix any case", "st,nt,2g", {}, reading(2, "g", true)},
            {"unit ends in letters", "12 lbs", {}, reading(12000, "kg", false)},
            {"overload OL", "OL", {}, overload()},
            {"overload lower case", "ol", {}, overload()},
            {"overload OL-", "OL-", {}, overload()},
            {"overload with text", "OL,GS", {}, overload()},
            {"digit after OL is a number", "OL12", {}, reading(12000, "kg", false)},
            {"empty line", "   ", {}, none()},
            {"no number", "ST,GS,----kg", {}, error("行内没有数字：ST,GS,----kg")},
            {"garbled unit", "12.5 \xFF\xFE", {}, reading(12500, "kg", false)},
            {"replacement char then unit", "12.5\xFFkg", {}, reading(12500, "kg", false)},
            {"invalid bytes only", "\xFF\xFF", {}, error("行内没有数字：\xEF\xBF\xBD\xEF\xBF\xBD")},
            {"tons", "2 t", {}, reading(2'000'000, "t", false)},
        });
}

// ---- Toledo -----------------------------------------------------------------------------

std::string toledo_frame(std::uint8_t swa, std::uint8_t swb, std::string weight,
                         std::string tare = "000000", bool checksum = false,
                         bool bad_checksum = false) {
    // The layout is STX, three status bytes, six weight and six tare characters and CR, which is
    // 17 bytes, plus an optional checksum as the 18th. Weight and tare must have six characters
    // each, or the CR is not at offset 16 where the framer looks for it.
    std::string f;
    f.push_back('\x02');
    f.push_back(static_cast<char>(swa));
    f.push_back(static_cast<char>(swb));
    f.push_back(' ');  // SWC
    f += weight;
    f += tare;
    f.push_back('\r');
    if (checksum) {
        unsigned sum = 0;
        // The bytes are added as unsigned char so that values from 0x80 up are not sign-extended
        // where char is signed. STX and CR count towards the sum; the checksum byte is not in the
        // frame yet.
        for (unsigned char c : f) sum += c;
        // The checksum brings the low seven bits of the total to zero. For status 0x23, 0x10 and
        // weight 012345 the sum is 689, whose low seven bits are 49, so the byte is 128 - 49 = 79,
        // and 689 + 79 = 768 is a multiple of 128. The outer mask turns 0x80 into 0 when the sum
        // already fits.
        std::uint8_t cs = static_cast<std::uint8_t>((0x80 - (sum & 0x7f)) & 0x7f);
        // Flipping the lowest bit always gives a different value, so the frame is sure to fail the
        // check.
        if (bad_checksum) cs ^= 0x01;
        f.push_back(static_cast<char>(cs));
    }
    return f;
}

TEST(ToledoProtocol, Framer) {
    std::string frame = toledo_frame(0x22, 0x10, "001234");
    std::string with_cs = toledo_frame(0x22, 0x10, "001234", "000000", true);
    // An empty frame with one byte consumed means that byte was skipped: this is how the framer
    // moves past noise, or past an STX with no CR at offset 16. Seventeen bytes are taken at once,
    // without waiting for a checksum. An 18th byte that is already there joins the frame unless it
    // is STX, the start of the next one.
    struct Case {
        std::string name, buffer;
        std::optional<std::pair<std::string, std::size_t>> want;
    } cases[] = {
        {"empty waits", "", std::nullopt},
        {"noise byte dropped", "x" + frame, std::pair{std::string(), std::size_t{1}}},
        {"short waits", frame.substr(0, 16), std::nullopt},
        {"no CR at 16: resync", std::string("\x02") + std::string(16, '0'),
         std::pair{std::string(), std::size_t{1}}},
        {"exactly 17", frame, std::pair{frame, std::size_t{17}}},
        {"next STX: no checksum", frame + frame, std::pair{frame, std::size_t{17}}},
        {"checksum byte", with_cs + frame, std::pair{with_cs, std::size_t{18}}},
    };
    for (const auto& c : cases) {
        auto got = scale_proto_toledo::toledo_framer(c.buffer);
        ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
        if (got) {
            EXPECT_EQ(got->bytes, c.want->first) << c.name;
            EXPECT_EQ(got->consumed, c.want->second) << c.name;
        }
    }
}

TEST(ToledoProtocol, Parser) {
    // These are bits of the second status byte. The low three bits of the first one set the scale
    // of the weight: in this table 0x20 means times 100, 0x22 whole units, 0x23 one decimal and
    // 0x25 three, so 012345 with 0x23 is 1234.5. Blanks are removed before the digits are checked,
    // which is why "12A4 5" is reported as 12A45.
    constexpr std::uint8_t kKg = 0x10, kNeg = 0x02, kMotion = 0x08, kOver = 0x04;
    run_parse_table(
        scale_proto_toledo::parse_toledo,
        {
            {"one decimal kg", toledo_frame(0x23, kKg, "012345"), {}, reading(1234500, "kg", true)},
            {"one decimal lb",
             toledo_frame(0x23, 0, "012345"),
             {},
             reading(1234.5 * 453.59237, "lb", true)},
            {"whole units", toledo_frame(0x22, kKg, "000012"), {}, reading(12000, "kg", true)},
            {"times 100", toledo_frame(0x20, kKg, "000012"), {}, reading(1'200'000, "kg", true)},
            {"three decimals", toledo_frame(0x25, kKg, "001234"), {}, reading(1234, "kg", true)},
            {"negative", toledo_frame(0x25, kKg | kNeg, "001234"), {}, reading(-1234, "kg", true)},
            {"motion", toledo_frame(0x25, kKg | kMotion, "001234"), {}, reading(1234, "kg", false)},
            {"spaces in weight", toledo_frame(0x22, kKg, "   12 "), {}, reading(12000, "kg", true)},
            {"overload", toledo_frame(0x22, kKg | kOver, "999999"), {}, overload()},
            {"good checksum",
             toledo_frame(0x23, kKg, "012345", "000000", true),
             {},
             reading(1234500, "kg", true)},
            {"wrong checksum",
             toledo_frame(0x23, kKg, "012345", "000000", true, true),
             {},
             error("Toledo 校验字节不符")},
            {"letters in weight",
             toledo_frame(0x22, kKg, "12A4 5"),
             {},
             error("重量字段不是数字：12A45")},
            {"blank weight", toledo_frame(0x22, kKg, "      "), {}, error("重量字段不是数字：")},
            {"too short",
             toledo_frame(0x22, kKg, "000012").substr(0, 16),
             {},
             error("不是 Toledo 帧")},
            {"no STX",
             "x" + toledo_frame(0x22, kKg, "000012").substr(1),
             {},
             error("不是 Toledo 帧")},
        });
    // The same 17 bytes without their (wrong) checksum byte are accepted.
    std::string bad = toledo_frame(0x23, kKg, "012345", "000000", true, true);
    // The parser checks a checksum only when the frame has an 18th byte. It has to accept 17 bytes
    // because the framer hands a frame over before a late checksum byte arrives.
    expect_outcome(scale_proto_toledo::parse_toledo(bad.substr(0, 17), {}),
                   reading(1234500, "kg", true), "without the checksum byte");
}

// ---- NCI --------------------------------------------------------------------------------

std::string nci_reply(const std::string& line, const std::string& status = "00") {
    // The closing ETX is not part of the reply, since the framer removes it. Tests that feed a
    // framer or a stream append "\x03" themselves.
    return "\n" + line + "\r\n" + status + "\r";
}

TEST(NciProtocol, Framer) {
    // The ETX is consumed but not handed over, so consumed is one more than the 11 bytes of the
    // reply, and "more" stays in the buffer.
    auto r = scale_proto_nci::nci_framer(nci_reply("1.5kg") + "\x03" + "more");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->bytes, nci_reply("1.5kg"));
    EXPECT_EQ(r->consumed, nci_reply("1.5kg").size() + 1);
    EXPECT_FALSE(scale_proto_nci::nci_framer(nci_reply("1.5kg")));
    // Without an ETX the limit is the same as for lines: 512 bytes still wait.
    EXPECT_FALSE(scale_proto_nci::nci_framer(std::string(512, 'x')));
    auto flushed = scale_proto_nci::nci_framer(std::string(600, 'x'));  // dropped, not parsed
    ASSERT_TRUE(flushed);
    EXPECT_EQ(flushed->bytes, "");
    EXPECT_EQ(flushed->consumed, 600u);
}

TEST(NciProtocol, Parser) {
    // Motion is read from the third status byte from the end: 0x04 there makes the reading
    // unstable, 0x01 does not, and with only two status bytes it is stable. The text after the
    // number must be exactly kg, lb, g or oz in any case; there is no default unit, and tons are
    // refused. "\x04" and "00" are separate literals so that the escape does not take in the
    // zeros.
    run_parse_table(
        scale_proto_nci::parse_nci,
        {
            {"kg", nci_reply("  1.500kg"), {}, reading(1500, "kg", true)},
            {"lb with space", nci_reply("0.50 LB"), {}, reading(0.5 * 453.59237, "lb", true)},
            {"grams", nci_reply("250 g"), {}, reading(250, "g", true)},
            {"ounces", nci_reply("2oz"), {}, reading(2 * 28.349523125, "oz", true)},
            {"negative", nci_reply("-0.2kg"), {}, reading(-200, "kg", true)},
            {"motion bit in third status byte from end",
             nci_reply("1kg",
                       "\x04"
                       "00"),
             {},
             reading(1000, "kg", false)},
            {"third byte without motion",
             nci_reply("1kg",
                       "\x01"
                       "00"),
             {},
             reading(1000, "kg", true)},
            {"two status bytes are stable",
             nci_reply("1kg", "\x04\x04"),
             {},
             reading(1000, "kg", true)},
            {"no status part", "\n1kg", {}, reading(1000, "kg", true)},
            {"rejected command", "\n?\r", {}, error("秤回了无法识别的命令响应")},
            {"tons refused", nci_reply("12.5 t"), {}, error("NCI 单位无法识别：t")},
            {"missing unit", nci_reply("12.5"), {}, error("NCI 单位无法识别：")},
            {"trailing words", nci_reply("12.5 kg net"), {}, error("NCI 单位无法识别：kg net")},
            {"no number", nci_reply("kg"), {}, error("NCI 重量行没有数字：kg")},
        });
}

// ---- CAS ----------------------------------------------------------------------------------

TEST(CasProtocol, Framer) {
    // A fixed record is 10 characters of header, 8 of data, 2 of unit and CR LF, 22 bytes
    // together. The offsets matter, so the size is asserted first.
    const std::string rec = "ST,GS,1,0,+001.234kg\r\n";
    ASSERT_EQ(rec.size(), 22u);
    auto a = scale_proto_cas::cas_framer(rec + "ST");
    ASSERT_TRUE(a);
    // A fixed record keeps its CR LF, while a frame taken as a line below loses it. The parser
    // therefore gets two different shapes.
    EXPECT_EQ(a->bytes, rec);
    EXPECT_EQ(a->consumed, 22u);
    auto b = scale_proto_cas::cas_framer("ST,GS,  1.5 kg\r\nxx");  // not a record: a line
    ASSERT_TRUE(b);
    EXPECT_EQ(b->bytes, "ST,GS,  1.5 kg");
    EXPECT_EQ(b->consumed, 16u);
    // One byte short there is neither a complete record nor an LF, so the framer has to wait.
    EXPECT_FALSE(scale_proto_cas::cas_framer(rec.substr(0, 21)));
}

TEST(CasProtocol, Parser) {
    // In a fixed record the 8 data characters must form one number, blanks aside; the general form
    // needs two commas and searches the rest for a number. Neither form falls back to kg when the
    // unit is missing. Overload is decided before the data, so the dashes of "--------" do not
    // become an error.
    run_parse_table(
        scale_proto_cas::parse_cas,
        {
            {"fixed record", "ST,GS,1,0,+001.234kg\r\n", {}, reading(1234, "kg", true)},
            {"fixed unstable lb",
             "US,GS,1,0,  12.500lb\r\n",
             {},
             reading(12.5 * 453.59237, "lb", false)},
            {"fixed grams", "ST,NT,1,0,-0001234 g\r\n", {}, reading(-1234, "g", true)},
            {"fixed overload", "OL,GS,1,0,--------kg\r\n", {}, overload()},
            {"fixed bad status", "XX,GS,1,0,+001.234kg\r\n", {}, error("CAS 状态头无法识别：XX")},
            {"fixed bad data",
             "ST,GS,1,0,+00A.234kg\r\n",
             {},
             error("CAS 数据字段不是数字：+00A.234")},
            {"fixed bad unit", "ST,GS,1,0,+001.234pc\r\n", {}, error("CAS 单位无法换算：pc")},
            {"general form", "ST,GS,  1.5 kg", {}, reading(1500, "kg", true)},
            {"general unstable", "US,NT,+0.25lb", {}, reading(0.25 * 453.59237, "lb", false)},
            {"general overload", "OL,GS,", {}, overload()},
            {"general bad status", "XX,GS,1kg", {}, error("CAS 状态头无法识别：XX")},
            {"general one comma", "ST,1.5kg", {}, error("CAS 帧字段不全：ST,1.5kg")},
            {"general no number", "ST,GS,kg", {}, error("CAS 数据没有数字：kg")},
            {"general no unit", "ST,GS,1.5", {}, error("CAS 单位无法换算：")},
            {"general odd unit", "ST,GS,1.5 pcs", {}, error("CAS 单位无法换算：pcs")},
        });
}

// ---- A&D ----------------------------------------------------------------------------------

TEST(AndProtocol, Parser) {
    // A frame is 15 characters: header 2, comma, sign, data 8, unit 3, as in "ST,+00123.45  g".
    // One blank fewer makes it too short. A blank is accepted as a plus sign. The counting header
    // QT gives no reading rather than an error, while the unit PC under ST is an error.
    run_parse_table(
        scale_proto_and::parse_and,
        {
            {"stable grams", "ST,+00123.45  g", {}, reading(123.45, "g", true)},
            {"unstable negative kg", "US,-00001.20 kg", {}, reading(-1200, "kg", false)},
            {"space sign", "ST, 00001.00 lb", {}, reading(453.59237, "lb", true)},
            {"ounces", "ST,+00002.00 oz", {}, reading(2 * 28.349523125, "oz", true)},
            {"counting mode", "QT,+00000012PC ", {}, none()},
            {"overload", "OL,+9999999E+19", {}, overload()},
            {"too short", "ST,+00123.45 g", {}, error("A&D 帧长度不足（14 字节）")},
            {"unknown header", "XY,+00123.45  g", {}, error("A&D 帧头无法识别：XY")},
            {"header not text",
             "\xFF"
             "T,+00123.45  g",
             {},
             error("A&D 帧头无法识别：\xEF\xBF\xBDT")},
            {"missing comma", "ST;+00123.45  g", {}, error("A&D 帧缺少逗号分隔")},
            {"bad sign", "ST,*00123.45  g", {}, error("A&D 符号位异常：*")},
            {"bad data", "ST,+0012x.45  g", {}, error("A&D 数据不是数字：0012x.45")},
            {"bad unit", "ST,+00123.45 PC", {}, error("A&D 单位无法换算：pc")},
        });
}

// ---- streams cut at every position ----------------------------------------------------

struct StreamCase {
    std::string name;
    std::string preset;
    std::string stream;
    // Only what reaches the callback is listed. Blank lines and bytes skipped as noise give no
    // outcome, but a frame parsed as NoReading, such as the QT line, does.
    std::vector<Want> want;  // outcomes in order
};

// Feeds the stream, to a reader already in step with it, in chunks of every
// size and checks the outcomes do not depend on where the reads split it.
TEST(ScaleStreams, OutcomesDoNotDependOnReadSizes) {
    // With 0x23 the last digit is a decimal, so 000015 is 1.5 kg or 1500 g.
    std::string toledo = toledo_frame(0x23, 0x10, "000015");
    std::string toledo_cs = toledo_frame(0x23, 0x10, "000015", "000000", true);
    std::string cas_rec = "ST,GS,1,0,+001.234kg\r\n";
    std::vector<StreamCase> cases = {
        {"generic with noise and overload",
         "generic_ascii",
         "ST,GS,+  1.250kg\r\n\r\nOL\r\nUS,GS, 2.0 lb\n",
         {reading(1250, "kg", true), overload(), reading(907.18474, "lb", false)}},
        {"toledo after noise",
         "toledo_continuous",
         "\x01zz" + toledo + toledo,
         {reading(1500, "kg", true), reading(1500, "kg", true)}},
        {"toledo with checksums",
         "toledo_continuous",
         toledo_cs + toledo_cs,
         {reading(1500, "kg", true), reading(1500, "kg", true)}},
        {"nci replies",
         "nci",
         nci_reply("1kg") + "\x03" + nci_reply("2 kg") + "\x03",
         {reading(1000, "kg", true), reading(2000, "kg", true)}},
        {"cas records and lines",
         "cas",
         cas_rec + "ST,GS,  1.5 kg\r\n" + cas_rec,
         {reading(1234, "kg", true), reading(1500, "kg", true), reading(1234, "kg", true)}},
        {"a&d lines with a unit change",
         "and_stream",
         "ST,+00123.45  g\r\nST,+00000.50 kg\r\nQT,+00000012PC \r\n",
         {reading(123.45, "g", true), reading(500, "kg", true), none()}},
    };
    for (const auto& c : cases) {
        auto preset = sp::resolve(c.preset);
        ASSERT_TRUE(preset) << c.name;
        // Chunks run from single bytes to the whole stream. For Toledo with checksums this covers
        // both ways to frame: in large chunks the checksum belongs to the frame, while byte by
        // byte the frame is taken at 17 bytes and the late checksum is dropped as noise. The
        // reading is the same.
        for (std::size_t chunk = 1; chunk <= c.stream.size(); ++chunk) {
            // The reader must start in step here, or the first frame would be dropped as a
            // possible tail.
            ScaleRxBuffer rx{.in_step = true};
            std::vector<ScaleParse> got;
            for (std::size_t at = 0; at < c.stream.size(); at += chunk) {
                // The buffer lives across the reads: a part of a frame left by one drain has to be
                // completed by the next chunk.
                rx.bytes += c.stream.substr(at, chunk);
                EXPECT_TRUE(
                    drain_scale_frames(rx, *preset, [&](ScaleParse p) { got.push_back(p); }));
            }
            // The count is asserted before the loop because got[i] is paired with want[i], and an
            // extra outcome would index past the end of want.
            ASSERT_EQ(got.size(), c.want.size()) << c.name << " chunk " << chunk;
            for (std::size_t i = 0; i < got.size(); ++i)
                expect_outcome(got[i], c.want[i], c.name + " chunk " + std::to_string(chunk));
        }
    }
}

// A frame with nothing consumed leaves the buffer as it was, so a drain loop that accepted it
// would get the same frame again without end.
std::optional<ScaleFrame> stuck_framer(std::string_view) { return ScaleFrame{"x", 0}; }

TEST(ScaleStreams, FramerThatConsumesNothingEmptiesTheBuffer) {
    ResolvedScalePreset preset = *sp::resolve("generic_ascii");
    preset.framer = stuck_framer;
    ScaleRxBuffer rx{.bytes = "ST,GS,1kg\r\n", .in_step = true};
    int parsed = 0;
    // The drain reports the broken framer by returning false, does not pass the frame on, empties
    // the buffer and falls out of step.
    EXPECT_FALSE(drain_scale_frames(rx, preset, [&](ScaleParse) { ++parsed; }));
    EXPECT_TRUE(rx.bytes.empty());
    EXPECT_FALSE(rx.in_step);
    EXPECT_EQ(parsed, 0);
}

// Bytes as a quoted JSON text, control bytes escaped.
std::string shown(const std::string& bytes) { return nlohmann::json(bytes).dump(); }

// One whole frame of each preset as the scale sends it, and its weight.
struct WholeFrame {
    std::string preset;
    std::string frame;  // with its line end (CR LF, ETX, CR)
    double grams;
};

std::vector<WholeFrame> whole_frames() {
    // cas and toledo_continuous appear twice because each has two frame shapes: fixed record and
    // line, without and with a checksum.
    return {
        {"generic_ascii", "ST,GS,+  1.234kg\r\n", 1234},
        {"custom_ascii", "  12.5  \r\n", 12500},
        {"cas", "ST,GS,1,0,+001.234kg\r\n", 1234},
        {"cas", "ST,GS,  1.5 kg\r\n", 1500},
        {"and_stream", "ST,+0001.234 kg\r\n", 1234},
        {"nci", nci_reply("  1.234kg") + "\x03", 1234},
        {"toledo_continuous", toledo_frame(0x25, 0x10, "001234"), 1234},
        {"toledo_continuous", toledo_frame(0x25, 0x10, "001234", "000000", true), 1234},
    };
}

// A reader that opens while the scale is part-way through a frame sees the
// tail of it first ("34kg", ".234kg"): whatever the split, every reading it
// gives is the frame's own weight, and the next whole frame is read.
TEST(ScaleStreams, AReaderOutOfStepNeverReadsTheTailOfAFrame) {
    for (const WholeFrame& w : whole_frames()) {
        // custom_ascii needs resolve_custom, since resolve() would return the generic_ascii preset
        // for it. The std::optional wrapper gives both branches a common type.
        auto preset = w.preset == "custom_ascii" ? std::optional(sp::resolve_custom({}))
                                                 : sp::resolve(w.preset);
        ASSERT_TRUE(preset) << w.preset;
        // Splits start at 1, as 0 would be a whole frame, and stop while at least one byte of the
        // tail is left.
        for (std::size_t split = 1; split < w.frame.size(); ++split) {
            SCOPED_TRACE(w.preset + " " + shown(w.frame) + " opened at byte " +
                         std::to_string(split));
            ScaleRxBuffer rx;  // as after an open
            std::vector<ScaleParse> got;
            // Two whole frames follow the tail, but only one reading is required below, so a
            // reader may use up one of them to get into step.
            rx.bytes = w.frame.substr(split) + w.frame + w.frame;
            drain_scale_frames(rx, *preset, [&](ScaleParse p) { got.push_back(p); });
            std::size_t readings = 0;
            for (const ScaleParse& p : got) {
                // Errors and other outcomes without a weight are allowed here; what must not
                // happen is a reading with a wrong weight.
                if (p.kind != K::Reading) continue;
                ++readings;
                EXPECT_NEAR(p.reading.weight_g, w.grams, 1e-9);
            }
            EXPECT_GE(readings, 1u);
        }
    }
}

// The same tails handed straight to the parser: presets whose frames have a
// fixed shape refuse every one of them (the generic preset has no shape to
// check and relies on the reader staying in step).
TEST(ScaleStreams, FixedShapePresetsRefuseTheTailOfAFrame) {
    for (const WholeFrame& w : whole_frames()) {
        if (w.preset == "generic_ascii" || w.preset == "custom_ascii") continue;
        auto preset = sp::resolve(w.preset);
        ASSERT_TRUE(preset) << w.preset;
        // What the framer would hand over: the frame without its line end.
        std::string body = w.frame;
        if (preset->frame_end && body.back() == *preset->frame_end) body.pop_back();
        // A CR is removed only in front of an LF. A CR before another end byte stays, as in an NCI
        // reply, where the framer hands it over too.
        if (preset->frame_end == '\n' && body.back() == '\r') body.pop_back();
        for (std::size_t split = 1; split < body.size(); ++split) {
            ScaleParse p = preset->parser(body.substr(split), std::nullopt);
            EXPECT_NE(p.kind, K::Reading) << w.preset << " tail " << shown(body.substr(split))
                                          << " read as " << p.reading.weight_g << " g";
        }
    }
}

// After a flush (512 bytes without a frame end) and after a read error the
// reader is out of step again: the flushed bytes are not parsed and the tail
// that follows them is dropped.
TEST(ScaleStreams, AFlushOrAReadErrorPutsTheReaderOutOfStep) {
    const std::string frame = "ST,GS,+  1.234kg\r\n";
    auto preset = sp::resolve("generic_ascii");
    ASSERT_TRUE(preset);
    std::vector<ScaleParse> got;
    auto collect = [&](ScaleParse p) { got.push_back(p); };

    // Starting in step matters: otherwise the bytes would be dropped for being out of step, and
    // the flush would not be what is tested.
    ScaleRxBuffer rx{.in_step = true};
    // After two reads the 400 bytes still wait; the third makes 600, which is over 512.
    // line_framer hands such bytes out as a frame, so keeping them from the parser is the work of
    // drain_scale_frames.
    for (int i = 0; i < 3; ++i) {  // 600 bytes in reads of 200, no LF among them
        rx.bytes += std::string(200, '7');
        EXPECT_TRUE(drain_scale_frames(rx, *preset, collect));
    }
    EXPECT_TRUE(got.empty()) << "the flushed bytes were parsed";
    // Taken as a line, "34kg" would parse as 34000 g. Exactly one outcome shows that the tail was
    // dropped and the frame after it was read.
    rx.bytes += "34kg\r\n" + frame;
    EXPECT_TRUE(drain_scale_frames(rx, *preset, collect));
    ASSERT_EQ(got.size(), 1u);
    expect_outcome(got[0], reading(1234, "kg", true), "after a flush");

    got.clear();
    rx.bytes += "ST,GS,+  1.";
    drain_scale_frames(rx, *preset, collect);
    rx.lose_step();  // the read failed part-way through the frame
    // Assigning instead of appending keeps the old "ST,GS,+  1." from joining up with this tail.
    // The tail alone would parse as 234 kg if the reader were still in step.
    rx.bytes = "234kg\r\n" + frame;
    drain_scale_frames(rx, *preset, collect);
    ASSERT_EQ(got.size(), 1u);
    expect_outcome(got[0], reading(1234, "kg", true), "after a read error");

    // Out of step with no frame end in sight: what it holds stays bounded.
    ScaleRxBuffer lost;
    for (int i = 0; i < 10; ++i) {
        lost.bytes += std::string(200, 'x');
        drain_scale_frames(lost, *preset, collect);
        // The search for a frame end may hold kScaleStepSearchBytes; the extra 200 leaves room for
        // one read.
        EXPECT_LE(lost.bytes.size(), kScaleStepSearchBytes + 200);
    }
    EXPECT_FALSE(lost.in_step);
}

}  // namespace
}  // namespace plenwarth
