/*
 * Pins how the JSON access helpers treat absent, null and wrongly typed members, and how values
 * become JSON or text again. The two lookup tests run tables of inputs through several helpers at
 * once, with the dumped input as the trace so a failure names its row. The later tests compare
 * single calls with exact results. No state passes from one test to another.
 */
#include "base/json_access.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <limits>

#include "base/errno_text.hpp"

namespace plenwarth {
namespace {

using nlohmann::json;
namespace ja = json_access;

// The three meanings of an absent member, side by side for each kind of value.
TEST(JsonAccess, AbsentMembersKeepTheirMeanings) {
    struct Case {
        json obj;
        bool present;                     // member() finds it
        std::optional<std::string> text;  // text()
        std::string text_or;              // text_or(.., "-")
        json or_null;                     // member_or_null()
    };
    // A null member and an absent one both give null from member_or_null(), so only member() tells
    // them apart. The last three rows are not objects: the lookup must report absence there, even
    // for an array or string that holds "k" itself.
    const Case cases[] = {
        {json{{"k", "v"}}, true, "v", "v", "v"},
        {json{{"k", ""}}, true, "", "", ""},
        {json{{"k", 5}}, true, std::nullopt, "-", 5},
        {json{{"k", nullptr}}, true, std::nullopt, "-", nullptr},
        {json{{"other", "v"}}, false, std::nullopt, "-", nullptr},
        {json::array({"k"}), false, std::nullopt, "-", nullptr},
        {json("k"), false, std::nullopt, "-", nullptr},
        {json(nullptr), false, std::nullopt, "-", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.obj.dump());
        EXPECT_EQ(ja::member(c.obj, "k") != nullptr, c.present);
        EXPECT_EQ(ja::text(c.obj, "k"), c.text);
        // In the rows without the member this passes a null pointer on, so the pointer overload
        // must accept null and answer nullopt.
        EXPECT_EQ(ja::text(ja::member(c.obj, "k")), c.text);
        // An empty string still counts as text: the "" row needs a non-null pointer here.
        EXPECT_EQ(ja::text_ref(c.obj, "k") != nullptr, c.text.has_value());
        EXPECT_EQ(ja::text_or(c.obj, "k", "-"), c.text_or);
        EXPECT_EQ(ja::text_or(c.obj, "k"), c.text.value_or(""));
        EXPECT_EQ(ja::member_or_null(c.obj, "k"), c.or_null);
    }
}

TEST(JsonAccess, IntegersAndFlags) {
    struct Case {
        json value;
        std::optional<std::int64_t> int64;
        std::optional<bool> flag;
    };
    // Nothing is converted: 5.0 and "7" are refused although they look whole. 1 << 63 is
    // 9223372036854775808, one more than the int64 maximum in the row above it.
    const Case cases[] = {
        {7, 7, std::nullopt},
        {-7, -7, std::nullopt},
        {std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::max(),
         std::nullopt},
        {std::uint64_t{1} << 63, std::nullopt, std::nullopt},  // above the range
        {5.0, std::nullopt, std::nullopt},                     // a float is not an integer
        {"7", std::nullopt, std::nullopt},
        {true, std::nullopt, true},
        {false, std::nullopt, false},
        {nullptr, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.dump());
        const json obj{{"k", c.value}};
        EXPECT_EQ(ja::int64(obj, "k"), c.int64);
        EXPECT_EQ(ja::flag(obj, "k"), c.flag);
    }
    EXPECT_EQ(ja::int64(json::object(), "k"), std::nullopt);
    EXPECT_EQ(ja::flag(json::object(), "k"), std::nullopt);
}

TEST(JsonAccess, OptionalValuesAsJson) {
    EXPECT_EQ(ja::or_null(std::optional<std::string>("a")), json("a"));
    EXPECT_EQ(ja::or_null(std::optional<std::string>()), json(nullptr));
    EXPECT_EQ(ja::or_null(std::optional<int>(3)), json(3));
    EXPECT_EQ(ja::or_null<nlohmann::ordered_json>(std::optional<std::string>("a")),
              nlohmann::ordered_json("a"));
    EXPECT_EQ(ja::finite_or_null(1.5), json(1.5));
    // JSON has no notation for NaN or infinity, so both must become null.
    EXPECT_EQ(ja::finite_or_null(std::nan("")), json(nullptr));
    EXPECT_EQ(ja::finite_or_null(std::numeric_limits<double>::infinity()), json(nullptr));
    EXPECT_EQ(ja::finite_or_null(std::optional<double>()), json(nullptr));
    EXPECT_EQ(ja::finite_or_null(std::optional<double>(2.0)), json(2.0));
}

TEST(JsonAccess, CompactTextReplacesBadUtf8) {
    EXPECT_EQ(ja::compact_text(json{{"a", 1}, {"b", {1, 2}}}), R"({"a":1,"b":[1,2]})");
    // The byte FF never occurs in UTF-8; it becomes U+FFFD, the bytes EF BF BD, where nlohmann's
    // default dump() would throw.
    EXPECT_EQ(ja::compact_text(json("x\xFFy")), "\"x\xEF\xBF\xBDy\"");
    // ordered_json keeps insertion order, so "z" stays ahead of "a"; C3 is a lead byte whose
    // continuation is missing.
    nlohmann::ordered_json ordered;
    ordered["z"] = 1;
    ordered["a"] = "\xC3";
    EXPECT_EQ(ja::compact_text(ordered), "{\"z\":1,\"a\":\"\xEF\xBF\xBD\"}");
}

TEST(JsonAccess, IndentedTextReplacesBadUtf8) {
    EXPECT_EQ(ja::indented_text(json{{"a", "x\xFFy"}}, 2), "{\n  \"a\": \"x\xEF\xBF\xBDy\"\n}");
}

TEST(ErrnoText, IsTheSystemSentence) {
    EXPECT_EQ(errno_text(ENOENT), "No such file or directory");
    EXPECT_EQ(errno_text(ENOTDIR), "Not a directory");
}

}  // namespace
}  // namespace plenwarth
