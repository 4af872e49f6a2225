// The edge automation engine's least form as the detection runtime uses it.
#include "automation/edge_automation.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "support/temp_dir.hpp"

namespace plenwarth {
namespace {

using nlohmann::json;

TEST(AppliedAutomations, FileTexts) {
    struct Row {
        const char* why;
        std::optional<std::string> text;  // nothing: no file
        std::optional<json> content;
    };
    const Row rows[] = {
        {"no file", std::nullopt, std::nullopt},
        {"an object", R"({"rules":[{"on":"intrusion"}],"version":2})",
         json{{"rules", json::array({json{{"on", "intrusion"}}})}, {"version", 2}}},
        {"white space around it", " {}\n", json::object()},
        {"an array", "[]", std::nullopt},
        {"a string", R"("x")", std::nullopt},
        {"broken", R"({"rules":)", std::nullopt},
        {"trailing text", "{} x", std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.why);
        test::TempDir dir;
        if (r.text) test::write_all(dir.path() / "automations-applied.json", *r.text);
        const auto m = load_applied_automations(dir.path());
        ASSERT_EQ(m.has_value(), r.content.has_value());
        if (m) {
            EXPECT_EQ(m->content, *r.content);
        }
    }
}

TEST(EdgeAutomation, KeepsTheHubIdAndTheLastEvent) {
    test::TempDir dir;
    auto engine = EdgeAutomation::create(dir.path(), "");
    EXPECT_EQ(engine->hub_id(), "");
    engine->set_hub_id("hub-9");
    EXPECT_EQ(engine->hub_id(), "hub-9");
    EXPECT_EQ(engine->folder(), dir.path());
    EXPECT_FALSE(engine->last_event());

    AutomationEvent ev{"e1",   "intrusion", "intrusion_v1",
                       "cam1", "org1",      "",
                       "P1",   "zone:a",    json{{"entity_key", "zone:a"}}};
    AppliedActivations acts;
    acts.activation_source = "manifest";
    EXPECT_TRUE(EdgeAutomation::on_event(engine, ev, ManifestAutomations{}, acts).empty());
    EXPECT_EQ(engine->last_event(), ev);
    EXPECT_TRUE(engine->last_had_activations());

    ev.event_id = "e2";
    EXPECT_TRUE(EdgeAutomation::on_event(engine, ev, ManifestAutomations{}, std::nullopt).empty());
    EXPECT_EQ(engine->last_event()->event_id, "e2");
    EXPECT_FALSE(engine->last_had_activations());
    EXPECT_TRUE(EdgeAutomation::on_event(nullptr, ev, ManifestAutomations{}, std::nullopt).empty());
}

}  // namespace
}  // namespace plenwarth
