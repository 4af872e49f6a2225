/*
 * Builds a Schedule from a warehouse's settings JSON, grades observations against it, and works
 * out whether a recorder group's cameras dropped out together. The parsers return nothing for bad
 * input, so from_settings can skip a broken element and keep the rest. rule_for asks the finished
 * schedule whether a moment is closed or exempt and picks the severity from that. NvrAggregator
 * stands apart and keeps state between calls: camera reports update the group's offline times and
 * outage start, from which aggregated counts.
 */
#include "vision/vision_rules.hpp"

#include <date/tz.h>

#include <algorithm>
#include <limits>

#include "base/time.hpp"
#include "base/time_units.hpp"

namespace plenwarth {

using nlohmann::json;

namespace {

const date::time_zone* find_zone(std::string_view name) {
    if (name.empty()) return nullptr;
    try {
        return date::locate_zone(name);
    } catch (const std::exception&) {
        return nullptr;  // unknown name, or no zone database
    }
}

// Looked up once and kept. Null when no zone database can be read; is_closed copes with that.
const date::time_zone* utc_zone() {
    static const date::time_zone* const utc = find_zone("UTC");
    return utc;
}

// Digits with an optional leading "+", fitting 16 bits.
std::optional<std::uint32_t> parse_part(std::string_view s) {
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint32_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint32_t>(c - '0');
        // Tested after each digit, so v is at most 655359 here and cannot wrap, however long the
        // text is.
        if (v > std::numeric_limits<std::uint16_t>::max()) return std::nullopt;
    }
    return v;
}

std::optional<std::uint16_t> hhmm_member(const json& element, const char* key) {
    auto it = element.find(key);
    if (it == element.end() || !it->is_string()) return std::nullopt;
    return parse_hhmm(it->get_ref<const std::string&>());
}

std::optional<UtcTime> time_member(const json& element, const char* key) {
    auto it = element.find(key);
    if (it == element.end() || !it->is_string()) return std::nullopt;
    return parse_rfc3339(it->get_ref<const std::string&>());
}

}  // namespace

std::optional<std::uint16_t> parse_hhmm(std::string_view text) {
    // Splits at the first colon, so "07:05:00" is refused for the second colon left in its minute
    // part. "7:05" gives 7 * 60 + 5 = 425. "24:00" is refused too: a window ending at midnight
    // needs the end "0:00".
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const auto h = parse_part(text.substr(0, colon));
    const auto m = parse_part(text.substr(colon + 1));
    if (!h || !m || *h > 23 || *m > 59) return std::nullopt;
    return static_cast<std::uint16_t>(*h * 60 + *m);
}

Schedule::Schedule() : zone_name_("UTC"), zone_(utc_zone()) {}

Schedule Schedule::from_settings(const json& closed_windows, const json& exemptions,
                                 std::string_view timezone) {
    Schedule s;
    // The name and the pointer must change together, because operator== compares only the name.
    if (const auto* z = find_zone(timezone)) {
        s.zone_ = z;
        s.zone_name_ = std::string(timezone);
    }
    if (closed_windows.is_array()) {
        for (const auto& el : closed_windows) {
            if (!el.is_object()) continue;
            ClosedWindow w;
            if (auto d = el.find("days"); d != el.end() && d->is_array()) {
                for (const auto& day : *d) {
                    // Bad days are dropped one by one, so [1, 9, "x"] still gives Monday; a window
                    // left with no day is skipped below.
                    if (day.is_number_unsigned() && day.get<std::uint64_t>() < 7)
                        w.days.push_back(static_cast<std::uint8_t>(day.get<std::uint64_t>()));
                    else if (day.is_number_integer() && day.get<std::int64_t>() >= 0 &&
                             day.get<std::int64_t>() < 7)
                        w.days.push_back(static_cast<std::uint8_t>(day.get<std::int64_t>()));
                }
            }
            const auto start = hhmm_member(el, "start");
            const auto end = hhmm_member(el, "end");
            if (!start || !end || w.days.empty()) continue;
            w.start = *start;
            w.end = *end;
            s.closed_windows_.push_back(std::move(w));
        }
    }
    if (exemptions.is_array()) {
        for (const auto& el : exemptions) {
            if (!el.is_object()) continue;
            const auto from = time_member(el, "from");
            const auto to = time_member(el, "to");
            // A range whose "to" is not after its "from" is kept, but is_exempt can never match
            // it.
            if (from && to) s.exemptions_.emplace_back(*from, *to);
        }
    }
    return s;
}

