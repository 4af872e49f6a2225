/*
 * Checks how records described by a schema are read from TOML and JSON and written back. Each
 * sample struct carries a static schema() that ties key names to members, and the reader and
 * writer tests go through it. Reader tests feed short texts and compare either the resulting
 * members or the exact wording of the first problem. Writer tests fill a struct, compare the text
 * produced, and often read it back to show nothing was lost. The expected strings are literal, so
 * a change of message wording, key order or number format shows up here.
 */
#include "base/record.hpp"

#include <gtest/gtest.h>

#include "base/json_io.hpp"
#include "base/time.hpp"
#include "base/toml_io.hpp"

namespace plenwarth {
namespace {

using nlohmann::json;

// Records of the kinds the station keeps: a small entry, and a section with
// every sort of field.
struct Port {
    // The one required key of this record: leaving it out gives "missing field `device_id`", while
    // the other two may be absent.
    std::string device_id;
    std::uint16_t port = 9100;
    // Three states: absent, true and false. An absent value is not written at all, whereas false
    // is written as "primary = false".
    std::optional<bool> primary;
    bool operator==(const Port&) const = default;
    static const rec::Schema<Port>& schema() {
        // Order matters here: a positional array fills the fields in this sequence, so ["usb:1",
        // 80, true] sets device_id, port and primary. The static is built on the first call and
        // shared by later ones.
        static const rec::Schema<Port> s{
            "Port",
            {rec::required("device_id", &Port::device_id), rec::field("port", &Port::port),
             rec::field("primary", &Port::primary)}};
        return s;
    }
};

// Both keys are required and neither is optional, so this record shows which of two missing keys
// is reported. It has no operator== because the tests look only at its error text.
struct Pair {
    std::string a;
    std::string b;
    static const rec::Schema<Pair>& schema() {
        static const rec::Schema<Pair> s{
            "Pair", {rec::required("a", &Pair::a), rec::required("b", &Pair::b)}};
        return s;
    }
};

// Covers unsigned and signed integers of several widths, both float types, a time, lists, nested
// records and a map. The widths matter, since the range cases are picked to fall one step outside
// them: 256 for level, 128 and -129 for offset.
struct Section {
    std::string name;
    std::uint8_t level = 0;
    std::int8_t offset = 0;
    std::uint32_t count = 0;
    std::uint64_t big = 0;
    double ratio = 0;
    float gain = 0;
    // Held in files as a quoted RFC 3339 string. A bare TOML datetime is refused, even though it
    // spells a time.
    std::optional<UtcTime> at;
    std::vector<std::string> tags;
    std::vector<Port> ports;  // written even when empty
    std::vector<Port> spare;  // left out when empty
    std::optional<Port> main;
    std::map<std::string, std::uint32_t> limits;
    bool operator==(const Section&) const = default;
    static const rec::Schema<Section>& schema() {
        using S = Section;
        // No field is required, so an empty section reads with the member defaults. The order is
        // also the positional order: section = ["n", 3] sets name, then level.
        static const rec::Schema<S> s{"Section",
                                      {
                                          rec::field("name", &S::name),
                                          rec::field("level", &S::level),
                                          rec::field("offset", &S::offset),
                                          rec::field("count", &S::count),
                                          rec::field("big", &S::big),
                                          rec::field("ratio", &S::ratio),
                                          rec::field("gain", &S::gain),
                                          rec::field("at", &S::at),
                                          rec::field("tags", &S::tags),
                                          rec::field("ports", &S::ports),
                                          rec::field("spare", &S::spare, {.skip_empty = true}),
                                          rec::field("main", &S::main),
                                          rec::field("limits", &S::limits),
                                      }};
        return s;
    }
};

// Stands for a whole file: plain keys, one nested table and a list of tables.
struct Top {
    std::uint32_t version = 0;
    std::vector<std::string> list;
    Section section;
    std::vector<Port> ports;
    bool operator==(const Top&) const = default;
    static const rec::Schema<Top>& schema() {
        // The section is listed before the plain list here, yet TOML output puts list first,
        // because a key after the [section] header would belong to that table. The final false
        // goes with the refusal of a positional array at this level: "[1]" is an invalid type, not
        // a short record.
        static const rec::Schema<Top> s{
            "Top",
            {rec::field("version", &Top::version), rec::field("section", &Top::section),
             rec::field("list", &Top::list), rec::field("ports", &Top::ports)},
            false};
        return s;
    }
};

// The reader's message of the first problem ("" when the text reads).
template <class R>
std::string toml_problem(std::string_view text) {
    // A failed read gives several lines: position, source excerpt, then the problem. Trailing
    // newlines are dropped first, otherwise the search for the last newline would find the closing
    // one and return an empty string.
    auto r = rec::from_toml<R>(text);
    if (r) return "";
    // The message is the last line of the formatted error.
    std::string e = r.error();
    while (!e.empty() && e.back() == '\n') e.pop_back();
    // If the error has no newline, rfind gives npos, and npos + 1 wraps to 0, so the whole string
    // is returned.
    return e.substr(e.rfind('\n') + 1);
}

// The text passes through json::parse before the reader sees it. That call throws on malformed
// JSON, so cases given here must be well formed, and only problems of type, length or missing keys
// can be told apart.
template <class R>
std::string json_problem(std::string_view text) {
    auto r = rec::from_json<R>(json::parse(text));
    return r ? "" : r.error();
}

TEST(RecordReader, TomlValuesOfTheWrongKindOrRange) {
    struct Case {
        const char* toml;
        const char* problem;
    };
    // Each text holds one problem. Integers outside an unsigned range are worded "invalid type"
    // and those outside a signed range "invalid value": 256 for u8 is the first, 128 for i8 the
    // second. A float is not taken for an integer even when whole, as 5.0 shows.
    const Case cases[] = {
        {"[section]\ncount = \"x\"", "invalid type: string \"x\", expected u32"},
        {"[section]\ncount = 1.5", "invalid type: floating point `1.5`, expected u32"},
        {"[section]\ncount = 5.0", "invalid type: floating point `5.0`, expected u32"},
        {"[section]\ncount = true", "invalid type: boolean `true`, expected u32"},
        {"[section]\ncount = -1", "invalid type: integer `-1`, expected u32"},
        {"[section]\ncount = 4294967296", "invalid type: integer `4294967296`, expected u32"},
        {"[section]\nlevel = 256", "invalid type: integer `256`, expected u8"},
        {"[section]\noffset = -129", "invalid value: integer `-129`, expected i8"},
        {"[section]\noffset = 128", "invalid value: integer `128`, expected i8"},
        {"[section]\nbig = -1", "invalid type: integer `-1`, expected u64"},
        {"[section]\nname = 5", "invalid type: integer `5`, expected a string"},
        {"[section]\nname = [\"a\"]", "invalid type: sequence, expected a string"},
        {"[section]\nratio = \"0.5\"", "invalid type: string \"0.5\", expected f64"},
        {"[section]\ntags = \"a\"", "invalid type: string \"a\", expected a sequence"},
        {"[section]\ntags = [\"a\", 1]", "invalid type: integer `1`, expected a string"},
        {"[section]\nat = 2025-03-01T08:15:30Z",
         "invalid type: datetime `2025-03-01T08:15:30Z`, expected an RFC 3339 formatted date and "
         "time string"},
        {"[section]\nat = \"2025-03-01 08:15\"",
         "invalid value: string \"2025-03-01 08:15\", expected an RFC 3339 formatted date and time "
         "string"},
        {"[section]\nmain = 3", "invalid type: integer `3`, expected struct Port"},
        {"section = \"x\"", "invalid type: string \"x\", expected struct Section"},
        {"section = true", "invalid type: boolean `true`, expected struct Section"},
        {"[section]\n[[section.ports]]\nport = 1", "missing field `device_id`"},
        {"[section]\n[[section.ports]]\ndevice_id = \"a\"\nport = 70000",
         "invalid type: integer `70000`, expected u16"},
        {"[section.limits]\nx = -5", "invalid type: integer `-5`, expected u32"},
        {"version = 1\nversion = 2",
         "Error while parsing key-value pair: cannot redefine existing integer 'version'"},
    };
    for (const auto& c : cases) EXPECT_EQ(toml_problem<Top>(c.toml), c.problem) << c.toml;
}

TEST(RecordReader, TomlErrorNamesLineAndColumn) {
    auto r = rec::from_toml<Top>("version = 1\n\n[section]\ncount = \"x\"\n");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              "TOML parse error at line 4, column 9\n"
              "  |\n"
              "4 | count = \"x\"\n"
              "  |         ^^^\n"
              "invalid type: string \"x\", expected u32\n");
    auto syntax = rec::from_toml<Top>("version = = 1\n");
    ASSERT_FALSE(syntax);
    // Only the start is compared for a syntax error, as the rest of the wording comes from the
    // TOML parser. The next check makes sure the offending source line is quoted.
    EXPECT_TRUE(syntax.error().starts_with("TOML parse error at line 1, column")) << syntax.error();
    EXPECT_NE(syntax.error().find("version = = 1"), std::string::npos) << syntax.error();
}

// Stray characters where the parser looks for a key or a blank are syntax
// errors (never a failed assertion or undefined behaviour inside the parser),
// and letters outside ASCII read back wherever TOML allows them.
TEST(RecordReader, StrayCharactersAreSyntaxErrors) {
    // Some texts end without a newline on purpose, so the parser meets the end of input while
    // still looking for a key or a closing bracket.
    for (const char* text :
         {"[\n", "[", "[=]\n", "[[\n", "[ #\n", "version = 1\n[,x]\n", "\u03DB",
          "version = 1\u00E9\n", "version = 1\n\uFE50\n", "\u2E80 = 1\n", "version = 1\u3000\n"}) {
        auto r = rec::from_toml<Top>(text);
        ASSERT_FALSE(r) << text;
        EXPECT_TRUE(r.error().starts_with("TOML parse error at line")) << r.error();
    }
    // The backslash at the line end inside the triple quotes removes the newline and the two
    // spaces after it, so the two accented letters end up side by side in the value.
    auto text = rec::from_toml<Top>(
        "version = 1 # caf\u00E9 \uFE0F\n[section]\nname = \"\"\"\u00E9\\\n  "
        "\u00E9\u2764\uFE0F\"\"\"\n");
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(text->section.name, "\u00E9\u00E9\u2764\uFE0F");
}

TEST(RecordReader, MissingRequiredKeyFirstInDeclarationOrder) {
    struct Case {
        const char* json;
        const char* problem;
    };
    // Values that are present are checked before absent keys are looked for: {"b": 1} reports the
    // integer, not the missing a. Null counts as a present value of the wrong type for a plain
    // string. Arrays need both elements, and a third is refused.
    const Case cases[] = {
        {R"({})", "missing field `a`"},
        {R"({"b": "x"})", "missing field `a`"},
        {R"({"a": "x"})", "missing field `b`"},
        {R"({"b": 1})",
         "invalid type: integer `1`, expected a string"},  // a present value is read first
        {R"({"a": "x", "b": "y", "c": 1})", ""},
        {R"({"a": null, "b": "y"})", "invalid type: null, expected a string"},
        {R"([])", "invalid length 0, expected struct Pair with 2 elements"},
        {R"(["x"])", "invalid length 1, expected struct Pair with 2 elements"},
        {R"(["x", "y"])", ""},
        {R"(["x", "y", "z"])", "invalid length 3, expected fewer elements in array"},
        {R"("x")", "invalid type: string \"x\", expected struct Pair"},
        {R"(null)", "invalid type: null, expected struct Pair"},
        {R"(1.5)", "invalid type: floating point `1.5`, expected struct Pair"},
    };
    for (const auto& c : cases) EXPECT_EQ(json_problem<Pair>(c.json), c.problem) << c.json;
}

TEST(RecordReader, PositionalArraysFromTomlAndJson) {
    struct Case {
        const char* toml;     // `main` and one `ports` entry as arrays
        const char* problem;  // "" when it reads
        Port main;
    };
    // Only device_id has to be given, so one element is enough and port falls back to 9100. The
    // length message still names all 3 fields. A wrong type is reported for the element at its own
    // position.
    const Case cases[] = {
        {"main = [\"usb:1\"]", "", Port{"usb:1", 9100, std::nullopt}},
        {"main = [\"usb:1\", 80]", "", Port{"usb:1", 80, std::nullopt}},
        {"main = [\"usb:1\", 80, true]", "", Port{"usb:1", 80, true}},
        {"main = [\"usb:1\", 80, true, \"extra\", 5]", "",
         Port{"usb:1", 80, true}},  // TOML: extra values ignored
        {"main = []", "invalid length 0, expected struct Port with 3 elements", {}},
        {"main = [80]", "invalid type: integer `80`, expected a string", {}},
        {"main = [\"usb:1\", \"80\"]", "invalid type: string \"80\", expected u16", {}},
    };
    for (const auto& c : cases) {
        // Both keys sit under [section]. The outer brackets of ports are the list and the inner
        // ones a single record, so it reads as one Port with port 1.
        std::string text = std::string("[section]\n") + c.toml + "\nports = [[\"net:1\", 1]]\n";
        auto r = rec::from_toml<Top>(text);
        EXPECT_EQ(toml_problem<Top>(text), c.problem) << c.toml;
        // Failed cases stop at the message check; their expected main is just an empty filler. The
        // size is asserted before the first element is indexed.
        if (r) {
            EXPECT_EQ(r->section.main, c.main) << c.toml;
            ASSERT_EQ(r->section.ports.size(), 1u);
            EXPECT_EQ(r->section.ports[0], (Port{"net:1", 1, std::nullopt}));
        }
    }
    // JSON refuses extra values; missing trailing optional ones still take defaults.
    EXPECT_EQ(json_problem<Port>(R"(["usb:1", 80, true, "extra"])"),
              "invalid length 4, expected fewer elements in array");
    // With one element given, port and primary keep what the struct declares: 9100 and absent.
    EXPECT_EQ(rec::from_json<Port>(json::parse(R"(["usb:1"])")).value(),
              (Port{"usb:1", 9100, std::nullopt}));
    // A whole section may be positional as well, in declaration order.
    auto pos = rec::from_toml<Top>("section = [\"n\", 3]\n");
    ASSERT_TRUE(pos) << pos.error();
    EXPECT_EQ(pos->section.name, "n");
    EXPECT_EQ(pos->section.level, 3);
    // The top level of a file is not.
    EXPECT_EQ(json_problem<Top>("[1]"), "invalid type: sequence, expected struct Top");
}

// Repeats have to be caught while the text is being read, because a parsed json object keeps one
// value per key and the second would be invisible. Equal values are refused too, as with port 1
// given twice.
TEST(RecordReader, JsonTextRefusesARepeatedField) {
    struct Case {
        const char* text;
        std::string expect;  // empty: reads
    } cases[] = {
        {R"({"device_id":"a","device_id":"b"})", "duplicate field `device_id`"},
        {R"({"device_id":"a","port":1,"port":1})", "duplicate field `port`"},
        {R"({"device_id":"a","x":1,"x":2})", ""},              // keys the record does not define
        {R"({"device_id":"a","x":{"port":1,"port":2}})", ""},  // inside a skipped value
        {R"({"device_id":"a","primary":null} )", ""},
        {R"({"device_id":"a"} x)", "parse error"},
        {"{\"device_id\":\"\xff\"}", "parse error"},  // not UTF-8
        {R"({"port":1})", "missing field `device_id`"},
    };
    for (const auto& c : cases) {
        auto r = rec::from_json_text<Port>(c.text);
        // The streamed text is evaluated only when a check fails, so error() is not asked of a
        // successful read. Expected texts are matched as a prefix, since parse errors carry
        // further detail.
        if (c.expect.empty())
            EXPECT_TRUE(r) << c.text << ": " << r.error();
        else
            EXPECT_TRUE(!r && r.error().starts_with(c.expect))
                << c.text << ": " << (r ? "read" : r.error());
    }
    // The check also reaches a record two levels down, not just the outermost object.
    auto nested =
        rec::from_json_text<Top>(R"({"section":{"main":{"device_id":"a","device_id":"b"}}})");
    ASSERT_FALSE(nested);
    EXPECT_EQ(nested.error(), "duplicate field `device_id`");
    // 18446744073709551615 is the largest u64, beyond both the signed range and what a double
    // holds exactly. Getting the same digits back shows that integers do not pass through either
    // on the way.
    auto big = rec::parse_json(R"([18446744073709551615, -1, 1.5, true, null, {"k":[]}])");
    ASSERT_TRUE(big);
    EXPECT_EQ(rec::to_json_value(*big).dump(),
              R"([18446744073709551615,-1,1.5,true,null,{"k":[]}])");
}

TEST(RecordReader, UnknownKeysDroppedAndDefaultsKept) {
    auto r = rec::from_toml<Top>(
        "Version = 9\nextra = { a = 1 }\n[section]\nname = \"n\"\nunknown = [1, \"mixed\"]\n"
        "[section.main]\ndevice_id = \"usb:1\"\nPort = \"not read\"\n[other]\nx = 1\n");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->version, 0u) << "keys match case-sensitively";
    EXPECT_EQ(r->section.main, (Port{"usb:1", 9100, std::nullopt}));
    std::string text = rec::to_toml(*r);
    // find is case-sensitive, so the "port" keys that are written do not count as the dropped
    // "Port".
    for (const char* gone : {"Version", "extra", "unknown", "Port", "other"})
        EXPECT_EQ(text.find(gone), std::string::npos) << gone << " in\n" << text;
}

