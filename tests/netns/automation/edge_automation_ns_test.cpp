// The edge automation engine on real devices at a private address of the
// test's own network namespace: the event/rule table,
// cooldowns on a manual clock, duplicates, restarts on the same folder and
// two cameras racing for one cooldown.
#include <gtest/gtest.h>

#include <barrier>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "automation/edge_automation.hpp"
#include "base/atomic_file.hpp"
#include "base/time.hpp"
#include "support/core/automation_events.hpp"
#include "support/core/log_capture.hpp"
#include "support/core/temp_dir.hpp"
#include "support/core/tiny_http.hpp"
#include "support/netns/netns.hpp"

namespace plenwarth {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::tiny_reply;
using test::TinyReply;
using test::TinyRequest;

constexpr const char* kStation = "H";

AutomationEvent event(std::string id = "e1", std::string camera = "cam1") {
    return test::intrusion_event(std::move(id), std::move(camera));
}

AppliedActivations activations(std::vector<std::pair<std::string, std::string>> items) {
    return test::manifest_activations(std::move(items));
}

// A device owned by this station ("H"), able to "open".
json own(std::string id, std::optional<std::string> area, std::optional<std::string> endpoint,
         json extra = json::object()) {
    json d{{"device_id", id},
           {"owner", {{"kind", "edge_box"}, {"hub_id", kStation}}},
           {"capabilities", {"open"}}};
    if (area) d["area_id"] = *area;
    if (endpoint) d["endpoint"] = *endpoint;
    d.update(extra);
    return d;
}

json rule(json actions, json extra = json::object()) {
    json r{{"id", "r1"}, {"trigger_code", "intrusion"}, {"actions", std::move(actions)}};
    r.update(extra);
    return r;
}

json open_action(json extra = json::object()) {
    json a{{"code", "open"}, {"params", {{"door", 1}}}};
    a.update(extra);
    return a;
}

ManifestAutomations manifest(json rules, json devices,
                             json areas = json::array({{{"camera_id", "cam1"},
                                                        {"area_id", "A"}}})) {
    const json m{{"rules", std::move(rules)},
                 {"devices", std::move(devices)},
                 {"camera_areas", std::move(areas)}};
    auto parsed = parse_applied_automations(m.dump());
    EXPECT_TRUE(parsed) << m.dump();
    return parsed.value_or(ManifestAutomations{});
}

// One line per record: the key without the event id, route, status, error
// code, trigger and target areas, device and its reference, the result
// (a cross-box expiry and an unreachable device's transport text shortened).
std::string describe(const EdgeActionRecord& r) {
    auto opt = [](const std::optional<std::string>& v) { return v.value_or("-"); };
    json result = r.result.value_or(json());
    if (result.contains("expires_at")) result["expires_at"] = "+900s";
    if (result.contains("message") &&
        result["message"].get<std::string>().starts_with("设备端不可达："))
        result["message"] = "设备端不可达：…";
    const std::string key = r.idempotency_key.substr(r.idempotency_key.find('|') + 1);
    return fmt::format("{} {} {} {} t={} a={} d={} r={} {}", key, r.route, r.status,
                       opt(r.error_code), opt(r.trigger_area_id), opt(r.target_area_id),
                       opt(r.device_id), opt(r.device_ref), result.dump());
}

// One device per kind of answer, each at the station's private address.
struct Devices {
    Devices() {
        TinyReply slow = tiny_reply(200, "{}");
        slow.delay = 6s;
        TinyReply drop;
        drop.drop = true;
        TinyReply moved = tiny_reply(302, "");
        moved.headers.emplace_back("Location", "/x");
        add("ok", tiny_reply(200, R"({"opened":true})"));
        add("nocontent", tiny_reply(204, "", ""));
        add("text", tiny_reply(200, "opened", "text/plain"));
        add("e500", tiny_reply(500, R"({"why":"jam"})"));
        add("e503", tiny_reply(503, ""));
        add("slow", slow);
        add("drop", drop);
        add("moved", moved);
        add("big", tiny_reply(200, R"({"a":")" + std::string(kActionMaxReply, 'x') + R"("})"));
    }
    void add(const std::string& name, TinyReply reply) {
        servers[name] = std::make_unique<test::TinyHttpServer>(
            [reply](const TinyRequest&) { return reply; }, test::netns::kStationA);
    }
    std::string url(const std::string& name) const { return servers.at(name)->base_url(); }
    std::map<std::string, std::size_t> counts() const {
        std::map<std::string, std::size_t> out;
        for (const auto& [name, s] : servers) out[name] = s->requests().size();
        return out;
    }
    std::map<std::string, std::unique_ptr<test::TinyHttpServer>> servers;
};

class Engine : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!test::netns::unavailable_reason()) devices_ = new Devices();
    }
    void SetUp() override { PLENWARTH_REQUIRE_NETNS(); }
    static void TearDownTestSuite() {
        delete devices_;
        devices_ = nullptr;
    }
    static std::string url(const std::string& name) { return devices_->url(name); }

    std::shared_ptr<EdgeAutomation> engine(const fs::path& folder,
                                           std::optional<std::string> hub = kStation) {
        auto e = EdgeAutomation::create(folder, "", clock_);
        if (hub) e->set_hub_id(*hub);
        return e;
    }

    static Devices* devices_;
    std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
};
Devices* Engine::devices_ = nullptr;

