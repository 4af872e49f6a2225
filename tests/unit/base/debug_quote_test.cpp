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

}  // namespace
}  // namespace plenwarth