bool Schedule::is_closed(UtcTime now) const {
    if (closed_windows_.empty()) return false;
    const auto* zone = static_cast<const date::time_zone*>(zone_);
    date::local_time<std::chrono::nanoseconds> local;
    try {
        // With no zone, or when the conversion throws, the UTC time is read as local time, so the
        // windows still apply but on UTC hours.
        local = zone ? zone->to_local(now)
                     : date::local_time<std::chrono::nanoseconds>(now.time_since_epoch());
    } catch (const std::exception&) {
        local = date::local_time<std::chrono::nanoseconds>(now.time_since_epoch());
    }
    // floor, unlike truncation, finds the day's midnight before 1970 as well, which keeps m within
    // 0 to 1439.
    const auto day = date::floor<date::days>(local);
    const unsigned today = date::weekday(day).c_encoding();
    const unsigned yesterday = (today + 6) % 7;
    const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(local - day).count();
    const auto m = static_cast<std::uint16_t>(minutes);
    auto has = [](const ClosedWindow& w, unsigned d) {
        return std::find(w.days.begin(), w.days.end(), d) != w.days.end();
    };
    for (const auto& w : closed_windows_) {
        // A window belongs to the day it starts on, so one that crosses midnight is matched as
        // today's evening or yesterday's morning. Take Monday 22:00 to 06:00, start 1320 and end
        // 360: on Tuesday at 05:59 m is 359 and yesterday is listed, so it is closed; at 06:00 m
        // is 360 and the window is over. Equal start and end also take the second branch.
        if (w.start < w.end) {
            if (has(w, today) && w.start <= m && m < w.end) return true;
        } else if ((has(w, today) && m >= w.start) || (has(w, yesterday) && m < w.end)) {
            return true;
        }
    }
    return false;
}

bool Schedule::is_exempt(UtcTime now) const {
    return std::any_of(exemptions_.begin(), exemptions_.end(),
                       [&](const auto& p) { return p.first <= now && now < p.second; });
}

RuleOutcome rule_for(std::string_view event_type, bool active, const Schedule& schedule,
                     UtcTime now) {
    const bool closed = schedule.is_closed(now);
    const bool exempt = schedule.is_exempt(now);
    if (event_type == "intrusion") return {"P1", active && closed && !exempt};
    // An exemption outranks closed hours here and lowers the severity without clearing the flag;
    // the offline events below ignore exemptions.
    if (event_type == "dock_door_open") return {exempt ? "P3" : closed ? "P1" : "P2", active};
    if (event_type == "camera_offline" || event_type == "nvr_offline")
        return {closed ? "P1" : "P2", active};
    return {"P2", active};
}

void NvrAggregator::set_group_size(const std::string& group, std::uint32_t count) {
    group_sizes_[group] = count;
}

bool NvrAggregator::set_member_offline(const std::string& group, const std::string& camera,
                                       bool offline, UtcTime now) {
    auto& members = members_[group];
    if (offline) {
        // Must run before emplace, which makes the group non-empty. emplace leaves an existing
        // entry alone, so a repeated offline report does not move the camera's time.
        if (members.empty()) first_offline_[group] = now;
        members.emplace(camera, now);
    } else {
        members.erase(camera);
        auto t0 = first_offline_.find(group);
        if (members.empty()) {
            if (t0 != first_offline_.end()) first_offline_.erase(t0);
        } else if (t0 != first_offline_.end()) {
            // The outage start survives a camera's return while some remaining camera dropped
            // within 60 s of it; otherwise it moves to the earliest remaining drop. With drops at
            // 0, 100 and 130 s only the first counts; once that camera returns, the start becomes
            // 100 and the other two count.
            const bool one_within = std::any_of(members.begin(), members.end(), [&](const auto& m) {
                return whole_secs(m.second - t0->second) <= 60;
            });
            if (!one_within) {
                auto earliest = std::min_element(
                    members.begin(), members.end(),
                    [](const auto& a, const auto& b) { return a.second < b.second; });
                t0->second = earliest->second;
            }
        }
    }
    return aggregated(group);
}

bool NvrAggregator::aggregated(const std::string& group) const {
    auto it = members_.find(group);
    std::size_t count = 0;
    if (it != members_.end()) {
        auto t0 = first_offline_.find(group);
        if (t0 == first_offline_.end()) {
            count = it->second.size();
        } else {
            count = static_cast<std::size_t>(std::count_if(
                it->second.begin(), it->second.end(),
                [&](const auto& m) { return whole_secs(m.second - t0->second) < 61; }));
        }
    }
    if (count > 2) return true;
    auto size = group_sizes_.find(group);
    // Doubling the count avoids rounding half down: a group of 5 needs 3 cameras, as 2 * 2 < 5,
    // and a group of 4 needs 2.
    return size != group_sizes_.end() && size->second >= 2 && 2 * count >= size->second;
}

std::vector<std::string> NvrAggregator::offline_members(const std::string& group) const {
    std::vector<std::string> out;
    if (auto it = members_.find(group); it != members_.end())
        for (const auto& [camera, t] : it->second) out.push_back(camera);
    return out;
}

}  // namespace plenwarth
