/*
 * Turns one vision event into action records. on_event checks the activations, finds the camera's
 * area and hands each enabled rule whose trigger and condition match to run_rule. That applies
 * cooldown and shadow mode, then run_action picks the devices and run_device calls a device of
 * this hub or writes a ticket for another route. Records go to the outbox and to the returned
 * list. Executed keys, held in memory and in a JSON file, suppress a repeat for the same event,
 * rule, action and device; exec_mu_ guards them and the cooldown times, hub_mu_ the hub id.
 */
#include "automation/edge_automation.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <system_error>

#include "base/atomic_file.hpp"
#include "base/crypto.hpp"
#include "base/debug_quote.hpp"
#include "base/json_io.hpp"
#include "base/log_field.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "logging/logging.hpp"

namespace plenwarth {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view kVisionPrefix = "vision.";

// Elements that are not strings are passed over; the is_string test must come first because
// get_ref throws on another type.
bool has_string(const json& list, const std::string& want) {
    return std::any_of(list.begin(), list.end(), [&](const json& e) {
        return e.is_string() && e.get_ref<const std::string&>() == want;
    });
}

bool text_test(const json& value, const std::string& want) {
    return value.is_string() && value.get_ref<const std::string&>() == want;
}

// Subset test: each wanted member must be in the detail with the same value, and further detail
// members do not matter. {"zone":1} accepts {"zone":1,"n":2} but not {"zone":1.0}. An empty wanted
// object accepts any detail, even one that is not an object, because the loop never runs.
bool detail_test(const json& wanted, const json& detail) {
    if (!wanted.is_object()) return false;
    for (const auto& [name, value] : wanted.items()) {
        if (!detail.is_object()) return false;
        const auto it = detail.find(name);
        if (it == detail.end() || !json_same(*it, value)) return false;
    }
    return true;
}

// Where an action's devices must stand.
struct ZoneConstraint {
    enum class Kind { Zone, Any, None } kind = Kind::Any;
    std::string zone;
    // A device without an area passes only under Any; None admits no device at all.
    bool admits(const EdgeDevice& d) const {
        return kind == Kind::Any || (kind == Kind::Zone && d.area_id && *d.area_id == zone);
    }
};

// An explicit target zone wins over the trigger area. Without one, the trigger area binds the
// action, whether it asked to follow or named no target zone. With no trigger area either, an
// action that asked to follow gets None and so no device, while one without a target zone may use
// devices anywhere.
ZoneConstraint zone_constraint(const EdgeAction& action,
                               const std::optional<std::string>& trigger_area) {
    if (action.target_zone && action.target_zone->kind == TargetZone::Kind::Explicit)
        return {ZoneConstraint::Kind::Zone, action.target_zone->zone_id};
    if (trigger_area) return {ZoneConstraint::Kind::Zone, *trigger_area};
    return {action.target_zone ? ZoneConstraint::Kind::None : ZoneConstraint::Kind::Any, {}};
}

bool names_device(const EdgeDevice& d, const std::string& ref) {
    return d.device_id == ref || d.device_code == ref;
}

bool capable(const EdgeDevice& d, const std::string& code) {
    return std::find(d.capabilities.begin(), d.capabilities.end(), code) != d.capabilities.end();
}

// The index is the action's place in the rule, so two equal actions of one rule get different
// keys. Event "e1", rule "r1", first action, device "d7" give "e1|r1|0|d7". These strings are
// stored in the executed-keys file, so changing the format makes keys already stored there stop
// matching.
std::string key_of(const AutomationEvent& event, const EdgeRule& rule, std::size_t index,
                   std::string_view suffix) {
    return fmt::format("{}|{}|{}|{}", event.event_id, rule.id, index, suffix);
}

}  // namespace

bool trigger_matches(const EdgeRule& rule, std::string_view event_type) {
    if (rule.trigger_source != default_trigger_source()) return false;
    // The prefix is taken off the rule's code only, so "vision.fall" and "fall" both match the
    // event type "fall", while an event type that itself carries the prefix matches neither.
    auto matches = [&](std::string_view code) {
        if (code.size() >= kVisionPrefix.size() && code.starts_with(kVisionPrefix))
            code.remove_prefix(kVisionPrefix.size());
        return code == event_type;
    };
    if (std::any_of(rule.trigger_codes.begin(), rule.trigger_codes.end(), matches)) return true;
    // The single code is a further alternative beside the list. An empty one counts as not set and
    // must not match an event with an empty type.
    return !rule.trigger_code.empty() && matches(rule.trigger_code);
}

