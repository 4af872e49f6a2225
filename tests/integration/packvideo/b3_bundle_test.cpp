// The evidence bundle with the real video tool on real segments (a test
// pattern cut into 2 s files), the fake video tool for the failure cases and
// the fake back end for the snapshots; archives checked with unzip, zipinfo
// and Python's zipfile, cuts with ffprobe.
#include "packvideo/cloud/b3_bundle.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/process.hpp"
#include "fakecloud/fake_b3_evidence.hpp"
#include "fakecloud/fake_cloud.hpp"
#include "fakecloud/fake_machine_api.hpp"
#include "support/core/fake_tool.hpp"
#include "support/core/log_capture.hpp"
#include "support/core/sandbox.hpp"
#include "support/core/temp_dir.hpp"
#include "support/video/pattern_segments.hpp"
#include "support/video/segment_files.hpp"

namespace plenwarth {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// 1,800,000,000 s after the epoch is 2027-01-15 08:00:00 UTC; the times expected in the manifest
// below are worked out from it.
const UtcTime kT0{std::chrono::seconds{1'800'000'000}};

// A tool that cannot be run is recorded as a test failure and yields a default result, because a
// function that returns a value cannot use the ASSERT macros. Callers therefore still check the
// output or the status they need.
ProcessResult run(std::vector<std::string> argv) {
    auto r = run_process({.argv = std::move(argv), .timeout = 60s});
    EXPECT_TRUE(r) << (r ? "" : r.error());
    return r ? *r : ProcessResult{};
}

// The ffprobe options strip key and wrapper, so the output is a bare number of seconds. Empty
// output becomes 0, which fails the caller's range check where std::stod would throw.
double probe_duration(const fs::path& file) {
    auto r = run({"/usr/bin/ffprobe", "-v", "error", "-show_entries", "format=duration", "-of",
                  "default=nw=1:nk=1", file.string()});
    return std::stod(r.out.empty() ? "0" : r.out);
}

// The names in a folder.
std::set<std::string> listing(const fs::path& dir) {
    std::set<std::string> out;
    // With the error code, a folder that cannot be opened gives an empty set and no exception.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
    return out;
}

// Each test gets three adjoining 2 s segments, a fake cloud with matching hub credentials, and a
// private work folder. A test takes input(), changes the fields it is about, and passes it to
// build(); what is left in the work folder afterwards is part of most checks.
class B3Bundle : public test::SandboxTest {
protected:
    B3Bundle() {
        fake_.set_credentials({.key = "anon-key", .hub_row_id = "hub-1"});
        cloud_ = fake_.section({.hub_row_id = "hub-1", .api_base = true});
        for (int i = 0; i < 3; ++i) {
            // The segments start at 0, 2 and 4 s after kT0 and each ends where the next begins, so
            // together they cover 6 s without a gap.
            const UtcTime start = kT0 + std::chrono::seconds{2 * i};
            segments_.push_back(
                SegmentFile{"cam1/x",
                            test::write_segment_file(home() / "segs" / "cam1", start,
                                                     test::pattern_segments()[i], start + 2s),
                            test::pattern_segments()[i].size(), start, start + 2s});
        }
        auto dir = PrivateDir::create("b3-test-", home());
        EXPECT_TRUE(dir);
        work_ = std::make_shared<PrivateDir>(std::move(*dir));
    }

    // The span runs from 1.0 s to 1.0 + 3.5 = 4.5 s on the joined axis, so it begins inside the
    // first segment, takes all of the second and ends inside the third. The wall-clock range
    // states the same span from kT0 and has to move with it. No event is set here; a test that
    // wants one fills in the event fields.
    B3BundleInput input(std::string kind, fs::path tool = "/usr/bin/ffmpeg") {
        B3BundleInput in;
        in.tool_program = std::move(tool);
        in.segments = segments_;
        in.watermark_text = "仅供取证 SH1";
        in.session_id = "s-1";
        in.download_kind = std::move(kind);
        in.api = cloud::MachineApi::from_cloud(cloud_, std::nullopt);
        in.window_id = "w-1";
        in.shipment_no = "SH1";
        in.hub_id = "hub-1";
        // This names the video inside the archive. The file on disk is named after the session id,
        // here pv-b3-s-1.
        in.video_entry_name = "dezi-zidado-SH1-20270115-000000.mp4";
        in.axis_start = 1.0;
        in.axis_dur = 3.5;
        in.range_start_at = kT0 + 1s;
        in.range_end_at = kT0 + 4500ms;
        in.work_dir = work_;
        return in;
    }
    // The default stop token has no stop source behind it, so a build without one cannot be asked
    // to stop.
    Result<fs::path> build(const B3BundleInput& in, std::stop_token stop = {}) {
        return b3_build_bundle_blocking(in, *clock_, std::move(stop));
    }
    // The fake tool lives in its own folder, so neither it nor its record of runs shows up in a
    // listing of the work folder.
    fs::path fake_tool(const test::FakeVideoTool& spec) {
        return test::make_fake_video_tool(tools_.path(), "ffmpeg", spec);
    }

    test::FakeCloud fake_;
    // Built on a reference to the fake cloud, so it has to be declared after it.
    test::FakeB3Evidence evidence_{fake_};
    test::ScopedEnv ca_{"SSL_CERT_FILE", test::FakeCloud::ca_file().string()};
    CloudSection cloud_;
    // The clock stands 60 s after kT0, which is where the manifest's generated_at of 08:01:00
    // comes from.
    std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(kT0 + 60s);
    std::vector<SegmentFile> segments_;
    // Shared with every input made from it: the folder lasts until the fixture and the last such
    // input have let go.
    std::shared_ptr<PrivateDir> work_;
    test::TempDir tools_;
};

TEST_F(B3Bundle, RealCutCarriesTheSpanAndLeavesOnlyTheVideo) {
    auto got = build(input("window"));
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, work_->path() / "pv-b3-s-1.mp4");
    EXPECT_NEAR(probe_duration(*got), 3.5, 0.2);
    // The segment list, the brand image and the watermark text needed for the cut must be gone by
    // the time the build returns.
    EXPECT_EQ(listing(work_->path()), std::set<std::string>{"pv-b3-s-1.mp4"});
    struct stat st {};
    ASSERT_EQ(::stat(got->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(work_->path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // A window download makes no snapshot call.
    EXPECT_TRUE(evidence_.signed_windows().empty());
    // The brand keeps its aspect at 20 % of the width: the graph runs here.
    auto frame = run({"/usr/bin/ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                      "stream=width,height", "-of", "csv=p=0", got->string()});
    EXPECT_EQ(frame.out, "640,360\n");
}

// The top-right band of one decoded frame (where the watermark goes), grey,
// one byte per pixel; `seek` picks the frame of a source segment.
std::string top_right_band(const fs::path& file, std::optional<std::string> seek = {}) {
    std::vector<std::string> argv{"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error"};
    // Placed before -i, -ss seeks in the input, so the first frame written is the one at that
    // time.
    if (seek) argv.insert(argv.end(), {"-ss", *seek});
    // The crop is 320 by 48 pixels at x = 320, y = 0: the right half of the top 48 rows of a
    // 640-pixel-wide frame, or 15,360 bytes in grey.
    argv.insert(argv.end(), {"-i", file.string(), "-frames:v", "1", "-vf",
                             "crop=320:48:320:0,format=gray", "-f", "rawvideo", "-"});
    return run(std::move(argv)).out;
}

// Mean difference per pixel on the 0 to 255 scale: bytes 10 and 200 against 20 and 190 give (10 +
// 10) / 2 = 10. The bytes go through unsigned char because a plain char may be signed, and 200
// would then count as -56. Without comparable data it returns -1, which no real mean can be.
double mean_abs_difference(const std::string& a, const std::string& b) {
    EXPECT_EQ(a.size(), b.size());
    if (a.empty() || a.size() != b.size()) return -1;
    double sum = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        sum += std::abs(int(static_cast<unsigned char>(a[i])) - static_cast<unsigned char>(b[i]));
    return sum / static_cast<double>(a.size());
}

TEST_F(B3Bundle, TheWatermarkIsDrawnAsWritten) {
    // The cut starts 1 s into the first segment: its first frame is that one.
    const std::string source = top_right_band(segments_[0].path, "1.000");
    // Makes sure that a whole band was decoded before anything is compared with it.
    ASSERT_EQ(source.size(), 320u * 48u);
    struct Case {
        const char* why;
        std::string text;
        bool drawn;
    };
    // In ffmpeg's text drawing, percent signs, backslashes and %{...} can have a meaning of their
    // own, so this text would upset a command that passed it on unprotected. The case without text
    // shows how little the band changes through encoding alone, which is why the two bounds, 15
    // and 3, lie well apart.
    const Case cases[] = {
        {"percent, backslashes, an expansion and CJK", "完成率 100% C:\\新建\\x %{pts}", true},
        {"no watermark", "", false},
    };
    for (const auto& c : cases) {
        auto in = input("window");
        in.watermark_text = c.text;
        auto got = build(in);
        ASSERT_TRUE(got) << c.why << ": " << got.error();
        const double diff = mean_abs_difference(top_right_band(*got), source);
        if (c.drawn)
            EXPECT_GT(diff, 15.0) << c.why;
        else
            EXPECT_LT(diff, 3.0) << c.why;
        // Both rounds use the same session id and so the same output path; the next one starts
        // with an empty folder.
        fs::remove(*got);
    }
}

TEST_F(B3Bundle, SegmentsFoundThroughARelativeFolderAreCut) {
    // A relative segments folder gives relative segment paths; the list lives
    // in the private folder, where those paths lead nowhere.
    auto in = input("window");
    for (auto& s : in.segments) {
        // Relative to the test's current folder. The assertion below keeps the test from passing
        // on paths that stayed absolute.
        s.path = fs::relative(s.path, fs::current_path());
        ASSERT_TRUE(s.path.is_relative()) << s.path;
    }
    auto got = build(in);
    ASSERT_TRUE(got) << got.error();
    EXPECT_NEAR(probe_duration(*got), 3.5, 0.2);
}

// Five snapshots take five routes: k1 keeps its plain name, k2 clashes with it and gets its id in
// front, k3 has no usable name, k4 succeeds on the second try, and k5 fails for good. That leaves
// 3 of 5 in the archive.
TEST_F(B3Bundle, EvidenceArchiveWithSnapshots) {
    evidence_.add_snapshot("k1", "org/win/a.jpg", "JPEG-1");
    evidence_.add_snapshot("k2", "org/other/a.jpg", "JPEG-2");  // same last part
    evidence_.add_snapshot("k3", "org/win/dir/", "unused");     // no entry name
    evidence_.add_snapshot("k4", "org/win/快照.jpg", "JPEG-4");
    evidence_.add_snapshot("k5", "org/win/e.jpg", "JPEG-5");
    evidence_.forbid_once("k4");  // expired address: one new signing, one retry
    evidence_.fail_always("k5");
    test::LogCapture log;
    auto in = input("evidence");
    in.event_id = "e-1";
    in.event_type = "scan_fail";
    in.event_at = "2027-01-15T08:00:01+08:00";
    auto got = build(in);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, work_->path() / "pv-b3-s-1.zip");
    EXPECT_EQ(listing(work_->path()), std::set<std::string>{"pv-b3-s-1.zip"});
    // Two signings for the same window: the first one, and the one that the refused k4 brings
    // about. The lasting failure of k5 adds no third.
    EXPECT_EQ(evidence_.signed_windows(), (std::vector<std::string>{"w-1", "w-1"}));
    EXPECT_EQ(log.count("dezizidado: 证据包快照图拉取失败（kf k5，按缺图组包）"), 1u);

    EXPECT_TRUE(run({"unzip", "-t", got->string()}).success());
    EXPECT_TRUE(run({"zipinfo", got->string()}).success());
    const auto extract = home() / "x";
    // The script prints the entry names, then two picture contents, then the manifest, and the
    // code below reads them back line by line in that order. It also extracts the first entry,
    // which has to be the video for the duration check at the end.
    auto py =
        run({"/usr/bin/python3", "-c",
             "import sys, zipfile, json\n"
             "z = zipfile.ZipFile(sys.argv[1])\n"
             "assert z.testzip() is None\n"
             "print(json.dumps([i.filename for i in z.infolist()], ensure_ascii=False))\n"
             "print(z.read('snapshots/k2-a.jpg').decode(), z.read('snapshots/快照.jpg').decode())\n"
             "z.extract(z.infolist()[0], sys.argv[2])\n"
             "sys.stdout.write(z.read('timeline.json').decode())\n",
             got->string(), extract.string()});
    ASSERT_TRUE(py.success()) << py.err;
    std::istringstream lines(py.out);
    std::string names, pics, manifest_text;
    std::getline(lines, names);
    std::getline(lines, pics);
    // One getline takes the whole manifest, so this relies on the JSON being written on a single
    // line.
    std::getline(lines, manifest_text);
    EXPECT_EQ(names,
              R"(["dezi-zidado-SH1-20270115-000000.mp4", "snapshots/a.jpg", "snapshots/k2-a.jpg", )"
              R"("snapshots/快照.jpg", "timeline.json"])");
    EXPECT_EQ(pics, "JPEG-2 JPEG-4");
    const json m = json::parse(manifest_text);
    EXPECT_EQ(m["snapshots_missing_keyframe_ids"], json({"k3", "k5"}));
    EXPECT_EQ(m["snapshots_note"], "事件快照图部分缺失：应有 5 张、已含 3 张、缺失 2 张。");
    EXPECT_EQ(m["snapshots_missing"], true);
    // The event came in as 08:00:01 at +08:00 and is written in UTC, eight hours earlier: 00:00:01
    // on the same day.
    EXPECT_EQ(m["events"], json::parse(R"([{"at":"2027-01-15T00:00:01+00:00","event_id":"e-1",)"
                                       R"("type":"scan_fail"}])"));
    EXPECT_EQ(m["generated_at"], "2027-01-15T08:01:00+00:00");
    EXPECT_NEAR(probe_duration(extract / "dezi-zidado-SH1-20270115-000000.mp4"), 3.5, 0.2);
}

TEST_F(B3Bundle, SnapshotsPastTheTotalBoundAreMissingAndNotFetched) {
    for (const char* id : {"k1", "k2", "k3", "k4"})
        evidence_.add_snapshot(id, std::string("org/w/") + id + ".jpg", std::string(400, 'J'));
    const auto api = cloud::MachineApi::from_cloud(cloud_, std::nullopt);
    ASSERT_TRUE(api);
    test::LogCapture log;
    // Each picture has 400 bytes and the bound is 1000: k1 and k2 make 800, and k3 would make
    // 1200. So k3 is requested but left out, and k4 is not requested at all; both count as
    // missing.
    const auto got = b3_fetch_evidence_snapshots(*api, "w-1", {}, 1000);
    ASSERT_EQ(got.snapshots.size(), 2u);
    EXPECT_EQ(got.missing_keyframe_ids, (std::vector<std::string>{"k3", "k4"}));
    EXPECT_EQ(got.note, "事件快照图部分缺失：应有 4 张、已含 2 张、缺失 2 张。");
    EXPECT_EQ(evidence_.fetched(), (std::vector<std::string>{"k1", "k2", "k3"}));
    EXPECT_EQ(log.count("dezizidado: 证据包快照图合计超过上限（1000 字节），其余 2 张按缺图组包"),
              1u);
}

TEST_F(B3Bundle, SigningFailureLeavesTheVideoAndTheManifest) {
    fake_.machine_api().script(test::FakeB3Evidence::kSignDownloadPath,
                               {test::FakeResponse::json(500, {{"ok", false}})});
    // 4096 bytes of filler pass for a video here, since the build accepts a tool's output by its
    // size and this test does not decode it.
    auto got = build(input("evidence", fake_tool({.file_bytes = std::string(4096, 'v')})));
    ASSERT_TRUE(got) << got.error();
    auto py = run({"/usr/bin/python3", "-c",
                   "import sys, zipfile, json\n"
                   "z = zipfile.ZipFile(sys.argv[1])\n"
                   "m = json.loads(z.read('timeline.json'))\n"
                   "print(z.namelist(), m['snapshots'], m['snapshots_missing_keyframe_ids'],"
                   " m['snapshots_missing'], m['events'], m['event_id'])\n"
                   "print(m['snapshots_note'])\n",
                   got->string()});
    ASSERT_TRUE(py.success()) << py.err;
    // With no signed list there are no ids to name, so the missing ids are empty while
    // snapshots_missing is still True. The flag and the note, not the list, tell a reader that
    // pictures are lacking. event_id is None because the input sets no event.
    EXPECT_EQ(py.out.substr(0, py.out.find('\n')),
              "['dezi-zidado-SH1-20270115-000000.mp4', 'timeline.json'] [] [] True [] None");
    EXPECT_TRUE(py.out.find("\n事件快照图签发失败（机器通道被拒 500") != std::string::npos)
        << py.out;
}

TEST_F(B3Bundle, FakeToolOutcomes) {
    struct Case {
        const char* why;
        test::FakeVideoTool tool;
        std::string_view error;  // empty: success
        const char* log;
    };
    // The size cases sit on either side of the limit: 1023 bytes are refused and 1024 accepted.
    // The log's files=3 follows from the span of 1.0 to 4.5 s touching all three segments.
    const Case cases[] = {
        {"exit 1",
         {.exit_codes = {1}, .stderr_text = "Unknown filter 'scale2ref'"},
         kB3TranscodeFailed,
         "dezizidado: 组包转码失败（exit status: 1）：Unknown filter 'scale2ref'"},
        {"1023-byte output",
         {.file_bytes = std::string(1023, 'v')},
         kB3TranscodeOddOutput,
         "dezizidado: 组包转码产物异常：size=1023 axis_start=1.000 axis_dur=3.500 files=3 "
         "stderr尾："},
        {"no output",
         {.writes_files = false},
         kB3TranscodeOddOutput,
         "dezizidado: 组包转码产物异常：size=0"},
        {"1024-byte output", {.file_bytes = std::string(1024, 'v')}, {}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        test::LogCapture log;
        const auto tool = fake_tool(c.tool);
        auto got = build(input("window", tool));
        if (c.error.empty()) {
            ASSERT_TRUE(got) << got.error();
            EXPECT_EQ(fs::file_size(*got), 1024u);
            fs::remove(*got);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error(), c.error);
            EXPECT_EQ(log.count(c.log), 1u) << fmt::format("{}", fmt::join(log.lines(), "\n"));
        }
        // Holds for both outcomes: after a failure the build has removed its own files, odd output
        // included, and after a success the result was removed just above.
        EXPECT_TRUE(listing(work_->path()).empty());
        // The tool got the list, the image and the watermark text as written.
        const auto runs = test::fake_tool_runs(tool);
        ASSERT_FALSE(runs.empty());
        // Pins the length of the recorded command line, so an argument added to or dropped from
        // the cut has to be reflected here.
        EXPECT_EQ(runs.back().size(), 35u);
        // Every round puts its tool at the same path, so the record is cleared to keep the next
        // round from reading this one's runs.
        fs::remove(tool.string() + ".runs");
    }
}

TEST_F(B3Bundle, ToolThatCannotStart) {
    auto got = build(input("window", tools_.path() / "missing-tool"));
    ASSERT_FALSE(got);
    // A tool that does not start has its own message carrying the system's reason, apart from the
    // one for a tool that ran and failed.
    EXPECT_EQ(got.error(), "组包转码启动失败：No such file or directory");
    EXPECT_TRUE(listing(work_->path()).empty());
}

TEST_F(B3Bundle, PreparationFailure) {
    auto in = input("window");
    // The name follows from the session id s-1, so this file occupies exactly the path the build
    // wants for its watermark text.
    test::write_all(work_->path() / "pv-b3-s-1.wm.txt", "planted");  // taken: O_EXCL refuses
    auto got = build(in);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "组包准备失败：File exists");
    // What it made is gone; what it found is not its to remove.
    EXPECT_EQ(listing(work_->path()), std::set<std::string>{"pv-b3-s-1.wm.txt"});
}

// A stop request ends the running tool with its group and leaves no file.
TEST_F(B3Bundle, StopKillsTheToolAndRemovesTheTemporaries) {
    const auto fifo = tools_.path() / "pid.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The script puts a sleep in the background, sends that process's id through the pipe and
    // waits. The id is thus that of the tool's child, and its end shows that the whole group was
    // killed, not just the shell.
    const auto tool = test::make_fake_tool(tools_.path(), "hang",
                                           "sleep 60 & echo $! > '" + fifo.string() + "'; wait\n");
    std::stop_source stop;
    pid_t child = 0;
    // The build blocks this thread, so the stop has to come from another. Opening the pipe waits
    // for the writer, which means the stop is requested only once the tool and its child are
    // running.
    std::thread watcher([&] {
        std::ifstream in(fifo);
        in >> child;
        stop.request_stop();
    });
    auto got = build(input("evidence", tool), stop.get_token());
    // The join comes before child is read, as the watcher writes it.
    watcher.join();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), kB3TranscodeFailed);
    EXPECT_TRUE(listing(work_->path()).empty());
    // An id of 0 would make the kill below address the test's own process group, which exists, and
    // the wait could not succeed.
    ASSERT_GT(child, 0);
    bool gone = false;
    for (int i = 0; i < 200 && !gone; ++i) {
        // Signal 0 sends nothing and just tests whether the process exists. A killed process still
        // counts until it has been reaped, hence up to 200 tries 10 ms apart, about 2 s.
        gone = ::kill(child, 0) != 0;
        if (!gone) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(gone);
    // The kind is evidence, so a completed cut would have led to a signing; after the stop none is
    // made.
    EXPECT_TRUE(evidence_.signed_windows().empty());
}

// The private folder goes with its last holder, whatever is in it.
TEST_F(B3Bundle, TheWorkFolderGoesWithItsLastHolder) {
    auto got = build(input("window", fake_tool({.file_bytes = std::string(2048, 'v')})));
    ASSERT_TRUE(got);
    // The path is copied first, since work_ is null after the reset. The input's share ended with
    // the build statement and the result is a plain path, so the fixture is the last holder, and
    // the folder goes with the video still in it.
    const fs::path dir = work_->path();
    work_.reset();
    EXPECT_FALSE(fs::exists(dir));
}

}  // namespace
}  // namespace plenwarth
