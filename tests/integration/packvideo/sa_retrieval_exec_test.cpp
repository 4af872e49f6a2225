// Retrieval copies cut by the real video tool from real 2 s segments: the
// tool's exact arguments (a wrapper first on PATH records them and runs the
// real tool), renames and concatenation, the record, the failures and what a
// failed retrieval leaves behind (nothing of its own).
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <set>
#include <stop_token>
#include <thread>

#include "base/crypto.hpp"
#include "base/process.hpp"
#include "base/time.hpp"
#include "packvideo/pv_standalone/execute.hpp"
#include "packvideo/pv_standalone/retrieval_copies.hpp"
#include "support/core/fake_tool.hpp"
#include "support/core/loop_test_util.hpp"
#include "support/core/proc_list.hpp"
#include "support/core/temp_dir.hpp"
#include "support/video/pattern_segments.hpp"
#include "support/video/segment_files.hpp"

namespace plenwarth::pv_standalone {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Args = std::vector<std::string>;

const UtcTime kT0{std::chrono::seconds{1'800'000'000}};

std::set<std::string> listing(const fs::path& dir) {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
    return out;
}

class SaRetrievalExec : public ::testing::Test {
protected:
    SaRetrievalExec() {
        const auto& bytes = test::pattern_segments();
        for (int i = 0; i < 3; ++i)
            seg_[i] = test::write_segment_file(root(), kT0 + i * 2s, bytes[i], kT0 + i * 2s + 2s);
        // The tool as the station finds it: first on PATH, recording its
        // arguments (one per line, a run ending in "--") before the real one.
        use_tool(
            "printf '%s\\n' \"$@\" >> \"$0.runs\"; echo -- >> \"$0.runs\"\n"
            "exec /usr/bin/ffmpeg -nostdin -loglevel error \"$@\"\n");
    }

    fs::path root() const { return tmp_.path() / "segs"; }
    fs::path data() const { return tmp_.path() / "sa"; }
    fs::path copies() const { return data() / "retrieval"; }
    fs::path bin() const { return tmp_.path() / "bin"; }

    void use_tool(std::string_view body) {
        tool_ = test::make_fake_tool(bin(), "ffmpeg", body);
        path_.emplace("PATH", bin().string() + ":/usr/bin:/bin");
    }
    // The recorded runs, each run's private folder ("retrieval/.run-XXXXXX")
    // written as run_dir().
    std::vector<Args> runs() const {
        std::vector<Args> out;
        std::ifstream in(tool_.string() + ".runs");
        Args run;
        const std::string prefix = (copies() / ".run-").string();
        for (std::string line; std::getline(in, line);) {
            if (line == "--") {
                out.push_back(std::move(run));
                run.clear();
            } else {
                if (line.starts_with(prefix) && line.size() > prefix.size() + 6 &&
                    line[prefix.size() + 6] == '/')
                    line = run_dir().string() + line.substr(prefix.size() + 6);
                run.push_back(line);
            }
        }
        return out;
    }
    fs::path run_dir() const { return copies() / ".run-RUN"; }

    RetrievalJob job(std::string id, UtcTime from, UtcTime to) const {
        return {std::move(id), "L1", "tok-1", from, to, kT0 + 24h};
    }
    Result<RetrievalCopy> produce(const RetrievalJob& j, ExecOptions options = {}) {
        return produce_retrieval_copy(data(), root(), j, 2, kT0 + 1h, options);
    }
    Args cut(std::size_t seg, int ss, int t, const std::string& part) const {
        return {"-y",
                "-ss",
                std::to_string(ss),
                "-i",
                seg_[seg].string(),
                "-t",
                std::to_string(t),
                "-c",
                "copy",
                (run_dir() / part).string()};
    }
    Args concat(const std::string& job) const {
        return {"-y",
                "-f",
                "concat",
                "-safe",
                "0",
                "-i",
                (run_dir() / (job + ".concat.txt")).string(),
                "-c",
                "copy",
                "-f",
                "mp4",
                (run_dir() / (job + ".mp4.new")).string()};
    }

    test::TempDir tmp_;
    fs::path seg_[3];
    fs::path tool_;
    std::optional<test::ScopedEnv> path_;
};

double probe_duration(const fs::path& file) {
    auto r = run_process({.argv = {"/usr/bin/ffprobe", "-v", "error", "-show_entries",
                                   "format=duration", "-of", "default=nw=1:nk=1", file.string()},
                          .timeout = 60s});
    EXPECT_TRUE(r && r->success()) << (r ? r->err : r.error());
    return r && !r->out.empty() ? std::stod(r->out) : 0;
}

// The tool given pid_file wrote its child's pid there.
void expect_gone_with_its_group(const fs::path& pid_file) {
    // The tool's own child went with its group: gone, or a zombie awaiting
    // its new parent. The kill is sent before the answer; the child's end
    // may take a moment on a busy machine.
    const auto pid = test::read_all(pid_file);
    ASSERT_FALSE(pid.empty());
    const auto child = static_cast<pid_t>(std::stol(pid.substr(0, pid.find('\n'))));
    std::string state;
    EXPECT_TRUE(test::eventually(
        [&] {
            const auto p = test::read_process(child);
            if (!p) return true;  // gone
            state = std::string(1, p->state);
            return p->state == 'Z';
        },
        10s))
        << "the tool's child still runs: " << state;
}

TEST_F(SaRetrievalExec, CutsRenameOrConcatenateWithTheToolsExactArguments) {
    struct Case {
        const char* name;
        std::string job;
        std::chrono::milliseconds from, to;  // after kT0
        std::vector<Args> runs;
        double seconds;  // about
    };
    const std::vector<Case> cases{
        {"one segment: the part is renamed", "one", 500ms, 1900ms, {}, 1},
        {"half a second is cut as one", "short", 200ms, 700ms, {}, 1},
        {"three segments: concatenated", "three", -3000ms, 6000ms, {}, 6},
        {"the first picked segment ends before the range", "skip", 2500ms, 5000ms, {}, 2},
    };
    std::vector<std::vector<Args>> expected{
        {cut(0, 0, 1, "one.part0.mp4")},
        {cut(0, 0, 1, "short.part0.mp4")},
        {cut(0, 0, 2, "three.part0.mp4"), cut(1, 0, 2, "three.part1.mp4"),
         cut(2, 0, 2, "three.part2.mp4"), concat("three")},
        // Parts keep the position of their segment among the picked ones.
        {cut(1, 0, 1, "skip.part1.mp4"), cut(2, 0, 1, "skip.part2.mp4"), concat("skip")},
    };
    std::size_t seen = 0;
    std::set<std::string> files;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        auto copy = produce(job(c.job, kT0 + c.from, kT0 + c.to));
        ASSERT_TRUE(copy) << c.name << ": " << copy.error();
        auto all = runs();
        ASSERT_EQ(std::vector<Args>(all.begin() + seen, all.end()), expected[i]) << c.name;
        seen = all.size();
        files.insert(c.job + ".mp4");
        EXPECT_EQ(listing(copies()), files) << c.name << ": no part, list or staged copy is left";
        EXPECT_EQ(copy->file_name, c.job + ".mp4");
        EXPECT_EQ(copy->sha256, *sha256_file(copies() / copy->file_name)) << c.name;
        EXPECT_EQ(copy->request_token_hash, sha256_hex("tok-1"));
        EXPECT_NEAR(probe_duration(copies() / copy->file_name), c.seconds, 0.6) << c.name;
    }
    EXPECT_EQ(load_copies(data()).size(), cases.size());
}

TEST_F(SaRetrievalExec, TheSameJobAgainReplacesItsCopyAndRecord) {
    ASSERT_TRUE(produce(job("other", kT0, kT0 + 1s)));
    auto first = produce(job("j", kT0, kT0 + 1s));
    ASSERT_TRUE(first);
    // A reader holding the first copy open keeps its bytes: the new copy
    // is renamed over it, never written into it.
    std::ifstream reader(copies() / "j.mp4", std::ios::binary);
    auto second = produce(job("j", kT0, kT0 + 6s));
    ASSERT_TRUE(second) << second.error();
    EXPECT_NE(second->sha256, first->sha256);
    const std::string old_bytes((std::istreambuf_iterator<char>(reader)), {});
    EXPECT_EQ(sha256_hex(old_bytes), first->sha256);
    const auto records = load_copies(data());
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].job_id, "other");
    EXPECT_EQ(records[1], *second);
    EXPECT_EQ(records[1].created_at, kT0 + 1h);
    EXPECT_EQ(records[1].attempts, 0u);
    EXPECT_FALSE(records[1].next_retry_at);
}