TEST(RecordReader, ValuesReadBack) {
    // Values sit at the edges of their types: 4294967295 for u32, 255 for u8, -128 for i8. The big
    // value stops at 9223372036854775807, the largest integer TOML must support. The time is
    // 16:15:30.5 at +08:00, which is 08:15:30.500 in UTC.
    auto r = rec::from_toml<Top>(
        "version = 4294967295\n"
        "[section]\nname = \"\"\nlevel = 255\noffset = -128\nbig = 9223372036854775807\nratio = 1\n"
        "gain = 0.1\nat = \"2025-03-01T16:15:30.5+08:00\"\n");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->version, 4294967295u);
    EXPECT_EQ(r->section.level, 255);
    EXPECT_EQ(r->section.offset, -128);
    EXPECT_EQ(r->section.big, 9223372036854775807ull);
    EXPECT_EQ(r->section.ratio, 1.0) << "an integer is read as a float";
    EXPECT_EQ(r->section.gain, 0.1f);
    ASSERT_TRUE(r->section.at);
    EXPECT_EQ(format_rfc3339(*r->section.at), "2025-03-01T08:15:30.500Z");
    // u64 above the signed range, from JSON.
    auto j = rec::from_json<Section>(json::parse(R"({"big": 18446744073709551615, "ratio": 2})"));
    ASSERT_TRUE(j) << j.error();
    EXPECT_EQ(j->big, 18446744073709551615ull);
    EXPECT_EQ(json_problem<Section>(R"({"count": 18446744073709551615})"),
              "invalid type: integer `18446744073709551615`, expected u32");
    // Unlike a plain string member, an optional one accepts null and stays empty.
    EXPECT_EQ(json_problem<Section>(R"({"main": null, "at": null})"), "")
        << "null is an absent optional";
}

