// The JSON readers every cloud answer and realtime frame goes through: nesting
// is refused beyond its limit by both (the value tree of the record reader
// and nlohmann's value), and a value tree of any depth is freed without
// recursion.
#include "base/json_io.hpp"

#include <gtest/gtest.h>

#include <string>

namespace plenwarth {
namespace {

std::string nested_arrays(std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

std::string nested_objects(std::size_t depth) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += R"({"a":)";
    text += "1";
    return text + std::string(depth, '}');
}

TEST(JsonDepth, BothReadersTakeTheLimitAndRefuseOneLevelMore) {
    struct Case {
        const char* why;
        std::string text;
        bool ok;  // otherwise refused as too deep
    };
    const std::size_t limit = rec::kMaxJsonDepth;
    std::string wide = "[";
    for (int i = 0; i < 100'000; ++i) wide += "[1],";
    wide += "[]]";
    const std::vector<Case> cases{
        {"arrays at the limit", nested_arrays(limit), true},
        {"arrays one deeper", nested_arrays(limit + 1), false},
        {"objects at the limit", nested_objects(limit), true},
        {"objects one deeper", nested_objects(limit + 1), false},
        {"a million arrays", nested_arrays(1'000'000), false},
        {"a million arrays never closed", std::string(1'000'000, '['), false},
        {"an object around arrays at the limit", "{\"k\":" + nested_arrays(limit) + "}", false},
        {"wide but shallow", wide, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        auto tree = rec::parse_json(c.text);
        auto value = rec::parse_json_value(c.text);
        EXPECT_EQ(tree.has_value(), c.ok);
        EXPECT_EQ(value.has_value(), c.ok);
        EXPECT_EQ(rec::parse_json_or_discarded(c.text).is_discarded(), !c.ok);
        if (!c.ok) {
            EXPECT_EQ(tree.error(), rec::json_too_deep_text());
            EXPECT_EQ(value.error(), rec::json_too_deep_text());
        }
    }
}

TEST(JsonDepth, OtherErrorsKeepTheParsersDescription) {
    auto value = rec::parse_json_value("[1,");
    ASSERT_FALSE(value);
    EXPECT_FALSE(value.error().starts_with("[json.exception")) << value.error();
    EXPECT_NE(value.error().find("syntax error"), std::string::npos) << value.error();
    EXPECT_EQ(rec::parse_json("{} x").error(), rec::parse_json_value("{} x").error());
}

TEST(JsonDepth, AValueTreeOfAnyDepthIsFreedWithoutRecursion) {
    // Far deeper than any stack would take frame by frame, through arrays and
    // tables; moved and assigned whole, then freed.
    rec::Node root = rec::Node::array();
    rec::Node* at = &root;
    for (int i = 0; i < 300'000; ++i) {
        if (i % 2) {
            at->entries.emplace_back("k", rec::Node::table());
            at = &at->entries.back().second;
        } else {
            at->items.push_back(rec::Node::array());
            at = &at->items.back();
        }
    }
    rec::Node moved = std::move(root);
    rec::Node assigned = rec::Node::array({rec::Node::integer(1)});
    assigned = std::move(moved);
    EXPECT_EQ(assigned.items.size(), 1u);
}

}  // namespace
}  // namespace plenwarth
