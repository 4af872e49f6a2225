// The packing-camera rows the roster reads from the cloud's registry.
#include "cloud/cloud_camera_row.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace plenwarth {
namespace {

using nlohmann::json;

TEST(CloudCameraRows, EachFieldFollowsItsRule) {
    struct Case {
        const char* why;
        json row;
        std::optional<CloudCameraRow> want;  // nothing: the row is dropped
    };
    const auto base = [](auto edit) {
        CloudCameraRow r{.id = "c1", .name = "", .source_type = "uvc"};
        edit(r);
        return r;
    };
    const auto same = [](CloudCameraRow&) {};
    const std::vector<Case> cases{
        {"only an id: the defaults", {{"id", "c1"}}, base(same)},
        {"the id is trimmed", {{"id", "  c1\t"}}, base(same)},
        {"no id", {{"name", "x"}}, std::nullopt},
        {"an id that is not a text", {{"id", 7}}, std::nullopt},
        {"a blank id", {{"id", " \n "}}, std::nullopt},
        {"name as it is", {{"id", "c1"}, {"name", " Desk 1 "}}, base([](auto& r) {
             r.name = " Desk 1 ";
         })},
        {"a name that is not a text is empty", {{"id", "c1"}, {"name", 3}}, base(same)},
        {"an empty source type stays empty", {{"id", "c1"}, {"source_type", ""}}, base([](auto& r) {
             r.source_type = "";
         })},
        {"a source type that is not a text is uvc",
         {{"id", "c1"}, {"source_type", nullptr}},
         base(same)},
        {"an empty source reference is kept", {{"id", "c1"}, {"source_ref", ""}}, base([](auto& r) {
             r.source_ref = "";
         })},
        {"station id as it is", {{"id", "c1"}, {"station_id", " s1 "}}, base([](auto& r) {
             r.station_id = " s1 ";
         })},
        {"the joined station's name",
         {{"id", "c1"}, {"station", {{"name", "Pack 3"}}}},
         base([](auto& r) { r.station_name = "Pack 3"; })},
        {"a station that is not an object", {{"id", "c1"}, {"station", "Pack 3"}}, base(same)},
        {"a station name that is not a text",
         {{"id", "c1"}, {"station", {{"name", 3}}}},
         base(same)},
        {"the stable id is trimmed", {{"id", "c1"}, {"stable_id", " s:1 "}}, base([](auto& r) {
             r.stable_id = "s:1";
         })},
        {"a stable id of spaces is absent", {{"id", "c1"}, {"stable_id", "   "}}, base(same)},
        {"enabled true", {{"id", "c1"}, {"enabled", true}}, base([](auto& r) {
             r.enabled = true;
         })},
        {"enabled as the text true is false", {{"id", "c1"}, {"enabled", "true"}}, base(same)},
        {"enabled as 1 is false", {{"id", "c1"}, {"enabled", 1}}, base(same)},
    };
    for (const auto& c : cases) {
        const auto rows = parse_cloud_camera_rows(json::array({c.row}));
        if (!c.want) {
            EXPECT_TRUE(rows.empty()) << c.why;
            continue;
        }
        ASSERT_EQ(rows.size(), 1u) << c.why;
        EXPECT_EQ(rows[0], *c.want) << c.why;
    }
}

TEST(CloudCameraRows, DroppedRowsKeepTheOthersInOrderAndOtherAnswersGiveNone) {
    const json answer = json::array(
        {{{"id", "b"}}, {{"id", ""}}, 5, {{"id", "a"}}, json::array(), {{"id", " c "}}});
    const auto rows = parse_cloud_camera_rows(answer);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].id, "b");
    EXPECT_EQ(rows[1].id, "a");
    EXPECT_EQ(rows[2].id, "c");
    for (const json& other : {json(nullptr), json::object({{"id", "a"}}), json("[]"), json(1)})
        EXPECT_TRUE(parse_cloud_camera_rows(other).empty()) << other.dump();
}

}  // namespace
}  // namespace plenwarth
