#pragma once
// The applied automation manifest ("automations-applied.json" in the vision
// pack folder): the rules that turn vision events into device actions, the
// edge devices those actions may drive, and the map from cameras to areas.
// The station only reads it, anew for every event.
//
// Reading: every record is a JSON object (or the array of its values in
// field order, surplus values refused); keys a record does not list are
// skipped; a listed key given twice, a value of another JSON type (null only
// where listed), an integer with a fraction or exponent, a negative unsigned
// value or a missing required key makes the whole file unreadable. The two
// owner and zone variants carry their variant in a "kind" member that may
// stand anywhere among the members.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_io.hpp"
#include "base/record.hpp"

namespace plenwarth {

inline constexpr const char* kAppliedAutomationsFile = "automations-applied.json";
// A larger file, or one nested deeper, is not read: it is read on every event.
inline constexpr std::size_t kManifestMaxBytes = 8u << 20;
inline constexpr std::size_t kManifestMaxDepth = 64;

// The source a rule listens to when it names none.
std::string default_trigger_source();

// Where an action's target devices stand.
struct TargetZone {
    enum class Kind { Explicit, FollowTriggerZone };
    Kind kind = Kind::FollowTriggerZone;
    std::string zone_id;  // Explicit only
    bool operator==(const TargetZone&) const = default;
};

// Which party executes actions on a device.
struct DeviceOwner {
    enum class Kind { EdgeBox, DesktopHub, CloudDirect };
    Kind kind = Kind::CloudDirect;
    std::string hub_id;  // EdgeBox and DesktopHub only
    bool operator==(const DeviceOwner&) const = default;
};

struct EdgeAction {
    std::string code;
    nlohmann::json params;  // any value; null when absent
    std::optional<TargetZone> target_zone;

    // The "device_ref" member of params when params is an object and that
    // member is a string.
    std::optional<std::string> device_ref() const;
    static const rec::Schema<EdgeAction>& schema();
};

struct EdgeRule {
    std::string id;
    std::string name;
    std::string trigger_source = default_trigger_source();
    std::string trigger_code;
    std::vector<std::string> trigger_codes;
    nlohmann::json condition;  // any value; null when absent
    std::vector<EdgeAction> actions;
    nlohmann::json binding_scope;  // held, never read
    std::int64_t priority = 0;     // held, never read: rules run in file order
    bool enabled = true;
    bool shadow = false;
    std::int64_t current_version = 1;
    std::uint64_t cooldown_s = 0;

    static const rec::Schema<EdgeRule>& schema();
};

struct EdgeDevice {
    std::string device_id;
    std::string device_code;
    std::string name;
    std::optional<std::string> area_id;
    DeviceOwner owner;
    std::optional<std::string> endpoint;  // none and "" both mean no endpoint
    std::vector<std::string> capabilities;
    std::string health_status;

    static const rec::Schema<EdgeDevice>& schema();
};

struct CameraArea {
    std::string camera_id;
    std::string area_id;
    static const rec::Schema<CameraArea>& schema();
};

struct ManifestAutomations {
    std::vector<EdgeRule> rules;
    std::vector<EdgeDevice> devices;
    std::vector<CameraArea> camera_areas;
    static const rec::Schema<ManifestAutomations>& schema();
};

// The manifest in `text` (UTF-8, at most kManifestMaxBytes, nested at most
// kManifestMaxDepth levels), or why not: the decoder's reason when any
// reading rule is broken.
std::expected<ManifestAutomations, std::string> read_applied_automations(std::string_view text);
// The same without the reason.
std::optional<ManifestAutomations> parse_applied_automations(std::string_view text);

// Reads <folder>/automations-applied.json; nothing when it is missing,
// unreadable or breaks a reading rule (automation is off then). A missing
// file is silent; a file that does not read logs one warning with the
// reason for each size and modification time it is seen with (it is read
// for every event).
std::optional<ManifestAutomations> load_applied_automations(const std::filesystem::path& folder);

}  // namespace plenwarth

namespace plenwarth::rec {

template <>
struct Codec<TargetZone> {
    static std::string expecting() { return "struct TargetZone"; }
    static MaybeError read(const Node& n, TargetZone& out, const DecodeCtx& ctx);
    static Node write(const TargetZone& v);
};

template <>
struct Codec<DeviceOwner> {
    static std::string expecting() { return "struct DeviceOwner"; }
    static MaybeError read(const Node& n, DeviceOwner& out, const DecodeCtx& ctx);
    static Node write(const DeviceOwner& v);
};

}  // namespace plenwarth::rec
