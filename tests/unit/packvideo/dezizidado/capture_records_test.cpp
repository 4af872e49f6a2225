#include "packvideo/dezizidado/capture_records.hpp"

#include <gtest/gtest.h>

#include "base/atomic_file.hpp"
#include "base/time.hpp"
#include "config/paths.hpp"
#include "support/core/sandbox.hpp"
#include "support/core/temp_dir.hpp"
#include "support/core/utc_at.hpp"

namespace plenwarth {
namespace {

namespace fs = std::filesystem;

using test::at;

class CaptureRecords : public test::SandboxTest {
protected:
    void SetUp() override { ASSERT_TRUE(create_dirs(config_dir())); }
};

TEST(CaptureRecordNames, HashOfTheFolderText) {
    EXPECT_EQ(capture_pidfile_name("/data/pv/cam1"), "pv-capture-6dec5b9b4ee708ec.json");
    EXPECT_EQ(capture_pidfile_name("/data/pv/cam1"), capture_pidfile_name("/data/pv/cam1"));
    EXPECT_NE(capture_pidfile_name("/data/pv/cam1"), capture_pidfile_name("/data/pv/cam2"));
    EXPECT_NE(capture_pidfile_name("/data/pv/cam1"), capture_pidfile_name("/data/pv/cam1/"));
    // Sixteen digits, leading zeros kept: the empty text hashes to the offset basis.
    EXPECT_EQ(capture_pidfile_name(""), "pv-capture-cbf29ce484222325.json");
    // Invalid bytes are read as U+FFFD, like the text the folder is shown as.
    EXPECT_EQ(capture_pidfile_name("/d/\xff"), capture_pidfile_name("/d/\xef\xbf\xbd"));
}

TEST_F(CaptureRecords, WrittenCompactInKeyOrderThroughTheTemporaryName) {
    const fs::path dir = "/data/pv/cam1";
    struct Case {
        const char* spawned;
        const char* text;
    };
    for (
        const Case& c : {
            Case{
                "2026-12-17T00:01:02Z",
                R"({"pid":4242,"segments_dir":"/data/pv/cam1","spawned_at":"2026-12-17T00:01:02Z"})"},
            Case{
                "2026-12-17T01:01:02+01:00",  // any offset in, Z out
                R"({"pid":4242,"segments_dir":"/data/pv/cam1","spawned_at":"2026-12-17T00:01:02Z"})"},
            Case{
                "2026-12-17T00:01:02.5Z",
                R"({"pid":4242,"segments_dir":"/data/pv/cam1","spawned_at":"2026-12-17T00:01:02.500Z"})"},
            Case{
                "2026-12-17T00:01:02.000123Z",
                R"({"pid":4242,"segments_dir":"/data/pv/cam1","spawned_at":"2026-12-17T00:01:02.000123Z"})"},
        }) {
        CapturePidRecord record{4242, "/data/pv/cam1", at(c.spawned)};
        save_capture_pid_record(dir, record);
        EXPECT_EQ(test::read_all(capture_pidfile_path(dir)), c.text);
        EXPECT_EQ(load_capture_pid_record(dir), record);
        EXPECT_FALSE(fs::exists(config_dir() / "pv-capture-6dec5b9b4ee708ec.json.tmp"));
    }
    EXPECT_EQ(capture_pidfile_path(dir), config_dir() / "pv-capture-6dec5b9b4ee708ec.json");
    clear_capture_pid_record(dir);
    EXPECT_FALSE(fs::exists(capture_pidfile_path(dir)));
    EXPECT_FALSE(load_capture_pid_record(dir));
    clear_capture_pid_record(dir);  // a missing file is fine
}

TEST_F(CaptureRecords, ReadingTable) {
    const fs::path dir = "/data/pv/cam2";
    const CapturePidRecord want{77, "/x", at("2026-12-17T00:00:00Z")};
    struct Case {
        const char* why;
        std::string text;
        bool readable;
    };
    for (
        const Case& c : {
            Case{"object", R"({"pid":77,"segments_dir":"/x","spawned_at":"2026-12-17T00:00:00Z"})",
                 true},
            Case{
                "keys in any order, others skipped, white space",
                R"( {"spawned_at":"2026-12-17T08:00:00+08:00", "extra":[1], "segments_dir":"/x","pid":77} )",
                true},
            Case{"array form", R"([77,"/x","2026-12-17T00:00:00Z"])", true},
            Case{"array too long", R"([77,"/x","2026-12-17T00:00:00Z",1])", false},
            Case{"array too short", R"([77,"/x"])", false},
            Case{"repeated key",
                 R"({"pid":77,"pid":77,"segments_dir":"/x","spawned_at":"2026-12-17T00:00:00Z"})",
                 false},
            Case{"missing key", R"({"pid":77,"segments_dir":"/x"})", false},
            Case{"pid beyond 32 bits",
                 R"({"pid":4294967296,"segments_dir":"/x","spawned_at":"2026-12-17T00:00:00Z"})",
                 false},
            Case{"negative pid",
                 R"({"pid":-1,"segments_dir":"/x","spawned_at":"2026-12-17T00:00:00Z"})", false},
            Case{"pid as text",
                 R"({"pid":"77","segments_dir":"/x","spawned_at":"2026-12-17T00:00:00Z"})", false},
            Case{"time not RFC 3339",
                 R"({"pid":77,"segments_dir":"/x","spawned_at":"2026-12-17 00:00:00"})", false},
            Case{"not UTF-8",
                 "{\"pid\":77,\"segments_dir\":\"/\xff\",\"spawned_at\":\"2026-12-17T00:00:00Z\"}",
                 false},
            Case{"not JSON", "pid=77", false},
            Case{"empty", "", false},
        }) {
        test::write_all(capture_pidfile_path(dir), c.text);
        auto got = load_capture_pid_record(dir);
        if (c.readable)
            EXPECT_EQ(got, want) << c.why;
        else
            EXPECT_FALSE(got) << c.why;
    }
}

TEST_F(CaptureRecords, AWriteThatFailsIsIgnored) {
    fs::remove_all(config_dir());
    save_capture_pid_record("/data/pv/cam1", {1, "/data/pv/cam1", at("2026-12-17T00:00:00Z")});
    EXPECT_FALSE(fs::exists(capture_pidfile_path("/data/pv/cam1")));
}

TEST(CaptureOwnership, TheFolderFollowedBySegmentNames) {
    const std::string cam1 =
        "ffmpeg -i rtsp://u:p@127.0.0.1/x -f segment /data/pv/cam1/seg-%Y%m%dT%H%M%S.mp4";
    const std::string cam10 = "ffmpeg -f segment /data/pv/cam10/seg-%Y%m%dT%H%M%S.mp4";
    const std::string root = "ffmpeg -f segment /data/pv/seg-%Y%m%dT%H%M%S.mp4";
    struct Case {
        const char* why;
        std::optional<std::string> cmdline;
        const char* folder;
        bool owns;
    };
    for (const Case& c : {
             Case{"its own capture", cam1, "/data/pv/cam1", true},
             Case{"the folder given with a trailing slash", cam1, "/data/pv/cam1/", true},
             Case{"cam1 beside cam10", cam10, "/data/pv/cam1", false},
             Case{"the root's record and a camera's capture", cam1, "/data/pv", false},
             Case{"the root's own capture", root, "/data/pv", true},
             Case{"the folder without segment names", std::string("vim /data/pv/cam1/notes"),
                  "/data/pv/cam1", false},
             Case{"a reused pid", std::string("/usr/sbin/sshd -D"), "/data/pv/cam1", false},
             Case{"empty", std::string(), "/data/pv/cam1", false},
             Case{"absent", std::nullopt, "/data/pv/cam1", false},
         }) {
        EXPECT_EQ(cmdline_owns_capture(c.cmdline, c.folder), c.owns) << c.why;
    }
}

TEST_F(CaptureRecords, BaselineFile) {
    const fs::path path = recorder_baseline_path();
    EXPECT_EQ(path, config_dir() / "pv-recorder-baseline.json");
    EXPECT_FALSE(load_recorder_baseline(path));  // missing

    ASSERT_TRUE(save_recorder_baseline(path, {at("2026-12-17T00:00:01.250Z")}));
    EXPECT_EQ(test::read_all(path), R"({"last_live_segment_at":"2026-12-17T00:00:01.250Z"})");
    EXPECT_EQ(load_recorder_baseline(path), at("2026-12-17T00:00:01.250Z"));
    EXPECT_FALSE(fs::exists(config_dir() / "pv-recorder-baseline.json.tmp"));

    ASSERT_TRUE(save_recorder_baseline(path, {std::nullopt}));
    EXPECT_EQ(test::read_all(path), R"({"last_live_segment_at":null})");
    EXPECT_FALSE(load_recorder_baseline(path));

    struct Case {
        const char* text;
        std::optional<UtcTime> value;
    };
    for (const Case& c : {
             Case{"{}", std::nullopt},
             Case{R"({"last_live_segment_at":null,"other":1})", std::nullopt},
             Case{R"({"last_live_segment_at":"2026-12-17T09:00:00+09:00"})",
                  at("2026-12-17T00:00:00Z")},
             Case{R"({"last_live_segment_at":17})", std::nullopt},
             Case{R"({"last_live_segment_at":"soon"})", std::nullopt},
             Case{"[", std::nullopt},
         }) {
        test::write_all(path, c.text);
        EXPECT_EQ(load_recorder_baseline(path), c.value) << c.text;
    }
}

TEST_F(CaptureRecords, BaselineErrorsNameTheStep) {
    auto missing = save_recorder_baseline(home() / "nowhere" / "pv-recorder-baseline.json", {});
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("写录像基线失败：")) << missing.error();

