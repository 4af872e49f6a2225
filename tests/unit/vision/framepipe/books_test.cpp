// The still-frame pipeline's books, roster helpers, capture arguments and
// the reading of a sign answer.
#include "vision/framepipe/books.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "base/fmt_format.hpp"
#include "config/dezizidado_section.hpp"
#include "vision/framepipe/capture.hpp"
#include "vision/framepipe/loop.hpp"
#include "vision/vision_ingest.hpp"

namespace plenwarth {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const UtcTime kT0{std::chrono::seconds{1'800'000'000}};

QueuedFrame frame(std::string id, UtcTime at) {
    return {"vision", std::move(id), "jpg", at, false};
}

TEST(LatestFrameQueue, NewestPerCameraAckByExactTimeOldestFirst) {
    LatestFrameQueue q;
    q.offer(frame("a", kT0 + 5s));
    q.offer(frame("a", kT0 + 1s));
    ASSERT_EQ(q.snapshot().size(), 1U);
    EXPECT_EQ(q.snapshot()[0].captured_at, kT0 + 5s) << "an older frame is dropped";
    auto same = frame("a", kT0 + 5s);
    same.jpeg = "newer bytes";
    q.offer(same);
    EXPECT_EQ(q.snapshot()[0].jpeg, "newer bytes") << "an equal time replaces";

    q.offer(frame("b", kT0 + 1s));
    q.offer(frame("c", kT0 + 3s));
    std::vector<std::string> order;
    for (const auto& f : q.snapshot()) order.push_back(f.camera_id);
    EXPECT_EQ(order, (std::vector<std::string>{"b", "c", "a"}));

    q.ack("vision", "a", kT0 + 5s + 1ns);
    EXPECT_EQ(q.size(), 3U) << "one nanosecond off removes nothing";
    q.mark_all_delayed();
    for (const auto& f : q.snapshot()) EXPECT_TRUE(f.delayed);
    q.ack("vision", "a", kT0 + 5s);
    EXPECT_EQ(q.size(), 2U);
}

TEST(TriggerBook, DebounceByWholeSecondsAndLatestReason) {
    TriggerBook book;
    auto note = [&](std::string key, std::string reason, UtcTime at) {
        book.pending.insert_or_assign(std::move(key), TriggerBook::Pending{std::move(reason), at});
    };
    note("vision:c1", "roster_enable", kT0);
    note("vision:c1", "detect_event", kT0 + 1s);
    auto first = drain_frame_triggers_from(book, kT0 + 1s);
    ASSERT_EQ(first.size(), 1U);
    EXPECT_EQ(first[0], (FrameTrigger{"vision", "c1", "detect_event"}));

    note("vision:c1", "record_state", kT0 + 3s);
    EXPECT_TRUE(drain_frame_triggers_from(book, kT0 + 4s).empty()) << "3 s after the release";
    EXPECT_TRUE(drain_frame_triggers_from(book, kT0 + 5900ms).empty()) << "4.9 s: still held";
    auto later = drain_frame_triggers_from(book, kT0 + 6s);
    ASSERT_EQ(later.size(), 1U) << "5 whole seconds after the release";
    EXPECT_EQ(later[0].reason, "record_state");

    note("nocolon", "x", kT0);
    EXPECT_TRUE(drain_frame_triggers_from(book, kT0 + 10s).empty());
    EXPECT_TRUE(book.pending.empty()) << "a key without a colon leaves the book";
    note("pack:a:b", "x", kT0);
    auto split = drain_frame_triggers_from(book, kT0 + 20s);
    ASSERT_EQ(split.size(), 1U);
    EXPECT_EQ(split[0].origin, "pack");
    EXPECT_EQ(split[0].camera_id, "a:b") << "split at the first colon";
}

TEST(FrameRoster, VisionRowsToEntries) {
    VisionCameraRow row;
    row.id = "c-17";
    row.source_type = "nvr_channel";
    row.stream_sub = "rtsp://nvr/sub";
    row.source_ref = "rtsp://nvr/main";
    row.status = "registered";
    row.nvr_host = "10.0.0.5";
    auto e = frame_entry_for_vision_row(row);
    EXPECT_EQ(e.origin, "vision");
    EXPECT_EQ(e.source_kind, FrameSourceKind::NvrChannel);
    EXPECT_EQ(e.source_ref, "rtsp://nvr/sub");
    EXPECT_FALSE(e.enabled);
    EXPECT_EQ(e.nvr_host, "10.0.0.5");

    row.source_type = "usb_hub";
    row.status = "active";
    e = frame_entry_for_vision_row(row);
    EXPECT_EQ(e.source_kind, FrameSourceKind::UsbSnapshot);
    EXPECT_EQ(e.source_ref, "");
    EXPECT_TRUE(e.enabled);

    row.source_type = "NVR_CHANNEL";
    row.stream_sub.reset();
    EXPECT_EQ(frame_entry_for_vision_row(row).source_kind, FrameSourceKind::DirectRtsp);
    EXPECT_EQ(frame_entry_for_vision_row(row).source_ref, "rtsp://nvr/main");
    row.stream_sub = "";
    EXPECT_EQ(frame_entry_for_vision_row(row).source_ref, "") << "a present empty value is used";
}

TEST(FrameRoster, SwitchValues) {
    struct Case {
        json value;
        std::optional<bool> want;
    };
    for (const auto& c : std::vector<Case>{
             {true, true},
             {"  TRUE ", true},
             {"False", false},
             {{{"enabled", false}}, false},
             {"yes", std::nullopt},
             {1, std::nullopt},
             {nullptr, std::nullopt},
             {{{"enabled", "true"}}, std::nullopt},
             {json::array({true}), std::nullopt},
             {"", std::nullopt},
         }) {
        EXPECT_EQ(parse_frame_switch_value(c.value), c.want) << c.value.dump();
    }
}

TEST(FrameRoster, PackSnapshotPaths) {
    DeziZidadoSection section;
    section.segments_dir = "/seg";
    LocalCameraEntry cam;
    cam.local_key = "k1";
    cam.camera_id = "Dock 1/A";
    section.cameras.push_back(cam);
    EXPECT_EQ(pack_snapshot_path(section, "Dock 1/A"),
              std::filesystem::path("/seg/Dock_1_A/snapshot.jpg"));
    EXPECT_EQ(pack_snapshot_path(section, "dock 1/a"), std::nullopt) << "exact id";

    DeziZidadoSection legacy;
    legacy.segments_dir = "/seg";
    legacy.camera_id = "Dock 1/A";
    EXPECT_EQ(pack_snapshot_path(legacy, "Dock 1/A"), std::filesystem::path("/seg/snapshot.jpg"));
}

TEST(FrameRoster, CloudRosterWinsEvenEmpty) {
    FramePipelineSection local;
    local.enabled = true;
    local.cameras.push_back({"pack", "p1", FrameSourceKind::UsbSnapshot, "", true, {}});
    auto r = effective_roster(local, std::nullopt);
    EXPECT_EQ(r.source, "local");
    EXPECT_EQ(r.cameras.size(), 1U);
    r = effective_roster(local, CloudFrameRoster{{}, kT0, false});
    EXPECT_EQ(r.source, "cloud");
    EXPECT_TRUE(r.cameras.empty());
    EXPECT_FALSE(r.enabled);
}

TEST(FrameRoster, OnlyAChangedSwitchOrCameraListWakesTheLoop) {
    reset_framepipe_books_for_tests();
    const FrameCameraEntry p1{"pack", "p1", FrameSourceKind::UsbSnapshot, "", true, {}};
    FrameCameraEntry p1_off = p1;
    p1_off.enabled = false;
    const struct {
        const char* what;
        std::optional<CloudFrameRoster> roster;
        bool wakes;
    } steps[] = {
        {"first roster", CloudFrameRoster{{p1}, kT0, true}, true},
        {"same roster, later sync", CloudFrameRoster{{p1}, kT0 + std::chrono::seconds{30}, true},
         false},
        {"camera switched off", CloudFrameRoster{{p1_off}, kT0, true}, true},
        {"switch off", CloudFrameRoster{{p1_off}, kT0, false}, true},
        {"roster gone", std::nullopt, true},
        {"still gone", std::nullopt, false},
    };
    for (const auto& step : steps) {
        set_cloud_roster(step.roster);
        EXPECT_EQ(cloud_roster_changed().try_take(), step.wakes) << step.what;
    }
    reset_framepipe_books_for_tests();
}

TEST(FramepipeHealth, AbsentBeforeAnyTickThenFiftyCamerasInByteOrder) {
    reset_framepipe_books_for_tests();
    EXPECT_EQ(framepipe_health_segment(), std::nullopt);
    for (int i = 0; i < 60; ++i)
        status_book().note_err("vision", fmt::format("c{:02}", 59 - i), "FRAME_CAPTURE_FAILED",
                               kT0);
    status_book().note_ok("vision", "c00", kT0 + 1500ms);
    note_pipeline_state(true, "cloud", 60);
    auto seg = framepipe_health_segment();
    ASSERT_TRUE(seg);
    EXPECT_EQ((*seg)["v"], 1);
    EXPECT_EQ((*seg)["roster_source"], "cloud");
    EXPECT_TRUE((*seg)["last_flush_ok_at"].is_null());
    const auto& cams = (*seg)["cameras"];
    ASSERT_EQ(cams.size(), 50U);
    EXPECT_EQ(cams[0]["camera"], "vision:c00");
    EXPECT_EQ(cams[49]["camera"], "vision:c49");
    EXPECT_EQ(cams[0]["last_ok_at"], "2027-01-15T08:00:01.500+00:00");
    EXPECT_TRUE(cams[0]["last_err_code"].is_null()) << "a success clears the code";
    EXPECT_EQ(cams[1]["last_err_code"], "FRAME_CAPTURE_FAILED");
    EXPECT_EQ(cams[0].dump().find("\"camera\""), 1U) << "members in key order";

    {
        auto held = status_book().lock_for_tests();
        auto locked = framepipe_health_segment();
        ASSERT_TRUE(locked) << "a locked book never blocks the status row";
        EXPECT_TRUE((*locked)["cameras"].empty());
    }
    reset_framepipe_books_for_tests();
}

// An update that failed half-way leaves its book broken for good: its notes
// are dropped and its reads give nothing; the other books carry on.
TEST(FramepipeBooks, ABrokenBookDropsItsNotesAndReadsEmpty) {
    const FrameCameraEntry p1{"pack", "p1", FrameSourceKind::UsbSnapshot, "", true, {}};
    const auto later = kT0 + std::chrono::hours(1);
    {
        reset_framepipe_books_for_tests();
        note_frame_trigger("vision", "c1", "detect_event", kT0);
        break_framepipe_book_for_tests(FramepipeBook::Triggers);
        note_frame_trigger("vision", "c2", "detect_event", kT0);
        EXPECT_TRUE(drain_frame_triggers(later).empty());
        set_cloud_roster(CloudFrameRoster{{p1}, kT0, true});
        EXPECT_TRUE(cloud_roster()) << "the roster is a book of its own";
        note_pipeline_state(true, "cloud", 1);
        EXPECT_TRUE(framepipe_health_segment());
    }
    {
        reset_framepipe_books_for_tests();
        set_cloud_roster(CloudFrameRoster{{p1}, kT0, true});
        EXPECT_TRUE(cloud_roster_changed().try_take());
        break_framepipe_book_for_tests(FramepipeBook::Roster);
        EXPECT_EQ(cloud_roster(), std::nullopt);
        set_cloud_roster(CloudFrameRoster{{}, kT0, false});
        EXPECT_FALSE(cloud_roster_changed().try_take()) << "the new roster is dropped";
        EXPECT_EQ(cloud_roster(), std::nullopt);
        note_frame_trigger("vision", "c1", "detect_event", kT0);
        EXPECT_EQ(drain_frame_triggers(later).size(), 1u);
    }
    {
        reset_framepipe_books_for_tests();
        note_pipeline_state(true, "cloud", 3);
        status_book().note_ok("vision", "c1", kT0);
        ASSERT_TRUE(framepipe_health_segment());
        break_framepipe_book_for_tests(FramepipeBook::Health);
        note_pipeline_state(true, "local", 4);
        note_roster_synced(kT0);
        note_flush_ok(kT0);
        EXPECT_EQ(framepipe_health_segment(), std::nullopt);
    }
    // The test hook mends them.
    reset_framepipe_books_for_tests();
    note_frame_trigger("vision", "c1", "detect_event", kT0);
    EXPECT_EQ(drain_frame_triggers(later).size(), 1u);
    reset_framepipe_books_for_tests();
}

TEST(FrameCapture, ArgumentsAndRefusedAddresses) {
    const auto args = ffmpeg_single_frame_args("rtsp://h/x", "/tmp/d/f.jpg");
    EXPECT_EQ(args,
              (std::vector<std::string>{"-hide_banner", "-loglevel", "error", "-rtsp_transport",
                                        "tcp", "-protocol_whitelist", "rtsp,rtsps,tcp,tls", "-i",
                                        "rtsp://h/x", "-frames:v", "1", "-vf", "scale=640:-2",
                                        "-q:v", "5", "-y", "/tmp/d/f.jpg"}));
    FrameCameraEntry e{"vision", "c1", FrameSourceKind::DirectRtsp, "", true, {}};
    for (std::string ref : {"", "   ", "file:///etc/passwd", "http://127.0.0.1/x.jpg"}) {
        e.source_ref = ref;
        EXPECT_FALSE(frame_capture_url(e, RtspCredentials{"u", "p"})) << ref;
    }
    e.source_ref = "10.0.0.1/ch1";
    EXPECT_EQ(frame_capture_url(e, RtspCredentials{"u", "p w"}).value(),
              "rtsp://u:p%20w@10.0.0.1/ch1");
}

TEST(FrameSignAnswer, OnlyAnOkItemWithATextAddressUploads) {
    struct Case {
        json answer;
        std::optional<std::string> want;
        std::string why;
    };
    const json good{
        {"origin", "vision"}, {"cameraId", "c1"}, {"ok", true}, {"uploadUrl", "https://u"}};
    for (const auto& c : std::vector<Case>{
             {{{"items", {good}}}, "https://u", "the camera's item"},
             {json::object(), std::nullopt, "no items"},
             {{{"items", "x"}}, std::nullopt, "items not an array"},
             {{{"items",
                {{{"origin", "vision"}, {"cameraId", "c1"}, {"ok", "true"}, {"uploadUrl", "u"}}}}},
              std::nullopt,
              "ok as text"},
             {{{"items",
                {{{"origin", "vision"}, {"cameraId", "c1"}, {"ok", true}, {"uploadUrl", 5}}}}},
              std::nullopt,
              "address not a text"},
             {{{"items", {{{"origin", "vision"}, {"cameraId", "c1"}, {"ok", false}}, good}}},
              std::nullopt,
              "the first item of the camera decides"},
             {{{"items",
                {{{"origin", "pack"}, {"cameraId", "c1"}, {"ok", true}, {"uploadUrl", "x"}},
                 good}}},
              "https://u",
              "another origin is another camera"},
             {json::array({good}), std::nullopt, "not an object"},
         }) {
        EXPECT_EQ(signed_upload_url(c.answer, "vision", "c1"), c.want) << c.why;
    }
}

TEST(FrameTimer, PhaseIsFnvOfTheIdModuloTheInterval) {
    EXPECT_EQ(frame_timer_phase("c1", 0), 0U) << "interval 0 counts as 1";
    EXPECT_EQ(frame_timer_phase("", 1000), 0xcbf29ce484222325ULL % 1000);
    EXPECT_NE(frame_timer_phase("c1", 30), frame_timer_phase("c2", 30));
}

}  // namespace
}  // namespace plenwarth