bool condition_matches(const json& condition, const AutomationEvent& event) {
    // A condition that is null or otherwise not an object places no limit on the rule.
    if (!condition.is_object()) return true;
    // All members must hold, so the first failing one decides. A key without a branch below leaves
    // pass true and does not restrict the rule. A known key with a value of the wrong type fails,
    // for example a plain string under "camera_id_in".
    for (const auto& [key, value] : condition.items()) {
        bool pass = true;
        if (key == "camera_id")
            pass = text_test(value, event.camera_id);
        else if (key == "camera_id_in")
            pass = value.is_array() && has_string(value, event.camera_id);
        else if (key == "severity")
            pass = text_test(value, event.severity);
        else if (key == "severity_in")
            pass = value.is_array() && has_string(value, event.severity);
        else if (key == "entity_key" || key == "entity_key_eq")
            pass = text_test(value, event.entity_key);
        else if (key == "detail_eq")
            pass = detail_test(value, event.detail);
        if (!pass) return false;
    }
    return true;
}

// Stricter than the library's ==, which compares numbers by value across types: here the integer 1
// and the float 1.0 differ. Objects and arrays are walked by hand so that the same strictness
// reaches nested values.
bool json_same(const json& a, const json& b) {
    const bool a_int = a.is_number_integer(), b_int = b.is_number_integer();
    if (a_int || b_int) {
        if (!(a_int && b_int)) return false;
        // number_integer and number_unsigned are both integers.
        if (a.is_number_unsigned() && b.is_number_unsigned())
            return a.get<std::uint64_t>() == b.get<std::uint64_t>();
        // Mixed signedness: the sign is tested before the cast, since -1 cast to 64 unsigned bits
        // would equal 18446744073709551615. A signed 5 and an unsigned 5 are the same.
        if (a.is_number_unsigned() != b.is_number_unsigned()) {
            const json& s = a.is_number_unsigned() ? b : a;
            const json& u = a.is_number_unsigned() ? a : b;
            return s.get<std::int64_t>() >= 0 &&
                   static_cast<std::uint64_t>(s.get<std::int64_t>()) == u.get<std::uint64_t>();
        }
        return a.get<std::int64_t>() == b.get<std::int64_t>();
    }
    // Two integers never get this far, so signed and unsigned storage cannot be mistaken for a
    // type difference here.
    if (a.type() != b.type()) return false;
    if (a.is_object()) {
        // With equal sizes, finding each member of a in b is enough; b cannot hold an extra one.
        if (a.size() != b.size()) return false;
        for (const auto& [name, value] : a.items()) {
            const auto it = b.find(name);
            if (it == b.end() || !json_same(value, *it)) return false;
        }
        return true;
    }
    if (a.is_array()) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!json_same(a[i], b[i])) return false;
        return true;
    }
    return a == b;
}

// ---- construction -------------------------------------------------------

std::shared_ptr<EdgeAutomation> EdgeAutomation::create(fs::path folder, std::string hub_id,
                                                       std::shared_ptr<Clock> clock) {
    return with_client(std::move(folder), std::move(hub_id),
                       std::make_shared<HttpActionClient>(HttpClient()), std::move(clock));
}

std::shared_ptr<EdgeAutomation> EdgeAutomation::with_client(
    fs::path folder, std::string hub_id, std::shared_ptr<const ActionDeviceClient> client,
    std::shared_ptr<Clock> clock) {
    return std::make_shared<EdgeAutomation>(std::move(folder), std::move(hub_id), std::move(client),
                                            std::move(clock));
}

// A null clock falls back to the system clock. The outbox is opened from folder_ and clock_, so
// both must stay declared before records_ in the class, as members are initialised in declaration
// order. The body then loads the executed keys; no failure there stops construction, it only
// leaves the set empty.
EdgeAutomation::EdgeAutomation(fs::path folder, std::string hub_id,
                               std::shared_ptr<const ActionDeviceClient> client,
                               std::shared_ptr<Clock> clock)
    : folder_(std::move(folder)),
      client_(std::move(client)),
      clock_(clock ? std::move(clock) : system_clock()),
      records_(ActionRecordQueue::open(folder_, clock_)),
      hub_id_(std::move(hub_id)) {
    exec_.keys_path = folder_ / kExecutedKeysFile;
    auto text = read_file(exec_.keys_path);
    if (!text) {
        // A missing file is the normal first start. Any other read error sets the flag that makes
        // mark_executed copy the file aside before overwriting it.
        exec_.keys_unreadable = text.error() != std::errc::no_such_file_or_directory;
        return;
    }
    // Text that is not UTF-8 is turned into a failure without being parsed, so the test below
    // handles it like broken JSON.
    auto value = is_valid_utf8(*text) ? rec::parse_json_value(*text)
                                      : Result<json>(fail(std::string("not UTF-8")));
    // All or nothing: a single element that is not a string, as in ["a",1], makes the whole file
    // count as unreadable and no key is taken from it.
    const bool strings =
        value && value->is_array() &&
        std::all_of(value->begin(), value->end(), [](const json& e) { return e.is_string(); });
    if (!strings) {
        exec_.keys_unreadable = true;
        return;
    }
    for (auto& e : *value) add_key(exec_, e.get_ref<const std::string&>());
}