    const fs::path taken = home() / "pv-recorder-baseline.json";
    fs::create_directories(taken / "occupied");  // a folder with content cannot be replaced
    auto renamed = save_recorder_baseline(taken, {});
    ASSERT_FALSE(renamed);
    EXPECT_TRUE(renamed.error().starts_with("录像基线落盘改名失败：")) << renamed.error();
    EXPECT_GT(renamed.error().size(), std::string("录像基线落盘改名失败：").size());
}

TEST(StallJudgement, BaselinesAndGenerations) {
    EXPECT_EQ(effective_segment_baseline(std::nullopt, std::nullopt), std::nullopt);
    EXPECT_EQ(effective_segment_baseline(at("2026-12-17T00:00:00Z"), std::nullopt),
              at("2026-12-17T00:00:00Z"));
    EXPECT_EQ(effective_segment_baseline(std::nullopt, at("2026-12-17T00:00:00Z")),
              at("2026-12-17T00:00:00Z"));
    EXPECT_EQ(effective_segment_baseline(at("2026-12-17T00:00:00Z"), at("2026-12-17T00:00:01Z")),
              at("2026-12-17T00:00:01Z"));
    EXPECT_EQ(effective_segment_baseline(at("2026-12-17T00:00:02Z"), at("2026-12-17T00:00:01Z")),
              at("2026-12-17T00:00:02Z"));

    for (auto [segment, limit] : {std::pair{60U, 300U},
                                  {75U, 300U},
                                  {76U, 304U},
                                  {100U, 400U},
                                  {0U, 300U},
                                  {4'000'000'000U, 4'294'967'295U}})
        EXPECT_EQ(stall_limit_secs(segment), limit) << segment;

    using S = RecorderState;
    const UtcTime now = at("2026-12-17T01:00:00Z");
    const UtcTime started = at("2026-12-17T00:54:59Z");  // 301 s ago
    struct Case {
        const char* why;
        std::uint64_t generation;
        std::optional<std::uint64_t> stalled;
        UtcTime start;
        S state;
        std::optional<UtcTime> baseline;
        bool want;
    };
    for (const Case& c : {
             Case{"live segment 301 s old", 3, std::nullopt, started, S::Recording,
                  at("2026-12-17T00:54:59Z"), true},
             Case{"live segment 10 s old", 3, std::nullopt, started, S::Recording,
                  at("2026-12-17T00:59:50Z"), false},
             Case{"baseline older than the generation still decides", 3, std::nullopt, started,
                  S::Recording, at("2026-12-16T00:00:00Z"), true},
             Case{"no baseline: from the start", 3, std::nullopt, started, S::Recording,
                  std::nullopt, true},
             Case{"no capture yet", 0, std::nullopt, started, S::Recording, std::nullopt, false},
             Case{"already reported", 3, 3, started, S::Recording, std::nullopt, false},
             Case{"another generation reported", 3, 2, started, S::Recording, std::nullopt, true},
             Case{"exactly the limit since the start", 3, std::nullopt, at("2026-12-17T00:55:00Z"),
                  S::Recording, std::nullopt, false},
             Case{"not recording", 3, std::nullopt, started, S::Error, std::nullopt, false},
         }) {
        EXPECT_EQ(current_generation_stalled(c.generation, c.stalled, c.start, c.state, c.baseline,
                                             now, 300),
                  c.want)
            << c.why;
    }
}

}  // namespace
}  // namespace plenwarth
