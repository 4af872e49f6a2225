// The cloud's vision camera rows as the station reads them, and the
// detection context built from them (pure parts; the rounds against the
// fake back end are in the integration tests).
#include "vision/vision_cloud_rows.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "vision/detect_context.hpp"

namespace plenwarth::cloud {
namespace {

using nlohmann::json;

constexpr std::string_view kLogin = kRowLoginRefusalNote;

TEST(VisionCameraRows, FieldsAndTheirFallbacks) {
    struct Row {
        const char* why;
        json row;
        std::function<void(const std::vector<VisionCameraRow>&)> check;
    };
    // Returns a default row when nothing was parsed, so a wrong count is reported by the
    // expectation and the checks do not index an empty vector.
    auto one = [](const std::vector<VisionCameraRow>& r) {
        EXPECT_EQ(r.size(), 1u);
        return r.empty() ? VisionCameraRow{} : r[0];
    };
    // A row is dropped when it is not an object or its id is not a string with visible text. A
    // wrong type in another field does not drop it; that field is treated as missing.
    const Row rows[] = {
        {"id trimmed", json{{"id", "  cam-1 \t"}},
         [&](auto& r) {
             auto c = one(r);
             EXPECT_EQ(c.id, "cam-1");
             EXPECT_EQ(c.source_type, "direct_rtsp");
             EXPECT_EQ(c.adapter_code, "generic_onvif_rtsp");
             EXPECT_EQ(c.status, "registered");
             EXPECT_FALSE(c.credential_set);
             EXPECT_FALSE(c.refusal_note);
         }},
        {"blank id", json{{"id", "   "}}, [](auto& r) { EXPECT_TRUE(r.empty()); }},
        {"numeric id", json{{"id", 7}}, [](auto& r) { EXPECT_TRUE(r.empty()); }},
        {"no id", json{{"name", "x"}}, [](auto& r) { EXPECT_TRUE(r.empty()); }},
        {"not an object", json("cam"), [](auto& r) { EXPECT_TRUE(r.empty()); }},
        {"empty adapter kept, types taken as they are",
         json{{"id", "c"},
              {"adapter_code", ""},
              {"source_type", ""},
              {"status", "active"},
              {"credential_set", true},
              {"nvr_host", " 10.0.0.9 "}},
         [&](auto& r) {
             auto c = one(r);
             // An empty string is a present value; the fallback is for a missing or wrongly typed
             // one.
             EXPECT_EQ(c.adapter_code, "");
             EXPECT_EQ(c.source_type, "");
             EXPECT_EQ(c.status, "active");
             EXPECT_TRUE(c.credential_set);
             // Unlike id, the host keeps its blanks.
             EXPECT_EQ(c.nvr_host, " 10.0.0.9 ");
         }},
        {"wrong types fall back",
         json{{"id", "c"},
              {"adapter_code", 1},
              {"status", nullptr},
              {"credential_set", "true"},
              {"source_ref", 5}},
         [&](auto& r) {
             auto c = one(r);
             // No conversion takes place: 1 does not become text, and the text true does not count
             // as the boolean.
             EXPECT_EQ(c.adapter_code, "generic_onvif_rtsp");
             EXPECT_EQ(c.status, "registered");
             EXPECT_FALSE(c.credential_set);
             EXPECT_FALSE(c.source_ref);
         }},
        {"streams from objects, plain strings and blanks give none",
         json{{"id", "c"},
              {"stream_sub", "rtsp://h/sub"},
              {"stream_main", json{{"ref", " rtsp://h/main "}}}},
         [&](auto& r) {
             auto c = one(r);
             // A stream is read from the ref of an object, so the bare string is ignored. The ref
             // in stream_main keeps its surrounding blanks.
             EXPECT_FALSE(c.stream_sub);
             EXPECT_EQ(c.stream_main, " rtsp://h/main ");
         }},
        {"blank stream ref",
         json{{"id", "c"}, {"stream_sub", json{{"ref", "  "}}}, {"stream_main", json{{"ref", 3}}}},
         [&](auto& r) {
             auto c = one(r);
             EXPECT_FALSE(c.stream_sub);
             EXPECT_FALSE(c.stream_main);
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        row.check(parse_vision_camera_rows(json::array({row.row})));
    }
    EXPECT_TRUE(parse_vision_camera_rows(json{{"id", "c"}}).empty());
    EXPECT_TRUE(parse_vision_camera_rows(json("<html>")).empty());
}

TEST(VisionCameraRows, ChannelNumbers) {
    struct Row {
        json value;
        std::optional<std::int32_t> want;
    };
    // JSON integers count, while 3.0 and the text 3 give none. Integers too wide for 32 bits are
    // cut, not rejected: 4294967298 is 2^32 + 2 and leaves 2, 2^63-1 has its low 32 bits all set
    // and reads as -1, and 2^31 becomes the smallest int32.
    const Row rows[] = {
        {-2, -2},
        {3, 3},
        {3.0, std::nullopt},
        {2.5, std::nullopt},
        {"3", std::nullopt},
        {json(4294967298ull), 2},           // low 32 bits
        {json(9223372036854775807ll), -1},  // 2^63-1
        {json(2147483648ll), std::int32_t{-2147483647 - 1}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.value.dump());
        auto parsed =
            parse_vision_camera_rows(json::array({json{{"id", "c"}, {"channel_no", r.value}}}));
        ASSERT_EQ(parsed.size(), 1u);
        EXPECT_EQ(parsed[0].channel_no, r.want);
    }
}

TEST(VisionCameraRows, AddressesWithALoginAreRefused) {
    struct Row {
        const char* why;
        json row;
        bool refused;
    };
    // The search for @ covers the part after the scheme, if there is one, up to the first slash.
    // In the second case the @ sits in the path, a@b, so the row passes; user@ ahead of the slash
    // is refused even without a scheme. A plain-string stream is not refused because it is never
    // taken as a stream.
    const Row rows[] = {
        {"login in source_ref", json{{"source_ref", "rtsp://admin:pw@10.0.0.2:554/s"}}, true},
        {"@ only after the first slash", json{{"source_ref", "rtsp://10.0.0.2/a@b"}}, false},
        {"no scheme, @ before the slash", json{{"source_ref", "user@10.0.0.2/live"}}, true},
        {"no scheme, @ after the slash", json{{"source_ref", "10.0.0.2/user@x"}}, false},
        {"login in stream_main", json{{"stream_main", json{{"ref", "rtsp://u:p@h/main"}}}}, true},
        {"login in stream_sub", json{{"stream_sub", json{{"ref", " rtsp://u@h/sub "}}}}, true},
        {"login only in a plain-string stream", json{{"stream_sub", "rtsp://u:p@h/sub"}}, false},
        {"recorder host never checked", json{{"nvr_host", "u:p@10.0.0.3"}}, false},
        {"clean addresses",
         json{{"source_ref", "rtsp://h:554/a"}, {"stream_main", json{{"ref", "rtsp://h/m"}}}},
         false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.why);
        json row = r.row;
        row["id"] = "c";
        auto parsed = parse_vision_camera_rows(json::array({row}));
        // A refused row still comes back from the parser, with its note to set it apart.
        ASSERT_EQ(parsed.size(), 1u);
        EXPECT_EQ(parsed[0].refusal_note.has_value(), r.refused);
        if (r.refused) {
            EXPECT_EQ(*parsed[0].refusal_note, kLogin);
        }
    }
}

TEST(VisionCameraRows, QueryAndBodies) {
    // The space and the ampersand in the id must be escaped as %20 and %26; a bare ampersand would
    // end the hub_id filter and start another parameter.
    EXPECT_EQ(vision_cameras_query("hub 1&x"),
              "?hub_id=eq.hub%201%26x&status=neq.disabled&select=id,source_type,adapter_code,"
              "nvr_host,channel_no,source_ref,stream_sub,stream_main,status,credential_set,name,"
              "warehouse_id,zone_id,station_id,point_kind,detect_config&order=created_at.asc&"
              "limit=1000");
    // Comparing whole texts works because nlohmann's json orders members by key.
    EXPECT_EQ(credential_flag_body(true, "2025-03-01T08:30:15.123Z").dump(),
              R"({"credential_set":true,"updated_at":"2025-03-01T08:30:15.123Z"})");
    ClockReport report;
    report.camera_id = "c";
    report.offset_ms = -1500;
    report.measured_at =
        UtcTime{} + std::chrono::seconds(1740817815) + std::chrono::milliseconds(120);
    EXPECT_EQ(clock_body(report, "now").dump(),
              R"({"clock_checked_at":"2025-03-01T08:30:15.120+00:00","clock_offset_ms":-1500,)"
              R"("updated_at":"now"})");
}

// ---- the detection context -----------------------------------------------------

TEST(DetectContext, FingerprintValues) {
    // Fixed results pin the hash itself, so a changed algorithm shows up here. An empty list of
    // texts still gives a 16-digit value.
    EXPECT_EQ(vision_config_fingerprint({}), "cbf29ce484222325");
    EXPECT_EQ(vision_config_fingerprint({"{}", "", "", ""}), "e66cd55f21d72051");
    // The terminator keeps texts apart: ("ab","") differs from ("a","b").
    EXPECT_NE(vision_config_fingerprint({"ab", ""}), vision_config_fingerprint({"a", "b"}));
}

TEST(DetectContext, CompactJson) {
    // Parsing turns the escapes into real characters. The output sorts the keys, has no blanks
    // between tokens, escapes the control character again and leaves é as UTF-8, so equal values
    // give equal texts.
    const json v = json::parse(R"({"b":[1,2.5,"x\u0001\n\"é"],"a":null,"c":{"z":true,"y":-3}})");
    EXPECT_EQ(compact_json(v),
              "{\"a\":null,\"b\":[1,2.5,\"x\\u0001\\n\\\"é\"],\"c\":{\"y\":-3,\"z\":true}}");
}

// Returns the first match, or null. The pointer refers into the vector, so it must not outlive it
// or a change to it.
const DetectCameraInput* find_input(const std::vector<DetectCameraInput>& in, std::string_view id) {
    for (const auto& i : in)
        if (i.camera_id == id) return &i;
    return nullptr;
}

TEST(DetectContext, InputsFromRows) {
    const json rows = json::parse(R"([
      {"id":"a","name":"Dock","warehouse_id":"w1","station_id":"st1","zone_id":"z1",
       "nvr_host":"10.0.0.9","detect_config":{"closed_windows":[]}},
      {"id":"b","name":"","point_kind":"door","zone_id":"z2","nvr_host":"",
       "detect_config":{"closed_windows":[{"days":[1],"from":"20:00","to":"06:00"}]}},
      {"id":"c","status":"disabled"},
      {"id":1},
      {"name":"no id"},
      {"id":"d","warehouse_id":"w-missing","detect_config":null},
      {"id":"a","name":"again"}
    ])");
    // Settings are looked up by warehouse id. Just w1 is here, so row d refers to a warehouse
    // without settings.
    const std::map<std::string, json> settings{
        {"w1", json::parse(R"({"warehouse_id":"w1","timezone":"Asia/Shanghai",
                               "closed_windows":[],"exemptions":[],"updated_at":"t1"})")}};
    const CoverageMap coverage{{"b", {"dock", "d-7"}}};
    const auto in = build_detect_inputs(rows, "org-1", "hub-1", settings, coverage, std::nullopt);
    // Later lines index up to in[3], so a wrong count must stop the test.
    ASSERT_EQ(in.size(), 4u);  // a, b, d, a again

    const auto& a = in[0];
    EXPECT_EQ(a.camera_id, "a");
    EXPECT_EQ(a.organization_id, "org-1");
    EXPECT_EQ(a.name, "Dock");
    EXPECT_EQ(a.label, "Dock");
    EXPECT_EQ(a.hub_id, "hub-1");
    EXPECT_EQ(a.warehouse_id, "w1");
    EXPECT_EQ(a.target_kind, "packing_station");  // the station wins over the zone
    EXPECT_EQ(a.target_ref, "st1");
    EXPECT_EQ(a.nvr_group, "nvr:10.0.0.9");
    EXPECT_FALSE(a.activations);
    // The texts go in a fixed order: detect_config, warehouse settings, target kind and ref,
    // organisation, hub, name, label, warehouse id, recorder group. The settings are one text of
    // timezone, closed windows, exemptions and updated_at, joined by bars. Name and label are
    // separate slots, hence Dock twice.
    EXPECT_EQ(a.fingerprint,
              vision_config_fingerprint({R"({"closed_windows":[]})",
                                         R"("Asia/Shanghai"|[]|[]|"t1")", "packing_station", "st1",
                                         "org-1", "hub-1", "Dock", "Dock", "w1", "nvr:10.0.0.9"}));

    const auto& b = in[1];
    EXPECT_EQ(b.name, "");
    // The empty name gives way to point_kind.
    EXPECT_EQ(b.label, "door");
    EXPECT_EQ(b.target_kind, "dock");  // coverage wins over the derived zone
    EXPECT_EQ(b.target_ref, "d-7");
    // An empty host counts as no recorder; a bare nvr: prefix would put unrelated cameras in one
    // group.
    EXPECT_FALSE(b.nvr_group);
    EXPECT_FALSE(b.warehouse_id);

    const auto& d = in[2];
    EXPECT_TRUE(d.detect_config.is_null());  // a present null stays null
    EXPECT_EQ(d.warehouse_id, "w-missing");
    EXPECT_FALSE(d.target_kind);
    EXPECT_FALSE(d.label);
    // Absent values enter as empty texts, so the number of slots stays at ten. The null
    // detect_config enters as the text null, which differs from the {} of a row without the field.
    EXPECT_EQ(d.fingerprint, vision_config_fingerprint(
                                 {"null", "", "", "", "org-1", "hub-1", "", "", "w-missing", ""}));

    EXPECT_EQ(in[3].camera_id, "a");
    EXPECT_EQ(in[3].label, "again");

    // No hub id: absent; manifest mode: every input carries its activations.
    AppliedActivations acts;
    acts.activation_source = "manifest";
    const auto in2 = build_detect_inputs(json::array({json{{"id", "x"}}}), "o", "", {}, {}, acts);
    ASSERT_EQ(in2.size(), 1u);
    EXPECT_FALSE(in2[0].hub_id);
    ASSERT_TRUE(in2[0].activations);
    // Present but empty: manifest mode is on and no item names camera x. Without activations the
    // list is absent, as for camera a above.
    EXPECT_TRUE(in2[0].activations->empty());
    EXPECT_EQ(in2[0].fingerprint,
              vision_config_fingerprint({"{}", "", "", "", "o", "", "", "", "", ""}));

    // A change of the warehouse's settings changes the fingerprint of its
    // cameras only.
    auto settings2 = settings;
    // Of the three inputs compared below, just the first belongs to w1: b has no warehouse and d
    // names another one.
    settings2["w1"]["updated_at"] = "t2";
    const auto in3 = build_detect_inputs(rows, "org-1", "hub-1", settings2, coverage, std::nullopt);
    EXPECT_NE(in3[0].fingerprint, in[0].fingerprint);
    EXPECT_EQ(in3[1].fingerprint, in[1].fingerprint);
    EXPECT_EQ(in3[2].fingerprint, in[2].fingerprint);
    EXPECT_TRUE(find_input(in3, "d"));
    EXPECT_FALSE(find_input(in3, "c"));

    // The identity a worker stamps into its rows is part of its fingerprint.
    const json one = json::parse(R"([{"id":"a","name":"Dock","nvr_host":"10.0.0.9"}])");
    // The vector is a temporary, so its first element has to be copied, not bound by reference.
    const auto base = build_detect_inputs(one, "org-1", "hub-1", {}, {}, std::nullopt)[0];
    // Each entry differs from base in one input. The new name alters two texts, because the label
    // follows it. Dropping the recorder leaves the group text empty.
    const struct {
        const char* what;
        json row;
        std::string org, hub;
    } changes[] = {
        {"organisation", one, "org-2", "hub-1"},
        {"hub id", one, "org-1", "hub-2"},
        {"name", json::parse(R"([{"id":"a","name":"Gate","nvr_host":"10.0.0.9"}])"), "org-1",
         "hub-1"},
        {"recorder group", json::parse(R"([{"id":"a","name":"Dock","nvr_host":"10.0.0.8"}])"),
         "org-1", "hub-1"},
        {"no recorder", json::parse(R"([{"id":"a","name":"Dock"}])"), "org-1", "hub-1"},
    };
    for (const auto& c : changes) {
        const auto changed = build_detect_inputs(c.row, c.org, c.hub, {}, {}, std::nullopt)[0];
        EXPECT_NE(changed.fingerprint, base.fingerprint) << c.what;
    }
}

TEST(DetectContext, RowsTheIngestRefusesGetNoWorker) {
    // A login in source_ref or in the ref of either stream is enough to keep the camera out,
    // matching the cases where the row parser sets refusal_note. The last row has a recorder and
    // channel instead of an address and is accepted.
    const json rows = json::parse(R"([
      {"id":"plain","source_ref":"rtsp://10.0.0.5/main"},
      {"id":"login-ref","source_ref":"rtsp://admin:pw@10.0.0.5/main"},
      {"id":"login-sub","stream_sub":{"ref":"rtsp://u@10.0.0.6/sub"}},
      {"id":"login-main","stream_main":{"ref":"rtsp://u:p@10.0.0.7/main"}},
      {"id":"nvr","nvr_host":"10.0.0.9","channel_no":3}
    ])");
    const auto in = build_detect_inputs(rows, "o", "h", {}, {}, std::nullopt);
    std::vector<std::string> ids;
    for (const auto& i : in) ids.push_back(i.camera_id);
    EXPECT_EQ(ids, (std::vector<std::string>{"plain", "nvr"}));
}

TEST(DetectContext, NotAnArrayGivesNoInputs) {
    // A reply of the wrong shape gives an empty list, not an exception.
    for (const auto& v : {json::object(), json(nullptr), json("x")})
        EXPECT_TRUE(build_detect_inputs(v, "o", "h", {}, {}, std::nullopt).empty());
}

}  // namespace
}  // namespace plenwarth::cloud
