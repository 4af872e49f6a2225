// The enumeration-text and fixed-length-array codecs of the record machinery,
// from TOML and from JSON.
#include <gtest/gtest.h>

#include <array>
#include <nlohmann/json.hpp>

#include "base/json_io.hpp"
#include "base/record.hpp"
#include "base/toml_io.hpp"
#include "support/core/section_text.hpp"

namespace plenwarth {
namespace {

// The enumerations have three, two and one values because the error wording depends on the count:
// "expected one of" a list, "`on` or `off`", or the single text alone.
enum class Light : std::uint8_t { Red, Green, Blue };
enum class Switch : std::uint8_t { On, Off };
enum class Only : std::uint8_t { One };
enum class Listed : std::uint8_t { Up, Down };

}  // namespace

namespace rec {
// The unnamed namespace is closed for these specializations because they must be declared in a
// namespace that encloses the template, and before any use that would instantiate it for these
// types.
template <>
struct EnumTexts<Light> {
    static constexpr std::string_view name = "Light";
    static constexpr std::array<std::pair<Light, std::string_view>, 3> values{
        {{Light::Red, "red"}, {Light::Green, "green"}, {Light::Blue, "blue"}}};
};
template <>
struct EnumTexts<Switch> {
    static constexpr std::string_view name = "Switch";
    static constexpr std::array<std::pair<Switch, std::string_view>, 2> values{
        {{Switch::On, "on"}, {Switch::Off, "off"}}};
};
template <>
struct EnumTexts<Only> {
    static constexpr std::string_view name = "Only";
    static constexpr std::array<std::pair<Only, std::string_view>, 1> values{{{Only::One, "one"}}};
};
template <>
struct EnumTexts<Listed> {
    static constexpr std::string_view name = "Listed";
    static constexpr TextTable<Listed, 2> values{{{Listed::Up, "up"}, {Listed::Down, "down"}}};
    // With this flag, a value of the wrong type is answered with the list of texts, where the
    // other enumerations answer "expected enum Light" and the like.
    static constexpr bool type_error_lists_texts = true;
};
}  // namespace rec

namespace {

// The record the codecs are driven through. A key that is missing from the input is no error,
// which lets the cases below give a single key each.
struct Sample {
    Light light = Light::Red;
    Switch sw = Switch::On;
    Only only = Only::One;
    std::array<double, 3> xyz{};
    // May be left out, and a JSON null is accepted too; when present, both numbers must fit 32
    // bits.
    std::optional<std::array<std::int32_t, 2>> pair;

