/*
 * Drives the stopping side of the recorder on real files in a sandbox, with faked capture
 * processes and a manual clock. The first tests check the byte size of the disk cap and the sweep
 * that deletes small unfinished segments. The later ones share a handle: a stop either proves the
 * capture gone or leaves a release debt on the handle, which later retries work off. The last
 * group writes segment files with chosen ages and reads back what a refresh puts into the handle's
 * status, baseline and preview. Expected log lines are compared as literal text, so a changed
 * wording fails here too.
 */
#include "packvideo/dezizidado/recorder_stop.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <limits>
#include <map>
#include <thread>

#include "base/atomic_file.hpp"
#include "config/dezizidado_section.hpp"
#include "config/paths.hpp"
#include "logging/logging.hpp"
#include "logging/procutil.hpp"
#include "packvideo/dezizidado/capture_records.hpp"
#include "packvideo/dezizidado/handle.hpp"
#include "packvideo/dezizidado_settings.hpp"
#include "support/core/log_capture.hpp"
#include "support/core/sandbox.hpp"

namespace plenwarth {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Creates the parent folders first, so a name such as "cam1/seg-….mp4" can be passed as it is. The
// stream is a temporary and closes within the statement, so the size on disk is final on return;
// with `n` 0 the file exists and is empty.
void write_bytes(const fs::path& file, std::size_t n) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << std::string(n, 'x');
}

TEST(DiskCap, GibibytesSaturatingAtTwoToTheThirtyFour) {
    struct Case {
        std::uint64_t gb;
        std::uint64_t bytes;
    };
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    // One GiB is 2^30 bytes, so 2^34 GiB would be 2^64, one more than the type holds. The case
    // just below it, (2^34 - 1) << 30, is the largest exact result; from 2^34 on the answer stays
    // at the maximum instead of wrapping to 0.
    for (const Case& c : {Case{0, 0}, Case{1, 1073741824ULL}, Case{100, 107374182400ULL},
                          Case{(1ULL << 34) - 1, ((1ULL << 34) - 1) << 30}, Case{1ULL << 34, kMax},
                          Case{kMax, kMax}}) {
        EXPECT_EQ(disk_cap_bytes(c.gb), c.bytes) << c.gb;
    }
}

// Points a section at a folder inside the sandbox home. Nothing here creates that folder: it
// appears with the first file a test writes, which the test of missing folders relies on.
class StubSweep : public test::SandboxTest {
protected:
    DeziZidadoSection section() const {
        DeziZidadoSection s;
        s.segments_dir = "  " + root().string() + " ";  // trimmed, as the recorder reads it
        return s;
    }
    fs::path root() const { return home() / "pv"; }
};

TEST_F(StubSweep, RootOnlyWithoutCamerasAndOnlySmallSegmentFiles) {
    struct File {
        const char* name;
        std::size_t bytes;
        bool deleted;
    };
    // The size limit lies between the first two rows: 4095 bytes goes, 4096 stays. The name counts
    // as well: it has to begin with "seg-" and end in lower-case ".mp4", so the 10-byte files with
    // ".tmp", "xseg-" or ".MP4" stay although they are small enough.
    const File files[] = {
        {"seg-20261217T010000.mp4", 4095, true},
        {"seg-20261217T010100.mp4", 4096, false},
        {"seg-20261217T010200.mp4", 0, true},
        {"seg-20261217T010300-2.mp4", 12, true},  // any "seg-…mp4" name
        {"snapshot.jpg", 10, false},
        {"seg-20261217T010400.mp4.tmp", 10, false},
        {"xseg-20261217T010500.mp4", 10, false},
        {"seg-20261217T010600.MP4", 10, false},
        {"cam1/seg-20261217T010700.mp4", 10, false},  // no cameras: the root alone
    };
    for (const auto& f : files) write_bytes(root() / f.name, f.bytes);
    // Not regular files: a link to a stub and a folder with a segment's name.
    fs::create_symlink(root() / "seg-20261217T010200.mp4.tmp", root() / "seg-link.mp4");
    // The link's target is written after the link and is 1 byte long, so a sweep that followed
    // links would take "seg-link.mp4" for a stub. The target's own name ends in ".tmp" and does
    // not match.
    write_bytes(root() / "seg-20261217T010200.mp4.tmp", 1);
    fs::create_directories(root() / "seg-dir.mp4");

    test::LogCapture logs;
    sweep_stop_stub_segments(section());
    for (const auto& f : files) EXPECT_EQ(fs::exists(root() / f.name), !f.deleted) << f.name;
    EXPECT_TRUE(fs::is_symlink(root() / "seg-link.mp4"));
    EXPECT_TRUE(fs::is_directory(root() / "seg-dir.mp4"));
    // The three are the files of 4095, 0 and 12 bytes. Comparing the whole list also shows that
    // nothing else was logged, for instance about the link or the folder.
    EXPECT_EQ(logs.lines(), std::vector<std::string>{"info dezizidado: 停机收尾删除 3 个在写残段"});
}

