// The event keyframe step against the fake back end over HTTPS, cutting real
// segments (written by the real video tool from a test pattern, named and
// dated by the test) with the real tool behind a recording wrapper; the
// failure cases with a missing, failing or hanging tool.
#include "packvideo/cloud/keyframes.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "base/atomic_file.hpp"
#include "base/process.hpp"
#include "base/time.hpp"
#include "fakecloud/fake_machine_api.hpp"
#include "fakecloud/fake_pv_keyframes.hpp"
#include "packvideo/cloud/tick.hpp"
#include "packvideo/dezizidado/handle.hpp"
#include "packvideo/dezizidado_settings.hpp"
#include "support/core/fake_tool.hpp"
#include "support/core/log_capture.hpp"
#include "support/core/loop_test_util.hpp"
#include "support/core/sandbox.hpp"
#include "support/core/temp_dir.hpp"
#include "support/video/segment_files.hpp"

namespace plenwarth {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test::FakePvKeyframes;

// A whole second, so the offsets expected below come out exact: a moment 19.5 s back in a segment
// started 20 s back is 0.500 s in.
const UtcTime kT0{std::chrono::seconds{1'800'000'000}};

// Two seconds of a 10 fps test pattern (frames at 0.0 … 1.9 s), made once.
const std::string& sample_segment() {
    // The static is filled on first use and kept for the whole program, so the tool runs once
    // however many tests ask. The bytes stay in memory after the temporary folder is gone.
    static const std::string bytes = [] {
        test::TempDir dir;
        const auto out = dir.path() / "sample.mp4";
        auto run =
            run_process({.argv = {"/usr/bin/ffmpeg", "-nostdin", "-hide_banner", "-loglevel",
                                  "error", "-f", "lavfi", "-i", "testsrc2=size=160x120:rate=10",
                                  "-t", "2", "-c:v", "mpeg4", "-y", out.string()},
                         .timeout = 60s});
        EXPECT_TRUE(run && run->success());
        // A failed run leaves an empty string, and that is kept as well. The tool is not tried
        // again.
        return read_file(out).value_or(std::string{});
    }();
    return bytes;
}

// The real tool behind a wrapper that records every run (fake_tool_runs), the
// mode of the folder it writes into and its own pid, then runs `cut` for the
// cuts ("exec /usr/bin/ffmpeg \"$@\"" passes through).
fs::path wrap_tool(const fs::path& dir, std::string_view cut = "exec /usr/bin/ffmpeg \"$@\"") {
    // Absolute, because the path is written into the script and must hold whatever folder the
    // script is run from.
    const auto base = fs::absolute(dir) / "ffmpeg-wrap";
    // The version check is passed on before anything is recorded, so the runs hold the cuts alone.
    std::string body = "[ \"$1\" = -version ] && exec /usr/bin/ffmpeg \"$@\"\n";
    // The number of arguments first, then one argument per line, so an argument with blanks stays
    // whole when the runs are read back.
    body += "{ printf 'argc %s\\n' \"$#\"; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } >>'" +
            base.string() + ".runs'\n";
    // The loop leaves the last argument in $last, which for a cut is the output path.
    body += "for a in \"$@\"; do last=$a; done\n";
    // Taken during the run, since the step removes the folder before a test could look at it.
    body += "stat -c %a \"$(dirname \"$last\")\" >>'" + base.string() + ".dirmode'\n";
    // Renamed into place: a reader never sees the file before its number.
    body += "echo $$ >'" + base.string() + ".pid.new' && mv '" + base.string() + ".pid.new' '" +
            base.string() + ".pid'\n";
    // With exec the command takes over the shell's process, so the pid written above is the pid of
    // the tool itself.
    body += std::string(cut);
    return test::make_fake_tool(dir, "ffmpeg-wrap", body);
}

// Fixture for one station with a working machine channel. Each pass() is one run of the step, and
// the retry records last between runs because they sit in handle_. Tests read the wrapper's files
// in tools_ and the requests kept by the fakes.
class PvKeyframes : public test::SandboxTest {
protected:
    PvKeyframes() {
        fake_.set_credentials({.key = "anon-key", .hub_row_id = "hub-1"});
        // Both the hub's row id and the API address are given, so the machine channel counts as
        // configured.
        cloud_ = fake_.section({.hub_row_id = "hub-1", .api_base = true});
        section_.segments_dir = root().string();
        section_.segment_seconds = 2;
        fs::create_directories(root());
    }

    fs::path root() const { return home() / "segs"; }
    fs::path cam() const { return root() / "cam1"; }
    PvCloudContext sync() const { return PvCloudContext::create(cloud_, std::nullopt); }
    // The default token belongs to no stop source, so nothing can end such a pass early. The test
    // with the hanging tool passes a real one.
    void pass(std::stop_token stop = {}) {
        process_keyframes(sync(), section_, handle_, root(), std::move(stop));
    }
    // Rows k<i>, created in the order given.
    void put_rows(
        const std::vector<std::tuple<std::string, UtcTime, std::optional<std::string>>>& rows) {
        // The first row is created an hour before kT0 and each later one a second after the one
        // before, so a poll ordered by creation time returns them as listed.
        json table = json::array();
        int n = 0;
        for (const auto& [id, at, window] : rows)
            table.push_back(FakePvKeyframes::keyframe_row(
                id, "hub-1", format_rfc3339_offset(at), window,
                format_rfc3339_offset(kT0 - 3600s + std::chrono::seconds{n++})));
        kf_.put_keyframes(std::move(table));
    }
    // The cuts the wrapper ran (its "-version" checks are not recorded).
    std::vector<std::vector<std::string>> cuts() const {
        return test::fake_tool_runs(tools_.path() / "ffmpeg-wrap");
    }
    std::string status_of(const std::string& id) const {
        const auto row = kf_.keyframe(id);
        // A row that does not exist reads as an empty status, because calling value() on a null
        // would throw.
        return row.is_object() ? row.value("status", "") : "";
    }
    // The lines containing `part` logged after the first `from` of them.
    std::vector<std::string> lines_after(std::string_view part, std::size_t from) const {
        auto all = log_.matching(part);
        // The start is held to the size of the list, so a larger `from` gives an empty result, not
        // an iterator past the end.
        return {all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end()};
    }
    // The reason of a keyframe's next failure: given 19 failures already, the
    // next one gives it up and logs its reason.
    void one_failure_left(const std::string& id) {
        // First failure an hour ago, next try due a second ago, 19 counted. The keyframe is due at
        // once and ends by the count, as the limit of a day is still far off.
        handle_->kf_attempt_set(id, KfAttempt{clock_->now() - 1h, clock_->now() - 1s, 19});
    }

    // Comes before kf_, which is built on it and must be destroyed first.
    test::FakeCloud fake_;
    FakePvKeyframes kf_{fake_};
    test::ScopedEnv ca_{"SSL_CERT_FILE", test::FakeCloud::ca_file().string()};
    test::TempDir tools_;
    std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(kT0);
    std::shared_ptr<DeziZidadoHandle> handle_ = DeziZidadoHandle::create(clock_);
    CloudSection cloud_;
    DeziZidadoSection section_;
    test::LogCapture log_;
};

// Seven keyframes need three cuts, five uploads, one sign call and one complete call. Sharing
// takes place at two levels: rows that fall in the same second of a segment share the picture, and
// rows that are given the same object key share the upload.
TEST_F(PvKeyframes, GroupsShareOneCutAndAnObjectKeyOneUpload) {
    test::ScopedEnv tool("TREVOLAN_FFMPEG", wrap_tool(tools_.path()).string());
    const auto& video = sample_segment();
    // Without the sample every later check would fail for a reason that has nothing to do with the
    // step.
    ASSERT_FALSE(video.empty());
    const auto s0 = test::write_segment_file(cam(), kT0 - 20s, video, kT0 - 18s);
    const auto s1 = test::write_segment_file(cam(), kT0 - 18s, video, kT0 - 16s);
    const auto s2 = test::write_segment_file(cam(), kT0 - 16s, video, kT0 - 14s);
    // No keyframe falls into this segment. It gives s2 a successor, so s2 is not the newest file.
    test::write_segment_file(cam(), kT0 - 14s, video, kT0 - 12s);
    // Offsets into their segments: k1 and k2 0.5 s, k3 0.8 s and k5 0.1 s in s0, k4 0.5 s in s1,
    // k6 and k7 0.7 s in s2. The first four of these lie in second 0 of s0 and need one cut
    // between them.
    put_rows({{"k1", kT0 - 19500ms, "w1"},
              {"k2", kT0 - 19500ms, "w1"},
              {"k3", kT0 - 19200ms, "w1"},  // the same whole second
              {"k4", kT0 - 17500ms, "w1"},  // the same window, another second
              {"k5", kT0 - 19900ms, "w2"},  // another window, the same segment and second
              {"k6", kT0 - 15300ms, std::nullopt},
              {"k7", kT0 - 15300ms, std::nullopt}});
    // Three keyframes get one key and the other four a key each, which makes five different
    // objects.
    kf_.set_object_key([](const std::string& id) {
        return id == "k1" || id == "k2" || id == "k3" ? std::string("kf-w1") : "kf-" + id;
    });

    pass();

    // Three cuts, named after each group's first keyframe, with the exact
    // arguments, in a private folder that is gone afterwards.
    const auto runs = cuts();
    ASSERT_EQ(runs.size(), 3u);
    const std::vector<std::tuple<fs::path, std::string, std::string>> want = {
        {s0, "0.500", "k1"}, {s1, "0.500", "k4"}, {s2, "0.700", "k6"}};
    for (std::size_t i = 0; i < runs.size(); ++i) {
        const auto& [segment, offset, tag] = want[i];
        // Checked first because the next lines take the last argument as the output path. In this
        // layout index 4 is the offset and index 6 the segment, which the later tests rely on.
        ASSERT_EQ(runs[i].size(), 13u);
        const fs::path out = runs[i].back();
        EXPECT_EQ(runs[i], (std::vector<std::string>{"-hide_banner", "-loglevel", "error", "-ss",
                                                     offset, "-i", segment.string(), "-frames:v",
                                                     "1", "-q:v", "3", "-y", out.string()}));
        EXPECT_EQ(out.filename(), "dezizidado-kf-" + tag + ".jpg");
        // One level lies between the picture and the temp folder: the private folder made for the
        // cut.
        EXPECT_EQ(out.parent_path().parent_path(), fs::temp_directory_path());
        EXPECT_FALSE(fs::exists(out.parent_path())) << out;
    }
    std::ifstream modes(tools_.path() / "ffmpeg-wrap.dirmode");
    // One line per run. 700 gives access to the owner alone.
    for (std::string mode; std::getline(modes, mode);) EXPECT_EQ(mode, "700");

    // One sign call in group order, one upload per object key.
    const auto signs = kf_.sign_requests();
    ASSERT_EQ(signs.size(), 1u);
    EXPECT_EQ(signs[0].json(), (json{{"keyframeIds", {"k1", "k2", "k3", "k4", "k5", "k6", "k7"}}}));
    EXPECT_FALSE(signs[0].header("x-hub-device-proof"));
    // The keys kf-w1, kf-k4, kf-k5, kf-k6 and kf-k7.
    EXPECT_EQ(kf_.upload_count(), 5u);
    const auto w1 = kf_.upload("kf-w1").value_or("");
    ASSERT_GE(w1.size(), 2u);
    // FF D8 is the marker every JPEG starts with.
    EXPECT_EQ(w1.substr(0, 2), "\xFF\xD8") << "a JPEG";
    EXPECT_EQ(kf_.upload("kf-k5"), w1) << "the cache's cut";
    EXPECT_EQ(kf_.upload("kf-k7"), kf_.upload("kf-k6"));

    // One complete call; the three of kf-w1 share bytes, time and key.
    const auto completes = kf_.complete_requests();
    ASSERT_EQ(completes.size(), 1u);
    const auto items = completes[0].json()["items"];
    ASSERT_EQ(items.size(), 7u);
    const auto frame = [](UtcTime t) { return format_rfc3339_offset(t); };
    // The time reported is that of the frame really cut, and the size is that of the uploaded
    // bytes.
    const json first = {{"bytes", w1.size()},
                        {"capturedAt", frame(kT0 - 19500ms)},
                        {"keyframeId", "k1"},
                        {"objectKey", "kf-w1"}};
    EXPECT_EQ(items[0], first);
    // Only the id may differ. For k3 this means the time of k1's frame, 0.3 s before the moment k3
    // asked for.
    for (int i : {1, 2}) {
        auto same = first;
        same["keyframeId"] = items[i]["keyframeId"];
        EXPECT_EQ(items[i], same);
    }
    EXPECT_EQ(items[3]["capturedAt"], frame(kT0 - 17500ms));
    // k5 asked for 0.1 s into the segment but reports 0.5 s, since that is the picture it was
    // given.
    EXPECT_EQ(items[4]["capturedAt"], frame(kT0 - 19500ms)) << "the cached cut's time";
    EXPECT_EQ(items[5]["capturedAt"], frame(kT0 - 15300ms));
    for (const char* id : {"k1", "k2", "k3", "k4", "k5", "k6", "k7"}) {
        EXPECT_EQ(status_of(id), "done") << id;
        // Success leaves no retry record behind.
        EXPECT_FALSE(handle_->kf_attempt(id)) << id;
    }
}

// Three moments without a usable recording: one inside the segment being written, one whose
// recording is gone and one still ahead. Only the second is final; the others wait without a
// failure being counted.
TEST_F(PvKeyframes, NothingIsCutFromAnOpenSegmentAndAGoneMomentEndsAtOnce) {
    test::ScopedEnv tool("TREVOLAN_FFMPEG", wrap_tool(tools_.path()).string());
    const auto& video = sample_segment();
    test::write_segment_file(cam(), kT0 - 20s, video, kT0 - 18s);
    // The segment the recorder writes now: its index comes only at close.
    const auto open = test::write_segment_file(cam(), kT0 - 3s, video.substr(0, 8000), kT0 - 500ms);
    put_rows({{"k-open", kT0 - 2500ms, std::nullopt},
              {"k-gone", kT0 - 600s, std::nullopt},
              {"k-soon", kT0 + 3s, std::nullopt}});
    // An earlier record, far from the limit. The missing recording ends the keyframe regardless of
    // the count, and the record has to go with it.
    handle_->kf_attempt_set("k-gone", KfAttempt{kT0 - 2h, kT0 - 1h, 3});

    pass();
    EXPECT_TRUE(cuts().empty()) << "no cut from an open segment";
    // A final error needs no upload, so no signature is asked for either.
    EXPECT_TRUE(kf_.sign_requests().empty());
    const auto completes = kf_.complete_requests();
    ASSERT_EQ(completes.size(), 1u);
    EXPECT_EQ(completes[0].json(),
              (json{{"items", {{{"error", kKeyframeMissingText}, {"keyframeId", "k-gone"}}}}}));
    EXPECT_EQ(status_of("k-gone"), "failed");
    EXPECT_FALSE(handle_->kf_attempt("k-gone"));
    EXPECT_FALSE(handle_->kf_attempt("k-open")) << "waiting counts no attempt";
    EXPECT_FALSE(handle_->kf_attempt("k-soon"));

    // The recorder closes the segment; the next pass pictures k-open and
    // still waits for k-soon (less than two segment lengths old).
    test::write_segment_file(cam(), kT0 - 3s, video, kT0 - 1s);
    // The file's last write is now 5 s old. k-soon, at kT0 + 3 s, is 1 s old, and two segment
    // lengths are 4 s.
    clock_->advance(4s);
    pass();
    ASSERT_EQ(cuts().size(), 1u);
    // The segment began 3 s before kT0 and the moment lies 2.5 s before it, which gives the offset
    // of 0.500.
    EXPECT_EQ(cuts()[0][6], open.string());
    EXPECT_EQ(cuts()[0][4], "0.500");
    EXPECT_EQ(status_of("k-open"), "done");
    EXPECT_EQ(status_of("k-soon"), "pending");
}

// A moment can lie inside a segment and still come after its last frame. The tool then gives no
// picture, and one more cut is made a little before the end.
TEST_F(PvKeyframes, ASeekPastTheLastFrameRetriesBeforeTheEnd) {
    test::ScopedEnv tool("TREVOLAN_FFMPEG", wrap_tool(tools_.path()).string());
    const auto& video = sample_segment();
    test::write_segment_file(cam(), kT0 - 20s, video, kT0 - 18s);
    // This segment begins where the first one ends, which fixes the first one's length at 2.0 s.
    test::write_segment_file(cam(), kT0 - 18s, video, kT0 - 16s);
    // 1.95 s in: past the last frame (1.9 s); the retry takes 2.0 - 0.2.
    put_rows({{"k1", kT0 - 18050ms, std::nullopt}});
    pass();
    const auto runs = cuts();
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0][4], "1.950");
    EXPECT_EQ(runs[1][4], "1.800");
    EXPECT_EQ(fs::path(runs[1].back()).filename(), "dezizidado-kf-k1.jpg") << "the same tag";
    ASSERT_EQ(kf_.complete_requests().size(), 1u);
    // The time follows the cut that worked: 1.8 s after a start at kT0 - 20 s is kT0 - 18.2 s, not
    // the moment that was asked for.
    EXPECT_EQ(kf_.complete_requests()[0].json()["items"][0]["capturedAt"],
              format_rfc3339_offset(kT0 - 18200ms));
    EXPECT_EQ(status_of("k1"), "done");
}

// The second cut is meant for moments near the end of a segment. It is made only when it would
// land clearly earlier than the first, and both together count as a single failure.
TEST_F(PvKeyframes, ABrokenSegmentCountsOneFailureAfterAtMostTwoCuts) {
    test::ScopedEnv tool("TREVOLAN_FFMPEG", wrap_tool(tools_.path()).string());
    // No index (written at close): "moov atom not found". Larger than a stub.
    const auto broken = sample_segment().substr(0, 8000);
    // A closed last segment, its end cut back to its file time: 1.8 s long.
    test::write_segment_file(cam(), kT0 - 10s, broken, kT0 - 8200ms);
    struct Case {
        const char* why;
        UtcTime at;
        std::vector<std::string> offsets;
    };
    // Against the point at 1.6 s, the first moment is 1.7 s in, 0.1 s past it; the second is 1.63
    // s in, only 0.03 s past it; the third is 0.5 s in, well before it.
    const std::vector<Case> cases = {
        {"past the point 0.2 s before the end: a second cut there",
         kT0 - 8300ms,
         {"1.700", "1.600"}},
        {"less than 0.05 s past that point: no second cut", kT0 - 8370ms, {"1.630"}},
        {"before that point: no second cut", kT0 - 9500ms, {"0.500"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // The wrapper appends to this file, so without the removal the cuts of earlier cases would
        // be counted again.
        fs::remove(tools_.path() / "ffmpeg-wrap.runs");
        // The clock stands still between the cases. With the last case's record in place the
        // keyframe would be in its 60 s pause and would not be tried.
        handle_->kf_attempt_clear("k1");
        put_rows({{"k1", c.at, std::nullopt}});
        pass();
        std::vector<std::string> offsets;
        for (const auto& run : cuts()) offsets.push_back(run.at(4));
        EXPECT_EQ(offsets, c.offsets);
        // First failure now, next try in 60 s, one failure counted, whether one cut was made or
        // two.
        EXPECT_EQ(handle_->kf_attempt("k1"), (KfAttempt{clock_->now(), clock_->now() + 60s, 1}));
        // Nothing was cut, so there is nothing to have signed.
        EXPECT_TRUE(kf_.sign_requests().empty());
        EXPECT_EQ(status_of("k1"), "pending");
    }
}

// Twenty failures end a keyframe, and the 19 pauses between them add up to 16 h 21 min. The clock
// is moved from one due time to the next, so the test does not wait in real time.
TEST_F(PvKeyframes, WithoutAToolTheFinalErrorComesAfterSixteenHoursTwentyOneMinutes) {
    test::ScopedEnv tool("TREVOLAN_FFMPEG",
                         test::make_fake_tool(tools_.path(), "broken", "exit 1").string());
    test::write_segment_file(cam(), kT0 - 20s, sample_segment(), kT0 - 18s);
    put_rows({{"k1", kT0 - 19500ms, std::nullopt}});
    const UtcTime first = clock_->now();
    int passes = 0;
    // The cap keeps the test from running forever if the final error never comes.
    while (status_of("k1") == "pending" && passes < 40) {
        pass();
        ++passes;
        const auto record = handle_->kf_attempt("k1");
        // No record means the keyframe was settled. Leaving here keeps the clock at the last
        // failure, which the total below needs.
        if (!record) break;
        // A pass before the pause ends leaves the keyframe alone.
        clock_->set_now(record->next_try_at - 1s);
        pass();
        EXPECT_EQ(handle_->kf_attempt("k1"), record);
        // Exactly the due time: a keyframe may be tried from this instant on, not only after it.
        clock_->set_now(record->next_try_at);
    }
    EXPECT_EQ(passes, 20);
    EXPECT_EQ(clock_->now() - first, 16h + 21min);
    EXPECT_EQ(status_of("k1"), "failed");
    EXPECT_EQ(kf_.keyframe("k1")["error"], kKeyframeGiveUpText);
    EXPECT_FALSE(handle_->kf_attempt("k1"));
    // One line for the whole series: the earlier failures do not log this warning.
    EXPECT_EQ(
        log_.matching("多次处理失败放弃"),
        std::vector<std::string>{fmt::format(
            "warning dezizidado: 快照 k1 多次处理失败放弃，最后原因：{}", kKeyframeNoToolText)});
}

// Runs through the answers of the sign, upload and complete calls. Some fail both keyframes and
// some only one, and the reason in the log must be the one that belongs to that keyframe.
TEST_F(PvKeyframes, EachAnswerOfTheCloudCountsAsItShould) {
    test::ScopedEnv tool("TREVOLAN_FFMPEG", wrap_tool(tools_.path()).string());
    test::write_segment_file(cam(), kT0 - 20s, sample_segment(), kT0 - 18s);
    using test::FakeResponse;
    auto& api = fake_.machine_api();
    const auto receipt = [](json extra) { return test::FakeMachineApi::receipt(extra); };
    struct Case {
        const char* why;
        std::function<void()> script;
        // Per keyframe: the reason of its failure, or "" when it succeeded.
        std::map<std::string, std::string> reasons;
    };
    // The reason is made of the status line and the body of the answer.
    const std::string sign_500 = "机器通道被拒 500 Internal Server Error：{\"ok\":false}";
    const std::vector<Case> cases = {
        {"the sign call fails",
         [&] {
             api.script(FakePvKeyframes::kSignPath, {FakeResponse::json(500, {{"ok", false}})});
         },
         {{"k1", sign_500}, {"k2", sign_500}}},
        {"a sign answer without items",
         [&] { api.script(FakePvKeyframes::kSignPath, {receipt({})}); },
         {{"k1", std::string(kKeyframeNotSignedText)},
          {"k2", std::string(kKeyframeNotSignedText)}}},
        {"one keyframe not granted",
         [&] { kf_.deny_sign({"k2"}); },
         {{"k1", ""}, {"k2", std::string(kKeyframeNotSignedText)}}},
        {"the upload is refused",
         [&] {
             // One refusal only: it meets the upload of k1, and that of k2 goes through.
             fake_.set_fault(FakePvKeyframes::kUploadRoute,
                             {.status = 503, .body = "busy", .times = 1});
         },
         {{"k1", "快照直传被拒 503 Service Unavailable：busy"}, {"k2", ""}}},
        {"the complete call fails",
         [&] {
             // A single 502. The final error that follows needs a complete call of its own, and
             // that one succeeds, which is why both rows end as failed below.
             api.script(FakePvKeyframes::kCompletePath, {FakeResponse::json(502, {{"ok", false}})});
         },
         {{"k1", "机器通道被拒 502 Bad Gateway：{\"ok\":false}"},
          {"k2", "机器通道被拒 502 Bad Gateway：{\"ok\":false}"}}},
        {"refused with and without a message, and an ok that is a string",
         [&] {
             // k1 is refused without a message. The text "true" is not a boolean, so k2 counts as
             // having no result, and k9 was never asked about and changes nothing.
             api.script(FakePvKeyframes::kCompletePath,
                        {receipt({{"results",
                                   {{{"keyframeId", "k1"}, {"ok", false}},
                                    {{"keyframeId", "k2"}, {"ok", "true"}},
                                    {{"keyframeId", "k9"}, {"ok", true}}}}})});
         },
         {{"k1", std::string(kKeyframeRefusedText)}, {"k2", std::string(kKeyframeNoResultText)}}},
        {"a refusal's message is the reason",
         [&] {
             kf_.refuse_complete({{"k2", "对象大小不符"}});
         },
         {{"k1", ""}, {"k2", "对象大小不符"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        put_rows({{"k1", kT0 - 19500ms, std::nullopt}, {"k2", kT0 - 19300ms, std::nullopt}});
        // Takes back what an earlier case denied or refused, so only this case's script has an
        // effect.
        kf_.deny_sign({});
        kf_.refuse_complete({});
        // One failure from the end, so the first one in this pass is final and its reason reaches
        // the log.
        for (const auto* id : {"k1", "k2"}) one_failure_left(id);
        const auto seen = log_.count("多次处理失败放弃");
        c.script();
        pass();
        for (const auto& [id, reason] : c.reasons) {
            SCOPED_TRACE(id);
            // Done or given up, the record is removed.
            EXPECT_FALSE(handle_->kf_attempt(id)) << "settled either way";
            std::vector<std::string> lines;
            // The blank after the id is part of the search, so one id cannot match a longer one
            // that begins with it.
            for (auto& l : lines_after("多次处理失败放弃", seen))
                if (l.find("快照 " + id + " ") != std::string::npos) lines.push_back(l);
            if (reason.empty()) {
                EXPECT_TRUE(lines.empty());
                EXPECT_EQ(status_of(id), "done");
            } else {
                EXPECT_EQ(lines, std::vector<std::string>{fmt::format(
                                     "warning dezizidado: 快照 {} 多次处理失败放弃，最后原因：{}",
                                     id, reason)});
                EXPECT_EQ(status_of(id), "failed");
            }
        }
        fake_.clear_faults();
    }
}

TEST_F(PvKeyframes, ADayAfterTheFirstFailureTheNextOneGivesUpAndAnUndeliveredEndStartsOver) {
    test::ScopedEnv tool("TREVOLAN_FFMPEG",
                         test::make_fake_tool(tools_.path(), "broken", "exit 1").string());
    test::write_segment_file(cam(), kT0 - 20s, sample_segment(), kT0 - 18s);
    put_rows({{"k1", kT0 - 19500ms, std::nullopt}});
    // Only two failures so far, but the first lies exactly 24 h back, so the limit in time ends
    // the keyframe long before the limit of twenty.
    handle_->kf_attempt_set("k1", KfAttempt{kT0 - 24h, kT0 - 1s, 2});
    // The final error is not delivered: the warning, and the record is gone.
    fake_.machine_api().script(FakePvKeyframes::kCompletePath,
                               {test::FakeResponse::json(500, {{"ok", false}})});
    pass();
    EXPECT_EQ(log_.matching("终态回写失败"),
              std::vector<std::string>{"warning dezizidado: 快照 k1 终态回写失败（下轮重试）："
                                       "机器通道被拒 500 Internal Server Error：{\"ok\":false}"});
    // The record is gone although the cloud never heard of the end. The row is still pending
    // there, so the next poll returns the keyframe.
    EXPECT_FALSE(handle_->kf_attempt("k1"));
    EXPECT_EQ(status_of("k1"), "pending");
    // The next pass starts the count again.
    pass();
    // Counted as a first failure, with the start of the 24 h moved to now.
    EXPECT_EQ(handle_->kf_attempt("k1"), (KfAttempt{kT0, kT0 + 60s, 1}));
}

// The limit of 20 s runs on the station's clock, while the tool is a real process. The test
// therefore waits for both sides to be ready before it moves the time.
TEST_F(PvKeyframes, AHungToolIsKilledAndReapedAfterTwentySecondsOfTheStationClock) {
    // The version check still reaches the real tool, so the hang begins only with the cut.
    const auto wrapper = wrap_tool(tools_.path(), "exec sleep 600");
    test::ScopedEnv tool("TREVOLAN_FFMPEG", wrapper.string());
    test::write_segment_file(cam(), kT0 - 20s, sample_segment(), kT0 - 18s);
    put_rows({{"k1", kT0 - 19900ms, std::nullopt}});  // 0.1 s in: no second cut
    // Written by the step's thread and read by this one. It is declared before the thread, which
    // is therefore joined before the flag is destroyed.
    std::atomic<bool> done = false;
    // The step gets the thread's stop token, so a failed check below ends
    // the cut instead of waiting for a clock that no longer moves.
    std::jthread step([&](std::stop_token stop) {
        pass(stop);
        done = true;
    });
    // Advancing before the cut waits on the clock could move the time before its limit starts to
    // run.
    ASSERT_TRUE(test::parked(*clock_, 1)) << "the cut waits on the clock";
    // The wrapper starts in real time, so its pid file may appear some time after the step is
    // waiting.
    ASSERT_TRUE(test::eventually([&] { return fs::exists(tools_.path() / "ffmpeg-wrap.pid"); }));
    const auto text = read_file(tools_.path() / "ffmpeg-wrap.pid").value_or("");
    const pid_t pid = std::stoi(text);
    clock_->advance(19s);
    EXPECT_FALSE(done) << "still within the limit";
    // Signal 0 sends nothing and only asks whether the process exists.
    EXPECT_EQ(::kill(pid, 0), 0) << "the tool still runs";
    // 19 s + 1 s reaches the limit exactly, and the step must return on it.
    clock_->advance(1s);
    step.join();
    EXPECT_TRUE(done);
    // A killed process that nobody has waited for still answers signal 0 with success, so ESRCH
    // shows that the exit was collected too.
    EXPECT_EQ(::kill(pid, 0), -1) << "killed and reaped: not even a zombie";
    EXPECT_EQ(errno, ESRCH);
    // The failure is counted from the moment the tool was stopped, 20 s after the start, and the
    // pause of 60 s runs from there.
    EXPECT_EQ(handle_->kf_attempt("k1"), (KfAttempt{kT0 + 20s, kT0 + 80s, 1}));
    EXPECT_EQ(status_of("k1"), "pending");
}

TEST_F(PvKeyframes, AnOlderTableIsReadWithItsOwnColumnsAndFailedReadsEndTheStep) {
    test::ScopedEnv tool("TREVOLAN_FFMPEG", wrap_tool(tools_.path()).string());
    test::write_segment_file(cam(), kT0 - 20s, sample_segment(), kT0 - 18s);
    // The older table lacks some of the columns asked for, so the first read is refused and a
    // second one asks for the shorter list.
    kf_.set_keyframe_schema(FakePvKeyframes::KeyframeSchema::Old);
    put_rows({{"k1", kT0 - 19500ms, std::nullopt}});
    pass();
    std::vector<std::string> selects;
    for (const auto& r : fake_.requests())
        if (r.path == "/rest/v1/pack_video_keyframes") selects.push_back(r.query.at("select"));
    // The full list is tried first, and the fallback happens within the same pass, which goes on
    // to finish the keyframe.
    EXPECT_EQ(selects,
              (std::vector<std::string>{
                  "id,captured_at,organization_id,event_id,frame_role,window_id,object_key",
                  "id,captured_at,organization_id"}));
    EXPECT_EQ(log_.matching("回落存量列集").size(), 1u);
    EXPECT_EQ(status_of("k1"), "done");

    // Both reads fail: one warning, nothing else.
    fake_.set_fault("GET /rest/v1/pack_video_keyframes", {.status = 500, .body = "{}"});
    put_rows({{"k2", kT0 - 19500ms, std::nullopt}});
    pass();
    EXPECT_EQ(log_.matching("拉取快照待办失败").size(), 1u);
    EXPECT_TRUE(kf_.sign_requests().size() == 1u) << "only the earlier pass signed";
}

// The gap is remembered in the handle, not in the context that each pass builds anew. That is what
// allows one warning for several passes and a duration at the end.
TEST_F(PvKeyframes, WithoutAMachineClientNothingIsPolledAndTheGapIsToldOnce) {
    cloud_.api_base = std::nullopt;
    cloud_.hub_row_id = std::nullopt;
    put_rows({{"k1", kT0 - 19500ms, std::nullopt}});
    // Passes at 0, 30 and 60 s, with the clock left at 90 s, which is the length the later line
    // reports.
    for (int i = 0; i < 3; ++i) {
        pass();
        clock_->advance(30s);
    }
    EXPECT_EQ(log_.matching("机器通道未配置"),
              std::vector<std::string>{"warning dezizidado: 机器通道未配置，本轮跳过事件快照"});
    // The table is not even read: without the channel a keyframe could not be signed or completed.
    for (const auto& r : fake_.requests()) EXPECT_NE(r.path, "/rest/v1/pack_video_keyframes");

    // The channel back: one line with how long it was missing, then none.
    cloud_.api_base = fake_.base_url();
    cloud_.hub_row_id = "hub-1";
    // The first pass reports the return, and the second shows that the line is not repeated.
    pass();
    pass();
    EXPECT_EQ(log_.matching("机器通道已就绪"),
              std::vector<std::string>{
                  "info dezizidado: 机器通道已就绪（此前未配置 90 秒），恢复事件快照"});
    EXPECT_EQ(log_.matching("机器通道未配置").size(), 1u);
}

}  // namespace
}  // namespace plenwarth
