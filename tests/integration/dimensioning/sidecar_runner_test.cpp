// The sidecar runner, commands and calibration against the measuring sidecar
// stand-in (tools/measure_sidecar), started as the section's "python".
#include "dimensioning/sidecar_runner.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "base/async_wait.hpp"
#include "config/config.hpp"
#include "dimensioning/sidecar_dir.hpp"
#include "sidecar_fixture.hpp"
#include "support/core/file_watch.hpp"
#include "support/core/log_capture.hpp"
#include "support/core/proc_list.hpp"
#include "support/core/process_gone.hpp"

namespace plenwarth::dimensioning {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace sc = sidecar_standin;
using nlohmann::json;
using testing::run;

// Gone, or a zombie (which still has its /proc entry).
bool process_gone(pid_t pid) { return test::process_ended(pid); }

// A missing or empty file leaves -1 and text that is not a number gives 0, so callers test for a
// value above 0. That lets the function be polled before the file is written.
pid_t read_pid(const fs::path& file) {
    pid_t pid = -1;
    std::ifstream(file) >> pid;
    return pid;
}

class SidecarTest : public testing::SidecarFixture {
protected:
    // Runs the sidecar with the fixture's section and blocks until it has ended. Tests that change
    // the section call run_sidecar themselves with their copy.
    Result<json> run_args(std::vector<std::string> args, SidecarRunOptions opts = {}) {
        return run(run_sidecar(section_, std::move(args), opts));
    }
    const std::vector<std::string> simulate_ = {"simulate", "--scene",     "box:400x300x200",
                                                "--seed",   "1",           "--scale",
                                                "1",        "--threshold", "0.55"};
};

// Each row a fault of the stand-in and what the runner makes of it.
TEST_F(SidecarTest, FaultsBecomeOperatorMessages) {
    // The character takes three bytes in UTF-8. A cut at 160 characters keeps 480 bytes; a cut by
    // bytes would keep fewer characters or split one.
    std::string cjk300, cjk160;
    for (int i = 0; i < 300; ++i) cjk300 += "量";
    for (int i = 0; i < 160; ++i) cjk160 += "量";
    // An empty message stands for success. prefix_only is for messages that go on with details the
    // test does not pin down, such as the parser's own text.
    struct Row {
        const char* name;
        json faults;
        std::string message;  // empty: an answer with "ok"
        bool prefix_only = false;
    };
    // With exit 0 the last line of stdout must be the answer, so progress lines before it do no
    // harm but a blank line after it does. With another exit code stdout counts only when it is an
    // error object with a text; a number, or progress before the object, makes the runner fall
    // back on the first line of stderr. The oversize row writes 65 MiB, one more than the cap.
    const std::vector<Row> rows = {
        {"progress_lines_then_answer", {{"progress", {"loading", "fitting"}}}, ""},
        {"blank_last_line", {{"blank_last_line", true}}, "量方 sidecar 输出解析失败：", true},
        {"garbage", {{"garbage", true}}, "量方 sidecar 输出解析失败：", true},
        {"no_output", {{"canned", {{"exit", 0}}}}, "量方 sidecar 输出解析失败：", true},
        {"error_object",
         {{"canned", {{"stdout", "{\"error\":\"点云为空\"}\n"}, {"exit", 1}}}},
         "量方计算失败：点云为空"},
        {"numeric_error_then_traceback",
         {{"canned",
           {{"stdout", "{\"error\":3}"},
            {"stderr", "Traceback (most recent call last):\n  File \"m.py\", line 1\n"},
            {"exit", 1}}}},
         "量方 sidecar 异常退出：Traceback (most recent call last):"},
        {"progress_before_error_object",
         {{"canned", {{"stdout", "step\n{\"error\":\"x\"}\n"}, {"stderr", "boom\n"}, {"exit", 1}}}},
         "量方 sidecar 异常退出：boom"},
        {"long_stderr_line",
         {{"canned", {{"stderr", cjk300 + "\nsecond"}, {"exit", 3}}}},
         "量方 sidecar 异常退出：" + cjk160},
        {"empty_stderr", {{"canned", {{"exit", 1}}}}, "量方 sidecar 异常退出："},
        {"killed_by_a_signal", {{"segv", true}}, "量方 sidecar 异常退出：", true},
        {"stdout_past_its_cap",
         {{"oversize_stdout", (65u << 20)}},
         "量方 sidecar 输出解析失败：输出超过 64 MiB"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        sidecar_.set_faults(row.faults);
        auto r = run_args(simulate_);
        if (row.message.empty()) {
            ASSERT_TRUE(r) << r.error();
            EXPECT_TRUE(r->contains("ok"));
        } else if (row.prefix_only) {
            ASSERT_FALSE(r);
            EXPECT_TRUE(r.error().starts_with(row.message)) << r.error();
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), row.message);
        }
    }
}

