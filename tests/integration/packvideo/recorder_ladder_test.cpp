// The recorder over a scripted video tool and a manual clock: each run of the
// tool exits as a scenario file says (exit code, standard error, held until
// released), and the table checks what the recorder makes of each end: the
// state and text, the restart delay, the fuses and their latch, the reopen
// stage through the quality label, and the frame gate.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "base/clock.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "config/paths.hpp"
#include "packvideo/dezizidado/capture_records.hpp"
#include "packvideo/dezizidado/cmdline.hpp"
#include "packvideo/dezizidado/handle.hpp"
#include "packvideo/dezizidado/recorder.hpp"
#include "packvideo/dezizidado_settings.hpp"
#include "recorder_port_fake.hpp"
#include "support/core/fake_tool.hpp"
#include "support/core/log_capture.hpp"
#include "support/core/sandbox.hpp"
#include "support/core/temp_dir.hpp"

namespace plenwarth {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::RecordingPort;

// One run of the scripted tool.
struct ToolRun {
    int code = 1;
    std::string err = "boom";
    std::optional<std::chrono::seconds> held;  // runs until the clock moved this far
    std::size_t segment_bytes = 1;             // what it writes into its first segment
};

// The opening of a stand-in video tool's script: $T is the path its side
// files start with, "-version" is answered, and $capture tells a capture run
// (a segment output) from a preview cut.
std::string tool_script_head(const fs::path& side_base) {
    return "T=" + side_base.string() + R"SH(
for a in "$@"; do [ "$a" = -version ] && { echo "ffmpeg version stand-in"; exit 0; }; done
capture=0
for a in "$@"; do [ "$a" = segment ] && capture=1; done)SH";
}

// A video tool that answers "-version", cuts previews, and plays one scenario
// line per capture run: "<code>|<hold|go>|<segment bytes>|<standard error>".
// A preview cut writes its picture, fails while "<tool>.cutfail" exists, and
// hangs while "<tool>.cuthang" exists; each cut's pid goes to "<tool>.cuts".
// A capture's segment appears whole, by a rename: written in place, a segment
// of more than 4 KiB shows its first 4096 bytes for a moment (head writes in
// blocks), and a preview cut at that size counts as one of another segment.
class ScriptedTool {
public:
    explicit ScriptedTool(const fs::path& dir) : base_(fs::absolute(dir) / "ffmpeg") {
        test::write_all(side(".runs"), "");
        test::write_all(side(".cuts"), "");
        path_ = test::make_fake_tool(dir, "ffmpeg", tool_script_head(base_) + R"SH(
if [ $capture = 0 ]; then
  printf '%s\n' $$ >>"$T.cuts"
  for a in "$@"; do last=$a; done
  [ -e "$T.cuthang" ] && exec sleep 60
  [ -e "$T.cutfail" ] && { echo "bad frame" >&2; exit 1; }
  printf 'jpeg' >"$last"
  exit 0
fi
trap 'exit 255' INT TERM
n=$(grep -c '^argc ' "$T.runs")
{ printf 'argc %s\n' "$#"; for a in "$@"; do printf '%s\n' "$a"; done; } >>"$T.runs"
line=$(sed -n "$((n + 1))p" "$T.scenario")
[ -n "$line" ] || line=$(tail -n 1 "$T.scenario")
code=${line%%|*}; rest=${line#*|}; hold=${rest%%|*}; rest=${rest#*|}; size=${rest%%|*}; err=${rest#*|}
prev2= ; prev=
for a in "$@"; do
  if [ "$prev2" = -strftime ] && [ "$prev" = 1 ]; then
    head -c "$size" /dev/zero >"$T.segment.tmp" && mv "$T.segment.tmp" "$(date +"$a")"
  fi
  prev2=$prev; prev=$a
done
[ -n "$err" ] && printf '%s\n' "$err" >&2
if [ "$hold" = hold ]; then
  i=0
  while [ ! -e "$T.release.$n" ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i + 1)); done
fi
exit "$code"
)SH");
    }
    const fs::path& path() const { return path_; }
    void script(const std::vector<ToolRun>& runs) {
        std::string text;
        for (const auto& r : runs)
            text += std::to_string(r.code) + "|" + (r.held ? "hold" : "go") + "|" +
                    std::to_string(r.segment_bytes) + "|" + r.err + "\n";
        test::write_all(side(".scenario"), text);
    }
    void flag(const std::string& name, bool on) {
        if (on)
            test::write_all(side("." + name), "");
        else
            fs::remove(side("." + name));
    }
    std::vector<std::string> cuts() const {
        std::vector<std::string> out;
        std::istringstream in(test::read_all(side(".cuts")));
        for (std::string l; std::getline(in, l);) out.push_back(l);
        return out;
    }
    void release(std::size_t run) { test::write_all(side(".release." + std::to_string(run)), ""); }
    std::vector<std::vector<std::string>> runs() const { return test::fake_tool_runs(path_); }
    bool wait_runs(std::size_t n, std::chrono::seconds limit) const {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (runs().size() >= n) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

private:
    fs::path side(const std::string& suffix) const {
        auto p = base_;
        p += suffix;
        return p;
    }
    fs::path base_;
    fs::path path_;
};

// Capture records go to the data folder: a sandbox home for each test.
class RecorderScenarioTest : public test::SandboxTest {
protected:
    test::TempDir dir_;
};

bool is_end_text(const std::string& d) {
    return d.starts_with("录像进程意外退出") || d.starts_with("录像进程状态未知") ||
           d.starts_with("网络摄像头连接中断");
}

std::size_t end_count(const std::vector<RecordingPort::Status>& s) {
    std::size_t n = 0;
    for (const auto& st : s)
        if (is_end_text(st.detail)) ++n;
    return n;
}

// The recording texts, in order.
std::vector<std::string> recording_texts(const std::vector<RecordingPort::Status>& s) {
    std::vector<std::string> out;
    for (const auto& st : s)
        if (st.state == RecorderState::Recording) out.push_back(st.detail);
    return out;
}

std::optional<std::uint32_t> last_delay(const test::LogCapture& log) {
    static const std::regex kLine(R"(ffmpeg 退出（连续失败 \d+），(\d+)s 后重启)");
    std::optional<std::uint32_t> d;
    for (const auto& l : log.lines()) {
        std::smatch m;
        if (std::regex_search(l, m, kLine)) d = static_cast<std::uint32_t>(std::stoul(m[1]));
    }
    return d;
}

// A manual clock that tells when its reader is pausing: the recorder's waits
// are callbacks scheduled on the clock, so a wait under way shows as a pending
// callback. Moving the clock before the recorder has started a wait would
// shift that wait's deadline with it.
class PausingClock final : public Clock {
public:
    UtcTime now() const override { return inner_.now(); }
    MonoTime mono() const override { return inner_.mono(); }
    std::unique_ptr<ClockWait> at(MonoTime deadline, std::function<void()> fn) const override {
        return inner_.at(deadline, std::move(fn));
    }
    void advance(std::chrono::nanoseconds by) { inner_.advance(by); }
    void set_now(UtcTime t) { inner_.set_now(t); }
    // Waits (real time, bounded) until the reader is inside a wait.
    bool wait_paused() const {
        const auto end = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < end) {
            if (inner_.pending_waits() > 0) return true;
            std::this_thread::sleep_for(2ms);
        }
        return false;
    }
    // Waits (real time, bounded) until the reader is inside a wait that ends
    // within `within`: a loop with waits of several lengths is then in the
    // one the test means.
    bool wait_paused_within(std::chrono::nanoseconds within) const {
        const auto end = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < end) {
            if (auto d = inner_.next_deadline(); d && *d - inner_.mono() <= within) return true;
            std::this_thread::sleep_for(2ms);
        }
        return false;
    }