TEST_F(SaRetrievalExec, RangesAndJobIdsThatCutNothing) {
    struct Case {
        std::string job;
        std::chrono::milliseconds from, to;
        std::string error;
    };
    const std::vector<Case> cases{
        {"far", -30s, -20s, "这个时间范围在本机找不到录像片段（可能已按本机磁盘策略清理）"},
        {"near", -5s, -1s, "这个时间范围在本机找不到可提取的录像"},
        {"../x", 0s, 1s, "调取任务编号不合法，不能落盘"},
        {"a/b", 0s, 1s, "调取任务编号不合法，不能落盘"},
        {"a\\b", 0s, 1s, "调取任务编号不合法，不能落盘"},
        {"..", 0s, 1s, "调取任务编号不合法，不能落盘"},
        {".", 0s, 1s, "调取任务编号不合法，不能落盘"},
        {"", 0s, 1s, "调取任务编号不合法，不能落盘"},
        // A line feed would add lines to the tool's list of parts.
        {"a\nfile '/etc/hostname'", 0s, 6s, "调取任务编号不合法，不能落盘"},
        {"a\rb", 0s, 1s, "调取任务编号不合法，不能落盘"},
        {"a\tb", 0s, 1s, "调取任务编号不合法，不能落盘"},
        {"a\x7f", 0s, 1s, "调取任务编号不合法，不能落盘"},
    };
    for (const auto& c : cases) {
        auto copy = produce(job(c.job, kT0 + c.from, kT0 + c.to));
        ASSERT_FALSE(copy) << c.job;
        EXPECT_EQ(copy.error(), c.error) << c.job;
    }
    EXPECT_TRUE(runs().empty());
    EXPECT_TRUE(listing(copies()).empty());
    EXPECT_TRUE(listing(tmp_.path()).count("x") == 0);
    EXPECT_TRUE(load_copies(data()).empty());
}