TEST(RecordWriter, Layout) {
    // Picked so that the output shows each layout rule: a list of one stays on a line while a list
    // of two is broken up, a whole float is written 10.0, a map key with a space is quoted, and
    // net:1 has no primary line.
    Top t;
    t.version = 3;
    t.list = {"only"};
    t.section.name = "n";
    t.section.ratio = 10;
    t.section.gain = 0.1f;
    t.section.at = parse_rfc3339("2025-03-01T08:15:30.120Z");
    t.section.tags = {"a", "b"};
    t.section.main = Port{"usb:1", 9100, true};
    t.section.limits = {{"x y", 1}};
    t.ports = {Port{"net:1", 1, std::nullopt}, Port{"net:2", 2, false}};
    const std::string want =
        "version = 3\n"
        "list = [\"only\"]\n"
        "\n"
        "[section]\n"
        "name = \"n\"\n"
        "level = 0\n"
        "offset = 0\n"
        "count = 0\n"
        "big = 0\n"
        "ratio = 10.0\n"
        "gain = 0.1\n"
        "at = \"2025-03-01T08:15:30.120Z\"\n"
        "tags = [\n"
        "    \"a\",\n"
        "    \"b\",\n"
        "]\n"
        "ports = []\n"
        "\n"
        "[section.main]\n"
        "device_id = \"usb:1\"\n"
        "port = 9100\n"
        "primary = true\n"
        "\n"
        "[section.limits]\n"
        "\"x y\" = 1\n"
        "\n"
        "[[ports]]\n"
        "device_id = \"net:1\"\n"
        "port = 1\n"
        "\n"
        "[[ports]]\n"
        "device_id = \"net:2\"\n"
        "port = 2\n"
        "primary = false\n";
    EXPECT_EQ(rec::to_toml(t), want);
    // The empty spare list was left out of the text and reads back as an empty list, so the
    // comparison of whole records still holds.
    auto back = rec::from_toml<Top>(want);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, t);
}

