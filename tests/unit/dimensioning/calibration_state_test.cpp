// Calibration validity on a fixed "now": camera states, the due-soon warning,
// the alignment state and the calibration fact.
#include "dimensioning/calibration_state.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>

#include "base/time.hpp"
#include "config/dimensioning_section.hpp"

namespace plenwarth::dimensioning {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The state functions take the current time as an argument, so every age below is exact and does
// not depend on the machine's clock.
const UtcTime kNow = *parse_rfc3339("2025-06-01T12:00:00Z");
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Gives the stored text form of a time d before kNow. A negative d lies in the future, as in
// ago(-24h * 400).
std::string ago(std::chrono::nanoseconds d) { return format_rfc3339_offset(kNow - d); }

// Fills camera A alone and leaves camera B and the alignment at their defaults. With the default
// scale, the outcome rests on the time.
DimensioningSection calibrated(std::optional<std::string> at, double scale = 1.0) {
    DimensioningSection s;
    s.calibration.scale = scale;
    s.calibration.calibrated_at = std::move(at);
    return s;
}

TEST(CalibrationState, CameraRulesInOrder) {
    struct Row {
        const char* name;
        double scale;
        std::optional<double> check_err;
        std::optional<std::string> at;
        CalibrationState want;
    };
    // Scale comes first, then the last check, then the time. NaN passes the first two because
    // every ordered comparison with it is false. Age counts in whole days and runs out above 90,
    // so 90 days 23 hours is still Valid. 19:59:59+08:00 on 2 March is 11:59:59 UTC, 91 days and
    // one second before kNow; read without its offset it would be 90 days and wrongly Valid.
    const Row rows[] = {
        {"zero scale", 0.0, {}, ago(1h), CalibrationState::Invalid},
        {"negative scale", -1.0, {}, ago(1h), CalibrationState::Invalid},
        {"NaN scale goes on", kNaN, {}, ago(1h), CalibrationState::Valid},
        {"check equal to tolerance", 1.0, 10.0, ago(1h), CalibrationState::Valid},
        {"check above tolerance", 1.0, 10.000001, ago(1h), CalibrationState::Invalid},
        {"NaN check", 1.0, kNaN, ago(1h), CalibrationState::Valid},
        {"no time", 1.0, {}, std::nullopt, CalibrationState::Invalid},
        {"unreadable time", 1.0, {}, "2025-13-01T00:00:00Z", CalibrationState::Invalid},
        {"date only", 1.0, {}, "2025-05-01", CalibrationState::Invalid},
        {"90 days 23 hours", 1.0, {}, ago(24h * 90 + 23h), CalibrationState::Valid},
        {"91 days", 1.0, {}, ago(24h * 91), CalibrationState::Due},
        {"in the future", 1.0, {}, ago(-24h * 400), CalibrationState::Valid},
        {"offset honoured: 91 days by UTC",
         1.0,
         {},
         "2025-03-02T19:59:59+08:00",
         CalibrationState::Due},
        {"offset honoured: 90 days by UTC",
         1.0,
         {},
         "2025-03-03T04:00:00+08:00",
         CalibrationState::Valid},
    };
    for (const auto& r : rows) {
        auto s = calibrated(r.at, r.scale);
        s.calibration.last_check_err_mm = r.check_err;
        EXPECT_EQ(calibration_state(s, kNow), r.want) << r.name;
        // Camera B follows the same rule on its own calibration.
        DimensioningSection b;
        // Camera A of this section stays empty, so the last check in the loop shows that its state
        // does not borrow from camera B.
        b.calibration_b = s.calibration;
        EXPECT_EQ(calibration_state_b(b, kNow), r.want) << r.name << " (camera B)";
        EXPECT_EQ(calibration_state(b, kNow), CalibrationState::Invalid) << r.name;
    }
    EXPECT_EQ(state_text(CalibrationState::Valid), "valid");
    EXPECT_EQ(state_text(CalibrationState::Due), "due");
    EXPECT_EQ(state_text(CalibrationState::Invalid), "invalid");
}

TEST(CalibrationState, DueWarningWindow) {
    struct Row {
        std::chrono::hours age;
        std::int64_t valid_days, warn_days;
        bool want;
    };
    // The warning needs a calibration that is still valid and an age in whole days above
    // valid_days minus warn_days. For 90 and 7 that threshold is 83, so day 83 is quiet, days 84
    // to 90 warn, and day 91 is already Due and no longer warns. With a window of 0 the threshold
    // is 90 itself, so there is no warning day.
    const Row rows[] = {
        {24h * 83, 90, 7, false},
        {24h * 84, 90, 7, true},
        {24h * 90, 90, 7, true},
        {24h * 91, 90, 7, false},
        {24h * 90, 90, 0, false},
        {24h * 0, 90, 90, false},
        {24h * 1, 90, 90, true},
        // A huge negative warning window never wraps around into a warning.
        {24h * 1, 90, std::numeric_limits<std::int64_t>::min(), false},
        {24h * 1, std::numeric_limits<std::int64_t>::max(), -5, false},
    };
    for (const auto& r : rows) {
        auto s = calibrated(ago(r.age));
        s.valid_days = r.valid_days;
        s.due_warn_days = r.warn_days;
        // In the last two rows valid_days minus warn_days does not fit in 64 bits. A wrapped,
        // negative threshold would lie below an age of 1 day and turn the warning on.
        EXPECT_EQ(calibration_due_warn(s, kNow), r.want)
            << r.age.count() << "h " << r.valid_days << "/" << r.warn_days;
    }
    // Only a valid camera A warns.
    auto s = calibrated(ago(24h * 85), 0.0);
    EXPECT_FALSE(calibration_due_warn(s, kNow));
}

TEST(CalibrationState, AlignmentRulesInOrder) {
    // Builds an alignment that just passes: all four parts of the transforms are present and the
    // residual of 10.0 equals the default tolerance. No camera has a calibration time yet.
    auto aligned = [](const std::string& at) {
        DimensioningSection s;
        auto& a = s.dual_alignment;
        a.rotation_ba = std::array<double, 9>{1, 0, 0, 0, 1, 0, 0, 0, 1};
        a.translation_ba = std::array<double, 3>{0, 0, 0};
        a.rotation_station = a.rotation_ba;
        a.translation_station = a.translation_ba;
        a.residual_mm = 10.0;
        a.aligned_at = at;
        return s;
    };
    const std::string at = ago(24h * 10);
    EXPECT_EQ(dual_alignment_state(aligned(at), kNow), CalibrationState::Valid);
    EXPECT_EQ(dual_alignment_state(DimensioningSection{}, kNow), CalibrationState::Invalid);

    // Every case starts again from a fresh aligned() section, so one altered field alone explains
    // the result.
    auto s = aligned(at);
    s.dual_alignment.translation_station.reset();
    EXPECT_EQ(dual_alignment_state(s, kNow), CalibrationState::Invalid) << "matrix missing";
    s = aligned(at);
    s.dual_alignment.residual_mm.reset();
    EXPECT_EQ(dual_alignment_state(s, kNow), CalibrationState::Invalid) << "no residual";
    s = aligned(at);
    s.dual_alignment.residual_mm = std::numeric_limits<double>::infinity();
    // With both sides infinite the residual is not above the tolerance, so a comparison alone
    // would accept it. The residual must also be finite.
    s.dual_residual_tolerance_mm = std::numeric_limits<double>::infinity();
    EXPECT_EQ(dual_alignment_state(s, kNow), CalibrationState::Invalid) << "infinite residual";
    s = aligned(at);
    s.dual_alignment.residual_mm = 10.0001;
    EXPECT_EQ(dual_alignment_state(s, kNow), CalibrationState::Invalid) << "above tolerance";
    s = aligned(at);
    // A NaN tolerance closes the gate here, whereas a NaN check error on a camera is let through.
    // Rewriting "within tolerance" as "not above tolerance" would change this case.
    s.dual_residual_tolerance_mm = kNaN;
    EXPECT_EQ(dual_alignment_state(s, kNow), CalibrationState::Invalid) << "NaN tolerance";
    s = aligned("yesterday");
    EXPECT_EQ(dual_alignment_state(s, kNow), CalibrationState::Invalid) << "unreadable time";
    s = aligned(at);
    s.dual_alignment.board_height_m.reset();
    EXPECT_EQ(dual_alignment_state(s, kNow), CalibrationState::Valid) << "no board height";

    // A camera recalibrated one second after the alignment makes it due; an
    // unreadable camera time is passed over.
    s = aligned(at);
    // The alignment depends on both cameras' calibrations, so a later one on either side outdates
    // it. One second is enough.
    s.calibration.calibrated_at = format_rfc3339_offset(*parse_rfc3339(at) + 1s);
    EXPECT_EQ(dual_alignment_state(s, kNow), CalibrationState::Due) << "camera A newer";
    s = aligned(at);
    // The unreadable time of camera A must not end the search, or the newer camera B would be
    // missed.
    s.calibration.calibrated_at = "garbage";
    s.calibration_b.calibrated_at = format_rfc3339_offset(*parse_rfc3339(at) + 1s);
    EXPECT_EQ(dual_alignment_state(s, kNow), CalibrationState::Due) << "camera B newer";
    s = aligned(at);
    s.calibration.calibrated_at = at;
    // Only a strictly later camera time counts, so calibrating and aligning at the same instant
    // stays Valid.
    EXPECT_EQ(dual_alignment_state(s, kNow), CalibrationState::Valid) << "same instant";
    // No camera time is set, so this Due comes from the alignment's own age of 91 days.
    EXPECT_EQ(dual_alignment_state(aligned(ago(24h * 91)), kNow), CalibrationState::Due);
}

TEST(CalibrationState, Fact) {
    // 08:00 at +08:00 is midnight UTC, and 90 days after 1 March 2024 is 30 May. Both times come
    // out in UTC whatever offset was stored.
    auto s = calibrated("2024-03-01T08:00:00+08:00");
    EXPECT_EQ(*calibration_fact(s.calibration, s),
              json::parse(R"({"due_at":"2024-05-30T00:00:00+00:00",
                  "last_calibrated_at":"2024-03-01T00:00:00+00:00","report_ref":null,
                  "status":"valid"})"));
    // The JSON comparison above ignores key order, so the text is checked as well. Offset 2 is
    // right after the opening brace and quote, so due_at is the first key.
    EXPECT_EQ(calibration_fact(s.calibration, s)->dump().find("due_at"), 2u) << "key order";

    struct Row {
        const char* at;
        const char* last;
    };
    // A fraction is written with 3, 6 or 9 digits, the fewest that hold it, and a zero fraction is
    // dropped. The last row lies 0.75 seconds before the epoch: it must be rounded down to second
    // 59 plus .250, since rounding towards zero would land in 1970.
    const Row fractions[] = {
        {"2024-03-01T00:00:00.5Z", "2024-03-01T00:00:00.500+00:00"},
        {"2024-03-01T00:00:00.000001Z", "2024-03-01T00:00:00.000001+00:00"},
        {"2024-03-01T00:00:00.123456789Z", "2024-03-01T00:00:00.123456789+00:00"},
        {"2024-03-01T00:00:00.000Z", "2024-03-01T00:00:00+00:00"},
        {"1969-12-31T23:59:59.25-00:00", "1969-12-31T23:59:59.250+00:00"},
    };
    for (const auto& r : fractions) {
        // The calibration comes from the row, while the validity period and tolerance come from
        // the separate section s.
        auto f = calibration_fact(calibrated(r.at).calibration, s);
        ASSERT_TRUE(f) << r.at;
        EXPECT_EQ((*f)["last_calibrated_at"], r.last) << r.at;
    }

    // The age plays no part in the status; the scale and the check do.
    auto old = calibrated("2000-01-01T00:00:00Z");
    // A reader of the fact must compare due_at with the clock to notice expiry. Here 90 days from
    // 1 January 2000, a leap year, end on 31 March.
    EXPECT_EQ((*calibration_fact(old.calibration, old))["status"], "valid");
    EXPECT_EQ((*calibration_fact(old.calibration, old))["due_at"], "2000-03-31T00:00:00+00:00");
    auto bad = calibrated("2024-03-01T00:00:00Z", 0.0);
    EXPECT_EQ((*calibration_fact(bad.calibration, bad))["status"], "invalid");
    bad = calibrated("2024-03-01T00:00:00Z");
    bad.calibration.last_check_err_mm = 10.5;
    EXPECT_EQ((*calibration_fact(bad.calibration, bad))["status"], "invalid");

    // Without a readable time there is no fact at all, not one with null times.
    EXPECT_FALSE(calibration_fact(calibrated(std::nullopt).calibration, s));
    EXPECT_FALSE(calibration_fact(calibrated("not a time").calibration, s));

    // Periods beyond the calendar are held at its ends, not wrapped.
    struct Edge {
        std::int64_t valid_days;
        const char* due;
    };
    // From 2024, 3,000,000 days reach over 8,000 years ahead, past year 9999, so the last
    // representable second is used and the stored half second is dropped. A period of -1 is within
    // the calendar: it gives the day before, 29 February, and keeps the .500.
    const Edge edges[] = {
        {std::numeric_limits<std::int64_t>::max(), "9999-12-31T23:59:59+00:00"},
        {3'000'000, "9999-12-31T23:59:59+00:00"},
        {std::numeric_limits<std::int64_t>::min(), "0000-01-01T00:00:00+00:00"},
        {-1, "2024-02-29T00:00:00.500+00:00"},
    };
    for (const auto& e : edges) {
        auto c = calibrated("2024-03-01T00:00:00.5Z");
        c.valid_days = e.valid_days;
        EXPECT_EQ((*calibration_fact(c.calibration, c))["due_at"], e.due) << e.valid_days;
    }
}

}  // namespace
}  // namespace plenwarth::dimensioning