TEST_F(Engine, EventsAndRules) {
    struct Row {
        const char* why;
        ManifestAutomations m;
        std::vector<std::string> records;
        std::map<std::string, std::size_t> calls = {};  // device requests made
        std::vector<std::string> logs = {};             // each logged at least once
        std::vector<std::string> never = {};            // never logged
        std::optional<AppliedActivations> acts = std::nullopt;
        std::optional<std::string> hub = kStation;  // nothing: never set
        AutomationEvent ev = event();
    };
    const json ok_dev = json::array({own("d1", "A", url("ok"))});
    const json open1 = json::array({open_action()});
    const std::string ok_line =
        R"(r1|0|d1 local succeeded - t=A a=A d=d1 r=- {"response":{"opened":true}})";
    const json ref_d2 = open_action({{"params", {{"device_ref", "D2"}}}});
    const Row rows[] = {
        // The activation gate.
        {"activations without items block",
         manifest(json::array({rule(open1)}), ok_dev),
         {},
         {{"ok", 0}},
         {"info automation.blocked_unsubscribed: 事件 e1（intrusion／相机 cam1／检测器 "
          "intrusion_v1）无已应用激活项——零动作"},
         {"area_resolved"},
         activations({})},
        {"activations for another detector block",
         manifest(json::array({rule(open1)}), ok_dev),
         {},
         {{"ok", 0}},
         {"automation.blocked_unsubscribed"},
         {},
         activations({{"cam1", "other"}, {"cam2", "intrusion_v1"}})},
        {"an activation for the camera and detector lets it through",
         manifest(json::array({rule(open1)}), ok_dev),
         {ok_line},
         {{"ok", 1}},
         {"info automation.area_resolved: 相机 cam1 → 触发区域 A（事件 e1）",
          "info automation.area_resolved: 规则 r1 动作 open 目标区域 Some(\"A\")（跟随触发=true）→ "
          "候选设备 1 台",
          "info automation.executed: 设备 d1 动作 open 执行成功（端点 " + url("ok") + "）"},
         {"blocked"},
         activations({{"cam1", "intrusion_v1"}})},
        {"a camera without area: any zone, every capable device",
         manifest(
             json::array({rule(open1)}),
             json::array({own("d1", "A", url("ok")), own("d2", std::nullopt, url("nocontent"))}),
             json::array()),
         {R"(r1|0|d1 local succeeded - t=- a=- d=d1 r=- {"response":{"opened":true}})",
          R"(r1|0|d2 local succeeded - t=- a=- d=d2 r=- {"response":{}})"},
         {{"ok", 1}, {"nocontent", 1}},
         {"warning automation.area_unknown: 相机 cam1 无区域登记（事件 "
          "e1）——动作只能靠显式目标区域/设备引用命中",
          "目标区域 None（跟随触发=true）→ 候选设备 2 台"}},
        {"no rules: only the area line",
         manifest(json::array(), ok_dev),
         {},
         {{"ok", 0}},
         {"automation.area_resolved: 相机 cam1"},
         {"规则"}},
        // Selection.
        {"a disabled rule: no line, no record",
         manifest(json::array({rule(open1, {{"enabled", false}})}), ok_dev),
         {},
         {{"ok", 0}},
         {},
         {"automation.rule_skipped", "规则 r1"}},
        {"source Vision never fires",
         manifest(json::array({rule(open1, {{"trigger_source", "Vision"}})}), ok_dev),
         {},
         {{"ok", 0}}},
        {"both spellings of a code fire, a capital prefix does not",
         manifest(
             json::array({rule(open1, {{"id", "a"},
                                       {"trigger_code", ""},
                                       {"trigger_codes", {"vision.intrusion"}}}),
                          rule(open1, {{"id", "b"}, {"trigger_code", "Vision.intrusion"}}),
                          rule(open1, {{"id", "c"}, {"trigger_code", "vision."}}),
                          rule(open1, {{"id", "d"}, {"trigger_code", ""}})}),
             json::array({own("d1", "A", std::nullopt, {{"owner", {{"kind", "cloud_direct"}}}})})),
         {R"(a|0|d1 cloud_direct pending - t=A a=A d=d1 r=- {"edge_status":"awaiting_cloud_send","params":{"door":1}})"}},
        {"every condition key passing",
         manifest(json::array({rule(open1, {{"condition",
                                             {{"camera_id", "cam1"},
                                              {"camera_id_in", {1, "cam1"}},
                                              {"severity", "P1"},
                                              {"severity_in", {"P1"}},
                                              {"entity_key", "zone:a"},
                                              {"entity_key_eq", "zone:a"},
                                              {"detail_eq", {{"n", 1}, {"f", 1.5}}},
                                              {"other", false}}}})}),
                  ok_dev),
         {ok_line},
         {{"ok", 1}}},
        {"conditions that fail",
         manifest(
             json::array(
                 {rule(open1, {{"id", "cam"}, {"condition", {{"camera_id", 1}}}}),
                  rule(open1, {{"id", "in"}, {"condition", {{"camera_id_in", "cam1"}}}}),
                  rule(open1, {{"id", "sev"}, {"condition", {{"severity_in", json::array()}}}}),
                  rule(open1,
                       {{"id", "ent"},
                        {"condition", {{"entity_key", "zone:a"}, {"entity_key_eq", "zone:b"}}}}),
                  rule(open1, {{"id", "int"}, {"condition", {{"detail_eq", {{"n", 1.0}}}}}}),
                  rule(open1,
                       {{"id", "flt"}, {"condition", {{"detail_eq", {{"f", 1.5}, {"g", 1}}}}}})}),
             ok_dev),
         {},
         {{"ok", 0}},
         {"debug automation.rule_skipped: 规则 cam 条件未命中（事件 e1）", "规则 in 条件未命中",
          "规则 sev 条件未命中", "规则 ent 条件未命中", "规则 int 条件未命中",
          "规则 flt 条件未命中"}},
        {"an empty detail test passes on a detail that is no object",
         manifest(json::array({rule(open1, {{"condition", {{"detail_eq", json::object()}}}})}),
                  ok_dev),
         {ok_line},
         {{"ok", 1}},
         {},
         {},
         std::nullopt,
         kStation,
         [] {
             auto e = event();
             e.detail = "text";
             return e;
         }()},
        // Zones.
        {"an explicit zone other than the camera's",
         manifest(json::array({rule(json::array({open_action(
                      {{"target_zone", {{"kind", "explicit"}, {"zone_id", "B"}}}})}))}),
                  json::array({own("d1", "A", url("ok")), own("d2", "B", url("nocontent"))})),
         {R"(r1|0|d2 local succeeded - t=A a=B d=d2 r=- {"response":{}})"},
         {{"ok", 0}, {"nocontent", 1}},
         {"debug automation.device_area_miss: 设备 d1 区域 Some(\"A\") ≠ 目标区域 "
          "Some(\"B\")——不命中（动作 open）",
          "目标区域 Some(\"B\")（跟随触发=false）→ 候选设备 1 台"}},
        {"a device without area is never in a named zone",
         manifest(json::array({rule(open1)}), json::array({own("d1", std::nullopt, url("ok"))})),
         {R"(r1|0|none local failed zone_no_eligible_device t=A a=A d=- r=- {"reason":"zone_empty","zone_id":"A"})"},
         {{"ok", 0}},
         {"设备 d1 区域 None ≠ 目标区域 Some(\"A\")", "候选设备 0 台"},
         {"automation.duplicate_suppressed"}},
        {"follow without a camera area, also naming a device",
         manifest(json::array({rule(json::array(
                      {open_action({{"target_zone", {{"kind", "follow-trigger-zone"}}}}),
                       open_action({{"target_zone", {{"kind", "follow-trigger-zone"}}},
                                    {"params", {{"device_ref", "d1"}}}})}))}),
                  ok_dev, json::array()),
         {R"(r1|0|none local failed zone_no_eligible_device t=- a=- d=- r=- {"reason":"follow_unresolved"})",
          R"(r1|1|none local failed zone_no_eligible_device t=- a=- d=- r=d1 {"reason":"follow_unresolved"})"},
         {{"ok", 0}},
         {"目标区域 None（跟随触发=true）→ 候选设备 0 台"}},
        {"a reference to a device code in another area",
         manifest(json::array({rule(json::array({ref_d2}))}),
                  json::array({own("d1", "A", url("ok")),
                               own("d2", "B", url("ok"), {{"device_code", "D2"}})})),
         {R"(r1|0|none local failed zone_no_eligible_device t=A a=A d=- r=D2 {"reason":"zone_device_ref_conflict","zone_id":"A"})"},
         {{"ok", 0}},
         {},
         {"device_area_miss"}},
        {"a reference naming no device",
         manifest(
             json::array({rule(json::array({open_action({{"params", {{"device_ref", "zz"}}}})}))}),
             ok_dev),
         {R"(r1|0|none local failed zone_no_eligible_device t=A a=A d=- r=zz {"reason":"zone_empty","zone_id":"A"})"}},
        {"a numeric reference is none: capability decides",
         manifest(
             json::array({rule(json::array({open_action({{"params", {{"device_ref", 5}}}})}))}),
             ok_dev),
         {ok_line},
         {{"ok", 1}}},
        {"a referenced device without the capability, by its code",
         manifest(json::array({rule(json::array({ref_d2}))}),
                  json::array({own("d2", "A", url("nocontent"),
                                   {{"device_code", "D2"}, {"capabilities", json::array()}})})),
         {R"(r1|0|d2 local succeeded - t=A a=A d=d2 r=D2 {"response":{}})"},
         {{"nocontent", 1}}},
        {"two candidates in manifest order",
         manifest(json::array({rule(open1)}),
                  json::array({own("d2", "A", url("nocontent")), own("d1", "A", url("ok"))})),
         {R"(r1|0|d2 local succeeded - t=A a=A d=d2 r=- {"response":{}})", ok_line},
         {{"ok", 1}, {"nocontent", 1}},
         {"候选设备 2 台"}},
        {"no capable device",
         manifest(json::array({rule(json::array({open_action({{"code", "lock"}})}))}), ok_dev),
         {R"(r1|0|none local failed zone_no_eligible_device t=A a=A d=- r=- {"reason":"zone_empty","zone_id":"A"})"},
         {{"ok", 0}}},
        // Routes.
        {"this station's box before the hub id is known: relayed",
         manifest(json::array({rule(open1)}), ok_dev),
         {R"(r1|0|d1 cross_box_relay pending - t=A a=A d=d1 r=- {"edge_status":"pending_relay","expires_at":"+900s","params":{"door":1},"target_hub_id":"H"})"},
         {{"ok", 0}},
         {"info automation.route_cross_box: 设备 d1 归属盒 H ≠ 本盒 ——落 pending_relay "
          "票待云端中转"},
         {},
         std::nullopt,
         std::nullopt},
        {"a box with an empty hub id before the hub id is known: called",
         manifest(json::array({rule(open1)}),
                  json::array({own("d1", "A", url("ok"),
                                   {{"owner", {{"kind", "edge_box"}, {"hub_id", ""}}}})})),
         {ok_line},
         {{"ok", 1}},
         {},
         {},
         std::nullopt,
         std::nullopt},
        {"an empty-id box once the hub id is set: relayed",
         manifest(json::array({rule(open1)}),
                  json::array({own("d1", "A", url("ok"),
                                   {{"owner", {{"kind", "edge_box"}, {"hub_id", ""}}}})})),
         {R"(r1|0|d1 cross_box_relay pending - t=A a=A d=d1 r=- {"edge_status":"pending_relay","expires_at":"+900s","params":{"door":1},"target_hub_id":""})"},
         {{"ok", 0}},
         {"设备 d1 归属盒  ≠ 本盒 H"}},
        {"a desktop hub with this station's id: claimed",
         manifest(json::array({rule(json::array({open_action({{"params", nullptr}})}))}),
                  json::array({own("d1", "A", url("ok"),
                                   {{"owner", {{"kind", "desktop_hub"}, {"hub_id", kStation}}}})})),
         {R"(r1|0|d1 hub_claim pending - t=A a=A d=d1 r=- {"edge_status":"awaiting_hub_claim","params":null,"target_hub_id":"H"})"},
         {{"ok", 0}},
         {"info automation.route_hub_claim: 设备 d1 归属桌面 Hub H——只记待领取（云端现行链）"}},
        {"cloud-direct: pending, no line",
         manifest(
             json::array({rule(open1)}),
             json::array({own("d1", "A", url("ok"), {{"owner", {{"kind", "cloud_direct"}}}})})),
         {R"(r1|0|d1 cloud_direct pending - t=A a=A d=d1 r=- {"edge_status":"awaiting_cloud_send","params":{"door":1}})"},
         {{"ok", 0}},
         {},
         {"automation.route", "automation.exec"}},
        // Local calls.
        {"offline without endpoint",
         manifest(json::array({rule(open1)}),
                  json::array({own("d1", "A", std::nullopt, {{"health_status", "offline"}})})),
         {R"(r1|0|d1 local failed EDGE_ACTION_DEVICE_UNREACHABLE t=A a=A d=d1 r=- {"reason":"device_offline"})"},
         {},
         {"warning automation.exec_failed: 设备 d1 登记为离线——落 EDGE_ACTION_DEVICE_UNREACHABLE"}},
        {"Offline in another case is called",
         manifest(json::array({rule(open1)}),
                  json::array({own("d1", "A", url("ok"), {{"health_status", "Offline"}})})),
         {ok_line},
         {{"ok", 1}}},
        {"no endpoint and an empty one",
         manifest(json::array({rule(open1)}),
                  json::array({own("d1", "A", std::nullopt), own("d2", "A", "")})),
         {R"(r1|0|d1 local failed EDGE_ACTION_DEVICE_UNREACHABLE t=A a=A d=d1 r=- {"reason":"endpoint_missing"})",
          R"(r1|0|d2 local failed EDGE_ACTION_DEVICE_UNREACHABLE t=A a=A d=d2 r=- {"reason":"endpoint_missing"})"},
         {},
         {"warning automation.exec_failed: 设备 d1 无本地执行端点——落 "
          "EDGE_ACTION_DEVICE_UNREACHABLE"}},
        {"text, 500, 503, a drop, a redirect, an oversized reply and a 6 s hang",
         manifest(json::array({rule(open1)}),
                  json::array({own("t", "A", url("text")), own("f", "A", url("e500")),
                               own("u", "A", url("e503") + "/"), own("x", "A", url("drop")),
                               own("m", "A", url("moved")), own("b", "A", url("big")),
                               own("s", "A", url("slow"))})),
         {R"(r1|0|t local succeeded - t=A a=A d=t r=- {"response":{}})",
          R"(r1|0|f local failed EDGE_ACTION_DEVICE_ERROR t=A a=A d=f r=- {"message":"设备端回非 2xx：500 Internal Server Error"})",
          R"(r1|0|u local failed EDGE_ACTION_DEVICE_ERROR t=A a=A d=u r=- {"message":"设备端回非 2xx：503 Service Unavailable"})",
          R"(r1|0|x local failed EDGE_ACTION_DEVICE_UNREACHABLE t=A a=A d=x r=- {"message":"设备端不可达：…"})",
          R"(r1|0|m local failed EDGE_ACTION_DEVICE_ERROR t=A a=A d=m r=- {"message":"设备端回非 2xx：302 Found"})",
          R"(r1|0|b local succeeded - t=A a=A d=b r=- {"response":{}})",
          R"(r1|0|s local failed EDGE_ACTION_DEVICE_UNREACHABLE t=A a=A d=s r=- {"message":"设备端不可达：…"})"},
         {{"text", 1},
          {"e500", 1},
          {"e503", 1},
          {"drop", 1},
          {"moved", 1},
          {"big", 1},
          {"slow", 1}},
         {"warning automation.exec_failed: 设备 f 动作 open 失败落码 EDGE_ACTION_DEVICE_ERROR"}},
        {"a code cannot leave its path segment; a file address is never read",
         manifest(
             json::array({rule(json::array({open_action({{"code", "../admin?x=1"}})}))}),
             json::array({own("d1", "A", url("ok"), {{"capabilities", {"../admin?x=1"}}}),
                          own("d2", "A", "file:///etc", {{"capabilities", {"../admin?x=1"}}})})),
         {R"(r1|0|d1 local succeeded - t=A a=A d=d1 r=- {"response":{"opened":true}})",
          R"(r1|0|d2 local failed EDGE_ACTION_DEVICE_UNREACHABLE t=A a=A d=d2 r=- {"message":"设备端不可达：…"})"},
         {{"ok", 1}}},
        {"a password in the endpoint is masked in the success line",
         manifest(json::array({rule(open1)}),
                  json::array(
                      {own("d1", "A",
                           "http://u:s3cret@" + url("ok").substr(std::string("http://").size()))})),
         {ok_line},
         {{"ok", 1}},
         {"执行成功（端点 http://u:***@192.168.77.1"},
         {"s3cret"}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.why);
        test::TempDir dir;
        auto e = engine(dir.path(), r.hub);
        test::LogCapture logs;
        const auto before = devices_->counts();
        const auto got = EdgeAutomation::on_event(e, r.ev, r.m, r.acts);
        std::vector<std::string> lines;
        for (const auto& rec : got) lines.push_back(describe(rec));
        EXPECT_EQ(lines, r.records);
        const auto after = devices_->counts();
        for (const auto& [name, n] : r.calls)
            EXPECT_EQ(after.at(name) - before.at(name), n) << name;
        for (const auto& part : r.logs) EXPECT_GE(logs.count(part), 1u) << part;
        for (const auto& part : r.never) EXPECT_EQ(logs.count(part), 0u) << part;
        // Every record is queued in order; the base fields hold; only a call
        // of a device of this station has a start time.
        const auto queued = e->records()->pending();
        EXPECT_EQ(queued, got);
        for (const auto& rec : got) {
            EXPECT_EQ(rec.organization_id, "org1");
            EXPECT_EQ(rec.source_hub_id, "hubE");
            EXPECT_EQ(rec.hub_id, rec.route == "cross_box_relay" ? "hubE" : r.hub.value_or(""));
            EXPECT_EQ(rec.rule_version, 1);
            EXPECT_EQ(rec.event_type, "intrusion");
            EXPECT_EQ(rec.camera_id, "cam1");
            EXPECT_FALSE(rec.error_params);
            EXPECT_EQ(rec.execution_id.size(), 36u);
            const bool local_call = rec.route == "local" && rec.device_id.has_value();
            EXPECT_EQ(rec.executed_at.has_value(), local_call);
            if (rec.result && rec.result->contains("expires_at")) {
                EXPECT_EQ((*rec.result)["expires_at"], format_rfc3339_millis(clock_->now() + 900s));
            }
        }
    }
}

