#pragma once
// The edge automation engine as the detection runtime sees it. This is its
// least form: it keeps its folder and the hub id, reads the applied
// automations file, and takes the events handed to it (keeping the last one)
// without running rules or actions yet, so it returns no action records.
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "automation/action_record.hpp"
#include "automation/applied_activations.hpp"

namespace plenwarth {

inline constexpr const char* kAppliedAutomationsFile = "automations-applied.json";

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

// The content of the applied automations file: its JSON object.
struct ManifestAutomations {
    nlohmann::json content = nlohmann::json::object();
};

// Reads <folder>/automations-applied.json; a missing or unreadable file, or
// one that is not a single JSON object, gives nothing. Never fails.
std::optional<ManifestAutomations> load_applied_automations(const std::filesystem::path& folder);

// Thread-safe: shared by every camera worker's sink and the cloud sync.
class EdgeAutomation {
public:
    // Over the detection runtime's folder with a hub id (may be empty).
    // Never fails.
    static std::shared_ptr<EdgeAutomation> create(std::filesystem::path folder, std::string hub_id);
    EdgeAutomation(std::filesystem::path folder, std::string hub_id)
        : folder_(std::move(folder)),
          records_(ActionRecordQueue::open(folder_)),
          hub_id_(std::move(hub_id)) {}

    // Replaces the hub id stamped into new action records.
    void set_hub_id(std::string hub_id);
    std::string hub_id() const;

    // Runs the applied rules for `event` and returns its action records.
    // This form runs none: it keeps the event and returns an empty list.
    // Never fails its caller.
    static std::vector<EdgeActionRecord> on_event(
        const std::shared_ptr<EdgeAutomation>& engine, const AutomationEvent& event,
        const ManifestAutomations& automations,
        const std::optional<AppliedActivations>& activations);

    // The last event handed to on_event, with the activations it came with
    // (for tests).
    std::optional<AutomationEvent> last_event() const;
    bool last_had_activations() const;

    const std::filesystem::path& folder() const { return folder_; }
    // The outbox of the engine's action records (in its folder).
    const std::shared_ptr<ActionRecordQueue>& records() const { return records_; }

private:
    std::filesystem::path folder_;
    std::shared_ptr<ActionRecordQueue> records_;
    mutable std::mutex mu_;
    std::string hub_id_;                         // guarded by mu_
    std::optional<AutomationEvent> last_event_;  // guarded by mu_
    bool last_had_activations_ = false;          // guarded by mu_
};

}  // namespace plenwarth