private:
    ManualClock inner_;
};

// A recorder on the scripted tool in a sandbox.
struct Bench {
    test::TempDir dir;
    ScriptedTool tool{dir.path()};
    std::shared_ptr<PausingClock> clock = std::make_shared<PausingClock>();
    std::shared_ptr<RecordingPort> port = std::make_shared<RecordingPort>();
    DeziZidadoSection section;
    std::optional<int> raw_access = 3;
    std::function<UtcTime()> tool_now;
    fs::path other_tool;                      // instead of the scripted one, when set
    std::function<void()> during_tool_check;  // runs inside the tool look-up
    StoppableTask task;

    Bench() {
        section.source_type = "lavfi";
        section.segments_dir = (dir.path() / "cam").string();
    }
    void start() {
        RecorderOptions opt;
        opt.clock = clock;
        opt.resolve_tool = [p = other_tool.empty() ? tool.path() : other_tool,
                            hook = during_tool_check] {
            if (hook) hook();
            return std::optional<fs::path>(p);
        };
        opt.camera_access_raw = [raw = raw_access] { return raw; };
        opt.request_camera_access = [] {};
        opt.camera_request_outcome = [] { return 0u; };
        if (tool_now) opt.tool_now = tool_now;
        task = start_recorder_on(section, std::nullopt, port, opt);
    }
    ~Bench() {
        task.request_stop();
        task.wait_finished(*system_clock(), 20s);
    }
};

struct Expect {
    RecorderState state;
    std::uint32_t delay;  // 0: the fuse tripped
};

struct LadderRow {
    const char* why;
    std::string source_type = "lavfi";
    std::string device;
    bool capture_auto = false;
    std::vector<ToolRun> runs;
    std::vector<Expect> ends;             // one per run
    std::vector<std::string> recordings;  // recording texts, one per run (empty: not checked)
    std::string fuse_line;                // the fuse's log line, when one trips
    std::string last_text;                // a part of the last end's text
};

std::vector<ToolRun> repeat(std::size_t n, ToolRun r) { return std::vector<ToolRun>(n, r); }
std::vector<Expect> expect_series(std::vector<std::uint32_t> delays, std::size_t stopped = 2) {
    std::vector<Expect> out;
    for (std::size_t i = 0; i < delays.size(); ++i)
        out.push_back({i < stopped ? RecorderState::Stopped : RecorderState::Error, delays[i]});
    return out;
}