// One camera area, one rule with a 10 s cooldown and two actions that each
// go to the cloud; a second rule without cooldown; and a shadow rule.
TEST_F(Engine, Cooldowns) {
    const json two = json::array({open_action(), open_action({{"code", "shut"}})});
    // The same device id in both areas (ids need not be unique).
    const json cloud_extra = {{"owner", {{"kind", "cloud_direct"}}},
                              {"capabilities", {"open", "shut"}}};
    const json cloud = json::array(
        {own("d1", "A", std::nullopt, cloud_extra), own("d1", "B", std::nullopt, cloud_extra)});
    const json areas = json::array({{{"camera_id", "cam1"}, {"area_id", "A"}},
                                    {{"camera_id", "cam2"}, {"area_id", "A"}},
                                    {{"camera_id", "cam3"}, {"area_id", "B"}}});
    const auto m =
        manifest(json::array({rule(two, {{"id", "cool"}, {"cooldown_s", 10}}),
                              rule(json::array({open_action()}), {{"id", "free"}}),
                              rule(two, {{"id", "shadow"}, {"cooldown_s", 10}, {"shadow", true}})}),
                 cloud, areas);
    struct Step {
        const char* why;
        std::chrono::milliseconds advance;
        std::string camera;
        std::vector<std::string> keys;  // "rule|index|suffix status"
    };
    const Step steps[] = {
        {"the first event fires all three",
         0ms,
         "cam1",
         {"cool|0|d1 pending", "cool|1|d1 pending", "free|0|d1 pending", "shadow|0|shadow proposed",
          "shadow|1|shadow proposed"}},
        {"9.9 s later from the other camera of the area: cooling",
         9900ms,
         "cam2",
         {"cool|0|cooldown skipped", "cool|1|cooldown skipped", "free|0|d1 pending",
          "shadow|0|cooldown skipped", "shadow|1|cooldown skipped"}},
        {"another area keeps its own cooldown",
         0ms,
         "cam3",
         {"cool|0|d1 pending", "cool|1|d1 pending", "free|0|d1 pending", "shadow|0|shadow proposed",
          "shadow|1|shadow proposed"}},
        {"10.0 s after the firing (a skip kept its time)",
         100ms,
         "cam1",
         {"cool|0|d1 pending", "cool|1|d1 pending", "free|0|d1 pending", "shadow|0|shadow proposed",
          "shadow|1|shadow proposed"}},
        {"9.9 s after that firing: cooling again",
         9900ms,
         "cam1",
         {"cool|0|cooldown skipped", "cool|1|cooldown skipped", "free|0|d1 pending",
          "shadow|0|cooldown skipped", "shadow|1|cooldown skipped"}},
    };
    test::TempDir dir;
    auto e = engine(dir.path());
    int n = 0;
    for (const auto& s : steps) {
        SCOPED_TRACE(s.why);
        clock_->advance(s.advance);
        const auto got = EdgeAutomation::on_event(e, event("e" + std::to_string(++n), s.camera), m,
                                                  std::nullopt);
        std::vector<std::string> keys;
        for (const auto& r : got) {
            keys.push_back(r.idempotency_key.substr(r.idempotency_key.find('|') + 1) + " " +
                           r.status);
            if (r.status == "skipped") {
                EXPECT_EQ(r.result, (json{{"reason", "cooldown"}}));
                EXPECT_EQ(r.trigger_area_id, s.camera == "cam3" ? "B" : "A");
                EXPECT_FALSE(r.target_area_id);
            }
        }
        EXPECT_EQ(keys, s.keys);
    }
}