TEST_F(SidecarTest, TimeOutLeavesNoProcessOfTheGroup) {
    sidecar_.set_faults({{"hang", true}});
    const auto started = std::chrono::steady_clock::now();
    auto r = run_args(simulate_, {.timeout = std::chrono::seconds{5}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "量方计算超时（120s），请重试或检查点云大小");
    // Far above the 5 s limit to allow for a slow machine, yet it still shows that the run ended
    // by its timeout and did not wait for the hanging process.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds{30});
    const pid_t child = read_pid(sidecar_.dir() / "standin-hang.pid");
    const pid_t grandchild = read_pid(sidecar_.dir() / "standin-grandchild.pid");
    // The ids must be real ones before they are looked up; -1 from a missing file would say
    // nothing about the processes.
    ASSERT_GT(child, 0);
    ASSERT_GT(grandchild, 0);
    // Checked without waiting: the direct child must have ended by the time the run returns.
    EXPECT_TRUE(process_gone(child));
    // The group's kill is sent before the run returns; the grandchild, which
    // the system reaps, may take a moment to end on a loaded machine.
    EXPECT_TRUE(test::wait_process_gone(grandchild, std::chrono::seconds{10}));
}

TEST_F(SidecarTest, CancelledCallerKillsTheGroupBeforeReturning) {
    using namespace asio::experimental::awaitable_operators;
    sidecar_.set_faults({{"hang", true}});
    const fs::path grandchild_file = sidecar_.dir() / "standin-grandchild.pid";
    auto race = [&]() -> asio::awaitable<bool> {
        // The caller gives up once the grandchild has written its id.
        auto waiter = [&]() -> asio::awaitable<bool> {
            // The wait blocks, and run() drives the event loop on a single thread. Waiting there
            // would stop the sidecar coroutine too, and the grandchild would never be started.
            co_return co_await run_blocking([&] {
                return test::wait_in_folder(
                    sidecar_.dir(), [&] { return read_pid(grandchild_file) > 0; },
                    std::chrono::seconds{30});
            });
        };
        // The operator cancels the side that loses and completes only when both have ended. So
        // when the race returns, run_sidecar has already dealt with its cancellation, which is
        // what the checks below rely on.
        auto result = co_await (run_sidecar(section_, simulate_) || waiter());
        // Index 1 is the waiter. Index 0 would mean that the sidecar run ended by itself and
        // nothing was cancelled.
        co_return result.index() == 1;
    };
    EXPECT_TRUE(run(race()));
    const pid_t child = read_pid(sidecar_.dir() / "standin-hang.pid");
    const pid_t grandchild = read_pid(grandchild_file);
    ASSERT_GT(grandchild, 0);
    EXPECT_TRUE(process_gone(child));
    // The group's kill has been sent; the grandchild (not ours to reap) may
    // take a moment to end on a busy machine.
    EXPECT_TRUE(test::wait_process_gone(grandchild, std::chrono::seconds{10}));
}

TEST_F(SidecarTest, StartAndLookupFailures) {
    auto missing_program = section_;
    missing_program.python = "/nonexistent/python-for-sidecar";
    auto r = run(run_sidecar(missing_program, simulate_));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("量方 sidecar 启动失败（/nonexistent/python-for-sidecar）："))
        << r.error();

    auto no_script = section_;
    // The blanks around the path are trimmed, as the message below names the folder without them.
    // The folder was never created, so the script is missing.
    no_script.sidecar_dir = "  " + (home() / "empty").string() + " ";
    r = run(run_sidecar(no_script, simulate_));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "量方 sidecar 脚本不存在（" +
                             (home() / "empty" / "sidecar_main.py").string() +
                             "）：请确认 Hub 安装完整，或修正 [dimensioning] sidecar_dir 配置");

    // Blank: the candidates are searched (none beside the test program or in its folder).
    auto blank = section_;
    blank.sidecar_dir = " \t ";
    // The search folders are passed in, so the result does not depend on where the test program
    // lies or was started.
    EXPECT_EQ(resolve_sidecar_dir(blank, {.exe_dir = home() / "bin", .cwd = home() / "work"}),
              std::nullopt);
    EXPECT_TRUE(sidecar_.calls().empty());
}