TEST_F(StubSweep, CameraFoldersOneLevelDeep) {
    DeziZidadoSection s = section();
    s.cameras.push_back({.local_key = "cloud:c/1", .camera_id = "c/1"});  // folder "c_1"
    s.cameras.push_back({.local_key = "usb-2"});                          // folder "usb-2"
    // The root is still swept when cameras are configured, in addition to their folders. The
    // folder takes its name from camera_id where one is given, with "/" turned into "_", and from
    // local_key otherwise.
    const char* deleted[] = {"seg-20261217T010000.mp4", "c_1/seg-20261217T010000.mp4",
                             "usb-2/seg-20261217T010000.mp4"};
    // All are 100 bytes, so size would not save them: one lies two levels down, one in a folder
    // that belongs to no configured camera, and one is not a segment.
    const char* kept[] = {"c_1/deeper/seg-20261217T010000.mp4", "other/seg-20261217T010000.mp4",
                          "c_1/snapshot.jpg"};
    for (auto* name : deleted) write_bytes(root() / name, 100);
    for (auto* name : kept) write_bytes(root() / name, 100);

    test::LogCapture logs;
    sweep_stop_stub_segments(s);
    for (auto* name : deleted) EXPECT_FALSE(fs::exists(root() / name)) << name;
    for (auto* name : kept) EXPECT_TRUE(fs::exists(root() / name)) << name;
    EXPECT_EQ(logs.count("info dezizidado: 停机收尾删除 3 个在写残段"), 1U);
}

// Neither the root nor the camera's folder exists. The sweep has to get through that and still log
// its one line, with a count of 0.
TEST_F(StubSweep, MissingFoldersCountZero) {
    DeziZidadoSection s = section();
    s.cameras.push_back({.local_key = "usb-2"});
    test::LogCapture logs;
    sweep_stop_stub_segments(s);
    EXPECT_EQ(logs.lines(), std::vector<std::string>{"info dezizidado: 停机收尾删除 0 个在写残段"});
}

// ---- with a handle ---------------------------------------------------------

constexpr std::uint32_t kPid = 4711;
// An earlier capture's process, distinct from kPid. The expected log texts spell out both numbers
// (4711 and 77), so changing a constant means changing those texts.
constexpr std::uint32_t kOldPid = 77;

// Captures by id as the tests set them up: running or not, and whether an end
// or a kill takes them. Records what was asked of it.
class FakeCaptures final : public CaptureControl {
public:
    // The defaults describe a running capture that obeys end() but survives kill(). A test
    // overrides only the flag it is about.
    struct Proc {
        bool running = true;
        bool ends = true;   // gone after end()
        bool dies = false;  // gone after kill()
    };
    std::map<std::uint32_t, Proc> procs;
    // Both counters count only calls that found the process running; a call for a process already
    // gone returns before the increment.
    int ends = 0;
    int kills = 0;