TEST_F(Engine, ADeliveryAgainNeverCallsTwice) {
    test::TempDir dir;
    auto e = engine(dir.path());
    const auto m_none =
        manifest(json::array({rule(json::array(
                     {open_action(),
                      open_action({{"code", "x"},
                                   {"target_zone", {{"kind", "explicit"}, {"zone_id", "Q"}}}})}))}),
                 json::array({own("d1", "A", url("e500"))}));
    const auto before = devices_->counts().at("e500");
    auto got = EdgeAutomation::on_event(e, event(), m_none, std::nullopt);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].status, "failed");
    EXPECT_EQ(got[1].idempotency_key, "e1|r1|1|none");
    test::LogCapture logs;
    got = EdgeAutomation::on_event(e, event(), m_none, std::nullopt);
    // The failed call is not retried; the "none" record comes again.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].idempotency_key, "e1|r1|1|none");
    EXPECT_EQ(logs.count("info automation.duplicate_suppressed: 幂等键 e1|r1|0|d1 已执行过——跳过"),
              1u);
    EXPECT_EQ(devices_->counts().at("e500") - before, 1u);
    EXPECT_EQ(e->records()->pending().size(), 3u);
}

// Engine A, then engine B on the same folder.
TEST_F(Engine, Restarts) {
    const auto m = manifest(json::array({rule(json::array({open_action()}), {{"cooldown_s", 60}})}),
                            json::array({own("d1", "A", url("ok"))}));
    const auto plain = manifest(json::array({rule(json::array({open_action()}))}),
                                json::array({own("d1", "A", url("ok"))}));
    const std::string key = "e1|r1|0|d1";
    auto keys_in = [](const fs::path& dir) {
        auto text = read_file(dir / kExecutedKeysFile);
        return text ? json::parse(*text) : json();
    };
    auto aside_files = [](const fs::path& dir) {
        std::vector<std::string> out;
        for (const auto& f : fs::directory_iterator(dir))
            if (f.path().filename().string().starts_with("action-executed-keys.json.unreadable-"))
                out.push_back(f.path().filename().string());
        return out;
    };

    {
        SCOPED_TRACE("a duplicate stays suppressed, the cooldown is forgotten, the outbox kept");
        test::TempDir dir;
        const auto before = devices_->counts().at("ok");
        EXPECT_EQ(EdgeAutomation::on_event(engine(dir.path()), event(), m, std::nullopt).size(),
                  1u);
        EXPECT_EQ(keys_in(dir.path()), json::array({key}));
        auto b = engine(dir.path());
        EXPECT_EQ(b->records()->pending().size(), 1u);
        // A surviving cooldown would give a "skipped" record; the rule fires
        // and its device's key is known.
        test::LogCapture logs;
        EXPECT_TRUE(EdgeAutomation::on_event(b, event(), m, std::nullopt).empty());
        EXPECT_EQ(logs.count("automation.duplicate_suppressed"), 1u);
        EXPECT_EQ(devices_->counts().at("ok") - before, 1u);
        EXPECT_TRUE(aside_files(dir.path()).empty());
    }
    for (const std::string bad : {R"({"k":1})", "7", R"(["a",1])", "[", "\xff"}) {
        SCOPED_TRACE("a keys file that does not read: " + bad);
        test::TempDir dir;
        test::write_all(dir.path() / kExecutedKeysFile, bad);
        auto e = engine(dir.path());
        EXPECT_FALSE(e->already_executed("a"));
        e->mark_executed(key);
        e->mark_executed("k2");
        const auto aside = aside_files(dir.path());
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(read_file(dir.path() / aside[0]).value_or(""), bad);
        EXPECT_EQ(keys_in(dir.path()).size(), 2u);
    }
    {
        SCOPED_TRACE("repeated keys collapse; marking a known key rewrites the file");
        test::TempDir dir;
        test::write_all(dir.path() / kExecutedKeysFile, R"(["a","a"])");
        auto e = engine(dir.path());
        e->mark_executed("a");
        EXPECT_EQ(keys_in(dir.path()), json::array({"a"}));
        EXPECT_TRUE(aside_files(dir.path()).empty());
    }
    {
        SCOPED_TRACE("the keys path a folder: the key lives in memory only");
        test::TempDir dir;
        fs::create_directories(dir.path() / kExecutedKeysFile / "inside");
        auto a = engine(dir.path());
        const auto before = devices_->counts().at("ok");
        EXPECT_EQ(EdgeAutomation::on_event(a, event(), plain, std::nullopt).size(), 1u);
        EXPECT_TRUE(a->already_executed(key));
        EXPECT_TRUE(EdgeAutomation::on_event(a, event(), plain, std::nullopt).empty());
        auto b = engine(dir.path());
        EXPECT_FALSE(b->already_executed(key));
        EXPECT_EQ(EdgeAutomation::on_event(b, event(), plain, std::nullopt).size(), 1u);
        EXPECT_EQ(devices_->counts().at("ok") - before, 2u);
    }
    {
        SCOPED_TRACE("the outbox path a folder: the warning, the record still returned");
        test::TempDir dir;
        fs::create_directories(dir.path() / ActionRecordQueue::kFileName / "inside");
        test::LogCapture logs;
        const auto got = EdgeAutomation::on_event(engine(dir.path()), event(), m, std::nullopt);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(
            logs.count("warning automation.record_persist: 执行留痕落盘失败（内存队列保留）："),
            1u);
    }
}

