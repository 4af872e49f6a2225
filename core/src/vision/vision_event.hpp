#pragma once
// The event engine: turns a detector's frame-by-frame yes/no samples into
// events with a life (persistence before opening, a recovery hold before
// closing, reopening within an aggregation window) and pauses a camera's
// detector whose condition flaps or whose events start too often.
//
// Elapsed time is the difference now - T cut to whole seconds toward zero and
// compared with the tuning as an unsigned number: a clock that went back
// counts as longer than any limit.
//
// The engine does no input or output and never fails. Not thread-safe: a
// camera worker's engine belongs to that worker; a shared one is used under
// its owner's lock.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/clock.hpp"

namespace plenwarth {

// One event stream: camera (empty for recorder-group events), event type and
// the entity within the view (the group key for recorder-group events).
struct EventKey {
    std::string camera_id;
    std::string event_type;
    std::string entity_key;

    static EventKey make(std::string camera_id, std::string event_type, std::string entity_key) {
        return {std::move(camera_id), std::move(event_type), std::move(entity_key)};
    }
    auto operator<=>(const EventKey&) const = default;
    bool operator==(const EventKey&) const = default;
};

struct EventKeyHash {
    std::size_t operator()(const EventKey& k) const;
};

// What the caller knows about the detector and the rules for one sample.
struct SampleMeta {
    std::string category;
    std::string severity;  // "P1", "P2" or "P3"
    std::string detector_code;
    std::string detector_version;
    std::string pack_version;
    std::optional<float> confidence;
    nlohmann::json detail;
    bool shadow = false;
};

// Durations in whole seconds.
struct EventTuning {
    std::chrono::seconds persistence{0};
    std::chrono::seconds recovery_hold{30};
    std::chrono::seconds aggregation_window{300};
    bool operator==(const EventTuning&) const = default;
};

struct VisionEventRecord {
    std::string event_id;  // UUID v4, lower case
    std::string event_type;
    std::string category;
    std::string severity;
    std::string lifecycle;  // "triggered", "ongoing", "recovered"
    UtcTime started_at{};   // start of the persistence run
    UtcTime last_seen_at{};
    std::optional<UtcTime> recovered_at;
    std::uint32_t trigger_count = 1;
    std::optional<float> confidence;
    std::string detector_code;
    std::string detector_version;
    std::string pack_version;
    bool shadow = false;
    nlohmann::json detail = nlohmann::json::object();
};

struct MachineOutput {
    enum class Kind { Started, Updated, Recovered, Reopened, Paused };
    Kind kind = Kind::Started;
    VisionEventRecord record;  // every kind but Paused
    // Paused only:
    std::string camera_id;
    std::string detector_code;
    std::string reason;
};

// The pause key: camera id, "|", detector code. A key without a camera (a
// recorder group's) pauses under its entity key ("nvr:<host>") in place of
// the camera id.
std::string pause_key(const std::string& camera_id, const std::string& detector_code);

// {"entity_key": entity key} with an object detail's members copied in (a
// member "entity_key" wins), or "observation" = any other non-null detail.
nlohmann::json merge_detail(const std::string& entity_key, const nlohmann::json& detail);

inline constexpr const char* kPauseReasonStarts = "事件频次异常（疑似故障）";
inline constexpr const char* kPauseReasonFlaps = "条件反复抖动（疑似机位/光影故障）";

class EventEngine {
public:
    static constexpr std::chrono::seconds kStartWindow{3600};
    static constexpr std::chrono::seconds kFlapWindow{600};
    // A key not fed for this long is forgotten by forget_stale().
    static constexpr std::chrono::seconds kStaleAfter{3600};

    // More than `start_limit` starts within 3600 s, or more than `flap_limit`
    // flaps within 600 s, of one camera and detector pause it. Callers give
    // 12 and 30.
    EventEngine(std::uint32_t start_limit, std::uint32_t flap_limit)
        : start_limit_(start_limit), flap_limit_(flap_limit) {}

    // Replaces the key's tuning, or adds the key idle with it.
    void set_tuning(const EventKey& key, const EventTuning& tuning);
    // Pause keys whose samples are ignored from now on, without a Paused output.
    void restore_paused(const std::vector<std::string>& pause_keys);

    // One sample of `key`: `active` after the rules, `now` the tick time.
    // Returns the outputs in the order produced; empty for a paused key.
    std::vector<MachineOutput> feed(const EventKey& key, bool active, UtcTime now,
                                    const SampleMeta& meta);

    // Forgets every key whose latest feed lies kStaleAfter or more before
    // `now` (a key tuned but never fed counts from the first call that sees
    // it), together with start and flap times that no longer count, and
    // returns the forgotten keys so the caller can drop what it keeps per
    // key. Scans at most once a minute of `now`; the other calls return an
    // empty list. Pauses stay.
    std::vector<EventKey> forget_stale(UtcTime now);

    // Ends every open (active) event now: each gets a Recovered output
    // (recovered at the time its samples cleared, else `now`) and its key
    // goes idle. For a worker that is replaced and never feeds again.
    std::vector<std::pair<EventKey, MachineOutput>> close_open(UtcTime now);

    std::size_t key_count() const { return states_.size(); }
    bool is_paused(const std::string& pause_key) const { return paused_.contains(pause_key); }

private:
    struct Idle {};
    struct Pending {
        UtcTime since;
    };
    struct Active {
        VisionEventRecord record;
        std::optional<UtcTime> cleared_since;
    };
    struct Recovered {
        VisionEventRecord record;
        UtcTime recovered_since;
    };
    struct Relapsing {
        VisionEventRecord record;
        UtcTime recovered_since;
        UtcTime relapse_since;
    };
    using Phase = std::variant<Idle, Pending, Active, Recovered, Relapsing>;
    struct KeyState {
        Phase phase = Idle{};
        EventTuning tuning;
        std::optional<UtcTime> last_fed;
    };

    bool note_start(const std::string& pk, UtcTime now);
    bool note_flap(const std::string& pk, UtcTime now);
    void trip_pause(const std::string& pk, const char* reason, std::vector<MachineOutput>& out);
    void flap(const std::string& pk, UtcTime now, std::vector<MachineOutput>& out);
    Phase start(const EventKey& key, const std::string& pk, const SampleMeta& meta, UtcTime since,
                UtcTime now, std::vector<MachineOutput>& out);
    static Phase reopen(VisionEventRecord record, UtcTime now, std::vector<MachineOutput>& out);

    std::unordered_map<EventKey, KeyState, EventKeyHash> states_;
    std::map<std::string, std::deque<UtcTime>> start_times_;
    std::map<std::string, std::deque<UtcTime>> flap_times_;
    std::set<std::string> paused_;
    std::uint32_t start_limit_;
    std::uint32_t flap_limit_;
    std::optional<UtcTime> last_sweep_;
};

}  // namespace plenwarth