TEST_F(RecorderScenarioTest, ExitSequences) {
    const ToolRun perm{1, "[video4linux2] Permission denied", {}};
    const ToolRun input_end{0, "", {}};
    const ToolRun unsupported{1, "[video4linux2] Requested video_size not supported", {}};
    const ToolRun busy{1, "[video4linux2] Device or resource busy", {}};
    std::vector<LadderRow> rows;
    rows.push_back({.why = "failures 1-2 stop, the third is an error; delays double up to 60 s",
                    .runs = repeat(8, ToolRun{}),
                    .ends = expect_series({3, 6, 12, 24, 48, 60, 60, 60}),
                    .last_text = "录像进程意外退出（exit status: 1）："});
    rows.push_back({.why = "a child that ran 119 s is one more failure",
                    .runs = {ToolRun{}, ToolRun{}, ToolRun{1, "boom", 119s}},
                    .ends = expect_series({3, 6, 12})});
    rows.push_back({.why = "a child that ran exactly 120 s resets the count to one",
                    .runs = {ToolRun{}, ToolRun{}, ToolRun{1, "boom", 120s}},
                    .ends = expect_series({3, 6, 3}, 3)});
    {
        std::vector<ToolRun> runs = repeat(4, perm);
        runs.push_back(ToolRun{1, "[video4linux2] No such device", {}});
        auto five = repeat(5, perm);
        runs.insert(runs.end(), five.begin(), five.end());
        rows.push_back(
            {.why = "a device-gone end resets the permission fuse; five in a row trip it",
             .runs = runs,
             .ends = expect_series({3, 6, 12, 24, 48, 60, 60, 60, 60, 0}),
             .fuse_line = "dezizidado: 权限/输入结束类失败连续 5 次，熔断停拉（指纹闩已置）",
             .last_text = "（已连续 5 次同类失败，先停下不再自动重试"});
    }
    rows.push_back({.why = "input ends of a local source trip the permission fuse at the fifth",
                    .runs = repeat(5, input_end),
                    .ends = expect_series({3, 6, 12, 24, 0}),
                    .fuse_line = "dezizidado: 权限/输入结束类失败连续 5 次"});
    {
        std::vector<std::uint32_t> delays = {3, 6, 12, 24, 48};
        while (delays.size() < 29) delays.push_back(60);
        delays.push_back(0);
        rows.push_back({.why = "a network camera restarts through 29 input ends; the 30th trips",
                        .source_type = "rtsp",
                        .device = "rtsp://127.0.0.1:9/cam",
                        .runs = repeat(30, input_end),
                        .ends = expect_series(delays),
                        .recordings = std::vector<std::string>(30, "正在录像（摄像头端画质）"),
                        .fuse_line = "dezizidado: RTSP 输入结束（网络/对端类）失败连续 30 次",
                        .last_text = "网络摄像头连接中断：已连续 30 次没能连上视频流"});
    }
    rows.push_back({.why = "an unsupported mode climbs the reopen stages 0, 1, 2 and stays",
                    .source_type = "uvc",
                    .device = "/dev/video0",
                    .runs = repeat(4, unsupported),
                    .ends = expect_series({3, 6, 12, 24}),
                    .recordings = {"正在录像（1280x720@30）", "正在录像（驱动默认画质）",
                                   "正在录像（960x540@30 · 已自动降档）",
                                   "正在录像（960x540@30 · 已自动降档）"}});
    rows.push_back(
        {.why = "with capture_auto an unsupported mode goes straight to stage 2",
         .source_type = "uvc",
         .device = "/dev/video0",
         .capture_auto = true,
         .runs = repeat(2, unsupported),
         .ends = expect_series({3, 6}),
         .recordings = {"正在录像（驱动默认画质）", "正在录像（960x540@30 · 已自动降档）"}});
    rows.push_back({.why = "busy before a healthy run keeps the stage; after one it climbs",
                    .source_type = "uvc",
                    .device = "/dev/video0",
                    .runs = {busy, ToolRun{1, "boom", 120s}, busy, ToolRun{}},
                    .ends = expect_series({3, 3, 6, 12}, 3),
                    .recordings = {"正在录像（1280x720@30）", "正在录像（1280x720@30）",
                                   "正在录像（1280x720@30）", "正在录像（驱动默认画质）"}});

    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        test::LogCapture log;
        Bench b;
        b.section.source_type = row.source_type;
        b.section.device = row.device;
        b.section.capture_auto = row.capture_auto;
        b.tool.script(row.runs);
        b.start();
        for (std::size_t k = 0; k < row.runs.size(); ++k) {
            SCOPED_TRACE("run " + std::to_string(k));
            ASSERT_TRUE(b.tool.wait_runs(k + 1, 20s));
            if (row.runs[k].held) {
                ASSERT_TRUE(b.clock->wait_paused());
                b.clock->advance(*row.runs[k].held);
                b.tool.release(k);
            }
            ASSERT_TRUE(
                b.port->wait_status([&](const auto& s) { return end_count(s) >= k + 1; }, 20s));
            const auto last = *b.port->last_status();
            EXPECT_EQ(last.state, row.ends[k].state) << last.detail;
            if (row.ends[k].delay == 0) {
                ASSERT_TRUE(b.task.wait_finished(*system_clock(), 20s));
                EXPECT_TRUE(b.port->blocked().has_value());
                break;
            }
            ASSERT_TRUE(b.port->wait_for([&] { return last_delay(log) == row.ends[k].delay; }, 5s))
                << "delay " << last_delay(log).value_or(0);
            ASSERT_TRUE(b.clock->wait_paused());
            if (k + 1 < row.runs.size()) b.clock->advance(std::chrono::seconds(row.ends[k].delay));
        }
        const auto statuses = b.port->statuses();
        if (!row.recordings.empty()) {
            EXPECT_EQ(recording_texts(statuses), row.recordings);
        }
        if (!row.fuse_line.empty()) {
            EXPECT_EQ(log.count(row.fuse_line), 1u);
            EXPECT_EQ(b.port->blocked(),
                      recorder_fingerprint(b.section) + "|secret:" + rtsp_secret_fingerprint({}));
        } else {
            EXPECT_FALSE(b.port->blocked().has_value());
        }
        if (!row.last_text.empty()) {
            std::string last_end;
            for (const auto& s : statuses)
                if (is_end_text(s.detail)) last_end = s.detail;
            EXPECT_NE(last_end.find(row.last_text), std::string::npos) << last_end;
        }
    }
}

TEST_F(RecorderScenarioTest, HealthyRetryTextAfterBusy) {
    test::LogCapture log;
    Bench b;
    b.section.source_type = "uvc";
    b.section.device = "/dev/video0";
    b.tool.script(
        {ToolRun{1, "boom", 120s}, ToolRun{1, "[video4linux2] Device or resource busy", {}}});
    b.start();
    ASSERT_TRUE(b.tool.wait_runs(1, 20s));
    ASSERT_TRUE(b.clock->wait_paused());
    b.clock->advance(120s);
    b.tool.release(0);
    ASSERT_TRUE(b.port->wait_status([](const auto& s) { return end_count(s) >= 1; }, 20s));
    ASSERT_TRUE(b.clock->wait_paused());
    b.clock->advance(3s);
    ASSERT_TRUE(b.port->wait_status([](const auto& s) { return end_count(s) >= 2; }, 20s));
    const auto last = *b.port->last_status();
    EXPECT_TRUE(last.detail.starts_with("录像进程意外退出：这个画质刚才还在正常录像"))
        << last.detail;
    EXPECT_NE(last.detail.find("（ffmpeg 报错："), std::string::npos);
    EXPECT_EQ(log.count("重开梯递进 stage 0 → 1"), 1u);
}