TEST_F(SidecarTest, PythonEntryScriptExecsTheStandIn) {
    sidecar_.use_python_entry();
    auto python = section_;
    python.python = "python3";
    auto r = run(run_sidecar(python, simulate_));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["ok"], true);
    ASSERT_EQ(sidecar_.calls().size(), 1u);
    EXPECT_EQ(sidecar_.call_args()[0], simulate_);
    EXPECT_EQ(sidecar_.calls()[0]["cwd"], sidecar_.dir().string());
}

// Searched candidates: the first that holds the script and that no one else
// may write wins; a wide-open one is passed over with one warning.
TEST_F(SidecarTest, SearchedCandidatesMustBeClosedToOthers) {
    const fs::path exe = home() / "app" / "bin";
    const fs::path cwd = home() / "work";
    // The script is written before the modes are set, so a mode that forbids writing would not get
    // in the way of creating it.
    auto make = [](const fs::path& dir, fs::perms dir_mode, fs::perms file_mode) {
        fs::create_directories(dir);
        std::ofstream(dir / "sidecar_main.py") << "\n";
        fs::permissions(dir, dir_mode);
        fs::permissions(dir / "sidecar_main.py", file_mode);
    };
    // Modes 0750 and 0600: the group may read the folder, but only the owner may write either.
    const auto closed_dir = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec;
    const auto closed_file = fs::perms::owner_read | fs::perms::owner_write;
    DimensioningSection unset;
    const SidecarSearch where{.exe_dir = exe, .cwd = cwd};

    // The candidates are made from the last in the search order to the first, and each new one
    // takes over from the one before: the working folder, then Resources beside the program's
    // folder, then the program's folder.
    make(cwd / "sidecar", closed_dir, closed_file);
    EXPECT_EQ(resolve_sidecar_dir(unset, where), cwd / "sidecar");
    make(exe.parent_path() / "Resources" / "sidecar", closed_dir, closed_file);
    EXPECT_EQ(resolve_sidecar_dir(unset, where), exe.parent_path() / "Resources" / "sidecar");
    make(exe / "sidecar", closed_dir, closed_file);
    EXPECT_EQ(resolve_sidecar_dir(unset, where), exe / "sidecar") << "the program's folder first";

    struct Row {
        const char* name;
        fs::perms dir_mode, file_mode;
        // 0 leaves the owner as created; another value is handed to chown, which needs the
        // privilege to give files away.
        uid_t owner;
    };
    const Row open_rows[] = {
        {"script_writable_by_others", closed_dir, closed_file | fs::perms::others_write, 0},
        {"folder_writable_by_group", closed_dir | fs::perms::group_write, closed_file, 0},
        {"folder_of_another_user", closed_dir, closed_file, 65534},
    };
    for (const auto& row : open_rows) {
        SCOPED_TRACE(row.name);
        // The folder is built afresh so that the mode or owner of the row before does not decide
        // this one.
        fs::remove_all(exe / "sidecar");
        make(exe / "sidecar", row.dir_mode, row.file_mode);
        if (row.owner != 0) {
            ASSERT_EQ(::chown((exe / "sidecar").c_str(), row.owner, 0), 0);
        }
        test::LogCapture log;
        // The skipped folder makes the search fall to Resources, still there from above. It is
        // resolved twice so that a warning on each lookup would show in the count.
        EXPECT_EQ(resolve_sidecar_dir(unset, where), exe.parent_path() / "Resources" / "sidecar");
        EXPECT_EQ(resolve_sidecar_dir(unset, where), exe.parent_path() / "Resources" / "sidecar");
        const auto warned = log.matching("量方 sidecar 候选目录权限过宽，已跳过：");
        EXPECT_LE(warned.size(), 1u) << "warned once at most";
    }
    // A configured folder is taken as written, whoever may write it.
    DimensioningSection configured;
    // The folder is still the one of the last row, owned by another user. The search passed it
    // over, but the configured path is used without that check.
    configured.sidecar_dir = (exe / "sidecar").string();
    EXPECT_EQ(resolve_sidecar_dir(configured, where), exe / "sidecar");
}

}  // namespace
}  // namespace plenwarth::dimensioning
