#include "base/debug_quote.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace plenwarth {
namespace {

TEST(DebugQuote, SomeOrNoneShowsFlagsAndNumbers) {
    EXPECT_EQ(some_or_none(std::optional<bool>(true)), "Some(true)");
    EXPECT_EQ(some_or_none(std::optional<bool>(false)), "Some(false)");
    EXPECT_EQ(some_or_none(std::optional<std::uint32_t>(4711)), "Some(4711)");
    EXPECT_EQ(some_or_none(std::optional<int>(-1)), "Some(-1)");
    EXPECT_EQ(some_or_none(std::optional<int>()), "None");
}

// The quoted form escapes what debug_quoted escapes; the plain form takes the
// text as it is (it has been through log_field already).
TEST(DebugQuote, OptionalTextsQuotedOrAsTheyAre) {
    const std::optional<std::string> odd = std::string("a\"b\\c\n");
    EXPECT_EQ(debug_optional_quoted(odd), "Some(\"a\\\"b\\\\c\\n\")");
    EXPECT_EQ(debug_optional_quoted(std::optional<std::string>("dock")), "Some(\"dock\")");
    EXPECT_EQ(debug_optional_quoted(std::nullopt), "None");
    EXPECT_EQ(debug_optional(std::optional<std::string_view>("dock")), "Some(\"dock\")");
}

TEST(DebugQuote, SomeOrNoneShowsAnyValueThroughItsShow) {
    const auto show = [](int v) { return "#" + std::to_string(v); };
    EXPECT_EQ(some_or_none(std::optional<int>(7), show), "Some(#7)");
    EXPECT_EQ(some_or_none(std::optional<int>(), show), "None");
}

}  // namespace
}  // namespace plenwarth
