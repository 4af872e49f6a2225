#include "base/float_text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace plenwarth {
namespace {

TEST(FloatText, ShortestF64) {
    struct Case {
        double v;
        const char* text;
    };
    const Case cases[] = {
        {0.1, "0.1"},
        {0.55, "0.55"},
        {10.0, "10"},
        {1e20, "1e+20"},
        {-0.0, "-0"},
        {0.0, "0"},
        {1.0 / 3, "0.3333333333333333"},
        {5e-324, "5e-324"},
        {-2.5, "-2.5"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
        {std::nan(""), "NaN"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(shortest_f64(c.v), c.text);
        if (std::isfinite(c.v)) {
            EXPECT_EQ(parse_f64(c.text), c.v) << c.text;
        }
    }
}

TEST(FloatText, ShortestF32AndWidening) {
    struct Case {
        float v;
        const char* text;
        double widened;
    };
    const Case cases[] = {
        {0.1f, "0.1", 0.1},
        {0.3f, "0.3", 0.3},
        {1.5f, "1.5", 1.5},
        {16777217.0f, "16777216", 16777216.0},
        {3.4028235e38f, "3.4028235e+38", 3.4028235e38},
        {1e-45f, "1e-45", 1e-45},
        {-7.25f, "-7.25", -7.25},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(shortest_f32(c.v), c.text);
        EXPECT_EQ(widen_f32(c.v), c.widened) << c.text;
        EXPECT_EQ(static_cast<float>(widen_f32(c.v)), c.v) << "widening keeps the float value";
    }
    EXPECT_NE(static_cast<double>(0.1f), 0.1) << "plain widening would not do";
    EXPECT_TRUE(std::isnan(widen_f32(std::nanf(""))));
    EXPECT_EQ(widen_f32(std::numeric_limits<float>::infinity()),
              std::numeric_limits<double>::infinity());
}

TEST(FloatText, ParseWholeTextOnly) {
    EXPECT_EQ(parse_f64("1.5"), 1.5);
    EXPECT_EQ(parse_f64("-1e3"), -1000.0);
    for (const char* bad : {"", " 1", "1 ", "1.5x", "abc", "1,5", "+"})
        EXPECT_EQ(parse_f64(bad), std::nullopt) << bad;
}

}  // namespace
}  // namespace plenwarth
