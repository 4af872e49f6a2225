/*
 * Checks the steps from a session's requested times to a finished recording's name. A range is
 * first chosen from the explicit times or the window, then laid over the recorded segments to give
 * an offset and a duration, and file names are built from local times. Most cases are table rows
 * traced by their `why` text. The functions get their input as arguments, except that name stamps
 * also depend on the process time zone, which those tests set first.
 */
#include "packvideo/cloud/b3_window.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/path_text.hpp"
#include "base/time.hpp"
#include "support/core/temp_dir.hpp"
#include "support/core/utc_at.hpp"

namespace plenwarth {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

using test::at;
// Lets a table row write nullptr for an absent time, so at() is called with real text only.
std::optional<UtcTime> opt(const char* text) {
    return text ? std::optional<UtcTime>(at(text)) : std::nullopt;
}

TEST(B3ResolveRange, Table) {
    struct Case {
        const char* why;
        const char* kind;
        // Handed to b3_resolve_range in this order, each as an optional time.
        const char *rs, *re, *wo, *wc;
        std::optional<std::pair<const char*, const char*>> want;
        std::string_view error;
    };
    // A range is usable when both ends are present and the end is later than the start. Without
    // one, "event" fails even if the window is complete, while other kinds take the window widened
    // by 10 s on both sides: 10:00:00 to 10:05:00 becomes 09:59:50 to 10:05:10. The margins alone
    // explain the reversed window: 10:00:05 less 10 s and 10:00:00 plus 10 s lie 15 s apart.
    const Case cases[] = {
        {"usable range wins for window",
         "window",
         "2024-03-05T10:00:30Z",
         "2024-03-05T10:01:00Z",
         "2024-03-05T09:00:00Z",
         "2024-03-05T11:00:00Z",
         std::pair{"2024-03-05T10:00:30Z", "2024-03-05T10:01:00Z"},
         {}},
        {"usable range wins for event",
         "event",
         "2024-03-05T10:00:30Z",
         "2024-03-05T10:01:00Z",
         nullptr,
         nullptr,
         std::pair{"2024-03-05T10:00:30Z", "2024-03-05T10:01:00Z"},
         {}},
        {"usable range wins for evidence",
         "evidence",
         "2024-03-05T10:00:30Z",
         "2024-03-05T10:01:00Z",
         "2024-03-05T09:00:00Z",
         "2024-03-05T09:10:00Z",
         std::pair{"2024-03-05T10:00:30Z", "2024-03-05T10:01:00Z"},
         {}},
        {"equal ends fall back to the window widened",
         "window",
         "2024-03-05T10:00:30Z",
         "2024-03-05T10:00:30Z",
         "2024-03-05T10:00:00Z",
         "2024-03-05T10:05:00Z",
         std::pair{"2024-03-05T09:59:50Z", "2024-03-05T10:05:10Z"},
         {}},
        {"equal ends of an event fail", "event", "2024-03-05T10:00:30Z", "2024-03-05T10:00:30Z",
         "2024-03-05T10:00:00Z", "2024-03-05T10:05:00Z", std::nullopt, kB3EventRangeMissing},
        {"window without range",
         "window",
         nullptr,
         nullptr,
         "2024-03-05T10:00:00Z",
         "2024-03-05T10:05:00Z",
         std::pair{"2024-03-05T09:59:50Z", "2024-03-05T10:05:10Z"},
         {}},
        {"window closed before it opened still spans 15 s",
         "window",
         nullptr,
         nullptr,
         "2024-03-05T10:00:05Z",
         "2024-03-05T10:00:00Z",
         std::pair{"2024-03-05T09:59:55Z", "2024-03-05T10:00:10Z"},
         {}},
        {"reversed range, any other kind, uses the window",
         "other",
         "2024-03-05T10:01:00Z",
         "2024-03-05T10:00:00Z",
         "2024-03-05T10:00:00Z",
         "2024-03-05T10:05:00Z",
         std::pair{"2024-03-05T09:59:50Z", "2024-03-05T10:05:10Z"},
         {}},
        {"window still open", "window", nullptr, nullptr, "2024-03-05T10:00:00Z", nullptr,
         std::nullopt, kB3WindowIncomplete},
        {"only a range start", "evidence", "2024-03-05T10:00:00Z", nullptr, nullptr, nullptr,
         std::nullopt, kB3WindowIncomplete},
        {"kind compared exactly", "Event", nullptr, nullptr, nullptr, nullptr, std::nullopt,
         kB3WindowIncomplete},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        auto got = b3_resolve_range(c.kind, opt(c.rs), opt(c.re), opt(c.wo), opt(c.wc));
        if (c.want) {
            // Stops the test before a failed result is dereferenced, and prints the error it
            // holds.
            ASSERT_TRUE(got) << got.error();
            EXPECT_EQ(got->start, at(c.want->first));
            EXPECT_EQ(got->end, at(c.want->second));
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error(), c.error);
        }
    }
}

