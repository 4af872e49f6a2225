// The applied automation manifest as the loader reads it from its folder.
#include "automation/manifest.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "support/core/log_capture.hpp"
#include "support/core/temp_dir.hpp"

namespace plenwarth {
namespace {

using nlohmann::json;
using Check = std::function<void(const ManifestAutomations&)>;

// A manifest text with one rule, one device or one camera area.
std::string with_rule(const std::string& rule) { return R"({"rules":[)" + rule + "]}"; }
// The device text must carry its own braces. The other two arrays are absent from the manifest, so
// a refusal comes from the device itself.
std::string with_device(const std::string& device) { return R"({"devices":[)" + device + "]}"; }
// The action sits in a rule with id "r", the one member a rule cannot do without, so the checks
// can reach it at rules[0].actions[0].
std::string with_action(const std::string& action) {
    return with_rule(R"({"id":"r","actions":[)" + action + "]}");
}
// A bare member without braces or commas, to be spliced into a device text: callers put it last,
// after a comma, or wrap it in braces alone. Being a char pointer, it has to become a std::string
// before it can be joined to a literal.
constexpr const char* kOwner = R"("owner":{"kind":"cloud_direct"})";

// The depth must be at least 1, because depth - 1 is unsigned and would wrap at 0. For 64 the text
// is one object around 63 nested arrays, which makes 64 levels.
std::string nested(std::size_t depth) {
    // `depth` levels: the top object, then arrays under "rules"... kept in a
    // member the reader skips.
    return R"({"x":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
}

// Each row is written to a folder of its own and loaded from there, so it passes through the file
// handling as well as the decoder. Rows often come in pairs, one just inside a rule and one just
// outside, so that a refusal can be put down to the single difference between them.
TEST(Manifest, FileTexts) {
    struct Row {
        const char* why;
        // Nothing and an empty string are different cases: the first leaves the folder without a
        // file, the second writes a file of zero bytes.
        std::optional<std::string> text;  // nothing: no file
        bool reads;
        // Looks at the decoded values and runs only after a successful load. A row without one
        // tests only whether the text is accepted.
        Check check = nullptr;
    };
    const Row rows[] = {
        // The file as a whole.
        {"no file", std::nullopt, false},
        {"empty", "", false},
        {"an empty object", " {}\n\t\r ", true,
         [](const ManifestAutomations& m) {
             // Whitespace around the object, line breaks included, is accepted, and each array
             // that is absent comes out empty.
             EXPECT_TRUE(m.rules.empty() && m.devices.empty() && m.camera_areas.empty());
         }},
        {"text after the object", "{} x", false},
        {"a second object", "{}{}", false},
        {"a string", R"("x")", false},
        {"not UTF-8", "{\"x\":\"\xff\"}", false},
        {"null for an array", R"({"rules":null})", false},
        {"unknown keys anywhere", R"({"v":2,"rules":[{"id":"r","zz":[1,{"a":null}]}]})", true},
        {"a repeated top-level key", R"({"rules":[],"rules":[]})", false},
        {"a repeated unknown key", R"({"x":1,"x":2})", true},
        {"the array form", R"([[],[],[["cam1","A"]]])", true,
         [](const ManifestAutomations& m) {
             // The outer array is read by position: rules, devices, then camera areas. The record
             // inside it works the same way, so "cam1" is the camera and "A" the area. The size is
             // asserted first because the next line indexes the vector.
             ASSERT_EQ(m.camera_areas.size(), 1u);
             EXPECT_EQ(m.camera_areas[0].area_id, "A");
         }},
        {"the array form with a surplus value", R"([[],[],[],[]])", false},
        {"the array form of a record without its required value", with_rule("[]"), false},
        {"the array form of a rule", with_rule(R"(["r","n","vision","c"])"), true,
         [](const ManifestAutomations& m) {
             // The four values fill id, name, trigger source and trigger code in that order. What
             // follows them is left out and takes its default, hence a rule that is enabled.
             EXPECT_EQ(m.rules[0].trigger_code, "c");
             EXPECT_TRUE(m.rules[0].enabled);
         }},
        {"64 levels", nested(64), true},
        {"65 levels", nested(65), false},
        // Rules.
        {"a rule of only its id", with_rule(R"({"id":"r"})"), true,
         [](const ManifestAutomations& m) {
             // The defaults a sparse manifest relies on are pinned here. A changed default would
             // alter rules that never mention the member, for example by switching them off.
             const EdgeRule& r = m.rules.at(0);
             EXPECT_EQ(r.id, "r");
             EXPECT_EQ(r.name, "");
             EXPECT_EQ(r.trigger_source, "vision");
             EXPECT_EQ(r.trigger_code, "");
             EXPECT_TRUE(r.trigger_codes.empty() && r.actions.empty());
             // An absent condition or scope is JSON null, not an empty object.
             EXPECT_TRUE(r.condition.is_null() && r.binding_scope.is_null());
             EXPECT_EQ(r.priority, 0);
             EXPECT_TRUE(r.enabled);
             EXPECT_FALSE(r.shadow);
             EXPECT_EQ(r.current_version, 1);
             EXPECT_EQ(r.cooldown_s, 0u);
         }},
        {"a rule without id", with_rule(R"({"name":"n"})"), false},
        {"a rule id twice", with_rule(R"({"id":"r","id":"s"})"), false},
        {"a null enabled", with_rule(R"({"id":"r","enabled":null})"), false},
        {"a priority with a fraction", with_rule(R"({"id":"r","priority":1.0})"), false},
        {"a priority with an exponent", with_rule(R"({"id":"r","priority":1e2})"), false},
        {"a negative priority", with_rule(R"({"id":"r","priority":-3})"), true,
         [](const ManifestAutomations& m) { EXPECT_EQ(m.rules[0].priority, -3); }},
        {"a negative cooldown", with_rule(R"({"id":"r","cooldown_s":-1})"), false},
        {"the largest cooldown", with_rule(R"({"id":"r","cooldown_s":18446744073709551615})"), true,
         [](const ManifestAutomations& m) {
             // This is 2^64 - 1. The next row is larger by one and must be refused, so the value
             // may neither wrap round to 0 nor pass through a floating-point number.
             EXPECT_EQ(m.rules[0].cooldown_s, 18446744073709551615u);
         }},
        {"a cooldown past 64 bits", with_rule(R"({"id":"r","cooldown_s":18446744073709551616})"),
         false},
        {"a version past signed 64 bits",
         with_rule(R"({"id":"r","current_version":9223372036854775808})"), false},
        {"trigger codes as one string", with_rule(R"({"id":"r","trigger_codes":"a"})"), false},
        {"a number among the trigger codes", with_rule(R"({"id":"r","trigger_codes":["a",1]})"),
         false},
        {"a null trigger code", with_rule(R"({"id":"r","trigger_code":null})"), false},
        {"any condition and scope",
         with_rule(R"({"id":"r","condition":"x","binding_scope":[1,null],"enabled":false,)"
                   R"("shadow":true,"current_version":-5,"trigger_source":"Vision"})"),
         true,
         [](const ManifestAutomations& m) {
             // The condition and the scope may be JSON of different kinds, here a string and an
             // array, and are kept as they came. The trigger source keeps its capital letter, and
             // a negative version is accepted.
             const EdgeRule& r = m.rules[0];
             EXPECT_EQ(r.condition, "x");
             EXPECT_EQ(r.binding_scope, json::array({1, nullptr}));
             EXPECT_FALSE(r.enabled);
             EXPECT_TRUE(r.shadow);
             EXPECT_EQ(r.current_version, -5);
             EXPECT_EQ(r.trigger_source, "Vision");
         }},
        // Actions and target zones.
        {"an action without code", with_action(R"({"params":{}})"), false},
        {"an action of only its code", with_action(R"({"code":"open"})"), true,
         [](const ManifestAutomations& m) {
             const EdgeAction& a = m.rules[0].actions.at(0);
             EXPECT_EQ(a.code, "open");
             EXPECT_TRUE(a.params.is_null());
             EXPECT_FALSE(a.target_zone);
             // The device reference is looked up in the params, so null params yield none instead
             // of an error.
             EXPECT_FALSE(a.device_ref());
         }},
        {"a null target zone", with_action(R"({"code":"o","target_zone":null})"), true,
         [](const ManifestAutomations& m) { EXPECT_FALSE(m.rules[0].actions[0].target_zone); }},
        {"an explicit zone, kind last",
         with_action(R"({"code":"o","target_zone":{"zone_id":"Z","x":1,"kind":"explicit"}})"), true,
         [](const ManifestAutomations& m) {
             // The zone id comes before the kind that gives it meaning, with an unknown member
             // between them. The result must not depend on the order of the keys.
             EXPECT_EQ(m.rules[0].actions[0].target_zone,
                       (TargetZone{TargetZone::Kind::Explicit, "Z"}));
         }},
        {"a follow zone holding a zone id",
         with_action(R"({"code":"o","target_zone":{"kind":"follow-trigger-zone","zone_id":1}})"),
         true,
         [](const ManifestAutomations& m) {
             // For this kind the zone id is neither type-checked nor stored: the number 1 is
             // accepted and the field stays empty. The same number under the explicit kind would
             // fail the load.
             EXPECT_EQ(m.rules[0].actions[0].target_zone,
                       (TargetZone{TargetZone::Kind::FollowTriggerZone, ""}));
         }},
        {"a follow zone holding a zone id twice",
         with_action(
             R"({"code":"o","target_zone":{"zone_id":"a","zone_id":"b","kind":"follow-trigger-zone"}})"),
         true},
        {"a zone as a bare string", with_action(R"({"code":"o","target_zone":"explicit"})"), false},
        {"a zone without kind", with_action(R"({"code":"o","target_zone":{"zone_id":"Z"}})"),
         false},
        {"an explicit zone without zone id",
         with_action(R"({"code":"o","target_zone":{"kind":"explicit"}})"), false},
        {"an explicit zone with a numeric zone id",
         with_action(R"({"code":"o","target_zone":{"kind":"explicit","zone_id":3}})"), false},
        {"an explicit zone with its zone id twice",
         with_action(
             R"({"code":"o","target_zone":{"kind":"explicit","zone_id":"a","zone_id":"b"}})"),
         false},
        {"a zone kind in another case",
         with_action(R"({"code":"o","target_zone":{"kind":"Explicit","zone_id":"Z"}})"), false},
        {"a zone kind twice",
         with_action(
             R"({"code":"o","target_zone":{"kind":"explicit","zone_id":"Z","kind":"explicit"}})"),
         false},
        {"a zone kind that is no string",
         with_action(R"({"code":"o","target_zone":{"kind":1,"zone_id":"Z"}})"), false},
        {"a string device ref", with_action(R"({"code":"o","params":{"device_ref":"d1"}})"), true,
         [](const ManifestAutomations& m) { EXPECT_EQ(m.rules[0].actions[0].device_ref(), "d1"); }},
        {"a numeric device ref", with_action(R"({"code":"o","params":{"device_ref":7}})"), true,
         [](const ManifestAutomations& m) { EXPECT_FALSE(m.rules[0].actions[0].device_ref()); }},
        // Devices and owners.
        {"a device of only its id and owner",
         with_device(R"({"device_id":"d",)" + std::string(kOwner) + "}"), true,
         [](const ManifestAutomations& m) {
             // Area and endpoint are optional, so absence can be told from an empty text. Code,
             // name and health status are plain strings that fall back to "", which is why null is
             // accepted for the former but refused for a name.
             const EdgeDevice& d = m.devices.at(0);
             EXPECT_EQ(d.device_code, "");
             EXPECT_EQ(d.name, "");
             EXPECT_FALSE(d.area_id);
             EXPECT_FALSE(d.endpoint);
             EXPECT_TRUE(d.capabilities.empty());
             EXPECT_EQ(d.health_status, "");
             EXPECT_EQ(d.owner.kind, DeviceOwner::Kind::CloudDirect);
         }},
        {"a device without id", with_device(std::string("{") + kOwner + "}"), false},
        {"a device without owner", with_device(R"({"device_id":"d"})"), false},
        {"null area and endpoint",
         with_device(R"({"device_id":"d","area_id":null,"endpoint":null,)" + std::string(kOwner) +
                     "}"),
         true},
        {"a null name", with_device(R"({"device_id":"d","name":null,)" + std::string(kOwner) + "}"),
         false},
        {"a null owner", with_device(R"({"device_id":"d","owner":null})"), false},
        {"an owner as a bare string", with_device(R"({"device_id":"d","owner":"edge_box"})"),
         false},
        {"an edge box, kind last",
         with_device(R"({"device_id":"d","owner":{"hub_id":"h1","kind":"edge_box"}})"), true,
         [](const ManifestAutomations& m) {
             // As with zones, the hub id has to be held until the kind that follows it is known.
             EXPECT_EQ(m.devices[0].owner, (DeviceOwner{DeviceOwner::Kind::EdgeBox, "h1"}));
         }},
        {"a desktop hub",
         with_device(R"({"device_id":"d","owner":{"kind":"desktop_hub","hub_id":""}})"), true,
         [](const ManifestAutomations& m) {
             // The hub id must be present for this kind, but it may be empty.
             EXPECT_EQ(m.devices[0].owner, (DeviceOwner{DeviceOwner::Kind::DesktopHub, ""}));
         }},
        {"an edge box without hub id",
         with_device(R"({"device_id":"d","owner":{"kind":"edge_box"}})"), false},
        {"an edge box with a numeric hub id",
         with_device(R"({"device_id":"d","owner":{"kind":"edge_box","hub_id":5}})"), false},
        {"a cloud-direct owner with a hub id",
         with_device(R"({"device_id":"d","owner":{"kind":"cloud_direct","hub_id":5}})"), true,
         [](const ManifestAutomations& m) {
             // A cloud-direct owner ignores its hub id, even one of the wrong type, and stores "".
             // Two such owners therefore compare equal whatever their texts held.
             EXPECT_EQ(m.devices[0].owner, (DeviceOwner{DeviceOwner::Kind::CloudDirect, ""}));
         }},
        {"an owner kind in another case",
         with_device(R"({"device_id":"d","owner":{"kind":"Edge_box","hub_id":"h"}})"), false},
        {"an unknown owner kind", with_device(R"({"device_id":"d","owner":{"kind":"lan"}})"),
         false},
        {"capabilities holding null",
         with_device(R"({"device_id":"d","capabilities":[null],)" + std::string(kOwner) + "}"),
         false},
        // Camera areas.
        {"two areas for one camera",
         R"({"camera_areas":[{"camera_id":"c","area_id":"A"},{"camera_id":"c","area_id":"B"}]})",
         true, [](const ManifestAutomations& m) { EXPECT_EQ(m.camera_areas.size(), 2u); }},
        {"a camera area without area", R"({"camera_areas":[{"camera_id":"c"}]})", false},
        {"a null area of a camera", R"({"camera_areas":[{"camera_id":"c","area_id":null}]})",
         false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.why);
        // A new folder for each row keeps the file of an earlier row from being read by a row that
        // writes none.
        test::TempDir dir;
        if (r.text) test::write_all(dir.path() / "automations-applied.json", *r.text);
        const auto m = load_applied_automations(dir.path());
        // A mismatch here ends the whole test at that row. A fatal failure inside a check leaves
        // only the check, and the loop goes on to the next row.
        ASSERT_EQ(m.has_value(), r.reads);
        if (m && r.check) r.check(*m);
    }
}

TEST(Manifest, SizeCap) {
    // Padding in a skipped member: the same text reads at the cap and not one
    // byte above it.
    const std::string head = R"({"pad":")", tail = R"("})";
    // The head takes 8 bytes and the tail 2, so the padding is the cap less 10 and the whole text
    // is exactly the cap.
    const std::string at_cap =
        head + std::string(kManifestMaxBytes - head.size() - tail.size(), 'a') + tail;
    test::TempDir dir;
    test::write_all(dir.path() / "automations-applied.json", at_cap);
    EXPECT_TRUE(load_applied_automations(dir.path()));
    // One more padding byte goes in right after the head. The text is still valid JSON, so only
    // its length can cause the refusal.
    test::write_all(dir.path() / "automations-applied.json",
                    head + "a" + at_cap.substr(head.size()));
    EXPECT_FALSE(load_applied_automations(dir.path()));
}

// A manifest that does not read is warned about once per version of the
// file (its size and modification time), with the decoder's reason; a
// missing file is silent.
TEST(Manifest, AFailedReadWarnsOncePerVersionOfTheFile) {
    test::TempDir dir;
    const auto file = dir.path() / "automations-applied.json";
    // Capturing starts before the first load, so the silence about the missing file is covered
    // too.
    test::LogCapture logs;
    EXPECT_FALSE(load_applied_automations(dir.path()));
    EXPECT_TRUE(logs.lines().empty());

    test::write_all(file, R"({"rules":[{"id":"r1","actions":"open"}]})");
    // Three failing loads of an untouched file must leave one warning, so the loader has to
    // remember between calls what it has already reported.
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(load_applied_automations(dir.path()));
    EXPECT_EQ(logs.count("warning automation: 已应用自动化清单 "), 1u)
        << ::testing::PrintToString(logs.lines());
    // The expected reason is taken from decoding the same text directly, which keeps the decoder's
    // wording out of this test. The counts below also show that this direct call adds no warning
    // of its own.
    const auto reason = read_applied_automations(test::read_all(file));
    ASSERT_FALSE(reason);
    EXPECT_FALSE(reason.error().empty());
    EXPECT_EQ(logs.count("读取失败（自动化关闭）：" + reason.error()), 1u)
        << ::testing::PrintToString(logs.lines());

    // Another size: warned again, with its own reason.
    test::write_all(file, "{\"rules\":[1");
    // The text shrinks from 40 bytes to 11, so the size alone marks a new version even if both
    // writes carry the same modification time.
    EXPECT_FALSE(load_applied_automations(dir.path()));
    EXPECT_FALSE(load_applied_automations(dir.path()));
    EXPECT_EQ(logs.count("warning automation: 已应用自动化清单 "), 2u);

    // The same size, a new modification time.
    std::filesystem::last_write_time(
        file, std::filesystem::last_write_time(file) + std::chrono::seconds(5));
    // The bytes are unchanged and only the time has moved, by five seconds, which is enough for a
    // third warning.
    EXPECT_FALSE(load_applied_automations(dir.path()));
    EXPECT_EQ(logs.count("warning automation: 已应用自动化清单 "), 3u);

    // A file that reads again, then breaks as before: a new warning.
    test::write_all(file, "{}");
    // The successful load adds no warning: the count goes from 3 before it to 4 after the next
    // failure.
    EXPECT_TRUE(load_applied_automations(dir.path()));
    test::write_all(file, "{\"rules\":[1");
    std::filesystem::last_write_time(
        file, std::filesystem::last_write_time(file) + std::chrono::seconds(5));
    // The file has the same 11 bytes as at the second and third warnings, so its size cannot tell
    // it apart from what was reported before.
    EXPECT_FALSE(load_applied_automations(dir.path()));
    EXPECT_EQ(logs.count("warning automation: 已应用自动化清单 "), 4u);
}

}  // namespace
}  // namespace plenwarth