// The frame gate fires at the first watch step after more than 2N whole
// seconds without a real segment (the scripted tool writes a 1-byte one).
TEST_F(RecorderScenarioTest, FrameGate) {
    struct Row {
        const char* why;
        std::string source_type;
        std::chrono::seconds step;  // where the watch step lands after the spawn
        bool fires;
        HonestyVerdict verdict;
    };
    const std::vector<Row> rows = {
        {"2N seconds is not yet too long", "lavfi", 10s, false, HonestyVerdict::None},
        {"2N + 1 seconds fires", "lavfi", 11s, true, HonestyVerdict::NoFrames},
        {"with access granted the verdict says so", "uvc", 11s, true,
         HonestyVerdict::NoFramesDespitePermission},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        test::LogCapture log;
        Bench b;
        b.section.source_type = row.source_type;
        b.section.device = row.source_type == "uvc" ? "/dev/video0" : "";
        b.section.segment_seconds = 5;
        b.tool.script({ToolRun{1, "", 600s}});
        b.start();
        ASSERT_TRUE(b.tool.wait_runs(1, 20s));
        ASSERT_TRUE(b.port->wait_for([&] { return b.port->refreshes() >= 1; }, 20s));
        ASSERT_TRUE(b.clock->wait_paused());
        const auto before = b.port->refreshes();
        b.clock->advance(row.step);
        ASSERT_TRUE(b.port->wait_for([&] { return b.port->refreshes() > before; }, 20s));
        // The gate is judged after the refresh: look once the step is over.
        ASSERT_TRUE(b.clock->wait_paused());
        const auto last = *b.port->last_status();
        if (row.fires) {
            EXPECT_EQ(last.state, RecorderState::Error);
            EXPECT_TRUE(last.detail.find("一直没有收到任何画面") != std::string::npos)
                << last.detail;
            EXPECT_EQ(log.count("dezizidado: 帧证据门命中——spawn 后 10s 无任何真实片段落盘"), 1u);
        } else {
            EXPECT_EQ(last.state, RecorderState::Recording);
        }
        EXPECT_EQ(b.port->honesty(), row.verdict);
        b.tool.release(0);
    }
}

// Rounds that never start a child, or end the task.
TEST_F(RecorderScenarioTest, RoundsWithoutAChild) {
    struct Row {
        const char* why;
        std::string source_type;
        std::string device;
        std::vector<DiscoveredDevice> listed;
        std::optional<int> raw;
        bool tool_found;
        RecorderState state;
        std::string detail_start;
        bool task_ends;
        HonestyVerdict honesty;
    };
    const std::vector<Row> rows = {
        {"no camera at all",
         "uvc",
         "",
         {},
         3,
         true,
         RecorderState::NoCamera,
         "没有发现可用的 USB 摄像头，请检查摄像头是否已插好",
         false,
         HonestyVerdict::None},
        {"only screen inputs are named",
         "uvc",
         "",
         {discovered("0", "Capture screen 0"), discovered("1", "screen")},
         3,
         true,
         RecorderState::NoCamera,
         "只发现了屏幕录制设备（Capture screen "
         "0、screen），没有可用的摄像头——请插好摄像头后自动恢复",
         false,
         HonestyVerdict::None},
        {"a configured device that is no device reference",
         "uvc",
         "cam-x",
         {},
         3,
         true,
         RecorderState::NoCamera,
         "没有发现可用的 USB 摄像头",
         false,
         HonestyVerdict::None},
        {"permission refused",
         "uvc",
         "/dev/video0",
         {},
         2,
         true,
         RecorderState::Error,
         "摄像头权限没有通过，录像无法启动",
         false,
         HonestyVerdict::PermissionDenied},
        {"permission pending",
         "uvc",
         "/dev/video0",
         {},
         0,
         true,
         RecorderState::Stopped,
         "正在等待系统摄像头授权",
         false,
         HonestyVerdict::None},
        {"no usable video tool",
         "lavfi",
         "",
         {},
         3,
         false,
         RecorderState::FfmpegMissing,
         "录像组件异常（ffmpeg 不可用）",
         false,
         HonestyVerdict::None},
        {"unknown source type ends the task",
         "webcam",
         "",
         {},
         3,
         true,
         RecorderState::Error,
         "不认识的视频源类型「webcam」，已支持的源：uvc、rtsp、lavfi",
         true,
         HonestyVerdict::None},
        {"a network camera without address ends the task",
         "rtsp",
         "",
         {},
         3,
         true,
         RecorderState::Error,
         std::string(kNoRtspAddressText),
         true,
         HonestyVerdict::None},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        test::LogCapture log;
        Bench b;
        b.section.source_type = row.source_type;
        b.section.device = row.device;
        b.port->devices = row.listed;
        b.raw_access = row.raw;
        b.tool.script({ToolRun{}});
        if (!row.tool_found) {
            RecorderOptions opt;
            opt.clock = b.clock;
            opt.resolve_tool = [] { return std::optional<fs::path>(); };
            b.task = start_recorder_on(b.section, std::nullopt, b.port, opt);
        } else {
            b.start();
        }
        ASSERT_TRUE(b.port->wait_status([](const auto& s) { return !s.empty(); }, 20s));
        auto last = *b.port->last_status();
        EXPECT_EQ(last.state, row.state);
        EXPECT_TRUE(last.detail.starts_with(row.detail_start)) << last.detail;
        EXPECT_EQ(b.port->honesty(), row.honesty);
        if (row.task_ends) {
            EXPECT_TRUE(b.task.wait_finished(*system_clock(), 20s));
        } else {
            // A second round says the same and starts nothing.
            ASSERT_TRUE(b.clock->wait_paused());
            b.clock->advance(30s);
            ASSERT_TRUE(b.port->wait_status([](const auto& s) { return s.size() >= 2; }, 20s));
            EXPECT_EQ(b.port->last_status()->detail, last.detail);
            EXPECT_FALSE(b.task.finished());
        }
        EXPECT_TRUE(b.tool.runs().empty());
        if (!row.tool_found) {
            EXPECT_EQ(log.count("dezizidado: ffmpeg 全部候选不可用"), 1u);
        }
    }
}