void EdgeAutomation::set_hub_id(std::string hub_id) {
    std::unique_lock lock(hub_mu_);
    hub_id_ = std::move(hub_id);
}

// Returns a copy made under the lock, since set_hub_id may replace the string at any time.
std::string EdgeAutomation::hub_id() const {
    std::shared_lock lock(hub_mu_);
    return hub_id_;
}

// ---- executed keys and cooldowns -------------------------------------------

bool EdgeAutomation::already_executed(const std::string& key) const {
    std::lock_guard lock(exec_mu_);
    return exec_.executed.contains(key);
}

// Keeps keys_text as the finished JSON array of the set, so marking a key appends to the text
// instead of serialising all keys again. The caller holds exec_mu_, except in the constructor,
// where the engine is not shared yet. A key already in the set changes nothing.
void EdgeAutomation::add_key(ExecutorState& state, const std::string& key) {
    if (!state.executed.insert(key).second) return;
    std::string quoted;
    try {
        quoted = json(key).dump();
    } catch (const json::exception&) {
        return;  // not UTF-8: known in memory, never written
    }
    // Opens the array by dropping its "]", then closes it again. From "[]" the key a gives ["a"];
    // from there the key b gives ["a","b"]. A size above 1 means that more than "[" is left, so a
    // comma is due. The text must therefore always end in "]".
    state.keys_text.pop_back();
    if (state.keys_text.size() > 1) state.keys_text += ',';
    state.keys_text += quoted;
    state.keys_text += ']';
}

// The key enters the set before the file is written and the write's result is dropped, so after a
// failed write the key still suppresses repeats in this process, and the next successful write
// includes it.
void EdgeAutomation::mark_executed(const std::string& key) {
    std::lock_guard lock(exec_mu_);
    add_key(exec_, key);
    // The copy has to come before the write below, which replaces the old content. Clearing the
    // flag limits this to the first rewrite.
    if (exec_.keys_unreadable) {
        exec_.keys_unreadable = false;
        keep_unreadable_copy(exec_.keys_path, clock_->now());
    }
    fs::path tmp = exec_.keys_path;
    tmp += ".tmp";
    (void)write_file_via(exec_.keys_path, tmp, exec_.keys_text);
}

// Tests and starts the cooldown under one lock, so of two events arriving together only one gets
// through. A false answer starts a new period; a true one leaves the old start time alone, so
// steady events do not prolong the cooldown. The times live in memory only.
bool EdgeAutomation::in_cooldown(const std::string& rule_key, std::uint64_t cooldown_s) {
    std::lock_guard lock(exec_mu_);
    const MonoTime now = clock_->mono();
    const auto it = exec_.cooldowns.find(rule_key);
    if (it != exec_.cooldowns.end()) {
        // The cast drops fractions: with a cooldown of 60, 59.9 seconds count as 59 and still
        // block, and 60.0 pass. The monotonic clock keeps changes of the wall time out of this.
        const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - it->second);
        if (static_cast<std::uint64_t>(elapsed.count()) < cooldown_s) return true;
    }
    exec_.cooldowns[rule_key] = now;
    return false;
}

// ---- records ----------------------------------------------------------------

EdgeActionRecord EdgeAutomation::base_record(const AutomationEvent& event,
                                             const EdgeRule& rule) const {
    EdgeActionRecord r;
    r.execution_id = uuid_v4();
    r.organization_id = event.organization_id;
    // hub_id is this engine's hub at the moment of the record, source_hub_id the hub named by the
    // event; the two may differ.
    r.hub_id = hub_id();
    r.source_hub_id = event.hub_id;
    r.rule_id = rule.id;
    r.rule_version = rule.current_version;
    r.event_id = event.event_id;
    r.event_type = event.event_type;
    r.camera_id = event.camera_id;
    r.route = "local";
    r.status = "pending";
    return r;
}

