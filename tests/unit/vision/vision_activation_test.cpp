// Applied detector-pack activations read from a real file.
#include "vision/vision_activation.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "support/core/temp_dir.hpp"

namespace plenwarth {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// params takes a json value of whatever kind, so a case can hand in a number or null.
json item(const char* camera, const char* detector, json params = json::object()) {
    return json{{"camera_id", camera},
                {"pack_code", "core"},
                {"version", "1.4.0"},
                {"detector_code", detector},
                {"params", std::move(params)}};
}

// The base that most of the texts below are made from. Items 0 and 2 share camera and detector,
// with an object and null as params; item 1 carries the number 7. The file still counts as valid,
// so params must be present but need not be an object.
json file_object() {
    return json{{"organization_id", "org1"},
                {"manifest_hash", "abc"},
                {"hub_id", "hub1"},
                {"activation_source", "manifest"},
                {"applied_at", "2026-03-01T10:00:00Z"},
                {"items",
                 json::array({item("cam1", "intrusion_v1", json{{"zone", "a"}}),
                              item("cam2", "door_v1", 7), item("cam1", "intrusion_v1", nullptr)})}};
}

TEST(AppliedActivations, FileTexts) {
    // Each helper edits a fresh object, so no change reaches the next case.
    auto without = [](const char* key) {
        json j = file_object();
        j.erase(key);
        return j.dump();
    };
    auto with = [](const char* key, json value) {
        json j = file_object();
        j[key] = std::move(value);
        return j.dump();
    };
    // Item 1 is damaged between two good ones: a single bad item rejects the whole file, it is not
    // skipped.
    auto item_without = [](const char* key) {
        json j = file_object();
        j["items"][1].erase(key);
        return j.dump();
    };
    // The dump starts with the opening brace. The repeated-member case relies on this: substr(1)
    // drops the brace, and the joined text then holds hub_id twice. nlohmann's default parse would
    // accept that and keep one value, so the loader has to detect repeats itself.
    const std::string good = file_object().dump();
    struct Row {
        const char* why;
        std::string text;
        bool valid;
        bool manifest;
    };
    // valid and manifest are separate, since a file may load and still not be in manifest mode.
    // The mode needs the exact text manifest, so Manifest, config, null and a missing source load
    // with the mode off. A null organisation is accepted like an absent one, yet a number there
    // rejects the file.
    const Row rows[] = {
        {"the full file", good, true, true},
        {"white space around it", "\n  " + good + " \r\n\t", true, true},
        {"text after the object", good + " x", false, false},
        {"a second object after it", good + "{}", false, false},
        {"a repeated member", R"({"hub_id":"a",)" + good.substr(1), false, false},
        {"a repeated member inside an item",
         std::string(R"({"applied_at":"t","hub_id":"h","manifest_hash":"m","items":[)"
                     R"({"camera_id":"c","camera_id":"c","pack_code":"p","version":"v",)"
                     R"("detector_code":"d","params":{}}]})"),
         false, false},
        {"source null", with("activation_source", nullptr), true, false},
        {"source absent", without("activation_source"), true, false},
        {"source in other letter case", with("activation_source", "Manifest"), true, false},
        {"source of another kind", with("activation_source", "config"), true, false},
        {"organisation null", with("organization_id", nullptr), true, true},
        {"organisation absent", without("organization_id"), true, true},
        {"organisation a number", with("organization_id", 5), false, false},
        {"no manifest hash", without("manifest_hash"), false, false},
        {"no hub", without("hub_id"), false, false},
        {"no applied_at", without("applied_at"), false, false},
        {"no items", without("items"), false, false},
        {"items not an array", with("items", json::object()), false, false},
        {"an item not an object",
         with("items", json::array({json::array({"c", "p", "v", "d", 1})})), false, false},
        {"an item without params", item_without("params"), false, false},
        {"an item without a camera", item_without("camera_id"), false, false},
        {"an item with a numeric version",
         [] {
             json j = file_object();
             j["items"][0]["version"] = 2;
             return j.dump();
         }(),
         false, false},
        {"extra members at both levels",
         [] {
             json j = file_object();
             j["extra"] = json::array();
             j["items"][0]["note"] = "x";
             return j.dump();
         }(),
         true, true},
        {"empty items", with("items", json::array()), true, true},
        {"an array", "[]", false, false},
        {"not JSON", "{", false, false},
        {"empty", "", false, false},
        {"not UTF-8", "{\"hub_id\":\"\xff\"}", false, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.why);
        // A new folder for each row keeps the file of one row from being read by the next.
        test::TempDir dir;
        test::write_all(dir.path() / "activations-applied.json", r.text);
        const auto a = load_applied_activations(dir.path());
        EXPECT_EQ(a.has_value(), r.valid);
        // The result is passed on even when empty, so a rejected file also has to read as not
        // manifest.
        EXPECT_EQ(is_manifest_mode(a), r.manifest);
    }
}

TEST(AppliedActivations, NoFileAndUnreadableFiles) {
    test::TempDir dir;
    EXPECT_FALSE(load_applied_activations(dir.path()));
    EXPECT_FALSE(load_applied_activations(dir.path() / "absent"));
    // The path now exists but cannot be read as a file; the expected answer is the same empty
    // result, not an exception.
    fs::create_directories(dir.path() / "activations-applied.json");  // a folder by that name
    EXPECT_FALSE(load_applied_activations(dir.path()));
    EXPECT_FALSE(is_manifest_mode(std::nullopt));
}

TEST(AppliedActivations, RunnableForCamera) {
    test::TempDir dir;
    test::write_all(dir.path() / "activations-applied.json", file_object().dump());
    const auto a = load_applied_activations(dir.path());
    ASSERT_TRUE(a);
    EXPECT_EQ(a->organization_id, "org1");
    // Loading keeps the repeated item; nothing is merged.
    EXPECT_EQ(a->items.size(), 3u);
    using Pairs = std::vector<std::pair<std::string, json>>;
    // Two items for one camera and detector give two entries, in order.
    EXPECT_EQ(runnable_for_camera(*a, "cam1"),
              (Pairs{{"intrusion_v1", json{{"zone", "a"}}}, {"intrusion_v1", nullptr}}));
    // params come back in the kind they were written, here a number.
    EXPECT_EQ(runnable_for_camera(*a, "cam2"), (Pairs{{"door_v1", 7}}));
    // Camera ids are compared whole and with letter case: neither CAM1 nor the prefix cam finds
    // cam1.
    EXPECT_TRUE(runnable_for_camera(*a, "CAM1").empty());
    EXPECT_TRUE(runnable_for_camera(*a, "cam").empty());

    // Every call reads the file again.
    test::write_all(dir.path() / "activations-applied.json", "{");
    EXPECT_FALSE(load_applied_activations(dir.path()));
}

}  // namespace
}  // namespace plenwarth
