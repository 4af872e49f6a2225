#pragma once
// Two small rule sets between the detectors and the event engine:
// - the warehouse's closed hours (weekly windows in its time zone) and dated
//   exemptions, which give each observation its severity and decide whether
//   an intrusion counts at all (`rule_for`);
// - the recorder-offline aggregation, which tells whether the cameras behind
//   one network video recorder went offline together.
// No input or output, no failures.
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.hpp"

namespace plenwarth {

// One weekly closed window: the days it starts on (0 = Sunday … 6 =
// Saturday, in the order given, repeats kept, never empty) and its start and
// end in minutes after local midnight. start >= end runs across midnight
// (start == end: 24 hours from start).
struct ClosedWindow {
    std::vector<std::uint8_t> days;
    std::uint16_t start = 0;
    std::uint16_t end = 0;
    bool operator==(const ClosedWindow&) const = default;
};

// A warehouse's closed-hours schedule. Read-only once built; copied into
// each camera worker. An empty schedule is never closed and never exempt.
class Schedule {
public:
    Schedule();  // UTC, no windows, no exemptions

    // From the warehouse settings row: "closed_windows" and "exemptions"
    // (JSON values; anything but an array gives none, elements that do not
    // read are skipped) and "timezone" (an IANA zone name matched exactly;
    // an unknown or empty name gives "UTC").
    static Schedule from_settings(const nlohmann::json& closed_windows,
                                  const nlohmann::json& exemptions, std::string_view timezone);

    // Whether `now` falls in a closed window, read in the schedule's zone
    // (seconds ignored).
    bool is_closed(UtcTime now) const;
    // Whether some exemption has from <= now < to.
    bool is_exempt(UtcTime now) const;

    const std::vector<ClosedWindow>& closed_windows() const { return closed_windows_; }
    const std::vector<std::pair<UtcTime, UtcTime>>& exemptions() const { return exemptions_; }
    // The zone in use ("UTC" when the settings named none that exists).
    const std::string& timezone() const { return zone_name_; }

    bool operator==(const Schedule& o) const {
        return closed_windows_ == o.closed_windows_ && exemptions_ == o.exemptions_ &&
               zone_name_ == o.zone_name_;
    }

private:
    std::vector<ClosedWindow> closed_windows_;
    std::vector<std::pair<UtcTime, UtcTime>> exemptions_;
    std::string zone_name_;
    const void* zone_ = nullptr;  // the zone database's entry, for the whole process
};

// "H:MM" or "HH:MM" (each side digits with an optional leading "+", fitting
// 16 bits; hour <= 23, minute <= 59) as minutes after midnight; nothing else.
std::optional<std::uint16_t> parse_hhmm(std::string_view text);

struct RuleOutcome {
    std::string severity;  // "P1", "P2" or "P3"
    bool active = false;
    bool operator==(const RuleOutcome&) const = default;
};

// Severity and effective active flag of one observation:
//   "intrusion"       P1; active only while closed and not exempt
//   "dock_door_open"  P3 when exempt, else P1 when closed, else P2
//   "camera_offline", "nvr_offline"   P1 when closed, else P2
//   any other         P2
RuleOutcome rule_for(std::string_view event_type, bool active, const Schedule& schedule,
                     UtcTime now);

// Recorder-offline aggregation, keyed by recorder group. Not thread-safe:
// shared under its owner's lock.
class NvrAggregator {
public:
    void set_group_size(const std::string& group, std::uint32_t count);
    // Records a camera of the group going offline (its first time is kept)
    // or online, and returns aggregated(group).
    bool set_member_offline(const std::string& group, const std::string& camera, bool offline,
                            UtcTime now);
    // Three or more cameras dropped within 61 s of the outage's start, or at
    // least half of a group of known size >= 2.
    bool aggregated(const std::string& group) const;
    // The group's cameras now offline (empty for an unknown group).
    std::vector<std::string> offline_members(const std::string& group) const;

private:
    std::map<std::string, std::map<std::string, UtcTime>> members_;
    std::map<std::string, std::uint32_t> group_sizes_;
    std::map<std::string, UtcTime> first_offline_;
};

}  // namespace plenwarth