TEST_F(RecorderScenarioTest, PendingPermissionIsAskedOncePerMinute) {
    // Declared before the bench, whose recorder thread counts into it.
    std::atomic<int> asked{0};
    Bench b;
    b.section.source_type = "uvc";
    b.section.device = "/dev/video0";
    RecorderOptions opt;
    opt.clock = b.clock;
    opt.resolve_tool = [p = b.tool.path()] { return std::optional<fs::path>(p); };
    opt.camera_access_raw = [] { return std::optional<int>(0); };
    opt.request_camera_access = [&] { ++asked; };
    opt.camera_request_outcome = [] { return 0u; };
    b.task = start_recorder_on(b.section, std::nullopt, b.port, opt);
    std::size_t rounds = 1;
    auto next_round = [&] {
        ASSERT_TRUE(b.clock->wait_paused());
        b.clock->advance(5s);
        ++rounds;
        ASSERT_TRUE(b.port->wait_status([&](const auto& s) { return s.size() >= rounds; }, 20s));
    };
    ASSERT_TRUE(b.port->wait_status([](const auto& s) { return !s.empty(); }, 20s));
    EXPECT_EQ(asked.load(), 1);
    for (int i = 0; i < 11; ++i) next_round();  // 55 s after the request
    EXPECT_EQ(asked.load(), 1);
    next_round();  // 60 s
    EXPECT_EQ(asked.load(), 2);
    EXPECT_NE(b.port->last_status()->detail.find("（诊断：授权状态码 0，请求回执码 0——"),
              std::string::npos);
    b.task.request_stop();
    EXPECT_TRUE(b.task.wait_finished(*system_clock(), 20s));
}

// No segment name is used twice: a plain name ahead of the tool's clock makes
// the recorder write suffixed names, and back to plain ones once the clock
// has passed it.
TEST_F(RecorderScenarioTest, SegmentNamesAreNeverReused) {
    // Declared before the bench: the recorder's thread reads it until the
    // bench has stopped it.
    std::atomic<std::int64_t> offset_s{0};
    Bench b;
    b.tool_now = [&] { return system_clock()->now() + std::chrono::seconds(offset_s.load()); };
    b.tool.script({ToolRun{1, "", 600s}});
    fs::create_directories(b.dir.path() / "cam");
    b.start();
    ASSERT_TRUE(b.tool.wait_runs(1, 20s));
    auto pattern_of = [](const std::vector<std::string>& args) {
        return args.empty() ? std::string() : args.back();
    };
    auto runs = b.tool.runs();
    EXPECT_TRUE(pattern_of(runs[0]).ends_with("/seg-%Y%m%dT%H%M%S.mp4")) << pattern_of(runs[0]);

    // A file named an hour ahead appears (the clock was set back): the watch
    // restarts the capture with the next free suffix.
    const auto ahead = system_clock()->now() + 1h;
    const std::time_t t = std::chrono::system_clock::to_time_t(
        std::chrono::time_point_cast<std::chrono::system_clock::duration>(ahead));
    std::tm tm{};
    localtime_r(&t, &tm);
    char name[64];
    std::strftime(name, sizeof name, "seg-%Y%m%dT%H%M%S.mp4", &tm);
    test::write_all(b.dir.path() / "cam" / name, "x");
    test::write_all(b.dir.path() / "cam" / "seg-20200101T000000-4.mp4", "x");
    ASSERT_TRUE(b.clock->wait_paused());
    b.clock->advance(5s);
    ASSERT_TRUE(b.tool.wait_runs(2, 20s));
    runs = b.tool.runs();
    EXPECT_TRUE(pattern_of(runs[1]).ends_with("/seg-%Y%m%dT%H%M%S-5.mp4")) << pattern_of(runs[1]);

    // Once the tool's clock is past that name, the next capture is plain again.
    offset_s = 3600 + 5;
    b.tool.release(1);
    ASSERT_TRUE(b.port->wait_status([](const auto& s) { return end_count(s) >= 1; }, 20s));
    ASSERT_TRUE(b.clock->wait_paused());
    b.clock->advance(3s);
    ASSERT_TRUE(b.tool.wait_runs(3, 20s));
    runs = b.tool.runs();
    EXPECT_TRUE(pattern_of(runs[2]).ends_with("/seg-%Y%m%dT%H%M%S.mp4")) << pattern_of(runs[2]);
    b.tool.release(2);
}