// The outbox gets a copy and the caller the original, so the returned list holds what was queued,
// in the same order.
void EdgeAutomation::emit(std::vector<EdgeActionRecord>& out, EdgeActionRecord record) const {
    records_->enqueue(record);
    out.push_back(std::move(record));
}

// ---- the event path ---------------------------------------------------------

std::vector<EdgeActionRecord> EdgeAutomation::on_event(
    const std::shared_ptr<EdgeAutomation>& engine, const AutomationEvent& event,
    const ManifestAutomations& automations, const std::optional<AppliedActivations>& activations) {
    if (!engine) return {};
    std::vector<EdgeActionRecord> out;
    // Without an activations value there is no gate and rules run for any event. With one, an item
    // must match both camera and detector, so an empty item list blocks every event.
    if (activations) {
        const auto& items = activations->items;
        const bool subscribed = std::any_of(items.begin(), items.end(), [&](const auto& item) {
            return item.camera_id == event.camera_id && item.detector_code == event.detector_code;
        });
        if (!subscribed) {
            spdlog::info(
                "automation.blocked_unsubscribed: 事件 {}（{}／相机 {}／检测器 "
                "{}）无已应用激活项——零动作",
                log_field(event.event_id), log_field(event.event_type), log_field(event.camera_id),
                log_field(event.detector_code));
            return out;
        }
    }
    std::optional<std::string> trigger_area;
    const auto& areas = automations.camera_areas;
    const auto area = std::find_if(areas.begin(), areas.end(), [&](const CameraArea& a) {
        return a.camera_id == event.camera_id;
    });
    if (area != areas.end()) {
        trigger_area = area->area_id;
        spdlog::info("automation.area_resolved: 相机 {} → 触发区域 {}（事件 {}）",
                     log_field(event.camera_id), log_field(area->area_id),
                     log_field(event.event_id));
    } else {
        // An unknown area does not end the event: actions with an explicit zone, or with no target
        // zone at all, can still find devices.
        spdlog::warn(
            "automation.area_unknown: 相机 {} 无区域登记（事件 "
            "{}）——动作只能靠显式目标区域/设备引用命中",
            log_field(event.camera_id), log_field(event.event_id));
    }
    for (const EdgeRule& rule : automations.rules) {
        if (!rule.enabled || !trigger_matches(rule, event.event_type)) continue;
        if (!condition_matches(rule.condition, event)) {
            spdlog::debug("automation.rule_skipped: 规则 {} 条件未命中（事件 {}）",
                          log_field(rule.id), log_field(event.event_id));
            continue;
        }
        // Rules run one after another on the calling thread, local device calls included, so out
        // keeps rule order.
        engine->run_rule(out, event, rule, automations, trigger_area);
    }
    return out;
}

void EdgeAutomation::run_rule(std::vector<EdgeActionRecord>& out, const AutomationEvent& event,
                              const EdgeRule& rule, const ManifestAutomations& automations,
                              const std::optional<std::string>& trigger_area) {
    // Cooldown and shadow records: one per action, never deduplicated.
    auto per_action = [&](std::string_view suffix, std::string_view status, const json& result) {
        // One record per action even though no device was chosen. The suffix stands where the
        // device id would be, which keeps these keys apart from those of real runs:
        // "e1|r1|0|cooldown".
        for (std::size_t i = 0; i < rule.actions.size(); ++i) {
            EdgeActionRecord r = base_record(event, rule);
            r.action_code = rule.actions[i].code;
            r.trigger_area_id = trigger_area;
            r.status = status;
            r.result = result;
            r.idempotency_key = key_of(event, rule, i, suffix);
            emit(out, std::move(r));
        }
    };
    // The cooldown counts per rule and trigger area, so one rule can fire in two areas
    // independently; cameras without an area share the key "r1|". A cooldown of 0 skips the call
    // and stores no time. This comes before the shadow test, so a shadow rule also starts and
    // obeys its cooldown.
    if (rule.cooldown_s > 0 &&
        in_cooldown(fmt::format("{}|{}", rule.id, trigger_area.value_or("")), rule.cooldown_s)) {
        per_action("cooldown", "skipped", json{{"reason", "cooldown"}});
        return;
    }
    if (rule.shadow) {
        per_action("shadow", "proposed", json{{"shadow", true}});
        return;
    }
    for (std::size_t i = 0; i < rule.actions.size(); ++i)
        run_action(out, event, rule, i, rule.actions[i], automations, trigger_area);
}