    // An unknown pid counts as not running, so a test describes a dead process simply by not
    // listing it. The folder is ignored here.
    bool running(std::uint32_t pid, const fs::path&) override {
        auto it = procs.find(pid);
        return it != procs.end() && it->second.running;
    }
    // An empty result means there was nothing to signal. Otherwise the signal counts as sent, and
    // `gone` tells whether the process obeyed; one that did not stays running, so a later call
    // meets it again.
    std::optional<CaptureEnd> end(std::uint32_t pid, const fs::path& folder,
                                  const Clock&) override {
        if (!running(pid, folder)) return std::nullopt;
        ++ends;
        auto& p = procs[pid];
        p.running = !p.ends;
        return CaptureEnd{.sent = true, .gone = p.ends};
    }
    // True says only that the kill was sent, not that the process died. A caller learns of the
    // death by asking running() afterwards.
    bool kill(std::uint32_t pid, const fs::path& folder) override {
        if (!running(pid, folder)) return false;
        ++kills;
        auto& p = procs[pid];
        p.running = !p.dies;
        return true;
    }
};

// A recorder task that ends when asked to, or one that does not until the
// test lets it go.
struct FakeTask {
    // Shared with the task's thread, which holds its own pointer. The thread can therefore go on
    // reading the flag even if it outlives this object.
    std::shared_ptr<std::atomic<bool>> release = std::make_shared<std::atomic<bool>>(false);
    StoppableTask start(bool obeys) {
        return StoppableTask([obeys, release = release](std::stop_token stop) {
            // Bounded: 60000 sleeps of at least 1 ms let even a forgotten task end after a minute
            // or so.
            for (int i = 0; i < 60000 && !release->load(); ++i) {
                if (obeys && stop.stop_requested()) return;
                std::this_thread::sleep_for(1ms);
            }
        });
    }
    // Frees a task that ignored the stop; without it the thread would run on to the end of its
    // loop, long after the test case.
    ~FakeTask() { release->store(true); }
};

class WithHandle : public test::SandboxTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(create_dirs(config_dir()));
        dir_ = home() / "pv" / "cam1";
        fs::create_directories(dir_);
        // The registry of pids is not part of the fixture, so an entry left by another test would
        // falsify the counts checked below. It is emptied both before and after a test.
        for (auto pid : registered_capture_pids()) unregister_capture_pid(pid);
    }
    void TearDown() override {
        for (auto pid : registered_capture_pids()) unregister_capture_pid(pid);
    }
    // Moves the manual clock on while `fn` runs (the stop's 3 s wait for a
    // task that ignores it passes without real waiting).
    template <class Fn>
    auto ticking(Fn fn) {
        // Each step moves the clock 50 ms for about 1 ms of real time, so 3 s pass in some 60
        // steps. The jthread is stopped and joined when this function returns, after fn() has
        // given its result, so the clock stands still again for the checks that follow.
        std::jthread ticker([this](std::stop_token stop) {
            for (int i = 0; i < 200000 && !stop.stop_requested(); ++i) {
                clock_->advance(50ms);
                std::this_thread::sleep_for(1ms);
            }
        });
        return fn();
    }
    // Puts the capture in the three places that know of it: the handle, the registry and the
    // record file in dir_. A confirmed stop has to clear all three, an unconfirmed one none.
    void owns_capture(std::uint32_t pid) {
        handle_->set_capture_pid(pid);
        register_capture_pid(pid);
        save_capture_pid_record(dir_, {pid, dir_.string(), clock_->now()});
    }
    // Builds the expected line with the same ctx_ that the tests hand to the stop and the retry,
    // since the texts would differ otherwise. Only the result "fail" is logged as a warning.
    std::string chain(std::string_view result, std::optional<std::string_view> reason,
                      std::string_view detail) const {
        return std::string(result == "fail" ? "warning " : "info ") +
               chain_line("camera_release", ctx_, std::nullopt, result, reason, detail);
    }

    std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
    // Takes clock_ at construction, so clock_ has to stay declared above it.
    std::shared_ptr<DeziZidadoHandle> handle_ = DeziZidadoHandle::create(clock_);
    FakeCaptures captures_;
    // Holds the address of captures_, which is why tests reset the fake by assigning to it. No
    // clock is given here, so times come from the handle's clock, as the refresh tests show by
    // comparing them with clock_.
    RecorderStopIo io_{.clock = nullptr, .captures = &captures_};
    ChainCtx ctx_ = ChainCtx::fresh();
    fs::path dir_;
};