// A video tool whose clock is the test's: it reads the time from "<tool>.now"
// (Unix seconds, written by the test), cuts a segment every 60 s of that time
// from its start and names each by its output pattern in local time, as the
// segment writer does, truncating a file of that name. Each write is logged
// in "<tool>.writes" with a size of its own (5000 + the writes before it);
// each capture's pattern goes to "<tool>.runs"; "<tool>.seen" tells the last
// time it has caught up with. Preview cuts write their picture.
class ClockedTool {
public:
    explicit ClockedTool(const fs::path& dir) : base_(fs::absolute(dir) / "clocked") {
        test::write_all(side(".runs"), "");
        test::write_all(side(".writes"), "");
        path_ = test::make_fake_tool(dir, "clocked", tool_script_head(base_) + R"SH(
if [ $capture = 0 ]; then
  for a in "$@"; do last=$a; done
  printf 'jpeg' >"$last"
  exit 0
fi
trap 'exit 255' INT TERM
prev2= ; prev= ; pattern=
for a in "$@"; do
  if [ "$prev2" = -strftime ] && [ "$prev" = 1 ]; then pattern=$a; fi
  prev2=$prev; prev=$a
done
printf '%s\n' "$pattern" >>"$T.runs"
read -r cut <"$T.now"
seen=
i=0
while [ $i -lt 20000 ]; do
  read -r now <"$T.now"
  if [ "$now" != "$seen" ]; then
    while [ "$cut" -le "$now" ]; do
      name=$(date -d "@$cut" +"$pattern")
      n=$(wc -l <"$T.writes")
      head -c $((5000 + n)) /dev/zero >"$T.segment.tmp" && mv "$T.segment.tmp" "$name"
      printf '%s %s\n' "$name" $((5000 + n)) >>"$T.writes"
      cut=$((cut + 60))
    done
    printf '%s\n' "$now" >"$T.seen.tmp" && mv "$T.seen.tmp" "$T.seen"
    seen=$now
  fi
  sleep 0.01
  i=$((i + 1))
done
exit 1
)SH");
    }
    const fs::path& path() const { return path_; }
    void set_now(std::int64_t secs) {
        test::write_all(side(".now.tmp"), std::to_string(secs) + "\n");
        fs::rename(side(".now.tmp"), side(".now"));
    }
    // Waits (real time, bounded) until the running capture has caught up with `secs`.
    bool wait_seen(std::int64_t secs) const {
        const auto end = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < end) {
            if (trim(test::read_all(side(".seen"))) == std::to_string(secs)) return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }
    std::vector<std::string> patterns() const { return lines(".runs"); }
    // Each write as "<path> <size>", in order.
    std::vector<std::string> writes() const { return lines(".writes"); }

private:
    std::vector<std::string> lines(const std::string& suffix) const {
        std::vector<std::string> out;
        std::istringstream in(test::read_all(side(suffix)));
        for (std::string l; std::getline(in, l);) out.push_back(l);
        return out;
    }
    fs::path side(const std::string& suffix) const {
        auto p = base_;
        p += suffix;
        return p;
    }
    fs::path base_;
    fs::path path_;
};

// No segment is ever written over when the zone goes back an hour: the
// capture moves to a new name suffix before the change, and to another once
// its own names lie ahead after it. The station clock and the tool's clock
// run together from 02:00 summer time through the repeated hour.
TEST_F(RecorderScenarioTest, NoSegmentIsWrittenOverWhenTheZoneGoesBack) {
    test::ScopedZone berlin("Europe/Berlin");
    Bench b;
    ClockedTool tool(b.dir.path());
    b.other_tool = tool.path();
    const UtcTime change = *parse_rfc3339("2026-10-25T01:00:00Z");  // 03:00 CEST -> 02:00 CET
    b.clock->set_now(change - 1h);
    b.tool_now = [clock = b.clock] { return clock->now(); };
    auto secs = [&] {
        return std::chrono::floor<std::chrono::seconds>(b.clock->now()).time_since_epoch().count();
    };
    fs::create_directories(b.dir.path() / "cam");
    tool.set_now(secs());
    b.start();
    ASSERT_TRUE(tool.wait_seen(secs()));

    // The plain names of the first pass, as they were just before the change.
    std::map<std::string, std::pair<std::uintmax_t, fs::file_time_type>> first_pass;
    auto step = [&](std::chrono::seconds by) {
        // In the watch loop's own pause, not in the wait for a preview cut:
        // the recorder looks at the names right after that one, and must not
        // see the tool's clock ahead of its own.
        ASSERT_TRUE(b.clock->wait_paused_within(5s));
        const std::int64_t next = secs() + by.count();
        tool.set_now(next);
        ASSERT_TRUE(tool.wait_seen(next)) << next;
        b.clock->advance(by);
        if (b.clock->now() == change - 5s) {
            for (const auto& e : fs::directory_iterator(b.dir.path() / "cam")) {
                const std::string name = e.path().filename();
                if (name.starts_with("seg-20261025T02") && name.size() == 23)
                    first_pass[name] = {fs::file_size(e.path()), fs::last_write_time(e.path())};
            }
        }
    };
    // Two-minute steps, five-second ones around the change, two-minute ones
    // through the repeated hour and past it.
    while (b.clock->now() < change + 62min && !HasFatalFailure()) {
        const bool near = b.clock->now() >= change - 2min && b.clock->now() < change + 2min;
        step(near ? 5s : 120s);
    }
    ASSERT_FALSE(HasFatalFailure());

    EXPECT_EQ(first_pass.size(), 60U);
    for (const auto& [name, was] : first_pass) {
        const fs::path p = b.dir.path() / "cam" / name;
        EXPECT_EQ(fs::file_size(p), was.first) << name;
        EXPECT_EQ(fs::last_write_time(p), was.second) << name;
    }
    std::set<std::string> written;
    for (const auto& w : tool.writes()) {
        const std::string name = fs::path(w.substr(0, w.find(' '))).filename();
        EXPECT_TRUE(written.insert(name).second) << name << " written twice";
    }
    // Plain names, a suffix taken before the change, the next one after it. A
    // capture that ends on a loaded machine restarts with the name pattern it
    // had, so repeats in a row count once.
    auto patterns = tool.patterns();
    patterns.erase(std::unique(patterns.begin(), patterns.end()), patterns.end());
    ASSERT_EQ(patterns.size(), 3U);
    EXPECT_TRUE(patterns[0].ends_with("/seg-%Y%m%dT%H%M%S.mp4")) << patterns[0];
    EXPECT_TRUE(patterns[1].ends_with("/seg-%Y%m%dT%H%M%S-2.mp4")) << patterns[1];
    EXPECT_TRUE(patterns[2].ends_with("/seg-%Y%m%dT%H%M%S-3.mp4")) << patterns[2];
    EXPECT_TRUE(std::any_of(written.begin(), written.end(), [](const std::string& n) {
        return n.starts_with("seg-20261025T0300");
    })) << "recording went on past the repeated hour";
}

