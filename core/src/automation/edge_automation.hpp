#pragma once
// The edge automation engine: turns one vision event into actions on edge
// devices, following the applied automation manifest.
//
// For each event the detection runtime reads the manifest and calls
// on_event inline in the camera's worker thread (device calls included).
// Every rule that fires yields records: "skipped" inside its cooldown,
// "proposed" in shadow mode, "failed" when no device qualifies, and one per
// candidate device: routed to a desktop hub, the cloud or another station,
// or executed here. Every record goes to the action record outbox (which the
// vision cloud sync drains) and back to the caller.
//
// A per-device outcome is final for its key "{event}|{rule}|{index}|{device}":
// the key is kept in "action-executed-keys.json" so that the same event
// delivered again never calls a device twice, also after a restart.
// Cooldowns ("{rule}|{area}", whole seconds on the station clock) live in
// memory only.
//
// Thread-safe: shared by every camera worker and the cloud sync. The
// executor lock is held for one cooldown check, one key lookup or one key
// mark (with its file write), never across a device call or a record's
// hand-off to the outbox.
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "automation/action_client.hpp"
#include "automation/action_record.hpp"
#include "automation/applied_activations.hpp"
#include "automation/manifest.hpp"
#include "base/clock.hpp"

namespace plenwarth {

inline constexpr const char* kExecutedKeysFile = "action-executed-keys.json";
// How long a record for another station waits for the cloud to relay it.
inline constexpr std::chrono::seconds kCrossBoxExpiry{900};

// The vision event handed to the engine.
struct AutomationEvent {
    std::string event_id;
    std::string event_type;
    std::string detector_code;
    std::string camera_id;
    std::string organization_id;
    std::string hub_id;  // empty when unknown
    std::string severity;
    std::string entity_key;
    nlohmann::json detail;
    bool operator==(const AutomationEvent&) const = default;
};

// Whether the rule listens to "vision" and one of its trigger codes (a
// "vision." prefix dropped from codes of 7 or more characters) equals
// `event_type`.
bool trigger_matches(const EdgeRule& rule, std::string_view event_type);
// Whether every test of a condition object passes for the event; any value
// other than a non-empty object places no condition.
bool condition_matches(const nlohmann::json& condition, const AutomationEvent& event);
// JSON values equal in type and content: an integer never equals a number
// written with a fraction; object members compare regardless of order.
bool json_same(const nlohmann::json& a, const nlohmann::json& b);

class EdgeAutomation {
public:
    // Over the detection runtime's folder with a hub id (may be empty), the
    // devices called over HTTP. Never fails.
    static std::shared_ptr<EdgeAutomation> create(std::filesystem::path folder, std::string hub_id,
                                                  std::shared_ptr<Clock> clock = system_clock());
    // The same with a device client of the caller's choice. Loads the outbox
    // and the executed keys of `folder`: a keys file that does not read is
    // an empty set, and is copied aside once before its first rewrite.
    static std::shared_ptr<EdgeAutomation> with_client(
        std::filesystem::path folder, std::string hub_id,
        std::shared_ptr<const ActionDeviceClient> client,
        std::shared_ptr<Clock> clock = system_clock());

    // This station's hub id, stamped into new records and deciding which
    // "edge_box" devices are called here.
    void set_hub_id(std::string hub_id);
    std::string hub_id() const;

    // Runs the applied rules for `event` and returns every record emitted,
    // in order (each already in the outbox). Blocks for the device calls.
    // Never fails its caller.
    static std::vector<EdgeActionRecord> on_event(
        const std::shared_ptr<EdgeAutomation>& engine, const AutomationEvent& event,
        const ManifestAutomations& automations,
        const std::optional<AppliedActivations>& activations);

    // The template of every record of `rule` for `event`.
    EdgeActionRecord base_record(const AutomationEvent& event, const EdgeRule& rule) const;
    // Hands `record` to the outbox and appends it to `out`.
    void emit(std::vector<EdgeActionRecord>& out, EdgeActionRecord record) const;

    bool already_executed(const std::string& key) const;
    // Adds `key` to the executed set and rewrites the keys file through
    // "action-executed-keys.json.tmp"; a failed write is silent and the key
    // stays known in memory.
    void mark_executed(const std::string& key);

    const std::filesystem::path& folder() const { return folder_; }
    // The outbox of the engine's action records (in its folder).
    const std::shared_ptr<ActionRecordQueue>& records() const { return records_; }

    EdgeAutomation(std::filesystem::path folder, std::string hub_id,
                   std::shared_ptr<const ActionDeviceClient> client, std::shared_ptr<Clock> clock);

private:
    struct ExecutorState {
        std::map<std::string, MonoTime> cooldowns;  // rule key -> last firing
        std::unordered_set<std::string> executed;
        std::filesystem::path keys_path;
        // The file's text for `executed`, kept in step with it: a new key is
        // appended instead of the whole set written out again.
        std::string keys_text = "[]";
        // The keys file did not read at start: copy it aside before the
        // first rewrite replaces it.
        bool keys_unreadable = false;
    };

    // Adds `key` to the set and, when new, to the file's text.
    static void add_key(ExecutorState& state, const std::string& key);
    // Whether the rule is inside its cooldown; when not, its firing time is
    // stored (one critical section).
    bool in_cooldown(const std::string& rule_key, std::uint64_t cooldown_s);
    void run_rule(std::vector<EdgeActionRecord>& out, const AutomationEvent& event,
                  const EdgeRule& rule, const ManifestAutomations& automations,
                  const std::optional<std::string>& trigger_area);
    void run_action(std::vector<EdgeActionRecord>& out, const AutomationEvent& event,
                    const EdgeRule& rule, std::size_t index, const EdgeAction& action,
                    const ManifestAutomations& automations,
                    const std::optional<std::string>& trigger_area);
    void run_device(std::vector<EdgeActionRecord>& out, EdgeActionRecord record,
                    const EdgeDevice& device, const EdgeAction& action,
                    const AutomationEvent& event);
    // Runs the action on a device of this station and writes the outcome
    // into `record`.
    void execute_local(EdgeActionRecord& record, const EdgeDevice& device,
                       const nlohmann::json& params) const;

    std::filesystem::path folder_;
    std::shared_ptr<const ActionDeviceClient> client_;
    std::shared_ptr<Clock> clock_;
    std::shared_ptr<ActionRecordQueue> records_;
    mutable std::shared_mutex hub_mu_;
    std::string hub_id_;  // guarded by hub_mu_
    mutable std::mutex exec_mu_;
    ExecutorState exec_;  // guarded by exec_mu_
};

}  // namespace plenwarth