// Covers the combinations of a task that ends or does not and a capture that is absent, already
// gone, obedient or surviving. The stop succeeds only if the task has ended and no capture is left
// running; otherwise it returns false and notes a debt.
TEST_F(WithHandle, StopConfirmedOrDebtNoted) {
    struct Case {
        const char* why;
        std::optional<std::uint32_t> pid;  // the handle's capture pid
        bool task_obeys;
        std::optional<FakeCaptures::Proc> proc;  // the capture's process, if any
        bool result;
        std::vector<std::string> lines;  // every line logged, in order
        std::optional<std::string> debt_reason;
        // How many ends reached a running capture. It is 0 for one that was gone before the stop
        // looked, which must not be signalled.
        int ends;
    };
    const std::string ok = "停机释放已确证（ctx=gate_off）";
    // When both the task and the capture fail to end, as in the last case, the reason is
    // task_stop_timeout; kill_unconfirmed appears only if the task did end. The capture is still
    // ended once in that last case, so a stuck task does not spare it. A missing pid reads "-" in
    // the chain line and "None" in the error line.
    const Case cases[] = {
        {"no capture, the task ends",
         std::nullopt,
         true,
         std::nullopt,
         true,
         {chain("ok", std::nullopt, ok)},
         std::nullopt,
         0},
        {"no capture, the task ignores the stop",
         std::nullopt,
         false,
         std::nullopt,
         false,
         {chain("fail", "camera_release_failed",
                "停机释放未确证（ctx=gate_off，子因 task_stop_timeout，pid -），已落释放欠账"),
          "error dezizidado: 停机释放未确证（gate_off，子因 task_stop_timeout，pid None），"
          "已落释放欠账——状态将如实上报 camera_release_failed，监督层持续补杀"},
         "task_stop_timeout",
         0},
        {"the capture is already gone: no signal",
         kPid,
         true,
         FakeCaptures::Proc{.running = false},
         true,
         {chain("ok", std::nullopt, ok)},
         std::nullopt,
         0},
        {"the capture outlived the task and ends",
         kPid,
         true,
         FakeCaptures::Proc{},
         true,
         {"warning dezizidado: 停机确证（gate_off）采集 pid 4711 "
          "未随任务退出，直杀发出＝true，确证死亡＝true",
          chain("ok", std::nullopt, ok)},
         std::nullopt,
         1},
        {"the capture survives its end, the task ended",
         kPid,
         true,
         FakeCaptures::Proc{.ends = false},
         false,
         {"warning dezizidado: 停机确证（gate_off）采集 pid 4711 "
          "未随任务退出，直杀发出＝true，确证死亡＝false",
          chain("fail", "camera_release_failed",
                "停机释放未确证（ctx=gate_off，子因 kill_unconfirmed，pid 4711），已落释放欠账"),
          "error dezizidado: 停机释放未确证（gate_off，子因 kill_unconfirmed，pid Some(4711)），"
          "已落释放欠账——状态将如实上报 camera_release_failed，监督层持续补杀"},
         "kill_unconfirmed",
         1},
        {"the capture survives, the task did not end",
         kPid,
         false,
         FakeCaptures::Proc{.ends = false},
         false,
         {"warning dezizidado: 停机确证（gate_off）采集 pid 4711 "
          "未随任务退出，直杀发出＝true，确证死亡＝false",
          chain("fail", "camera_release_failed",
                "停机释放未确证（ctx=gate_off，子因 task_stop_timeout，pid 4711），已落释放欠账"),
          "error dezizidado: 停机释放未确证（gate_off，子因 task_stop_timeout，pid Some(4711)），"
          "已落释放欠账——状态将如实上报 camera_release_failed，监督层持续补杀"},
         "task_stop_timeout",
         1},
    };
    for (const Case& c : cases) {
        // The framework calls SetUp and TearDown once for the whole test, so the loop calls them
        // itself to give each case an empty registry.
        SetUp();
        // Without a leftover debt, any debt found after the stop, and its single attempt, comes
        // from this case.
        handle_->clear_release_debt();
        handle_->set_capture_pid(std::nullopt);
        captures_ = {};
        if (c.pid) owns_capture(*c.pid);
        // Dereferences c.pid without a check, so a case that sets `proc` has to set `pid` as well.
        if (c.proc) captures_.procs[*c.pid] = *c.proc;
        // Lives until the end of the round, so a task that ignored the stop is let go only after
        // the results have been checked.
        FakeTask task;
        test::LogCapture logs;
        // The clock has to move during the call: the wait for a task that ignores the stop is
        // measured on it and would not run out otherwise.
        const bool result = ticking([&] {
            return stop_recorder_confirmed(task.start(c.task_obeys), dir_, "gate_off", handle_,
                                           ctx_, io_);
        });
        EXPECT_EQ(result, c.result) << c.why;
        EXPECT_EQ(logs.lines(), c.lines) << c.why;
        EXPECT_EQ(captures_.ends, c.ends) << c.why;
        auto debt = handle_->release_debt();
        EXPECT_EQ(debt.has_value(), c.debt_reason.has_value()) << c.why;
        if (debt && c.debt_reason) {
            EXPECT_EQ(debt->reason, *c.debt_reason) << c.why;
            // Also holds for a debt without a process: in the second case no capture is known, and
            // the debt records only that the task did not end.
            EXPECT_EQ(debt->pid, c.pid) << c.why;
            EXPECT_EQ(debt->attempts, 1U) << c.why;
        }
        if (c.pid) {
            // Confirmed: pid, record and registry entry gone; not: all kept for the retry.
            const bool kept = !c.result;
            EXPECT_EQ(handle_->capture_pid().has_value(), kept) << c.why;
            EXPECT_EQ(load_capture_pid_record(dir_).has_value(), kept) << c.why;
            EXPECT_EQ(registered_capture_pids().size(), kept ? 1U : 0U) << c.why;
        }
        TearDown();
    }
}