// A recorder its supervisor has let go (a stop that came while the round
// looked up the tool or the live fork, not in a wait) starts no capture: the
// replacement's pid in the handle and in the folder's record stay.
TEST_F(RecorderScenarioTest, AStopDuringARoundStartsNoCapture) {
    enum class Where { ToolCheck, LiveFork };
    for (const auto where : {Where::ToolCheck, Where::LiveFork}) {
        SCOPED_TRACE(where == Where::ToolCheck ? "during the tool check" : "during the listing");
        Bench b;
        b.tool.script({ToolRun{1, "", 600s}});
        b.section.camera_id = "cam-1";
        const fs::path cam = b.dir.path() / "cam";
        fs::create_directories(cam);
        // The replacement, already recording.
        fs::create_directories(config_dir());
        b.port->set_capture_pid(4242);
        save_capture_pid_record(cam, CapturePidRecord{4242, cam.string(), system_clock()->now()});

        // The hook holds the round until the test has asked the task to stop.
        std::mutex m;
        std::condition_variable cv;
        bool entered = false, stopped = false;
        auto hook = [&] {
            std::unique_lock lock(m);
            entered = true;
            cv.notify_all();
            cv.wait_for(lock, 20s, [&] { return stopped; });
        };
        if (where == Where::ToolCheck)
            b.during_tool_check = hook;
        else
            b.port->during_live_fork = hook;
        b.start();
        {
            std::unique_lock lock(m);
            ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return entered; }));
        }
        b.task.request_stop();
        {
            std::lock_guard lock(m);
            stopped = true;
        }
        cv.notify_all();
        ASSERT_TRUE(b.task.wait_finished(*system_clock(), 20s));
        EXPECT_TRUE(b.tool.runs().empty()) << "no capture started";
        EXPECT_EQ(b.port->capture_pid(), 4242U);
        const auto record = load_capture_pid_record(cam);
        ASSERT_TRUE(record);
        EXPECT_EQ(record->pid, 4242U);
    }
}

TEST_F(RecorderScenarioTest, CameraFoldersAreMadePrivateAndExistingOnesKeepTheirMode) {
    Bench b;
    fs::create_directories(b.dir.path() / "shared");
    fs::permissions(b.dir.path() / "shared", fs::perms(0755));
    b.section.segments_dir = (b.dir.path() / "shared" / "root" / "cam").string();
    b.tool.script({ToolRun{1, "", 600s}});
    b.start();
    ASSERT_TRUE(b.tool.wait_runs(1, 20s));
    auto mode = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; };
    EXPECT_EQ(mode(b.dir.path() / "shared"), fs::perms(0755));
    EXPECT_EQ(mode(b.dir.path() / "shared" / "root"), fs::perms(0700));
    EXPECT_EQ(mode(b.dir.path() / "shared" / "root" / "cam"), fs::perms(0700));
    b.tool.release(0);
}

// A stop asks the capture to end (SIGINT) and kills it when it does not
// within 2 s.
TEST_F(RecorderScenarioTest, AStopKillsACaptureThatIgnoresTheInterrupt) {
    test::FakeVideoTool stubborn;
    stubborn.sleep_seconds = 120;
    stubborn.ignore_sigint = true;
    const auto tool = test::make_fake_video_tool(dir_.path(), "stubborn", stubborn);
    auto port = std::make_shared<RecordingPort>();
    DeziZidadoSection section;
    section.source_type = "lavfi";
    section.segments_dir = (dir_.path() / "cam").string();
    RecorderOptions opt;
    opt.clock = std::make_shared<PausingClock>();
    opt.resolve_tool = [tool] { return std::optional<fs::path>(tool); };
    auto task = start_recorder_on(section, std::nullopt, port, opt);
    std::optional<std::uint32_t> pid;
    ASSERT_TRUE(port->wait_for([&] { return (pid = port->capture_pid()).has_value(); }, 20s));
    // The tool has set its signal dispositions once it recorded its run.
    ASSERT_TRUE(port->wait_for([&] { return test::fake_tool_runs(tool).size() == 1; }, 20s));
    const auto asked = std::chrono::steady_clock::now();
    task.request_stop();
    ASSERT_TRUE(task.wait_finished(*system_clock(), 20s));
    const auto took = std::chrono::steady_clock::now() - asked;
    EXPECT_GE(took, 1900ms) << "the interrupt was given its 2 s";
    EXPECT_NE(::kill(static_cast<pid_t>(*pid), 0), 0) << "killed and reaped";
    EXPECT_EQ(port->capture_pid(), std::nullopt);
}