    bool operator==(const Sample&) const = default;
    static const rec::Schema<Sample>& schema() {
        // Built on the first call and shared afterwards. The order of the fields is the order in
        // which keys are written, and the write test compares that text exactly.
        static const rec::Schema<Sample> s{"Sample",
                                           {
                                               rec::field("light", &Sample::light),
                                               rec::field("sw", &Sample::sw),
                                               rec::field("only", &Sample::only),
                                               rec::field("xyz", &Sample::xyz),
                                               rec::field("pair", &Sample::pair),
                                           }};
        return s;
    }
};

// Turns success into a fixed text, so that one table can hold accepted and refused inputs alike.
std::string toml_error(std::string_view text) {
    auto r = rec::from_toml<Sample>(text);
    return r ? std::string("<accepted>") : test::error_message(r.error());
}

std::string json_error(const char* text) {
    // The parser throws on malformed text, so cases must be valid JSON; the returned error then
    // comes from reading the record, not from the syntax.
    auto r = rec::from_json<Sample>(nlohmann::json::parse(text));
    return r ? std::string("<accepted>") : r.error();
}

TEST(RecordCodecs, EnumerationTexts) {
    struct Case {
        const char* toml;
        const char* message;
    } cases[] = {
        {"light = \"green\"\n", "<accepted>"},
        {"light = \"Green\"\n", "unknown variant `Green`, expected one of `red`, `green`, `blue`"},
        {"light = \"\"\n", "unknown variant ``, expected one of `red`, `green`, `blue`"},
        {"sw = \"dim\"\n", "unknown variant `dim`, expected `on` or `off`"},
        {"only = \"two\"\n", "unknown variant `two`, expected `one`"},
        {"light = 1\n", "invalid type: integer `1`, expected enum Light"},
        {"light = { red = true }\n", "invalid type: map, expected enum Light"},
    };
    for (const auto& c : cases) EXPECT_EQ(toml_error(c.toml), c.message) << c.toml;
    EXPECT_EQ(rec::enum_text(Light::Blue), "blue");
}

TEST(RecordCodecs, EnumerationTypeErrorMayListTheTexts) {
    auto read = [](const rec::Node& n) {
        Listed out = Listed::Up;
        // Calls the codec directly on a hand-built node, so no schema or TOML parser takes part in
        // the message.
        auto err = rec::Codec<Listed>::read(n, out, {});
        return err ? err->message : std::string("<accepted>");
    };
    EXPECT_EQ(read(rec::Node::string("down")), "<accepted>");
    EXPECT_EQ(read(rec::Node::integer(1)),
              "invalid type: integer `1`, expected one of `up`, `down`");
    EXPECT_EQ(read(rec::Node::table()), "invalid type: map, expected one of `up`, `down`");
    EXPECT_EQ(read(rec::Node::string("Up")), "unknown variant `Up`, expected `up` or `down`");
}

TEST(EnumTexts, LookupsBothWays) {
    EXPECT_EQ(to_string(Light::Green), "green");
    EXPECT_EQ(rec::enum_from_text<Light>("blue"), Light::Blue);
    // Near misses in case, spacing and length: the lookup takes an exact match only, with no
    // trimming and no prefixes.
    for (std::string_view miss : {"Blue", "blue ", " blue", "", "bl", "bluegreen"})
        EXPECT_EQ(rec::enum_from_text<Light>(miss), std::nullopt) << miss;
    // A table may leave values out; looking up a missing one gives an empty text rather than an
    // error.
    constexpr rec::TextTable<Light, 1> partial{{{Light::Red, "rot"}}};
    EXPECT_EQ(rec::text_in(partial, Light::Red), "rot");
    EXPECT_EQ(rec::text_in(partial, Light::Blue), "");
}

// The checks are evaluated in static_assert, so a broken rule stops the build instead of failing a
// run. A complete table has one row per value, in declaration order up to the named last one, each
// with a non-empty text.
TEST(EnumTexts, CompletenessCheckRefusesGapsDisorderAndRepeats) {
    using T3 = rec::TextTable<Light, 3>;
    constexpr T3 whole{{{Light::Red, "r"}, {Light::Green, "g"}, {Light::Blue, "b"}}};
    constexpr T3 disordered{{{Light::Green, "g"}, {Light::Red, "r"}, {Light::Blue, "b"}}};
    constexpr T3 repeated_value{{{Light::Red, "r"}, {Light::Red, "g"}, {Light::Blue, "b"}}};
    constexpr T3 empty_text{{{Light::Red, "r"}, {Light::Green, ""}, {Light::Blue, "b"}}};
    constexpr T3 repeated_text{{{Light::Red, "r"}, {Light::Green, "r"}, {Light::Blue, "b"}}};
    constexpr rec::TextTable<Light, 2> short_of_last{{{Light::Red, "r"}, {Light::Green, "g"}}};
    static_assert(rec::lists_every_enumerator(whole, Light::Blue));
    static_assert(rec::texts_distinct(whole));
    // With Green named as the last value two rows are expected, so the third is one too many.
    static_assert(!rec::lists_every_enumerator(whole, Light::Green), "a row past the last");
    static_assert(!rec::lists_every_enumerator(short_of_last, Light::Blue));
    static_assert(!rec::lists_every_enumerator(disordered, Light::Blue));
    // The second row holds Red where Green is due, so Green is never listed although the row count
    // is right.
    static_assert(!rec::lists_every_enumerator(repeated_value, Light::Blue));
    static_assert(!rec::lists_every_enumerator(empty_text, Light::Blue));
    // Repeated texts pass this check, since rows and order are right; only texts_distinct finds
    // them, so a table needs both.
    static_assert(rec::lists_every_enumerator(repeated_text, Light::Blue));
    static_assert(!rec::texts_distinct(repeated_text));
    static_assert(rec::enum_texts_complete(Light::Blue));
    static_assert(rec::enum_texts_complete(Only::One));
    SUCCEED();
}

// From TOML, values past the fixed length are ignored whatever their type, while a shorter array
// is refused with its actual length. Integers are accepted for doubles, but booleans are not. The
// last row is 2^31, one more than the largest 32-bit signed integer, 2147483647.
TEST(RecordCodecs, FixedLengthArrays) {
    struct Case {
        const char* toml;
        const char* message;
    } cases[] = {
        {"xyz = [1, 2.5, 3]\n", "<accepted>"},
        {"xyz = [1, 2, 3, \"ignored\", [true]]\n", "<accepted>"},
        {"xyz = [1, 2]\n", "invalid length 2, expected an array of length 3"},
        {"xyz = []\n", "invalid length 0, expected an array of length 3"},
        {"xyz = \"1,2,3\"\n", "invalid type: string \"1,2,3\", expected an array of length 3"},
        {"xyz = [1, true, 3]\n", "invalid type: boolean `true`, expected f64"},
        {"pair = [1, 2147483648]\n", "invalid value: integer `2147483648`, expected i32"},
    };
    for (const auto& c : cases) EXPECT_EQ(toml_error(c.toml), c.message) << c.toml;

    auto r = rec::from_toml<Sample>("xyz = [1, 2.5, 3, \"x\"]\npair = [-1, 7]\n");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->xyz, (std::array<double, 3>{1, 2.5, 3}));
    EXPECT_EQ(r->pair, (std::array<std::int32_t, 2>{-1, 7}));
}

// Unlike TOML, JSON refuses an array that is too long: four values for three places give "invalid
// length 4".
TEST(RecordCodecs, JsonRefusesExtraArrayValues) {
    EXPECT_EQ(json_error(R"({"xyz": [1, 2, 3]})"), "<accepted>");
    EXPECT_EQ(json_error(R"({"xyz": [1, 2, 3, 4]})"),
              "invalid length 4, expected fewer elements in array");
    EXPECT_EQ(json_error(R"({"xyz": [1, 2]})"), "invalid length 2, expected an array of length 3");
    EXPECT_EQ(json_error(R"({"light": "violet"})"),
              "unknown variant `violet`, expected one of `red`, `green`, `blue`");
    EXPECT_EQ(json_error(R"({"pair": null})"), "<accepted>");
}

TEST(RecordCodecs, WriteAndReadBack) {
    Sample s;
    s.light = Light::Blue;
    s.sw = Switch::Off;
    // The values exercise number formatting: -2 must be written as -2.0 so that it stays a float,
    // and 3e-9 comes out as 3e-09.
    s.xyz = {0.1, -2, 3e-9};
    s.pair = std::array<std::int32_t, 2>{5, 6};
    std::string text = rec::to_toml(s);
    EXPECT_EQ(text,
              "light = \"blue\"\n"
              "sw = \"off\"\n"
              "only = \"one\"\n"
              "xyz = [\n    0.1,\n    -2.0,\n    3e-09,\n]\n"
              "pair = [\n    5,\n    6,\n]\n");
    auto back = rec::from_toml<Sample>(text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, s);

    auto j = rec::to_json(s);
    // The keys appear in schema order, not sorted, so the exact text can be compared.
    EXPECT_EQ(j.dump(),
              R"({"light":"blue","sw":"off","only":"one","xyz":[0.1,-2.0,3e-09],"pair":[5,6]})");
    // Parsing into the default json type sorts the keys, so this read also shows that their order
    // does not matter on input.
    auto from_j = rec::from_json<Sample>(nlohmann::json::parse(j.dump()));
    ASSERT_TRUE(from_j) << from_j.error();
    // Doubles are compared exactly, so the written digits must restore 0.1 and 3e-9 to the same
    // values.
    EXPECT_EQ(*from_j, s);
}

}  // namespace
}  // namespace plenwarth