// A confirmed stop proves something about its own capture only. It clears a debt that names that
// capture, a dead process or no process, but not one whose process is another that still runs.
TEST_F(WithHandle, ConfirmedStopKeepsTheDebtOfAnOlderCaptureStillRunning) {
    struct Case {
        const char* why;
        std::optional<std::uint32_t> debt_pid;
        bool debt_running;
        bool debt_kept;
    };
    for (const Case& c : {Case{"an older capture still running", kOldPid, true, true},
                          Case{"an older capture gone", kOldPid, false, false},
                          Case{"the capture just confirmed", kPid, true, false},
                          Case{"a debt without a process", std::nullopt, false, false}}) {
        captures_ = {};
        handle_->clear_release_debt();
        handle_->note_release_debt(c.debt_pid, "kill_unconfirmed");
        owns_capture(kPid);
        captures_.procs[kPid] = {};
        // When the debt names kPid itself, the entry set just above has to stay: that capture runs
        // and obeys its end, so the stop settles the debt.
        if (c.debt_pid && *c.debt_pid != kPid)
            captures_.procs[*c.debt_pid] = {.running = c.debt_running};
        FakeTask task;
        test::LogCapture logs;
        EXPECT_TRUE(
            stop_recorder_confirmed(task.start(true), dir_, "child_restart", handle_, ctx_, io_))
            << c.why;
        EXPECT_EQ(handle_->release_debt().has_value(), c.debt_kept) << c.why;
        EXPECT_EQ(logs.count("warning dezizidado: 本次停机释放已确证（ctx=child_restart），"
                             "但账面遗留跨代释放欠账（pid Some(77)）仍存活，"
                             "保留欠账待监督补杀续追，不随本次确证误清"),
                  c.debt_kept ? 1U : 0U)
            << c.why;
        // The stop is reported as ok in all four cases, also where the older debt stays: that debt
        // does not turn this stop into a failure.
        EXPECT_EQ(logs.count("result=ok"), 1U) << c.why;
    }
}