TEST(B3ClipAxis, Table) {
    const UtcTime t10 = at("2024-03-05T10:00:00Z");
    using Axis = std::vector<B3AxisEntry>;
    struct Case {
        const char* why;
        Axis axis;
        const char *from, *to;
        // None together with an empty `error` marks a row whose result is checked outside the
        // loop.
        std::optional<B3Cut> want;
        std::string_view error;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Offsets count recorded time only, as if the segments were joined end to end. With entries at
    // 0 s and 300 s of 60 s each, a range from 30 s to 330 s starts at offset 30 and ends at 60 +
    // 30 = 90, which makes a duration of 60. A range that only touches the edge of the recording
    // finds nothing. A remainder of 0.04 s is refused as no content, while 0.06 s is accepted.
    const Case cases[] = {
        {"three segments",
         Axis{{t10, 60}, {t10 + seconds{60}, 60}, {t10 + seconds{120}, 30}},
         "2024-03-05T10:00:30Z",
         "2024-03-05T10:02:10Z",
         B3Cut{30, 100},
         {}},
        {"a gap is not part of the cut",
         Axis{{t10, 60}, {t10 + seconds{300}, 60}},
         "2024-03-05T10:00:30Z",
         "2024-03-05T10:05:30Z",
         B3Cut{30, 60},
         {}},
        {"range starting before the first segment",
         Axis{{t10, 60}},
         "2024-03-05T09:59:00Z",
         "2024-03-05T10:00:30Z",
         B3Cut{0, 30},
         {}},
        {"range beginning in a gap starts at the next entry",
         Axis{{t10, 60}, {t10 + seconds{300}, 60}},
         "2024-03-05T10:02:00Z",
         "2024-03-05T10:05:30Z",
         B3Cut{60, 30},
         {}},
        {"end capped at the total",
         Axis{{t10, 60}},
         "2024-03-05T10:00:10Z",
         "2024-03-05T11:00:00Z",
         B3Cut{10, 50},
         {}},
        {"empty axis", Axis{}, "2024-03-05T10:00:00Z", "2024-03-05T10:01:00Z", std::nullopt,
         kB3RecordingGone},
        {"range ending exactly at the first start", Axis{{t10, 60}}, "2024-03-05T09:59:00Z",
         "2024-03-05T10:00:00Z", std::nullopt, kB3RecordingGone},
        {"range after every segment", Axis{{t10, 60}}, "2024-03-05T10:01:00Z",
         "2024-03-05T10:02:00Z", std::nullopt, kB3RecordingGone},
        {"only the last 0.04 s", Axis{{t10, 60}}, "2024-03-05T10:00:59.960Z",
         "2024-03-05T10:02:00Z", std::nullopt, kB3NoContent},
        {"the last 0.06 s is enough",
         Axis{{t10, 60}},
         "2024-03-05T10:00:59.940Z",
         "2024-03-05T10:02:00Z",
         B3Cut{59.94, 60 - 59.94},
         {}},
        {"a duration that is no number gives way",
         Axis{{t10, 60}, {t10 + seconds{60}, nan}},
         "2024-03-05T10:00:30Z",
         "2024-03-05T10:01:20Z",
         std::nullopt,
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        auto got = b3_clip_axis(c.axis, at(c.from), at(c.to));
        // The row with the NaN duration enters neither branch, so the loop runs the call for it
        // but checks nothing.
        if (c.error.empty() && c.want) {
            ASSERT_TRUE(got) << got.error();
            // Compared with a tolerance because values such as 59.94 have no exact binary form.
            EXPECT_NEAR(got->offset, c.want->offset, 1e-9);
            EXPECT_NEAR(got->duration, c.want->duration, 1e-9);
        } else if (!c.error.empty()) {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error(), c.error);
        }
    }
    // The NaN row: the end offset is cum(1) + the time into the entry (20 s),
    // and the total (NaN) gives way to it.
    auto nan_cut = b3_clip_axis({{t10, 60}, {t10 + seconds{60}, nan}}, at("2024-03-05T10:00:30Z"),
                                at("2024-03-05T10:01:20Z"));
    ASSERT_TRUE(nan_cut) << nan_cut.error();
    EXPECT_NEAR(nan_cut->offset, 30, 1e-9);
    // The start lies at 30 and the end at 60 + 20 = 80, which leaves 50. Had the NaN reached the
    // result, this would fail, since comparisons with NaN are false.
    EXPECT_NEAR(nan_cut->duration, 50, 1e-9);
}

TEST(B3Names, StampAndEventNames) {
    // Stamps are written in local time, here eight hours ahead of UTC, so 01:02:03Z reads 090203.
    // The object has to live until the last name is built.
    test::ScopedZone zone("Asia/Shanghai");
    EXPECT_EQ(b3_name_stamp(at("2024-03-05T01:02:03Z")), "20240305-090203");
    // The fraction is cut off, not rounded up to the next second.
    EXPECT_EQ(b3_name_stamp(at("2024-03-05T01:02:03.999Z")), "20240305-090203");

    const UtcTime ev = at("2024-03-05T01:02:03Z");
    // Differs from `ev`, so the stamp in a name tells which time was used: 090203 for the event,
    // 100000 for the range start.
    const UtcTime start = at("2024-03-05T02:00:00Z");
    struct Case {
        const char* why;
        std::optional<std::string> type;
        std::optional<UtcTime> event_at;
        std::string want;
    };
    // Type and event time are used together or not at all: if either is missing or unusable, the
    // name drops the type and takes the range start. The type is trimmed first, including the
    // ideographic space, and then a blank, a slash or a non-ASCII letter inside it makes it
    // unusable.
    const Case cases[] = {
        {"clean type", "scan_fail", ev, "dezi-zidado-SH123-event-scan_fail-20240305-090203.mp4"},
        {"blanks at the ends are trimmed", " \u3000scan-fail\t ", ev,
         "dezi-zidado-SH123-event-scan-fail-20240305-090203.mp4"},
        {"blank inside", "scan fail", ev, "dezi-zidado-SH123-event-20240305-100000.mp4"},
        {"non-ASCII letter", "扫描", ev, "dezi-zidado-SH123-event-20240305-100000.mp4"},
        {"no event time", "scan_fail", std::nullopt, "dezi-zidado-SH123-event-20240305-100000.mp4"},
        {"no type", std::nullopt, ev, "dezi-zidado-SH123-event-20240305-100000.mp4"},
        {"empty after trimming", "  ", ev, "dezi-zidado-SH123-event-20240305-100000.mp4"},
        {"a slash is no type character", "a/b", ev, "dezi-zidado-SH123-event-20240305-100000.mp4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(b3_event_file_name("SH123", c.type, c.event_at, start), c.want);
    }
}

TEST(B3Names, DownloadNamesByKind) {
    test::ScopedZone zone("Asia/Shanghai");
    const UtcTime opened = at("2024-03-05T01:02:03Z");
    const UtcTime start = at("2024-03-05T02:00:00Z");
    // The plain video name, stamped with the window's opening. It stays the second name for
    // evidence and events, whose first name differs.
    const std::string video = "dezi-zidado-SH1-20240305-090203.mp4";
    struct Case {
        const char* why;
        const char* kind;
        std::optional<UtcTime> opened;
        B3DownloadNames want;
    };
    const Case cases[] = {
        {"window", "window", opened, {video, video}},
        {"unknown kinds are windows", "clip", opened, {video, video}},
        {"evidence archive",
         "evidence",
         opened,
         {"dezi-zidado-evidence-SH1-20240305-090203.zip", video}},
        {"event", "event", opened, {"dezi-zidado-SH1-event-scan-20240305-091000.mp4", video}},
        {"no window opened: the range start",
         "window",
         std::nullopt,
         {"dezi-zidado-SH1-20240305-100000.mp4", "dezi-zidado-SH1-20240305-100000.mp4"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // The type and the event time are passed for each kind, so the rows also show that a
        // window or evidence name ignores them.
        EXPECT_EQ(b3_download_names(c.kind, "SH1", std::string("scan"), at("2024-03-05T01:10:00Z"),
                                    c.opened, start),
                  c.want);
    }
}

TEST(B3Names, PrefixStaysOneComponent) {
    EXPECT_EQ(b3_name_prefix(std::nullopt), "dezizidado");
    // An empty text is kept as it is; only an absent one gets the default prefix.
    EXPECT_EQ(b3_name_prefix(std::string("")), "");
    EXPECT_EQ(b3_name_prefix(std::string("SH-1")), "SH-1");
    // Slash, backslash, newline and DEL each turn into one underscore, so the prefix cannot start
    // a new path component. Dots and non-ASCII characters stay.
    EXPECT_EQ(b3_name_prefix(std::string("../a\\b\nc\x7f单")), ".._a_b_c_单");
}

TEST(B3Names, SinglePathComponent) {
    // Only the exact names "." and ".." are special, so a leading dot or three dots pass.
    for (const char* ok : {"abc", "s-1.2", "会话", ".x", "..."})
        EXPECT_TRUE(is_single_path_component(ok)) << ok;
    // Both separators are refused whatever the platform, as are control characters and the empty
    // name, since each could change or break a path the name is joined to.
    for (const char* bad : {"", ".", "..", "a/b", "a\\b", "a\tb", "a\x01", "a\nb", "a\rb", "a\x7f"})
        EXPECT_FALSE(is_single_path_component(bad)) << bad;
}

}  // namespace
}  // namespace plenwarth