TEST(RecordWriter, ListsOfRecordsInsideListsAndEmptyLists) {
    Top t;
    // One entry is enough to turn the list into a [[section.spare]] table despite skip_empty,
    // which acts on empty lists only.
    t.section.spare = {Port{"a", 1, std::nullopt}};
    std::string text = rec::to_toml(t);
    EXPECT_NE(text.find("list = []\n"), std::string::npos) << text;
    EXPECT_NE(text.find("tags = []\n"), std::string::npos) << text;
    EXPECT_NE(text.find("[[section.spare]]\ndevice_id = \"a\"\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("[[ports]]"), std::string::npos)
        << "an empty list of records stays a plain key";
    EXPECT_LT(text.find("list = []"), text.find("[section]")) << "plain keys come first";
    t.section.spare.clear();
    EXPECT_EQ(rec::to_toml(t).find("spare"), std::string::npos) << "skip_empty leaves it out";
    // This reads the text captured before spare was cleared, hence the one entry.
    auto back = rec::from_toml<Top>(text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->section.spare.size(), 1u);
}

TEST(RecordWriter, TextsAndFloatsSurviveTheRoundTrip) {
    Top t;
    // Quotes, backslashes and control characters need escaping in a TOML string. The space after
    // \x01 must stay: without it the compiler would take the following "de" as more hex digits.
    t.section.name = "引号\"反斜杠\\ tab\t nl\n cr\r ctl\x01 del\x7f";
    // An empty string, and texts that would mean a comment or a key and list if they were written
    // without quotes.
    t.section.tags = {"", "#not a comment", "= ["};
    // 1e20 is larger than any 64-bit integer, so it has to be written in a form that reads back as
    // a float.
    t.section.ratio = 1e20;
    t.section.gain = -0.0f;
    std::string text = rec::to_toml(t);
    auto back = rec::from_toml<Top>(text);
    ASSERT_TRUE(back) << back.error() << "\n" << text;
    EXPECT_EQ(back->section.name, t.section.name);
    EXPECT_EQ(back->section.tags, t.section.tags);
    EXPECT_EQ(back->section.ratio, 1e20);
    // -0.0 equals 0.0, so a plain comparison would pass even with the sign lost. The whole-record
    // comparison after the JSON trip below does not check the sign for the same reason.
    EXPECT_TRUE(std::signbit(back->section.gain));
    // And through JSON, keys in declaration order.
    auto j = rec::to_json(t);
    EXPECT_EQ(j.begin().key(), "version");
    auto from_j = rec::from_json<Top>(json::parse(j.dump()));
    ASSERT_TRUE(from_j) << from_j.error();
    EXPECT_EQ(*from_j, t);
}

TEST(RecordWriter, JsonFloatsWidenedByShortestText) {
    Section s;
    // Casting 0.1f straight to double gives about 0.10000000149, and JSON would show those digits.
    // Going through the shortest text that identifies the float keeps it at 0.1.
    s.gain = 0.1f;
    s.ratio = 0.55;
    auto j = rec::to_json(s);
    EXPECT_EQ(j["gain"].dump(), "0.1");
    EXPECT_EQ(j["ratio"].dump(), "0.55");
    EXPECT_FALSE(j.contains("main")) << "absent optionals are left out";
    // skip_empty applies to JSON output as well, while the ordinary empty ports list is still
    // written.
    EXPECT_FALSE(j.contains("spare"));
    EXPECT_TRUE(j.contains("ports"));
}

}  // namespace
}  // namespace plenwarth