// Parts are cut in a private folder of the run: job "a" cannot write the
// name of job "a.part0"'s copy, and the folder is 0700 while it stands.
TEST_F(SaRetrievalExec, PartsAreCutInAPrivateFolderOfTheRun) {
    ASSERT_TRUE(produce(job("a.part0", kT0, kT0 + 1s)));
    const auto other = load_copies(data());
    const fs::path mode_file = tmp_.path() / "mode";
    use_tool("for a; do last=$a; done\nstat -c %a \"$(dirname \"$last\")\" >> '" +
             mode_file.string() + "'\nexec /usr/bin/ffmpeg -nostdin -loglevel error \"$@\"\n");
    auto copy = produce(job("a", kT0, kT0 + 6s));
    ASSERT_TRUE(copy) << copy.error();
    EXPECT_EQ(listing(copies()), (std::set<std::string>{"a.mp4", "a.part0.mp4"}));
    EXPECT_EQ(*sha256_file(copies() / "a.part0.mp4"), other[0].sha256);
    EXPECT_EQ(test::read_all(mode_file), "700\n700\n700\n700\n");
}

// What a retrieval may take: twice the picked segments' bytes within the
// free space less the reserve, and with the other copies within the total.
TEST_F(SaRetrievalExec, ARetrievalThatWouldNotFitIsRefusedBeforeAnyCut) {
    ASSERT_TRUE(produce(job("earlier", kT0, kT0 + 1s)));
    const auto earlier = fs::file_size(copies() / "earlier.mp4");
    std::uint64_t three = 0;
    for (const auto& seg : seg_) three += fs::file_size(seg);
    const auto before = runs().size();
    struct Case {
        const char* why;
        ExecOptions options;
        const char* error;  // the start of it; null: fits
    };
    const Case cases[] = {
        {"the reserve leaves no room", ExecOptions{.free_reserve_bytes = 1ull << 62},
         "调取范围太大："},
        {"the copies' total would be passed", ExecOptions{.copies_cap_bytes = earlier + three - 1},
         "调取副本总量将超过上限："},
        {"exactly the copies' total", ExecOptions{.copies_cap_bytes = earlier + three}, nullptr},
        {"its own earlier copy does not count", ExecOptions{.copies_cap_bytes = earlier + three},
         nullptr},
    };
    for (const auto& c : cases) {
        auto copy = produce(job("j", kT0 - 3s, kT0 + 6s), c.options);
        if (!c.error) {
            EXPECT_TRUE(copy) << c.why << ": " << copy.error();
            continue;
        }
        ASSERT_FALSE(copy) << c.why;
        EXPECT_TRUE(copy.error().starts_with(c.error)) << c.why << ": " << copy.error();
        EXPECT_EQ(runs().size(), before) << c.why << ": nothing was cut";
    }
}