TEST_F(WithHandle, RetryKillsAgainWhileTheCaptureRunsThenSettles) {
    handle_->note_release_debt(kPid, "task_stop_timeout");
    // A copy taken before the retries, so that the reason and time compared below are the original
    // ones.
    const auto first = *handle_->release_debt();
    owns_capture(kPid);
    captures_.procs[kPid] = {.dies = false};
    // Moves the time on, so a retry that rewrote the debt's start would no longer match
    // first.since.
    clock_->advance(5s);
    // Noting the debt counted as the first attempt, so the first retry is number 2.
    for (std::uint32_t round : {2U, 3U}) {
        test::LogCapture logs;
        retry_release_debt(handle_, dir_, ctx_, io_);
        EXPECT_EQ(logs.lines(),
                  std::vector<std::string>{fmt::format(
                      "warning dezizidado: 释放欠账补杀（pid 4711，直杀发出＝true，第 {} 次尝试）",
                      round)});
        auto debt = handle_->release_debt();
        ASSERT_TRUE(debt);
        // The first reason, time and pid stay; each round counts one more attempt.
        EXPECT_EQ(*debt, (ReleaseDebt{first.reason, kPid, first.since, round}));
    }
    EXPECT_EQ(captures_.kills, 2);

    // Gone between two rounds (or no longer a capture of this folder).
    captures_.procs[kPid].running = false;
    test::LogCapture logs;
    retry_release_debt(handle_, dir_, ctx_, io_);
    EXPECT_EQ(logs.lines(), (std::vector<std::string>{
                                chain("ok", std::nullopt, "释放欠账补杀后确证销账（pid 4711）"),
                                "info dezizidado: 释放欠账已确证销账（pid 4711 确认退出）"}));
    EXPECT_FALSE(handle_->release_debt());
    EXPECT_FALSE(load_capture_pid_record(dir_));
    EXPECT_TRUE(registered_capture_pids().empty());
    // Still 2: the last retry found the process gone and settled the debt without sending another
    // kill.
    EXPECT_EQ(captures_.kills, 2);
}

TEST_F(WithHandle, RetryLeavesWhatItDoesNotOwe) {
    // No debt, or a debt without a process: nothing done, nothing logged.
    for (bool with_debt : {false, true}) {
        handle_->clear_release_debt();
        if (with_debt) handle_->note_release_debt(std::nullopt, "task_stop_timeout");
        // A running capture that no debt names. It is there to be counted if a retry wrongly
        // killed it.
        captures_.procs[kPid] = {};
        test::LogCapture logs;
        retry_release_debt(handle_, dir_, ctx_, io_);
        EXPECT_TRUE(logs.lines().empty()) << with_debt;
        // A debt without a pid gives a retry nothing to check, so it stays; the test of confirmed
        // stops above shows it being cleared there.
        EXPECT_EQ(handle_->release_debt().has_value(), with_debt);
        EXPECT_EQ(captures_.kills, 0);
    }
    // The record names another process than the settled debt: it stays.
    handle_->clear_release_debt();
    // kOldPid is not in the fake's list and so counts as gone: this retry settles the debt at
    // once. The record on disk names kPid and must survive, while the registry entry of kOldPid
    // goes.
    handle_->note_release_debt(kOldPid, "kill_unconfirmed");
    save_capture_pid_record(dir_, {kPid, dir_.string(), clock_->now()});
    register_capture_pid(kOldPid);
    retry_release_debt(handle_, dir_, ctx_, io_);
    EXPECT_FALSE(handle_->release_debt());
    ASSERT_TRUE(load_capture_pid_record(dir_));
    EXPECT_EQ(load_capture_pid_record(dir_)->pid, kPid);
    EXPECT_TRUE(registered_capture_pids().empty());
}

class Refresh : public WithHandle {
protected:
    void SetUp() override {
        WithHandle::SetUp();
        // The manual clock at the real time, so file times and "now" agree.
        clock_->set_now(std::chrono::time_point_cast<std::chrono::nanoseconds>(
            std::chrono::system_clock::now()));
        // Made again after the clock was set, so that the handle holds nothing dated from the
        // clock's earlier time.
        handle_ = DeziZidadoHandle::create(clock_);
        section_.segment_seconds = 60;
    }
    // A segment starting at the local time in its name, `bytes` long, last
    // written `age` ago.
    SegmentFile segment(const char* name, std::size_t bytes, std::chrono::seconds age) {
        write_bytes(dir_ / name, bytes);
        // Has to follow the write, which sets the file's time itself. The age is therefore
        // independent of the start time in the name, and tests can give an old name a fresh file
        // or the reverse.
        fs::last_write_time(dir_ / name, fs::file_time_type::clock::now() - age);
        // The start is read from the name without a check, so the name has to be a valid segment
        // name.
        return {name, dir_ / name, bytes, *parse_segment_start(name), {}};
    }
    DeziZidadoSection section_;
};

