#include "base/debug_quote.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace plenwarth {
namespace {

TEST(DebugQuote, SomeOrNoneShowsEachKind) {
    EXPECT_EQ(some_or_none(std::optional<std::string>()), "None");
    EXPECT_EQ(some_or_none(std::optional<std::string>("cam 1")), "Some(\"cam 1\")");
    // A text is quoted as the record messages quote it: a line feed or a
    // quote in a name stays inside the one log line.
    EXPECT_EQ(some_or_none(std::optional<std::string>("a\nb\"c")), "Some(\"a\\nb\\\"c\")");
    EXPECT_EQ(some_or_none(std::optional<std::string_view>("x")), "Some(\"x\")");
    EXPECT_EQ(some_or_none(std::optional<bool>(true)), "Some(true)");
    EXPECT_EQ(some_or_none(std::optional<bool>(false)), "Some(false)");
    EXPECT_EQ(some_or_none(std::optional<std::uint32_t>(4711)), "Some(4711)");
    EXPECT_EQ(some_or_none(std::optional<int>(-1)), "Some(-1)");
    EXPECT_EQ(some_or_none(std::optional<int>()), "None");
}

}  // namespace
}  // namespace plenwarth