TEST_F(SaRetrievalExec, AFailedToolLeavesTheEarlierCopyAndNothingOfItsOwn) {
    ASSERT_TRUE(produce(job("j", kT0, kT0 + 6s)));
    const auto before = load_copies(data());
    struct Case {
        const char* name;
        std::string tool;  // empty: no ffmpeg on PATH at all
        std::string error;
    };
    const std::vector<Case> cases{
        {"cut exits 1", "exit 1\n", "调取提取失败（ffmpeg 退出异常）"},
        {"second cut exits 1",
         "for a; do last=$a; done\ncase \"$last\" in *part1*) exit 1;; esac\n: > \"$last\"\n",
         "调取提取失败（ffmpeg 退出异常）"},
        {"concatenation exits 1",
         "for a; do last=$a; done\ncase \"$*\" in *concat*) : > \"$last\"; exit 1;; esac\n"
         ": > \"$last\"\n",
         "调取拼接失败（ffmpeg 退出异常）"},
        {"no tool", "", "调取提取启动 ffmpeg 失败：No such file or directory"},
    };
    // The private folder goes with everything in it.
    for (const auto& c : cases) {
        if (c.tool.empty()) {
            fs::remove(tool_);
            path_.emplace("PATH", bin().string());
        } else {
            use_tool(c.tool);
        }
        auto copy = produce(job("j", kT0, kT0 + 6s));
        ASSERT_FALSE(copy) << c.name;
        EXPECT_EQ(copy.error(), c.error) << c.name;
        EXPECT_EQ(listing(copies()), std::set<std::string>{"j.mp4"}) << c.name;
        EXPECT_EQ(*sha256_file(copies() / "j.mp4"), before[0].sha256) << c.name;
        EXPECT_EQ(load_copies(data()), before) << c.name;
    }
}

TEST_F(SaRetrievalExec, AHungToolIsKilledWithItsGroupAndFails) {
    const fs::path pid_file = tmp_.path() / "child.pid";
    use_tool("sleep 60 &\necho $! > '" + pid_file.string() + "'\nwait\n");
    auto copy = produce(job("j", kT0, kT0 + 1s), ExecOptions{.tool_limit = 2s});
    ASSERT_FALSE(copy);
    EXPECT_EQ(copy.error(), "调取提取失败（ffmpeg 退出异常）");
    EXPECT_TRUE(listing(copies()).empty());
    expect_gone_with_its_group(pid_file);
}

// The station's stop ends a tool that is still cutting.
TEST_F(SaRetrievalExec, TheStopEndsARunningTool) {
    const fs::path pid_file = tmp_.path() / "child.pid";
    use_tool("sleep 60 &\necho $! > '" + pid_file.string() + "'\nwait\n");
    std::stop_source stop;
    std::thread stopper([&] {
        // Stops once the tool has started its child.
        if (test::eventually([&] { return !test::read_all(pid_file).empty(); }, 30s))
            stop.request_stop();
    });
    auto copy =
        produce(job("j", kT0, kT0 + 1s), ExecOptions{.tool_limit = 120s, .stop = stop.get_token()});
    stopper.join();
    ASSERT_FALSE(copy);
    EXPECT_EQ(copy.error(), "调取提取失败（ffmpeg 退出异常）");
    EXPECT_TRUE(listing(copies()).empty());
    expect_gone_with_its_group(pid_file);
}

}  // namespace
}  // namespace plenwarth::pv_standalone