TEST_F(Refresh, LiveSegmentsGiveDiskUseNewestTimeAndBaseline) {
    auto a = segment("seg-20261217T010000.mp4", 5000, 120s);
    auto b = segment("seg-20261217T010100.mp4", 100, 2s);  // small but still written: live
    segment("seg-20261217T010200.mp4", 100, 90s);          // a stub, however new its name
    section_.disk_cap_gb = 100;

    auto live = refresh_status_from_disk(dir_, section_, handle_, io_);
    ASSERT_EQ(live.size(), 2U);
    EXPECT_EQ(live[0].path, a.path);
    EXPECT_EQ(live[1].path, b.path);
    auto status = handle_->status();
    // 5000 + 100: the small file still being written counts, the 100 bytes of the stub do not.
    EXPECT_EQ(status.disk_used_bytes, 5100U);
    EXPECT_EQ(status.disk_cap_bytes, 107374182400ULL);
    // The time is the start in the newest live segment's name, 01:01, not the file's write time.
    // The stub named 01:02 must not push it, or the baseline, forward.
    EXPECT_EQ(status.last_segment_at, b.start);
    EXPECT_EQ(status.updated_at, clock_->now());
    EXPECT_EQ(handle_->segment_baseline(), b.start);
    EXPECT_EQ(load_recorder_baseline(recorder_baseline_path()), b.start);
}

// Disk use covers the whole root as the round's scan of it found it: the
// watch's refresh reads that figure and never scans the other folders itself.
TEST_F(Refresh, DiskUseCoversTheWholeRootAndTheCapIsTheOneRetentionApplies) {
    // The camera's own folder under the root, and another camera's beside it.
    const fs::path cam = dir_ / "cam-a";
    const fs::path other = dir_ / "cam-b";
    fs::create_directories(cam);
    fs::create_directories(other);
    write_bytes(cam / "seg-20261217T010000.mp4", 5000);
    fs::last_write_time(cam / "seg-20261217T010000.mp4", fs::file_time_type::clock::now() - 120s);
    write_bytes(other / "seg-20261217T010100.mp4", 7000);
    fs::last_write_time(other / "seg-20261217T010100.mp4", fs::file_time_type::clock::now() - 120s);
    // With the root named and its use stored by a scan, a refresh leaves the figure alone. In the
    // test above no root is set, and the figure is the sum of the one folder refreshed.
    handle_->set_segments_root(dir_);
    section_.disk_cap_gb = 0;

    store_root_usage(*handle_, scan_segments(dir_), clock_->now(), section_.segment_seconds);
    // 5000 + 7000, both cameras together.
    EXPECT_EQ(handle_->status().disk_used_bytes, 12000U);
    // Another camera's new segment waits for the next scan of the root.
    write_bytes(other / "seg-20261217T010200.mp4", 9000);
    fs::last_write_time(other / "seg-20261217T010200.mp4", fs::file_time_type::clock::now() - 60s);
    const auto live = refresh_status_from_disk(cam, section_, handle_, io_);
    ASSERT_EQ(live.size(), 1U) << "the camera's own segments";
    auto status = handle_->status();
    EXPECT_EQ(status.disk_used_bytes, 12000U) << "the watch did not scan the root";
    // disk_cap_bytes(0) is 0, as tested at the top, but the status shows the cap that retention
    // works with, which does not go below 1 GiB here.
    EXPECT_EQ(status.disk_cap_bytes, 1ULL << 30) << "a cap of 0 GB keeps 1 GiB";
    EXPECT_EQ(status.disk_cap_bytes, retention_cap_bytes(section_.disk_cap_gb));
    store_root_usage(*handle_, scan_segments(dir_), clock_->now(), section_.segment_seconds);
    // The new scan adds the 9000 bytes: 5000 + 7000 + 9000.
    EXPECT_EQ(handle_->status().disk_used_bytes, 21000U);
    EXPECT_EQ(handle_->root_usage()->bytes, 21000U);
    EXPECT_EQ(handle_->root_usage()->at, clock_->mono());
}