// The live fork comes from the handle's book when the capture starts.
TEST_F(RecorderScenarioTest, LiveForkFromTheHandle) {
    struct Row {
        const char* why;
        std::optional<std::string> camera_id;
        bool armed;
        std::optional<LiveRequest> request;
        bool suppressed;
        std::optional<std::string> fork;  // a part of the output expected among the arguments
    };
    const std::vector<Row> rows = {
        {"no camera id, no fork", std::nullopt, true, std::nullopt, false, std::nullopt},
        {"an armed camera forks always-on", "cam-1", true, std::nullopt, false,
         "rtsp://127.0.0.1:8554/cam/cam-1"},
        {"a request wins over the armed fork", "cam-1", true,
         LiveRequest{"sess-9", "rtsp://127.0.0.1:8554/live/sess-9"}, false,
         "rtsp://127.0.0.1:8554/live/sess-9"},
        {"a switched-off book forks nothing", "cam-1", true,
         LiveRequest{"sess-9", "rtsp://127.0.0.1:8554/live/sess-9"}, true, std::nullopt},
        {"neither armed nor requested", "cam-1", false, std::nullopt, false, std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        test::TempDir dir;
        ScriptedTool tool(dir.path());
        tool.script({ToolRun{1, "", 600s}});
        auto handle = DeziZidadoHandle::create(std::make_shared<PausingClock>());
        if (row.armed) handle->set_fork_armed("cam-1", true);
        if (row.request) handle->set_live_request("cam-1", *row.request);
        if (row.suppressed) handle->clear_all_live_requests();
        DeziZidadoSection section;
        section.source_type = "lavfi";
        section.live_enabled = false;
        section.camera_id = row.camera_id;
        section.segments_dir = (dir.path() / "cam").string();
        RecorderOptions opt;
        opt.resolve_tool = [p = tool.path()] { return std::optional<fs::path>(p); };
        auto task = start_recorder(section, std::nullopt, handle, opt);
        ASSERT_TRUE(tool.wait_runs(1, 20s));
        const auto args = tool.runs()[0];
        const bool has_rtsp = std::any_of(args.begin(), args.end(), [](const std::string& a) {
            return a.find("rtsp://") != std::string::npos;
        });
        if (row.fork) {
            EXPECT_NE(std::find_if(args.begin(), args.end(),
                                   [&](const std::string& a) {
                                       return a.find(*row.fork) != std::string::npos;
                                   }),
                      args.end());
        } else {
            EXPECT_FALSE(has_rtsp);
        }
        tool.release(0);
        task.request_stop();
        EXPECT_TRUE(task.wait_finished(*system_clock(), 20s));
    }
}

TEST_F(RecorderScenarioTest, AFolderThatCannotBeMadeEndsTheTask) {
    Bench b;
    test::write_all(b.dir.path() / "file", "x");
    b.section.segments_dir = (b.dir.path() / "file" / "cam").string();
    b.tool.script({ToolRun{}});
    b.start();
    ASSERT_TRUE(b.task.wait_finished(*system_clock(), 20s));
    const auto last = *b.port->last_status();
    EXPECT_EQ(last.state, RecorderState::Error);
    EXPECT_TRUE(last.detail.starts_with("片段目录创建失败：")) << last.detail;
}

// Preview cuts while a capture stands still: a cut of the segment the last
// one came from is skipped while the picture is in place; a failing cut is
// reported once per text; a cut past 15 s gives the time-out text and is
// killed and reaped by its own limit.
TEST_F(RecorderScenarioTest, PreviewCuts) {
    test::LogCapture log;
    Bench b;
    b.section.segment_seconds = 2;
    // The segment the capture wrote counts as closed for the cuts.
    b.tool_now = [] { return system_clock()->now() + 30s; };
    b.tool.script({ToolRun{1, "", 3600s, 5000}});
    b.start();
    ASSERT_TRUE(b.tool.wait_runs(1, 20s));
    auto step = [&] {
        const auto before = b.port->refreshes();
        ASSERT_TRUE(b.clock->wait_paused());
        b.clock->advance(10s);
        ASSERT_TRUE(b.port->wait_for([&] { return b.port->refreshes() > before; }, 30s));
    };
    ASSERT_TRUE(b.port->wait_for([&] { return b.port->refreshes() >= 1; }, 20s));
    // Once the capture has written its segment, the next attempt cuts it.
    ASSERT_TRUE(b.port->wait_for(
        [&] {
            const auto segs = scan_segments(b.dir.path() / "cam");
            return !segs.empty() && segs.back().size == 5000;
        },
        20s));
    step();
    EXPECT_EQ(b.tool.cuts().size(), 1u);
    EXPECT_TRUE(fs::exists(b.dir.path() / "cam" / "snapshot.jpg"));
    const auto ok0 = b.port->snapshots_ok();
    EXPECT_GE(ok0, 1u);

    step();  // the same closed segment, the picture in place: skipped, a success
    step();
    EXPECT_EQ(b.tool.cuts().size(), 1u);
    EXPECT_EQ(b.port->snapshots_ok(), ok0 + 2);

    fs::remove(b.dir.path() / "cam" / "snapshot.jpg");  // the picture went: cut again
    step();
    EXPECT_EQ(b.tool.cuts().size(), 2u);
    EXPECT_EQ(b.port->snapshots_ok(), ok0 + 3);

    const auto errors0 = b.port->preview_errors().size();
    const auto recovered0 = log.count("快照抽帧恢复，预览回到最新");
    fs::remove(b.dir.path() / "cam" / "snapshot.jpg");
    b.tool.flag("cutfail", true);
    step();
    step();
    const std::string failed =
        "快照抽帧降级（预览变旧，录像不受影响）：[SNAP_SEGMENT_UNREADABLE] 抽帧失败（exit status: "
        "1）：bad frame";
    EXPECT_EQ(log.count(failed), 1u);
    EXPECT_EQ(b.port->preview_errors().size(), errors0 + 1);
    b.tool.flag("cutfail", false);
    step();
    EXPECT_EQ(log.count("快照抽帧恢复，预览回到最新"), recovered0 + 1);

    // A hanging cut: the recorder stops waiting at 15 s of its clock...
    fs::remove(b.dir.path() / "cam" / "snapshot.jpg");
    b.tool.flag("cuthang", true);
    const auto cuts_before = b.tool.cuts().size();
    ASSERT_TRUE(b.clock->wait_paused());
    b.clock->advance(10s);
    ASSERT_TRUE(b.port->wait_for([&] { return b.tool.cuts().size() > cuts_before; }, 20s));
    ASSERT_TRUE(b.clock->wait_paused());
    const auto before = b.port->refreshes();
    b.clock->advance(15s);
    ASSERT_TRUE(b.port->wait_for([&] { return b.port->refreshes() > before; }, 20s));
    EXPECT_EQ(log.count("快照抽帧降级（预览变旧，录像不受影响）：[SNAP_TIMEOUT] 抽帧超时"), 1u);
    // ...and the cut itself is killed and reaped at its own 15 s.
    const pid_t hung = std::stoi(b.tool.cuts().back());
    EXPECT_TRUE(b.port->wait_for([&] { return ::kill(hung, 0) != 0; }, 40s));
    b.tool.flag("cuthang", false);
    b.tool.release(0);
}

}  // namespace
}  // namespace plenwarth