void EdgeAutomation::run_action(std::vector<EdgeActionRecord>& out, const AutomationEvent& event,
                                const EdgeRule& rule, std::size_t index, const EdgeAction& action,
                                const ManifestAutomations& automations,
                                const std::optional<std::string>& trigger_area) {
    const ZoneConstraint zone = zone_constraint(action, trigger_area);
    // Set only under a Zone constraint, so the record shows the area that actually limited the
    // choice, and null for both Any and None.
    const std::optional<std::string> target_area =
        zone.kind == ZoneConstraint::Kind::Zone ? std::optional(zone.zone) : std::nullopt;
    const bool follows =
        !action.target_zone || action.target_zone->kind == TargetZone::Kind::FollowTriggerZone;
    const std::optional<std::string> device_ref = action.device_ref();

    // Pointers into automations.devices, valid because the manifest is const here and outlives
    // this call.
    std::vector<const EdgeDevice*> candidates;
    for (const EdgeDevice& d : automations.devices) {
        // A device reference replaces the capability test: a named device is taken even if it does
        // not list the action's code. The zone limit applies in both cases.
        const bool named = device_ref ? names_device(d, *device_ref) : capable(d, action.code);
        if (named && zone.admits(d)) candidates.push_back(&d);
    }
    // Logging only: lists the capable devices that the zone kept out and does not touch the
    // candidates.
    if (!device_ref && target_area) {
        for (const EdgeDevice& d : automations.devices) {
            if (!capable(d, action.code) || (d.area_id && *d.area_id == *target_area)) continue;
            spdlog::debug(
                "automation.device_area_miss: 设备 {} 区域 {} ≠ 目标区域 {}——不命中（动作 {}）",
                log_field(d.device_id), log_field(debug_optional_quoted(d.area_id)),
                log_field(debug_optional_quoted(target_area)), log_field(action.code));
        }
    }
    spdlog::info(
        "automation.area_resolved: 规则 {} 动作 {} 目标区域 {}（跟随触发={}）→ 候选设备 {} 台",
        log_field(rule.id), log_field(action.code), log_field(debug_optional_quoted(target_area)),
        follows, candidates.size());

    EdgeActionRecord base = base_record(event, rule);
    base.action_code = action.code;
    base.trigger_area_id = trigger_area;
    base.target_area_id = target_area;
    base.device_ref = device_ref;
    if (candidates.empty()) {
        // The reason is refined from general to specific. None means the action follows a trigger
        // area that is not known. If the reference does name a listed device, the zone must have
        // excluded it, hence the conflict. Otherwise, such as for an unlisted reference or no
        // capable device in the area, "zone_empty" stands.
        std::string reason = "zone_empty";
        if (zone.kind == ZoneConstraint::Kind::None)
            reason = "follow_unresolved";
        else if (device_ref &&
                 std::any_of(automations.devices.begin(), automations.devices.end(),
                             [&](const EdgeDevice& d) { return names_device(d, *device_ref); }))
            reason = "zone_device_ref_conflict";
        json result{{"reason", reason}};
        if (target_area) result["zone_id"] = *target_area;
        base.status = "failed";
        base.error_code = "zone_no_eligible_device";
        base.result = std::move(result);
        // "none" takes the device's place in the key. This record does not pass through
        // run_device, so its key is neither checked against nor added to the executed set.
        base.idempotency_key = key_of(event, rule, index, "none");
        emit(out, std::move(base));
        return;
    }
    for (const EdgeDevice* d : candidates) {
        // Each device gets its own copy with a fresh execution id, because base carries one id
        // that would otherwise repeat. Its key ends in the device id, so one device's earlier run
        // does not suppress the others.
        EdgeActionRecord r = base;
        r.execution_id = uuid_v4();
        r.idempotency_key = key_of(event, rule, index, d->device_id);
        run_device(out, std::move(r), *d, action, event);
    }
}

