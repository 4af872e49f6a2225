/*
 * Checks how a capability segment is offered and merged. Asking for a key's segment keeps
 * returning it until that key is marked, and from then on yields nullopt. Merging overlays the
 * segment on a JSON object body and hands an array or null body back unchanged.
 */
#include "camera/vision_discovery/capability.hpp"

#include <gtest/gtest.h>

namespace plenwarth::vision_discovery {
namespace {

using nlohmann::json;

TEST(DiscoveryCapability, OfferedUntilMarkedPerRow) {
    // Keys of this test alone: the marks live for the whole process.
    const json segment = {{"supports_nvr_discovery", true}};
    EXPECT_EQ(discovery_capability_segment_for("cap-test-A"), segment);
    EXPECT_EQ(discovery_capability_segment_for("cap-test-A"), segment);  // asking marks nothing
    // The second mark checks that repeating it leaves the key marked and does not toggle it back.
    mark_discovery_capability_reported("cap-test-A");
    mark_discovery_capability_reported("cap-test-A");
    EXPECT_EQ(discovery_capability_segment_for("cap-test-A"), std::nullopt);
    EXPECT_EQ(discovery_capability_segment_for("cap-test-a"), segment);  // byte for byte
    EXPECT_EQ(discovery_capability_segment_for("cap-test-B"), segment);
}

TEST(DiscoveryCapability, MergeTable) {
    const std::optional<json> segment = json{{"supports_nvr_discovery", true}};
    struct Case {
        const char* why;
        json body;
        std::optional<json> segment;
        json want;
    };
    // The segment wins over a key the body already holds, while an absent or non-object segment
    // leaves the body as it was.
    const Case cases[] = {
        {"replaces false",
         {{"a", 1}, {"supports_nvr_discovery", false}},
         segment,
         {{"a", 1}, {"supports_nvr_discovery", true}}},
        {"no segment", {{"a", 1}}, std::nullopt, {{"a", 1}}},
        {"array body", json::array({1}), segment, json::array({1})},
        {"null body", nullptr, segment, nullptr},
        {"segment not an object", {{"a", 1}}, json(5), {{"a", 1}}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(merge_discovery_capability_segment(c.body, c.segment), c.want) << c.why;
}

}  // namespace
}  // namespace plenwarth::vision_discovery
