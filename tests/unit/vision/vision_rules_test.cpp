// Closed-hours schedule, severity rules and recorder-offline aggregation.
#include "vision/vision_rules.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/time.hpp"

namespace plenwarth {
namespace {

using nlohmann::json;

// A text that does not parse is reported as a failure with the literal in the message, but the
// test runs on with a default UtcTime. A mistyped time in a table can therefore also cause further
// mismatches in that row.
UtcTime utc(const char* text) {
    auto t = parse_rfc3339(text);
    EXPECT_TRUE(t) << text;
    return t.value_or(UtcTime{});
}

// The days go in unchecked, so a test can pass mixed or empty arrays. start and end are always
// strings here; a case that needs a missing key or a number builds its object by hand.
json window(json days, const char* start, const char* end) {
    return json{{"days", std::move(days)}, {"start", start}, {"end", end}};
}

TEST(ParseHhmm, Table) {
    struct Row {
        const char* text;
        // nullopt means the text is refused; otherwise minutes since midnight, so 23:59 is 23 * 60
        // + 59 = 1439.
        std::optional<std::uint16_t> minutes;
    };
    // Leading zeros and a single plus sign are accepted in either part, so "+8:+30" and "0008:030"
    // both give 8 * 60 + 30 = 510. Blanks, a second sign, a missing part or a third part refuse
    // the whole text. 65536 is there because it would wrap to hour 0 if it were narrowed to 16
    // bits before the range check. The last row uses a full-width colon, which is not the ASCII
    // one.
    const Row rows[] = {
        {"08:30", 510},    {"8:30", 510},  {"0:0", 0},      {"23:59", 1439},  {"+8:+30", 510},
        {"0008:030", 510}, {"24:00", {}},  {"12:60", {}},   {"12:30:00", {}}, {"-1:00", {}},
        {":30", {}},       {"12:", {}},    {"9", {}},       {"", {}},         {" 8:30", {}},
        {"8:30 ", {}},     {"++8:30", {}}, {"65536:0", {}}, {"65535:0", {}},  {"1e1:00", {}},
        {"08：30", {}},
    };
    for (const auto& r : rows) EXPECT_EQ(parse_hhmm(r.text), r.minutes) << r.text;
}

TEST(Schedule, FromSettingsKeepsWhatReads) {
    // Bad days are dropped one by one, while a bad start or end, or no days at all, drops the
    // whole window. The first entry keeps days 1 and 6 and loses "2", 3.0, -1 and 7; its hours
    // become 9 * 60 = 540 and 17 * 60 = 1020. A repeated day stays repeated, as {5, 5} shows.
    const json windows = json::array({
        window(json::array({1, "2", 3.0, -1, 7, 6}), "9:00", "17:00"),
        window(json::array(), "9:00", "17:00"),                              // no days
        json{{"start", "9:00"}, {"end", "17:00"}},                           // days missing
        window(json::array({1}), "9", "17:00"),                              // start without colon
        json{{"days", json::array({2})}, {"start", 900}, {"end", "17:00"}},  // not a string
        window(json::array({5, 5}), "18:00", "23:59"),
        "not an object",
    });
    // An exemption needs both ends readable, so only the first of the three survives. Its 08:00 at
    // +08:00 is stored as 00:00 UTC.
    const json exemptions = json::array({
        json{{"from", "2024-05-01T08:00:00+08:00"}, {"to", "2024-05-01T12:00:00+08:00"}},
        json{{"from", "yesterday"}, {"to", "2024-05-01T12:00:00Z"}},
        json{{"from", "2024-05-01T08:00:00Z"}},
    });
    const auto s = Schedule::from_settings(windows, exemptions, "Asia/Shanghai");
    // Fatal on purpose: the next lines index into the vector and must not run when it is shorter.
    ASSERT_EQ(s.closed_windows().size(), 2u);
    EXPECT_EQ(s.closed_windows()[0], (ClosedWindow{{1, 6}, 540, 1020}));
    EXPECT_EQ(s.closed_windows()[1], (ClosedWindow{{5, 5}, 1080, 1439}));
    ASSERT_EQ(s.exemptions().size(), 1u);
    EXPECT_EQ(s.exemptions()[0].first, utc("2024-05-01T00:00:00Z"));
    EXPECT_EQ(s.timezone(), "Asia/Shanghai");

    // Settings that are not arrays count as no entries; null, an object, a string and a number
    // must all be taken without an exception.
    for (const json& v : {json(nullptr), json::object(), json("x"), json(3)}) {
        const auto e = Schedule::from_settings(v, v, "UTC");
        EXPECT_TRUE(e.closed_windows().empty());
        EXPECT_TRUE(e.exemptions().empty());
    }
}

TEST(Schedule, UnknownZonesMeanUtc) {
    // Zone names must match exactly: wrong case, a trailing blank or a bare offset falls back to
    // UTC just as an invented zone does.
    for (const char* name : {"", "asia/shanghai", "Mars/Olympus", "Asia/Shanghai ", "+08:00"}) {
        const auto s = Schedule::from_settings(
            json::array({window(json::array({5}), "18:00", "23:59")}), nullptr, name);
        EXPECT_EQ(s.timezone(), "UTC") << name;
        // 2024-03-01 is a Friday: 18:30 UTC is closed in UTC only.
        EXPECT_TRUE(s.is_closed(utc("2024-03-01T18:30:00Z"))) << name;
        // 10:30 UTC is 18:30 in Shanghai, so this would be closed if one of the near-miss names
        // were still read as that zone.
        EXPECT_FALSE(s.is_closed(utc("2024-03-01T10:30:00Z"))) << name;
    }
}

// A window belongs to the weekday on which it starts, taken in the schedule's zone. With an end
// before the start it runs into the next day, so day 6 from 20:00 to 08:00 also closes Sunday
// morning. Equal ends mean a full 24 hours from the start.
TEST(Schedule, IsClosedAcrossZonesAndMidnight) {
    struct Row {
        const char* why;
        json window;
        const char* zone;
        const char* at;
        bool closed;
    };
    // The start minute is closed and the end minute is open, which is why 18:00 to 23:59 leaves
    // the day's last minute open. The zone rows in numbers: 21:30 UTC on Sunday is 06:30 on Monday
    // in Tokyo; 13:30 UTC is 09:30 in New York in July (UTC-4) but 08:30 in January (UTC-5),
    // before the window opens.
    const Row rows[] = {
        {"Friday 18:30 in Shanghai", window(json::array({5}), "18:00", "23:59"), "Asia/Shanghai",
         "2024-03-01T10:30:00Z", true},
        {"Friday 17:59 in Shanghai", window(json::array({5}), "18:00", "23:59"), "Asia/Shanghai",
         "2024-03-01T09:59:59Z", false},
        {"seconds ignored at the end", window(json::array({5}), "18:00", "23:59"), "UTC",
         "2024-03-01T23:58:59Z", true},
        {"the end minute is open", window(json::array({5}), "18:00", "23:59"), "UTC",
         "2024-03-01T23:59:00Z", false},
        {"Sunday 07:59 after Saturday night", window(json::array({6}), "20:00", "08:00"), "UTC",
         "2024-03-03T07:59:00Z", true},
        {"Sunday 08:00 open", window(json::array({6}), "20:00", "08:00"), "UTC",
         "2024-03-03T08:00:00Z", false},
        {"Saturday 19:59 open", window(json::array({6}), "20:00", "08:00"), "UTC",
         "2024-03-02T19:59:00Z", false},
        {"Saturday 20:00 closed", window(json::array({6}), "20:00", "08:00"), "UTC",
         "2024-03-02T20:00:00Z", true},
        {"equal ends: Monday 07:59 open", window(json::array({1}), "08:00", "08:00"), "UTC",
         "2024-03-04T07:59:00Z", false},
        {"equal ends: Monday 08:00 closed", window(json::array({1}), "08:00", "08:00"), "UTC",
         "2024-03-04T08:00:00Z", true},
        {"equal ends: Tuesday 07:59 closed", window(json::array({1}), "08:00", "08:00"), "UTC",
         "2024-03-05T07:59:00Z", true},
        {"equal ends: Tuesday 08:00 open", window(json::array({1}), "08:00", "08:00"), "UTC",
         "2024-03-05T08:00:00Z", false},
        {"00:00 to 00:00 is the whole Monday", window(json::array({1}), "0:00", "0:00"), "UTC",
         "2024-03-04T23:59:59Z", true},
        {"and not Tuesday", window(json::array({1}), "0:00", "0:00"), "UTC", "2024-03-05T00:00:00Z",
         false},
        {"local Monday while UTC is still Sunday", window(json::array({1}), "06:00", "07:00"),
         "Asia/Tokyo", "2024-03-03T21:30:00Z", true},
        {"daylight saving: New York summer offset", window(json::array({3}), "09:00", "10:00"),
         "America/New_York", "2024-07-03T13:30:00Z", true},
        {"daylight saving: New York winter offset", window(json::array({3}), "09:00", "10:00"),
         "America/New_York", "2024-01-03T13:30:00Z", false},
    };
    for (const auto& r : rows) {
        const auto s = Schedule::from_settings(json::array({r.window}), nullptr, r.zone);
        EXPECT_EQ(s.is_closed(utc(r.at)), r.closed) << r.why;
    }
    // A default schedule has no windows, so it is open at this time.
    EXPECT_FALSE(Schedule().is_closed(utc("2024-03-04T08:00:00Z")));
}

TEST(RuleFor, SeverityAndActiveByEventType) {
    // Equal ends at midnight close the whole of Friday, so the times below differ only in weekday
    // and exemption.
    const json closed_friday = json::array({window(json::array({5}), "00:00", "00:00")});
    const json exempt =
        json::array({json{{"from", "2024-03-01T08:00:00Z"}, {"to", "2024-03-01T12:00:00Z"}}});
    const auto plain = Schedule::from_settings(closed_friday, nullptr, "UTC");
    const auto with_exemption = Schedule::from_settings(closed_friday, exempt, "UTC");
    const UtcTime friday = utc("2024-03-01T10:00:00Z");      // closed, inside the exemption
    // The end of an exemption is exclusive: at exactly 12:00 the closed-hours rule applies again.
    const UtcTime exempt_end = utc("2024-03-01T12:00:00Z");  // closed, exemption over
    const UtcTime thursday = utc("2024-02-29T10:00:00Z");    // open

    struct Row {
        const char* type;
        // Points at one of the two schedules above, which outlive the table.
        const Schedule* schedule;
        UtcTime at;
        // Whether the condition itself is present. The flag in expect is the outcome after the
        // schedule is applied, and can be false although this is true.
        bool active;
        RuleOutcome expect;
    };
    // An intrusion stays P1 and is active only in closed hours without an exemption. An open dock
    // door is P2 in open hours, P1 in closed ones and P3 under an exemption, active each time.
    // Offline events are P1 when closed and P2 when open, and the camera row shows that an
    // exemption does not soften them. Other types get P2, and type names are case-sensitive, so
    // "Intrusion" is such a type. The severity is worked out even when active is false.
    const Row rows[] = {
        {"intrusion", &plain, friday, true, {"P1", true}},
        {"intrusion", &plain, friday, false, {"P1", false}},
        {"intrusion", &plain, thursday, true, {"P1", false}},
        {"intrusion", &with_exemption, friday, true, {"P1", false}},
        {"intrusion", &with_exemption, exempt_end, true, {"P1", true}},
        {"dock_door_open", &with_exemption, friday, true, {"P3", true}},
        {"dock_door_open", &plain, friday, false, {"P1", false}},
        {"dock_door_open", &plain, thursday, true, {"P2", true}},
        {"camera_offline", &plain, friday, true, {"P1", true}},
        {"camera_offline", &with_exemption, friday, true, {"P1", true}},
        {"camera_offline", &plain, thursday, true, {"P2", true}},
        {"nvr_offline", &plain, friday, false, {"P1", false}},
        {"nvr_offline", &plain, thursday, true, {"P2", true}},
        {"vehicle_presence", &plain, friday, true, {"P2", true}},
        {"Intrusion", &plain, thursday, true, {"P2", true}},
    };
    for (const auto& r : rows)
        EXPECT_EQ(rule_for(r.type, r.active, *r.schedule, r.at), r.expect)
            << r.type << " at " << format_rfc3339(r.at) << " active " << r.active;

    // The exemption's own example: a May window in +08:00.
    const auto may = Schedule::from_settings(
        json::array({window(json::array({3}), "00:00", "00:00")}),
        json::array(
            {json{{"from", "2024-05-01T08:00:00+08:00"}, {"to", "2024-05-01T12:00:00+08:00"}}}),
        "UTC");
    // The exemption is 00:00 to 04:00 UTC, so 01:00 lies inside it, and 2024-05-01 is a Wednesday,
    // day 3, closed all day.
    EXPECT_EQ(rule_for("intrusion", true, may, utc("2024-05-01T01:00:00Z")),
              (RuleOutcome{"P1", false}));
    EXPECT_EQ(rule_for("dock_door_open", true, may, utc("2024-05-01T01:00:00Z")),
              (RuleOutcome{"P3", true}));
}

// Two ways lead to aggregation: half of a group of known size is offline, or three members went
// offline within 60 s of the group's start time T0. Two of four is enough for the first, and so is
// one of two, but a group of one is excluded.
TEST(NvrAggregator, Sequences) {
    const UtcTime t = utc("2026-03-01T10:00:00Z");
    // Times in the table are seconds after t.
    const auto s = [&](int secs) { return t + std::chrono::seconds(secs); };
    struct Op {
        const char* camera;
        bool offline;
        int at;
        bool expect;
    };
    struct Row {
        const char* why;
        // nullopt leaves set_group_size uncalled, so only the three-member rule can apply.
        std::optional<std::uint32_t> size;
        // Fed in order to one aggregator; expect is the answer right after that step. The times
        // need not rise: in the 61 s row, e is reported last but at 5 s, and joins a at 0 and b at
        // 60 as the third in time.
        std::vector<Op> ops;
    };
    // T0 in numbers: with a at 0 and b at 120, the return of a moves T0 to 120, so c at 150 and d
    // at 170 make three within 60 s. With b at 50 instead, T0 stays at 0 after a returns, and d at
    // 220 is late. A repeated report must not move a member's time: b taken as 100 instead of 10
    // would be late, and c would only be the second.
    const Row rows[] = {
        {"half of four", 4, {{"a", true, 0, false}, {"b", true, 10, true}}},
        {"unknown size needs three",
         std::nullopt,
         {{"a", true, 0, false}, {"b", true, 30, false}, {"c", true, 60, true}}},
        {"the third more than 60 s late",
         10,
         {{"a", true, 0, false}, {"b", true, 30, false}, {"c", true, 90, false}}},
        {"61 s is late, 60 s is in time",
         std::nullopt,
         {{"a", true, 0, false},
          {"b", true, 60, false},
          {"c", true, 61, false},
          {"d", true, 61, false},
          {"e", true, 5, true}}},
        {"a group of one never aggregates on size", 1, {{"a", true, 0, false}}},
        {"coming back lowers the count",
         4,
         {{"a", true, 0, false}, {"b", true, 1, true}, {"b", false, 2, false}}},
        {"reported twice keeps the first time",
         std::nullopt,
         {{"a", true, 0, false},
          {"b", true, 10, false},
          {"b", true, 100, false},
          {"c", true, 20, true}}},
        {"T0 moves to the earliest member left",
         std::nullopt,
         {{"a", true, 0, false},
          {"b", true, 120, false},
          {"a", false, 130, false},
          {"c", true, 150, false},
          {"d", true, 170, true}}},
        {"T0 stays while a member is within 60 s",
         std::nullopt,
         {{"a", true, 0, false},
          {"b", true, 50, false},
          {"c", true, 200, false},
          {"a", false, 210, false},
          {"d", true, 220, false}}},
        {"an empty group starts over",
         std::nullopt,
         {{"a", true, 0, false},
          {"a", false, 10, false},
          {"b", true, 500, false},
          {"c", true, 510, false},
          {"d", true, 520, true}}},
        {"online of an unknown camera", 2, {{"x", false, 0, false}, {"a", true, 5, true}}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.why);
        // A fresh aggregator for each row, since T0 and the members carry over between calls.
        NvrAggregator agg;
        if (r.size) agg.set_group_size("org|nvr:h", *r.size);
        // A second group that gets no reports; the check after the loop shows that the first
        // group's members do not count towards it.
        agg.set_group_size("org|nvr:other", 1);
        for (const auto& op : r.ops)
            EXPECT_EQ(agg.set_member_offline("org|nvr:h", op.camera, op.offline, s(op.at)),
                      op.expect)
                << op.camera << " " << op.offline << " at " << op.at;
        EXPECT_FALSE(agg.aggregated("org|nvr:other"));
    }

    NvrAggregator agg;
    // Asking about a group never mentioned gives false and an empty list, not an error.
    EXPECT_FALSE(agg.aggregated("nope"));
    EXPECT_TRUE(agg.offline_members("nope").empty());
    agg.set_member_offline("g", "b", true, t);
    agg.set_member_offline("g", "a", true, t);
    auto members = agg.offline_members("g");
    // Sorted first, so the test does not depend on the order in which members are listed.
    std::sort(members.begin(), members.end());
    EXPECT_EQ(members, (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace plenwarth
