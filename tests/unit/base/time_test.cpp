/*
 * Checks the conversions between UTC time points, RFC 3339 text, Unix counts and file modification
 * times. Expected values are built from calendar fields by one helper, independently of the parser
 * and the formatters under test. Times before 1970 recur because there the direction of rounding
 * shows: Unix counts round down, while whole_secs cuts toward zero.
 */
#include "base/time.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/time_units.hpp"

namespace plenwarth {
namespace {

using namespace std::chrono;

// The fraction is added to the whole second, also before the epoch: 1969-12-31 23:59:59 with 500
// ms is half a second before 1970, not one and a half.
UtcTime at(int y, unsigned mo, unsigned d, int h, int mi, int s, nanoseconds frac = 0ns) {
    return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s} + frac;
}

TEST(Rfc3339, WrittenForms) {
    struct Case {
        UtcTime t;
        const char* text;
        const char* millis;
    };
    // The shortest form picks 0, 3, 6 or 9 fraction digits, the fewest that lose nothing: 120 ms
    // is written .120 and 100 us is written .000100. The millisecond form has three digits in
    // every case and cuts rather than rounds, so 999999999 ns gives .999 and does not carry into
    // the next day.
    const Case cases[] = {
        {at(2025, 3, 1, 8, 15, 30), "2025-03-01T08:15:30Z", "2025-03-01T08:15:30.000Z"},
        {at(2025, 3, 1, 8, 15, 30, 123ms), "2025-03-01T08:15:30.123Z", "2025-03-01T08:15:30.123Z"},
        {at(2025, 3, 1, 8, 15, 30, 120ms), "2025-03-01T08:15:30.120Z", "2025-03-01T08:15:30.120Z"},
        {at(2025, 3, 1, 8, 15, 30, 123456us), "2025-03-01T08:15:30.123456Z",
         "2025-03-01T08:15:30.123Z"},
        {at(2025, 3, 1, 8, 15, 30, 100us), "2025-03-01T08:15:30.000100Z",
         "2025-03-01T08:15:30.000Z"},
        {at(2025, 3, 1, 8, 15, 30, 123456789ns), "2025-03-01T08:15:30.123456789Z",
         "2025-03-01T08:15:30.123Z"},
        {at(2025, 3, 1, 8, 15, 30, 1ns), "2025-03-01T08:15:30.000000001Z",
         "2025-03-01T08:15:30.000Z"},
        {at(1970, 1, 1, 0, 0, 0), "1970-01-01T00:00:00Z", "1970-01-01T00:00:00.000Z"},
        {at(1969, 12, 31, 23, 59, 59, 500ms), "1969-12-31T23:59:59.500Z",
         "1969-12-31T23:59:59.500Z"},
        {at(2024, 2, 29, 23, 59, 59, 999999999ns), "2024-02-29T23:59:59.999999999Z",
         "2024-02-29T23:59:59.999Z"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_rfc3339(c.t), c.text);
        EXPECT_EQ(format_rfc3339_millis(c.t), c.millis);
        // The first 19 characters run from the year to the seconds, so the expected text drops the
        // fraction without rounding.
        EXPECT_EQ(format_rfc3339_secs(c.t), std::string(c.text).substr(0, 19) + "Z");
        const std::string zulu(c.text);
        EXPECT_EQ(format_rfc3339_offset(c.t), zulu.substr(0, zulu.size() - 1) + "+00:00");
        // Reading back must give the very same time point, down to a single nanosecond.
        EXPECT_EQ(parse_rfc3339(c.text), c.t) << c.text;
    }
}

TEST(Rfc3339, ReadFormsConvertedToUtc) {
    const UtcTime base = at(2025, 3, 1, 8, 15, 30);
    struct Case {
        const char* text;
        UtcTime want;
    };
    // The offset is subtracted from the written time: 16:15:30+08:00 and 02:45:30-05:30 are both
    // 08:15:30Z. The last case crosses a year, as 00:30 on 1 January at +01:00 is still 31
    // December in UTC.
    const Case cases[] = {
        {"2025-03-01T08:15:30Z", base},
        {"2025-03-01t08:15:30z", base},
        {"2025-03-01 08:15:30Z", base},
        {"2025-03-01T16:15:30+08:00", base},
        {"2025-03-01T02:45:30-05:30", base},
        {"2025-03-01T08:15:30+00:00", base},
        {"2025-03-01T08:15:30-00:00", base},
        {"2025-03-02T07:15:30+23:00", base},
        {"2025-03-01T08:15:30.5Z", base + 500ms},
        {"2025-03-01T08:15:30.000Z", base},
        {"2025-03-01T08:15:30.1234567891234Z", base + 123456789ns},  // beyond nanoseconds: cut
        {"2025-03-01T09:15:30.25+01:00", base + 250ms},
        {"2025-01-01T00:30:00+01:00", at(2024, 12, 31, 23, 30, 0)},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_rfc3339(c.text), c.want) << c.text;
}

TEST(Rfc3339, RefusedTexts) {
    // Fields have fixed widths, days must exist in their month, and an offset needs its colon,
    // hours up to 23 and minutes up to 59. Nothing may stand before or after the text, not even a
    // space.
    for (const char* bad : {
             "",
             "2025-03-01",
             "2025-03-01T08:15:30",  // no offset: a bare local date-time
             "2025-03-01T08:15",
             "2025-03-01T08:15Z",
             "2025-03-01X08:15:30Z",
             "2025-3-01T08:15:30Z",
             "2025-03-01T8:15:30Z",
             "2025-02-30T00:00:00Z",
             "2025-13-01T00:00:00Z",
             "2025-00-10T00:00:00Z",
             "2025-03-01T24:00:00Z",
             "2025-03-01T23:60:00Z",
             "2025-03-01T08:15:30.Z",
             "2025-03-01T08:15:30.5",
             "2025-03-01T08:15:30+0800",
             "2025-03-01T08:15:30+08",
             "2025-03-01T08:15:30+24:00",
             "2025-03-01T08:15:30+08:60",
             "2025-03-01T08:15:30Z ",
             " 2025-03-01T08:15:30Z",
             "2025-03-01T08:15:30ZZ",
             "2025-03-01T08:15:30 Z",
             "x025-03-01T08:15:30Z",
         })
        EXPECT_EQ(parse_rfc3339(bad), std::nullopt) << bad;
}

TEST(UnixTime, MillisAndSeconds) {
    EXPECT_EQ(unix_millis(at(1970, 1, 1, 0, 0, 1, 5ms)), 1005);
    // The time is 1 us before the epoch, or -0.001 ms. Rounding down gives -1, where plain integer
    // division would give 0 and merge it with the epoch.
    EXPECT_EQ(unix_millis(at(1969, 12, 31, 23, 59, 59, 999'999us)), -1)
        << "floors before the epoch";
    EXPECT_EQ(unix_seconds(at(1969, 12, 31, 23, 59, 59, 500ms)), -1);
    EXPECT_EQ(from_unix_millis(1'700'000'000'123), at(2023, 11, 14, 22, 13, 20, 123ms));
    EXPECT_EQ(unix_millis(from_unix_millis(-42)), -42);
}

TEST(WholeSecs, TruncatesTowardZero) {
    // Unlike unix_seconds, negative values move up to zero: -1500 ms gives -1, where rounding down
    // would give -2.
    const std::pair<nanoseconds, std::int64_t> cases[] = {
        {0ns, 0},    {999'999'999ns, 0}, {1s, 1},   {599'900ms, 599},
        {600s, 600}, {-1500ms, -1},      {-1ns, 0}, {hours{1} + 1ns, 3600},
    };
    for (const auto& [d, want] : cases) EXPECT_EQ(whole_secs(d), want) << d.count();
}

TEST(MtimeOf, KeepsTheNanoseconds) {
    // The keyword is needed because a function named stat hides the type; the braces zero the
    // fields that are not set below.
    struct stat st {};
    st.st_mtim.tv_sec = 1'700'000'000;
    st.st_mtim.tv_nsec = 123'456'789;
    EXPECT_EQ(mtime_of(st), at(2023, 11, 14, 22, 13, 20, 123'456'789ns));
    // Nanoseconds count forward even when the seconds are negative, so -1 s plus 500000000 ns
    // means half a second before the epoch.
    st.st_mtim.tv_sec = -1;
    st.st_mtim.tv_nsec = 500'000'000;
    EXPECT_EQ(mtime_of(st), at(1969, 12, 31, 23, 59, 59, 500ms)) << "before the epoch";
}

}  // namespace
}  // namespace plenwarth