void EdgeAutomation::run_device(std::vector<EdgeActionRecord>& out, EdgeActionRecord record,
                                const EdgeDevice& device, const EdgeAction& action,
                                const AutomationEvent& event) {
    const std::string key = record.idempotency_key;
    // A suppressed repeat leaves no record, neither in the outbox nor in the returned list.
    if (already_executed(key)) {
        spdlog::info("automation.duplicate_suppressed: 幂等键 {} 已执行过——跳过", log_field(key));
        return;
    }
    record.device_id = device.device_id;
    const auto& owner = device.owner;
    // Read once, so the comparison and the log line below use the same id even if set_hub_id runs
    // in between.
    const std::string own_hub = hub_id();
    // The owner's kind is tested before its hub id: desktop hubs and cloud devices take their own
    // routes whatever hub id they carry, and only the remaining kind is compared with this hub.
    if (owner.kind == DeviceOwner::Kind::DesktopHub) {
        record.route = "hub_claim";
        record.status = "pending";
        record.result = json{{"edge_status", "awaiting_hub_claim"},
                             {"target_hub_id", owner.hub_id},
                             {"params", action.params}};
        spdlog::info(
            "automation.route_hub_claim: 设备 {} 归属桌面 Hub {}——只记待领取（云端现行链）",
            log_field(device.device_id), log_field(owner.hub_id));
    } else if (owner.kind == DeviceOwner::Kind::CloudDirect) {
        // No call is made here; the parameters travel in the result so that the send can be done
        // from the record.
        record.route = "cloud_direct";
        record.status = "pending";
        record.result = json{{"edge_status", "awaiting_cloud_send"}, {"params", action.params}};
    } else if (owner.hub_id != own_hub) {
        record.route = "cross_box_relay";
        record.status = "pending";
        // Replaces the engine's hub id from base_record with the event's hub; the hub that owns
        // the device goes into target_hub_id.
        record.hub_id = event.hub_id;
        record.result = json{{"edge_status", "pending_relay"},
                             {"target_hub_id", owner.hub_id},
                             {"expires_at", format_rfc3339_millis(clock_->now() + kCrossBoxExpiry)},
                             {"params", action.params}};
        spdlog::info(
            "automation.route_cross_box: 设备 {} 归属盒 {} ≠ 本盒 {}——落 pending_relay "
            "票待云端中转",
            log_field(device.device_id), log_field(owner.hub_id), log_field(own_hub));
    } else {
        record.route = "local";
        execute_local(record, device, action.params);
    }
    // Reached by all four routes and after a failed local call too, so the key stands for handled,
    // not succeeded: a failed call is not repeated when the same event comes again.
    mark_executed(key);
    emit(out, std::move(record));
}

void EdgeAutomation::execute_local(EdgeActionRecord& record, const EdgeDevice& device,
                                   const json& params) const {
    // Set before the checks, so a device that was never called also carries a time.
    record.executed_at = now_rfc(*clock_);
    // A device not called at all.
    auto unreachable = [&](std::string_view reason) {
        record.status = "failed";
        record.error_code = kDeviceUnreachable;
        record.result = json{{"reason", reason}};
    };
    if (device.health_status == "offline") {
        unreachable("device_offline");
        spdlog::warn(
            "automation.exec_failed: 设备 {} 登记为离线——落 EDGE_ACTION_DEVICE_UNREACHABLE",
            log_field(device.device_id));
        return;
    }
    // An absent endpoint and an empty one are the same case; the test also guards the dereference
    // in the call below.
    if (!device.endpoint || device.endpoint->empty()) {
        unreachable("endpoint_missing");
        spdlog::warn(
            "automation.exec_failed: 设备 {} 无本地执行端点——落 EDGE_ACTION_DEVICE_UNREACHABLE",
            log_field(device.device_id));
        return;
    }
    auto outcome = client_->execute(*device.endpoint, record.action_code, params);
    if (outcome) {
        record.status = "succeeded";
        // The response is moved out of outcome, which must not be read for its value afterwards.
        record.result = json{{"response", std::move(*outcome)}};
        // The endpoint goes through mask_secrets because a device address may carry credentials
        // that do not belong in the log.
        spdlog::info("automation.executed: 设备 {} 动作 {} 执行成功（端点 {}）",
                     log_field(device.device_id), log_field(record.action_code),
                     log_field(mask_secrets(*device.endpoint)));
        return;
    }
    record.status = "failed";
    // The client's own error code is passed on, so a call that was tried and failed can carry a
    // different code from the checks above, which set kDeviceUnreachable.
    record.error_code = outcome.error().code;
    record.result = json{{"message", outcome.error().message}};
    spdlog::warn("automation.exec_failed: 设备 {} 动作 {} 失败落码 {}", log_field(device.device_id),
                 log_field(record.action_code), outcome.error().code);
}

}  // namespace plenwarth
