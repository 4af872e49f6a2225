/*
 * Grades the stored calibrations and the alignment as valid, due or invalid, and builds the
 * calibration fact with its due date. Each grade first rules out unusable data and only then looks
 * at the age, so invalid wins over due. Cameras A and B share camera_state, and calibration_sound
 * is shared with the fact, whose status therefore agrees with the grade on scale and drift. No
 * state is kept between calls, and the current time always comes in as an argument.
 */
#include "dimensioning/calibration_state.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "base/time.hpp"
#include "config/dimensioning_section.hpp"

namespace plenwarth::dimensioning {

namespace {

using i128 = __int128;

constexpr std::int64_t kSecsPerDay = 86400;
// 0000-01-01T00:00:00 and 9999-12-31T23:59:59 as seconds since 1970.
constexpr std::int64_t kFirstSec = -62167219200;
constexpr std::int64_t kLastSec = 253402300799;

// Whole days from `then` to `now`: nanoseconds truncated to seconds, then to
// days, toward zero. Wide enough for any two instants.
i128 age_days(UtcTime then, UtcTime now) {
    const i128 ns = static_cast<i128>(now.time_since_epoch().count()) -
                    static_cast<i128>(then.time_since_epoch().count());
    // An age of 30 days and 23 hours gives 30; a time half a day ahead gives 0, not -1.
    return (ns / 1'000'000'000) / kSecsPerDay;
}

// A scale that is usable and no failed drift check: what makes a calibration
// "valid" before its age is looked at.
bool calibration_sound(const CalibrationSection& c, double drift_tolerance_mm) {
    if (c.scale <= 0.0) return false;
    // A camera that was never checked has no error to exceed, so it is not held back here. An
    // error equal to the tolerance also passes.
    if (c.last_check_err_mm && *c.last_check_err_mm > drift_tolerance_mm) return false;
    return true;
}

CalibrationState camera_state(const CalibrationSection& c, const DimensioningSection& s,
                              UtcTime now) {
    if (!calibration_sound(c, s.drift_tolerance_mm)) return CalibrationState::Invalid;
    if (!c.calibrated_at) return CalibrationState::Invalid;
    const auto at = parse_rfc3339(*c.calibrated_at);
    if (!at) return CalibrationState::Invalid;
    // With `valid_days` 30, an age of 30 whole days is still valid and 31 is due.
    if (age_days(*at, now) > s.valid_days) return CalibrationState::Due;
    return CalibrationState::Valid;
}

std::optional<UtcTime> stored_time(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return parse_rfc3339(*text);
}

}  // namespace

std::string_view state_text(CalibrationState s) {
    switch (s) {
        case CalibrationState::Valid: return "valid";
        case CalibrationState::Due: return "due";
        case CalibrationState::Invalid: return "invalid";
    }
    // Reached only by a value outside the enumerators, which is then reported as the strictest
    // state.
    return "invalid";
}

CalibrationState calibration_state(const DimensioningSection& section, UtcTime now) {
    return camera_state(section.calibration, section, now);
}

CalibrationState calibration_state_b(const DimensioningSection& section, UtcTime now) {
    return camera_state(section.calibration_b, section, now);
}

bool calibration_due_warn(const DimensioningSection& section, UtcTime now) {
    // A camera already due or invalid gives no early warning; its state says more.
    if (calibration_state(section, now) != CalibrationState::Valid) return false;
    const auto at = stored_time(section.calibration.calibrated_at);
    // With 180 valid days and 14 warning days the threshold is 166, so ages 167 to 180 warn. With
    // 0 warning days nothing warns, as a valid age cannot exceed `valid_days`. The wide type keeps
    // the subtraction from overflowing.
    const i128 threshold =
        static_cast<i128>(section.valid_days) - static_cast<i128>(section.due_warn_days);
    return at && age_days(*at, now) > threshold;
}

CalibrationState dual_alignment_state(const DimensioningSection& section, UtcTime now) {
    const auto& a = section.dual_alignment;
    if (!a.rotation_ba || !a.translation_ba || !a.rotation_station || !a.translation_station ||
        !a.residual_mm)
        return CalibrationState::Invalid;
    if (!std::isfinite(*a.residual_mm)) return CalibrationState::Invalid;
    if (!(*a.residual_mm <= section.dual_residual_tolerance_mm)) return CalibrationState::Invalid;
    const auto aligned = stored_time(a.aligned_at);
    if (!aligned) return CalibrationState::Invalid;
    // The alignment relates the two cameras as they were calibrated at the time, so a later
    // calibration of either makes it due whatever its age. Equal instants do not count as later,
    // and a camera without a readable time is passed over.
    for (const auto* cal : {&section.calibration, &section.calibration_b}) {
        const auto calibrated = stored_time(cal->calibrated_at);
        if (calibrated && *calibrated > *aligned) return CalibrationState::Due;
    }
    if (age_days(*aligned, now) > section.valid_days) return CalibrationState::Due;
    return CalibrationState::Valid;
}

std::optional<nlohmann::json> calibration_fact(const CalibrationSection& calibration,
                                               const DimensioningSection& section) {
    const auto at = stored_time(calibration.calibrated_at);
    if (!at) return std::nullopt;
    const auto since = at->time_since_epoch();
    // Floor, not truncation, keeps the nanoseconds non-negative before 1970: half a second before
    // the epoch becomes second -1 plus 500000000 ns.
    const auto secs = std::chrono::floor<std::chrono::seconds>(since);
    const auto nanos = static_cast<std::uint32_t>((since - secs).count());
    // Computed wide and clamped before the cast back to 64 bits, so a huge `valid_days` ends at
    // the last representable second instead of wrapping. A clamped date drops its fraction.
    const i128 due =
        static_cast<i128>(secs.count()) + static_cast<i128>(section.valid_days) * kSecsPerDay;
    std::string due_at;
    if (due > kLastSec)
        due_at = rfc3339_utc(kLastSec, 0);
    else if (due < kFirstSec)
        due_at = rfc3339_utc(kFirstSec, 0);
    else
        due_at = rfc3339_utc(static_cast<std::int64_t>(due), nanos);
    nlohmann::json fact = nlohmann::json::object();
    fact["due_at"] = due_at;
    fact["last_calibrated_at"] = rfc3339_utc(secs.count(), nanos);
    fact["report_ref"] = nullptr;
    fact["status"] =
        calibration_sound(calibration, section.drift_tolerance_mm) ? "valid" : "invalid";
    return fact;
}

std::string rfc3339_utc(std::int64_t unix_secs, std::uint32_t nanos) {
    using namespace std::chrono;
    const sys_seconds t{seconds{unix_secs}};
    // Rounding down to the day puts times before 1970 on the right date: second -1 is 23:59:59 of
    // 1969-12-31.
    const auto day = floor<days>(t);
    const year_month_day ymd{day};
    const hh_mm_ss hms{t - day};
    std::string out =
        fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                    static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                    hms.hours().count(), hms.minutes().count(), hms.seconds().count());
    // The shortest of the 3, 6 or 9 digit groups that loses nothing is used: 120000000 gives
    // ".120", 1000 gives ".000001", 1500 gives ".000001500", and 0 gives no fraction.
    if (nanos % 1'000'000 == 0) {
        if (nanos != 0) out += fmt::format(".{:03}", nanos / 1'000'000);
    } else if (nanos % 1000 == 0) {
        out += fmt::format(".{:06}", nanos / 1000);
    } else {
        out += fmt::format(".{:09}", nanos);
    }
    out += "+00:00";
    return out;
}

}  // namespace plenwarth::dimensioning