// Two cameras of one area race for one rule with a 60 s cooldown: exactly
// one fires each round.
TEST_F(Engine, OneFiringPerCooldownUnderRace) {
    test::TempDir dir;
    auto e = engine(dir.path());
    const json areas = json::array(
        {{{"camera_id", "cam1"}, {"area_id", "A"}}, {{"camera_id", "cam2"}, {"area_id", "A"}}});
    const auto m = manifest(
        json::array({rule(json::array({open_action()}), {{"cooldown_s", 60}, {"shadow", true}})}),
        json::array(), areas);
    constexpr int kRounds = 200;
    std::array<std::vector<std::string>, 2> statuses;
    std::barrier sync(2);
    // Between rounds: the cooldown runs out, and the round's records leave
    // the outbox so that no round rewrites a long file.
    std::barrier next(2, [&]() noexcept {
        clock_->advance(61s);
        std::set<std::string> keys;
        for (const auto& r : e->records()->pending()) keys.insert(r.idempotency_key);
        e->records()->ack_keys(keys);
    });
    auto worker = [&](int i) {
        for (int round = 0; round < kRounds; ++round) {
            sync.arrive_and_wait();
            const auto got = EdgeAutomation::on_event(
                e, event(fmt::format("e{}-{}", i, round), i == 0 ? "cam1" : "cam2"), m,
                std::nullopt);
            statuses[i].push_back(got.size() == 1 ? got[0].status : "?");
            next.arrive_and_wait();
        }
    };
    {
        spdlog::level::level_enum old = spdlog::get_level();
        spdlog::set_level(spdlog::level::warn);
        std::jthread a(worker, 0), b(worker, 1);
        a.join();
        b.join();
        spdlog::set_level(old);
    }
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        std::multiset<std::string> seen{statuses[0][round], statuses[1][round]};
        EXPECT_EQ(seen, (std::multiset<std::string>{"proposed", "skipped"}));
    }
}

}  // namespace
}  // namespace plenwarth