TEST_F(Refresh, AnEmptyFolderKeepsTheNewestTimeAndBaselineButStampsTheTime) {
    const UtcTime earlier = clock_->now() - 1h;
    handle_->update_status([&](RecorderStatus& s) { s.last_segment_at = earlier; });
    handle_->advance_segment_baseline(earlier);
    section_.disk_cap_gb = 1ULL << 34;
    // Moved on after the set-up, so updated_at can match only if the refresh itself stamped it.
    clock_->advance(7s);

    EXPECT_TRUE(refresh_status_from_disk(dir_, section_, handle_, io_).empty());
    auto status = handle_->status();
    EXPECT_EQ(status.last_segment_at, earlier);
    EXPECT_EQ(status.updated_at, clock_->now());
    EXPECT_EQ(status.disk_used_bytes, 0U);
    // 2^34 GB is past what fits in 64 bits, so the cap shown is the maximum.
    EXPECT_EQ(status.disk_cap_bytes, std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(handle_->segment_baseline(), earlier);
    EXPECT_FALSE(fs::exists(recorder_baseline_path())) << "nothing advanced, nothing saved";
}

TEST_F(Refresh, AFailedBaselineSaveIsLoggedAndTriedAtTheNextAdvance) {
    fs::remove_all(config_dir());  // the baseline file cannot be written
    segment("seg-20261217T010000.mp4", 5000, 120s);
    {
        test::LogCapture logs;
        refresh_status_from_disk(dir_, section_, handle_, io_);
        // Matches only the fixed beginning, because the cause of the failure follows the colon.
        EXPECT_EQ(logs.count("warning dezizidado: 录像基线落盘失败（下轮刷新重试）："), 1U);
    }
    ASSERT_TRUE(create_dirs(config_dir()));
    // Starts a minute after the first segment. That matters: the save goes with an advance of the
    // baseline, so it takes a newer segment to bring about the second attempt.
    auto b = segment("seg-20261217T010100.mp4", 5000, 60s);
    test::LogCapture logs;
    refresh_status_from_disk(dir_, section_, handle_, io_);
    EXPECT_TRUE(logs.lines().empty());
    EXPECT_EQ(load_recorder_baseline(recorder_baseline_path()), b.start);
}

TEST_F(Refresh, ThePreviewIsReloadedOnlyFromANewerFile) {
    const fs::path file = dir_ / "snapshot.jpg";
    std::ofstream(file, std::ios::binary) << "file-jpeg";
    const auto file_time = fs::file_time_type::clock::now() - 30s;
    fs::last_write_time(file, file_time);
    // Converted to the handle's nanosecond system time, so that the row with the same time
    // compares equal exactly. Only a file strictly newer than the held picture replaces it.
    const UtcTime t = std::chrono::time_point_cast<std::chrono::nanoseconds>(
        std::chrono::file_clock::to_sys(file_time));
    struct Case {
        const char* why;
        std::optional<SnapshotPicture> held;
        std::optional<SnapshotPicture> after;
    };
    const SnapshotPicture from_file{"file-jpeg", t};
    for (const Case& c : {
             Case{"nothing held", std::nullopt, from_file},
             Case{"an older picture held", SnapshotPicture{"mem", t - 1s}, from_file},
             Case{"a picture of the same time", SnapshotPicture{"mem", t},
                  SnapshotPicture{"mem", t}},
             Case{"a newer picture held", SnapshotPicture{"mem", t + 1s},
                  SnapshotPicture{"mem", t + 1s}},
         }) {
        handle_->set_snapshot_cache(c.held);
        refresh_status_from_disk(dir_, section_, handle_, io_);
        EXPECT_EQ(handle_->snapshot_cache(), c.after) << c.why;
    }
    // An empty or missing file leaves the preview held.
    for (bool present : {true, false}) {
        if (present)
            std::ofstream(file, std::ios::trunc);
        else
            fs::remove(file);
        // An hour older than the file was, so age alone would call for a reload; only the empty or
        // missing file keeps this picture in place.
        handle_->set_snapshot_cache(SnapshotPicture{"mem", t - 1h});
        refresh_status_from_disk(dir_, section_, handle_, io_);
        EXPECT_EQ(handle_->snapshot_cache(), (SnapshotPicture{"mem", t - 1h})) << present;
    }
}

}  // namespace
}  // namespace plenwarth
