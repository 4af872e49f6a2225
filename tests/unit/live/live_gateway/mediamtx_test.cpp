// The media server's files and memory, without starting it: the
// configuration text, program resolution, the log handles and windows, the
// failure detail and the 15 s failure memory.
#include "live/live_gateway/mediamtx.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "live/live_gateway/gateway_state.hpp"
#include "live/relay_gateway.hpp"
#include "support/core/temp_dir.hpp"

namespace plenwarth::live_gateway {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Creates the parent folders, replaces the content and then sets the mode with chmod, so the
// result does not depend on the umask or on the mode of an existing file.
void write_file(const fs::path& p, std::string_view text, mode_t mode = 0644) {
    fs::create_directories(p.parent_path());
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the mode changes.
    std::ofstream(p, std::ios::binary) << text;
    ::chmod(p.c_str(), mode);
}

TEST(MediamtxConfig, FifteenLinesWithRtspOnLoopback) {
    // Compared as exact text, since the indentation carries meaning in YAML. The two path patterns
    // take ids of 36 characters from 0-9, a-f and the hyphen; an id of another form matches
    // neither.
    EXPECT_EQ(render_edge_mediamtx_config(),
              "logLevel: info\n"
              "api: yes\n"
              "apiAddress: 127.0.0.1:9997\n"
              "rtsp: yes\n"
              "rtspAddress: 127.0.0.1:8554\n"
              "rtspTransports: [tcp]\n"
              "webrtc: no\n"
              "hls: no\n"
              "rtmp: no\n"
              "srt: no\n"
              "paths:\n"
              "  '~^live/[0-9a-f-]{36}$':\n"
              "    source: publisher\n"
              "  '~^cam/[0-9a-f-]{36}$':\n"
              "    source: publisher\n");
}

TEST(MediamtxResolve, CandidatesInOrderAndTheSummary) {
    // The candidates are created from the weakest to the strongest, and each new one must take
    // over from the last: the search path, then the config folder, then the bundled list, then the
    // environment value.
    test::TempDir dir;
    const auto env_prog = dir.path() / "env" / "mediamtx";
    const auto bundled = dir.path() / "bundle" / "mediamtx";
    const auto in_config = dir.path() / "config" / "mediamtx";
    const auto on_path = dir.path() / "bin2" / "mediamtx";
    write_file(on_path, "x", 0755);
    MediamtxSearch s;
    s.bundled = {dir.path() / "nowhere" / "mediamtx", bundled};
    s.config_dir = dir.path() / "config";
    // The leading and the doubled colon make empty entries, and bin1 does not exist. The search
    // has to pass over them and reach bin2.
    s.path_env = ":" + (dir.path() / "bin1").string() + "::" + (dir.path() / "bin2").string();
    EXPECT_EQ(resolve_mediamtx_program(s), on_path);
    write_file(in_config, "x", 0644);  // no execute bit: still the resolution's pick
    EXPECT_EQ(resolve_mediamtx_program(s), in_config);
    write_file(bundled, "x", 0755);
    EXPECT_EQ(resolve_mediamtx_program(s), bundled);
    for (const std::string& v :
         {std::string("   "), (dir.path() / "env").string()}) {  // blank, or a folder
        // Neither a blank value nor a folder names a program, so the resolution falls through to
        // the bundled one instead of failing.
        s.env_value = v;
        EXPECT_EQ(resolve_mediamtx_program(s), bundled) << v;
    }
    write_file(env_prog, "x", 0755);
    // The blanks and the tab around the value are trimmed before the file is looked up.
    s.env_value = "  " + env_prog.string() + "\t";
    EXPECT_EQ(resolve_mediamtx_program(s), env_prog);
    // The summary gives a hit or a miss for each bundled candidate, then the overall winner. The
    // two parts are independent: here a bundled file is a hit although the environment value was
    // chosen.
    EXPECT_EQ(mediamtx_resolution_summary(s),
              "bundled[" + (dir.path() / "nowhere" / "mediamtx").string() + ":miss," +
                  bundled.string() + ":hit] resolved[" + env_prog.string() + "]");
    EXPECT_EQ(mediamtx_resolution_summary(MediamtxSearch{}), "bundled[] resolved[none]");
}

TEST(MediamtxLog, StdioCutsAboveTheCapAndIsTheOwnersOnly) {
    test::TempDir dir;
    const auto log = dir.path() / "mediamtx.log";
    // The cap itself is still allowed. A log of exactly the cap keeps its content and ends at cap
    // + 2 after the two writes; one byte more and it is cut to nothing, leaving the 2 new bytes.
    for (const std::uint64_t size : {kMediaServerLogCap, kMediaServerLogCap + 1}) {
        fs::remove(log);
        write_file(log, "", 0644);
        fs::resize_file(log, size);
        {
            auto io = mediamtx_log_stdio(dir.path());
            ASSERT_GE(io.out, 0);
            ASSERT_GE(io.err, 0);
            // One byte goes through each handle. Both must add to the size, so neither handle may
            // overwrite what the other wrote.
            ASSERT_EQ(::write(io.out, "o", 1), 1);
            ASSERT_EQ(::write(io.err, "e", 1), 1);
        }
        const auto want = size > kMediaServerLogCap ? 2u : size + 2;
        EXPECT_EQ(fs::file_size(log), want) << size;
        // The file was created with 0644, so the mode has to be tightened on an existing log and
        // not just set when a new one is made.
        struct stat st {};
        ASSERT_EQ(::stat(log.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << "the push tool's errors can carry a token";
    }
    auto none = mediamtx_log_stdio(dir.path() / "missing-dir");
    EXPECT_EQ(none.out, -1);
    EXPECT_EQ(none.err, -1);
}

TEST(MediamtxLog, WindowBounds) {
    test::TempDir dir;
    const auto log = dir.path() / "big.log";
    // A million bytes with a newline at every thousandth and a Z as the last byte. The Z shows
    // that a window reaches the end of the file.
    std::string bytes(1'000'000, 'a');
    for (std::size_t i = 0; i < bytes.size(); i += 1000) bytes[i] = '\n';
    bytes[999'999] = 'Z';
    write_file(log, bytes);
    // A window runs from the cursor to the end but holds at most 524,288 bytes, and the older part
    // is dropped. From 0 it begins at byte 475,712, which is no line start, so the cut is by
    // bytes. A cursor past the end gives an empty window.
    const struct {
        std::uint64_t from;
        std::size_t size;
    } cases[] = {{0, 524'288}, {600'000, 400'000}, {999'999, 1}, {2'000'000, 0}};
    for (const auto& c : cases) {
        auto [text, len] = read_log_window(log, c.from);
        // The second value is the length of the whole file, not of the window, so it can serve as
        // the next cursor.
        EXPECT_EQ(len, 1'000'000u) << c.from;
        EXPECT_EQ(text.size(), c.size) << c.from;
        if (!text.empty()) {
            EXPECT_EQ(text.back(), 'Z') << c.from;
        }
    }
    write_file(log, "ok \xff\xfe\n");
    // Each invalid byte becomes a U+FFFD of its own, three bytes long, so the text can be longer
    // than the bytes read.
    EXPECT_EQ(read_log_window(log, 0).first, "ok \xEF\xBF\xBD\xEF\xBF\xBD\n");
    EXPECT_EQ(read_log_window(dir.path() / "none", 5),
              (std::pair<std::string, std::uint64_t>{"", 0}));
}

TEST(MediamtxError, FailDetailKeysSorted) {
    // The detail carries the kind, the OS error and the stage, but not the message text. os_error
    // and exit_code appear just where they were set.
    auto spawn = MediamtxError::with_os(MediamtxErrorKind::SpawnFailed, "直播分发组件启动失败",
                                        "No such file or directory");
    EXPECT_EQ(
        spawn.fail_detail().dump(),
        R"({"kind":"spawn_failed","os_error":"No such file or directory","stage":"mediamtx_ensure"})");
    auto exited = MediamtxError::make(MediamtxErrorKind::ExitedImmediately, "x");
    exited.exit_code = 3;
    EXPECT_EQ(exited.fail_detail().dump(),
              R"({"exit_code":3,"kind":"exited_immediately","stage":"mediamtx_ensure"})");
    const char* kinds[] = {"program_missing", "program_unusable", "config_write_failed",
                           "port_in_use",     "spawn_failed",     "exited_immediately",
                           "health_timeout"};
    // The cast ties each enumerator's position to its text, so inserting or reordering kinds must
    // be matched in this list.
    for (int k = 0; k < 7; ++k) EXPECT_EQ(kind_text(static_cast<MediamtxErrorKind>(k)), kinds[k]);
}

TEST(MediamtxFailureMemory, RememberedForFifteenWholeSeconds) {
    auto clock = std::make_shared<ManualClock>();
    // The gateway clock is shared by the whole process and is put back at the end. The checks in
    // between are EXPECTs, so a failed one still reaches that line.
    set_gateway_clock(clock);
    const auto e = MediamtxError::make(MediamtxErrorKind::HealthTimeout, "t");
    ensure_remember_failure(e);
    // At 14,999 ms the failure is still returned; at exactly 15,000 ms it is gone.
    clock->advance(14999ms);
    EXPECT_EQ(ensure_cached_failure(), e);
    clock->advance(1ms);
    EXPECT_EQ(ensure_cached_failure(), std::nullopt);
    // Remembered afresh without moving the clock, so the empty result that follows comes from the
    // clearing and not from age.
    ensure_remember_failure(e);
    ensure_clear_failure();
    EXPECT_EQ(ensure_cached_failure(), std::nullopt);
    set_gateway_clock(system_clock());
}

TEST(MediamtxAlive, NothingStartedOrAdoptedIsNotAlive) {
    // Drops what earlier tests in the same process may have left in the shared gateway state.
    reset_gateway_for_tests();
    EXPECT_FALSE(mediamtx_alive());
}

}  // namespace
}  // namespace plenwarth::live_gateway
