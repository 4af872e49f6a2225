// Set-up of the station logger: line layout, level filter, the console copy
// of warnings and errors, chained operation lines and credential masking.
#include "logging/logging.hpp"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "base/crypto.hpp"
#include "base/text.hpp"
#include "log_test_util.hpp"
#include "logging/last_logged.hpp"
#include "logging/log_sink.hpp"
#include "support/core/log_capture.hpp"

namespace plenwarth {
namespace {

namespace fs = std::filesystem;
using test::read_all;

// Installs the station logger on a sandbox folder with a manual clock and a
// captured console; uninstalls it afterwards.
class InstalledLogTest : public test::SandboxTest {
protected:
    test::ScopedTz tz_{"Europe/Berlin"};
    std::shared_ptr<ManualClock> clock_ =
        std::make_shared<ManualClock>(test::utc("2025-03-04T09:11:12Z"));
    fs::path dir_ = home() / ".trevolan-hub";
    fs::path console_path_ = home() / "console.txt";
    int console_fd_ =
        ::open(console_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);

    ~InstalledLogTest() override {
        uninstall_logging();
        ::close(console_fd_);
    }
    Status install(std::optional<std::string> filter) {
        LogSetup setup;
        setup.dir = dir_;
        setup.clock = clock_;
        setup.level_filter = std::move(filter);
        setup.console_fd = console_fd_;
        return install_logging(setup);
    }
    std::string main_log() { return read_all(dir_ / "hub.log"); }
    std::string console() { return read_all(console_path_); }
};

TEST_F(InstalledLogTest, LinesHaveTheStationLayoutAndStartWithTheStartupLine) {
    ASSERT_TRUE(install(std::nullopt));
    spdlog::info("配置已加载: {}", 42);
    spdlog::warn("磁盘空间不足");
    spdlog::error("上传失败");
    spdlog::critical("崩溃");
    EXPECT_EQ(main_log(), "2025-03-04 10:11:12  INFO 日志系统已启动，日志文件：" +
                              (dir_ / "hub.log").string() +
                              "\n"
                              "2025-03-04 10:11:12  INFO 配置已加载: 42\n"
                              "2025-03-04 10:11:12  WARN 磁盘空间不足\n"
                              "2025-03-04 10:11:12 ERROR 上传失败\n"
                              "2025-03-04 10:11:12 ERROR 崩溃\n");
    EXPECT_EQ(console(),
              "2025-03-04 10:11:12  WARN 磁盘空间不足\n"
              "2025-03-04 10:11:12 ERROR 上传失败\n"
              "2025-03-04 10:11:12 ERROR 崩溃\n");
    EXPECT_EQ(test::mode_of(dir_), 0700u);
    EXPECT_EQ(test::mode_of(dir_ / "hub.log"), 0600u);
}

TEST_F(InstalledLogTest, PatternsSetByOtherCodeDoNotChangeTheLayout) {
    ASSERT_TRUE(install(std::nullopt));
    spdlog::set_pattern("[%n] %v");
    spdlog::warn("w");
    EXPECT_EQ(console(), "2025-03-04 10:11:12  WARN w\n");
}

TEST_F(InstalledLogTest, LevelFilterAppliesToTheFileAndTheConsoleKeepsWarnAndAbove) {
    struct Case {
        std::optional<std::string> filter;
        std::string file_levels;  // first letters of the file's lines after the start line
        std::string console_levels;
    } cases[] = {
        {std::nullopt, "IWE", "WE"},
        {"debug", "DIWE", "WE"},
        {"error", "E", "E"},
        {"trace", "TDIWE", "WE"},
        {"WARN", "WE", "WE"},
        {"nonsense", "IWE", "WE"},             // unparsable: info
        {"debug,plenwarth=warn", "WE", "WE"},  // the station logger's own entry wins
        {"other=trace", "IWE", "WE"},
        {"off", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.filter.value_or("(absent)"));
        uninstall_logging();
        fs::remove_all(dir_);
        ASSERT_EQ(::ftruncate(console_fd_, 0), 0);
        ASSERT_TRUE(install(c.filter));
        spdlog::trace("t");
        spdlog::debug("d");
        spdlog::info("i");
        spdlog::warn("w");
        spdlog::error("e");
        // First letter of each line's level word, start-up line left out.
        auto letters = [](const std::string& text) {
            std::string out;
            for (std::size_t pos = 0; pos < text.size();) {
                auto nl = text.find('\n', pos);
                std::string line = text.substr(pos, nl - pos);
                std::string word = line.substr(20, 5);  // right-aligned level word
                if (line.find("日志系统已启动") == std::string::npos)
                    out += word[word.find_first_not_of(' ')];
                pos = nl + 1;
            }
            return out;
        };
        std::string file = fs::exists(dir_ / "hub.log") ? main_log() : "";
        EXPECT_EQ(letters(file), c.file_levels);
        EXPECT_EQ(letters(console()), c.console_levels);
    }
}

TEST_F(InstalledLogTest, FilterComesFromSpdlogLevelWhenNotGiven) {
    test::ScopedEnv env("SPDLOG_LEVEL", "debug");
    ASSERT_TRUE(install(std::nullopt));
    spdlog::debug("visible");
    EXPECT_NE(main_log().find("DEBUG visible"), std::string::npos);
}

TEST_F(InstalledLogTest, SecondInstallationFails) {
    ASSERT_TRUE(install(std::nullopt));
    auto again = install(std::nullopt);
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().starts_with("初始化日志失败: ")) << again.error();
}

TEST_F(InstalledLogTest, FailuresToCreateTheFolderOrOpenTheFileAreOperatorMessages) {
    test::write_all(home() / "blocker", "a file where the folder should be");
    dir_ = home() / "blocker" / "logs";
    auto st = install(std::nullopt);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), "创建日志目录失败 " + dir_.string() + ": Not a directory");

    dir_ = home() / "d";
    fs::create_directories(dir_ / "hub.log");  // hub.log is a folder: cannot be opened for writing
    st = install(std::nullopt);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), "打开日志文件失败 " + dir_.string() + ": Is a directory");
}

TEST_F(InstalledLogTest, StartupSweepsBeforeOpening) {
    fs::create_directories(dir_);
    test::write_all(dir_ / "hub-2025-01-01.log", "expired\n");
    ASSERT_TRUE(install(std::nullopt));
    EXPECT_FALSE(fs::exists(dir_ / "hub-2025-01-01.log"));
}

TEST_F(InstalledLogTest, ChainLinesGoThroughTheLoggerWithFailAtWarn) {
    ASSERT_TRUE(install(std::nullopt));
    ChainCtx ctx{"trace-1", "org-1", std::nullopt, "cam-2"};
    chain_log("recorder_state", ctx, 12, "fail", "stall", "录像卡住");
    chain_log("recorder_state", ctx, std::nullopt, "failed", std::nullopt, "");
    auto warn =
        "2025-03-04 10:11:12  WARN [chain] step=recorder_state org=org-1 hub=- dev=cam-2 "
        "trace=trace-1 "
        "dur_ms=12 result=fail reason=stall 录像卡住\n";
    auto info =
        "2025-03-04 10:11:12  INFO [chain] step=recorder_state org=org-1 hub=- dev=cam-2 "
        "trace=trace-1 "
        "dur_ms=- result=failed reason=- \n";
    EXPECT_NE(main_log().find(std::string(warn) + info), std::string::npos) << main_log();
    EXPECT_EQ(console(), warn);
}

TEST_F(InstalledLogTest, DiagLinesOnlyWhileTheSwitchIsOn) {
    ASSERT_TRUE(install(std::nullopt));
    diag_log("[Zebra|usb:1] hidden");
    set_diag(true);
    diag_log("[Zebra|usb:1] shown");
    set_diag(false);
    diag_log("[Zebra|usb:1] hidden again");
    EXPECT_EQ(main_log().find("hidden"), std::string::npos);
    EXPECT_NE(main_log().find("  INFO [Zebra|usb:1] shown\n"), std::string::npos);
}

TEST_F(InstalledLogTest, CredentialsNeverReachTheFileOrTheConsole) {
    ASSERT_TRUE(install(std::nullopt));
    spdlog::error(
        "推流失败 rtsp://admin:hunter2@10.0.0.5:554/stream token=abc123 Authorization: Bearer "
        "eyJhbGci");
    for (const auto& text : {main_log(), console()}) {
        EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
        EXPECT_EQ(text.find("abc123"), std::string::npos) << text;
        EXPECT_EQ(text.find("eyJhbGci"), std::string::npos) << text;
        EXPECT_NE(
            text.find("rtsp://admin:***@10.0.0.5:554/stream token=*** Authorization: Bearer ***"),
            std::string::npos)
            << text;
    }
}

TEST_F(InstalledLogTest, LongHexRunsAreMaskedOnEveryLine) {
    ASSERT_TRUE(install(std::nullopt));
    const std::string token(64, 'a');
    spdlog::info("令牌 {} 与短的 {} 和 uuid 1b4e28ba-2fa1-11d2-883f-0016d3cca427", token,
                 std::string(31, 'f'));
    const std::string text = main_log();
    EXPECT_EQ(text.find(token), std::string::npos) << text;
    EXPECT_NE(text.find("令牌 *** 与短的 " + std::string(31, 'f') +
                        " 和 uuid 1b4e28ba-2fa1-11d2-883f-0016d3cca427\n"),
              std::string::npos)
        << text;
}

TEST(LogField, ControlCharactersAreEscapedAndLongTextIsCut) {
    struct Case {
        const char* why;
        std::string in;
        std::size_t max;
        std::string out;
    } cases[] = {
        {"plain text", "printer.list", 200, "printer.list"},
        {"a forged line", "a\n2025-01-01 00:00:00  INFO x\r", 200,
         "a\\n2025-01-01 00:00:00  INFO x\\r"},
        {"tab, escape and delete", "\t\x1b[2J\x7f", 200, "\\t\\x1b[2J\\x7f"},
        {"cut after max characters", "abcdef", 3, "abc…(共 6 字节)"},
        {"never inside a UTF-8 sequence", "配对码错误", 2, "配对…(共 15 字节)"},
        {"exactly max characters", "配对", 2, "配对"},
    };
    for (const auto& c : cases) EXPECT_EQ(log_field(c.in, c.max), c.out) << c.why;
}

TEST_F(InstalledLogTest, RateLimitedLinesEndWithASummary) {
    ASSERT_TRUE(install(std::nullopt));
    LogRate rate("测试行", 3, std::chrono::milliseconds(200));
    int written = 0;
    for (int i = 0; i < 50; ++i)
        if (rate.admit()) ++written;
    EXPECT_EQ(written, 3);
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    EXPECT_TRUE(rate.admit());
    EXPECT_NE(main_log().find("日志限流：过去 0 秒内另有 47 条同类日志未写出（测试行）"),
              std::string::npos)
        << main_log();
}

TEST_F(InstalledLogTest, RotationThroughTheLoggerAtTheLocalDayChange) {
    clock_->set_now(test::utc("2025-03-04T22:59:59Z"));
    ASSERT_TRUE(install(std::nullopt));
    spdlog::info("last of the 4th");
    clock_->advance(std::chrono::seconds{1});
    spdlog::info("first of the 5th");
    auto old = read_all(dir_ / "hub-2025-03-04.log");
    EXPECT_NE(old.find("2025-03-04 23:59:59  INFO last of the 4th\n"), std::string::npos) << old;
    EXPECT_EQ(main_log(), "2025-03-05 00:00:00  INFO first of the 5th\n");
}

// ---------------------------------------------------------------------------
// Pure pieces

TEST(LogDir, HomeThenUserProfileThenWorkingDirectory) {
    {
        test::ScopedEnv home("HOME", "/home/op");
        test::ScopedEnv profile("USERPROFILE", "/profile");
        EXPECT_EQ(log_dir(), fs::path("/home/op/.trevolan-hub"));
        EXPECT_EQ(log_path(), fs::path("/home/op/.trevolan-hub/hub.log"));
    }
    {
        test::ScopedEnv home("HOME", std::nullopt);
        test::ScopedEnv profile("USERPROFILE", "/profile");
        EXPECT_EQ(log_dir(), fs::path("/profile/.trevolan-hub"));
    }
    {
        test::ScopedEnv home("HOME", "/bad\xff");
        test::ScopedEnv profile("USERPROFILE", std::nullopt);
        EXPECT_EQ(log_dir(), fs::path("./.trevolan-hub"));
    }
}

TEST(FormatLocal, NineteenCharactersOfLocalTimeOnBothSidesOfTheSwitch) {
    test::ScopedTz tz("Europe/Berlin");
    EXPECT_EQ(format_local(test::utc("2025-03-30T00:59:59.999Z")), "2025-03-30 01:59:59");
    EXPECT_EQ(format_local(test::utc("2025-03-30T01:00:00Z")), "2025-03-30 03:00:00");
    EXPECT_EQ(format_local(test::utc("2025-10-26T00:30:00Z")), "2025-10-26 02:30:00");
    EXPECT_EQ(format_local(test::utc("2025-10-26T01:30:00Z")), "2025-10-26 02:30:00");
}

TEST(ChainLine, FieldsAreSanitisedAndMissingOnesAreDashes) {
    const ChainCtx base{"0b6f", std::nullopt, std::nullopt, std::nullopt};
    struct Case {
        const char* why;
        std::string step;
        ChainCtx ctx;
        std::optional<std::uint64_t> dur;
        std::string result;
        std::optional<std::string> reason;
        std::string detail;
        std::string expect;
    } cases[] = {
        {"the documented example", "sync_table_signal", base.with_org("7c1e").with_dev("cam-2"),
         std::nullopt, "ok", std::nullopt, "已唤醒",
         "[chain] step=sync_table_signal org=7c1e hub=- dev=cam-2 trace=0b6f dur_ms=- result=ok "
         "reason=- 已唤醒"},
        {"blank org and absent hub", "s", ChainCtx{"t", "  ", std::nullopt, ""}, 0, "ok",
         std::nullopt, "", "[chain] step=s org=- hub=- dev=- trace=t dur_ms=0 result=ok reason=- "},
        {"white space inside a value is kept as underscores, not trimmed", "s",
         ChainCtx{"t", " a b ", "h", "d"}, 5, "ok", "r", "x",
         "[chain] step=s org=_a_b_ hub=h dev=d trace=t dur_ms=5 result=ok reason=r x"},
        {"tab and full-width space in the step", "a\tb\u3000c", base, std::nullopt, "ok",
         std::nullopt, "",
         "[chain] step=a_b_c org=- hub=- dev=- trace=0b6f dur_ms=- result=ok reason=- "},
        {"every Unicode space kind",
         "\u00a0\u1680\u2000\u200a\u2028\u2029\u202f\u205f\u0085\v\f\r\n", base, std::nullopt,
         "fail now", "bad reason", "detail keeps its spaces",
         "[chain] step=_____________ org=- hub=- dev=- trace=0b6f dur_ms=- result=fail_now "
         "reason=bad_reason detail "
         "keeps its spaces"},
        {"look-alikes that are not white space stay", "a\u200bb\u3001c", base, std::nullopt, "ok",
         std::nullopt, "",
         "[chain] step=a\u200bb\u3001c org=- hub=- dev=- trace=0b6f dur_ms=- result=ok reason=- "},
    };
    for (const auto& c : cases) {
        std::optional<std::string_view> reason;
        if (c.reason) reason = *c.reason;
        EXPECT_EQ(chain_line(c.step, c.ctx, c.dur, c.result, reason, c.detail), c.expect) << c.why;
    }
}

TEST(ChainCtx, FreshHasAUuidTraceAndBuildersReplaceFields) {
    auto a = ChainCtx::fresh();
    auto b = ChainCtx::fresh();
    EXPECT_TRUE(is_uuid_text(a.trace));
    EXPECT_EQ(a.trace, to_lower_ascii(a.trace));
    EXPECT_NE(a.trace, b.trace);
    EXPECT_FALSE(a.org || a.hub || a.dev);
    auto c = a.with_org("o1").with_org("o2").with_dev("d");
    EXPECT_EQ(c.org, "o2");
    EXPECT_EQ(c.dev, "d");
    EXPECT_EQ(c.trace, a.trace);
}

TEST(ChainTimer, CountsWholeMillisecondsOfTheMonotonicClock) {
    auto clock = std::make_shared<ManualClock>();
    auto timer = ChainTimer::start(clock);
    EXPECT_EQ(timer.elapsed_ms(), 0u);
    clock->set_now(UtcTime{});  // wall clock set back: no effect
    clock->advance(std::chrono::microseconds{1999});
    EXPECT_EQ(timer.elapsed_ms(), 1u);
}

TEST(LogOnChange, OnlyChangedTextPasses) {
    std::optional<std::string> last;
    EXPECT_TRUE(log_on_change(last, "online"));
    EXPECT_FALSE(log_on_change(last, "online"));
    EXPECT_TRUE(log_on_change(last, "offline"));
    EXPECT_EQ(last, "offline");
    EXPECT_TRUE(log_on_change(last, "online"));
}

// A failure repeated round after round is told at its start, at each change
// and at its end, which says how long it lasted from its first round.
TEST(RepeatedFailure, ToldAtStartChangeAndEndWithItsDuration) {
    using namespace std::chrono_literals;
    RepeatedFailure note;
    const UtcTime t0{std::chrono::hours(1000)};
    EXPECT_EQ(note.ended(t0), std::nullopt);  // nothing failed: no end line
    EXPECT_TRUE(note.failed("host unknown", t0));
    EXPECT_FALSE(note.failed("host unknown", t0 + 30s));
    EXPECT_FALSE(note.failed("host unknown", t0 + 60s));
    EXPECT_TRUE(note.failed("refused", t0 + 90s));
    EXPECT_FALSE(note.failed("refused", t0 + 120s));
    EXPECT_EQ(note.ended(t0 + 150s), 150);
    EXPECT_EQ(note.ended(t0 + 180s), std::nullopt);  // told once
    // The same failure again later is a new start.
    EXPECT_TRUE(note.failed("refused", t0 + 200s));
    EXPECT_EQ(note.ended(t0 + 201s), 1);
    // A hanging service's time-outs differ only in the time they took: one
    // failure, for one source and for each of several.
    RepeatedFailures several;
    for (const auto ms : {1501, 1500, 1502}) {
        const auto text = fmt::format(
            "HTTP 请求失败: Timeout was reached: Operation timed out after {} milliseconds with 0 "
            "bytes received (https://svc.test/api/x)",
            ms);
        EXPECT_EQ(note.failed(text, t0 + 300s), ms == 1501) << ms;
        EXPECT_EQ(several.failed("row-a", text, t0 + 300s), ms == 1501) << ms;
    }
}

TEST(LevelFilter, DirectivesAndFallback) {
    using L = spdlog::level::level_enum;
    struct Case {
        std::optional<std::string> text;
        L global;
        std::vector<std::pair<std::string, L>> named;
    } cases[] = {
        {std::nullopt, L::info, {}},
        {"", L::info, {}},
        {"debug", L::debug, {}},
        {" Warning ", L::warn, {}},
        {"err", L::err, {}},
        {"info,live=trace", L::info, {{"live", L::trace}}},
        {"live=trace", L::info, {{"live", L::trace}}},
        {"debug,live=loud", L::info, {}},
        {"=debug", L::info, {}},
        {"verbose", L::info, {}},
    };
    for (const auto& c : cases) {
        auto f =
            parse_level_filter(c.text ? std::optional<std::string_view>(*c.text) : std::nullopt);
        EXPECT_EQ(f.global, c.global) << c.text.value_or("(absent)");
        EXPECT_EQ(f.named, c.named) << c.text.value_or("(absent)");
    }
}

TEST(MaskSecrets, CredentialsAreMaskedAndOrdinaryTextIsNot) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"rtsp://admin:pa55@192.168.1.9:554/h264", "rtsp://admin:***@192.168.1.9:554/h264"},
        {"https://tok3n@example.com/x", "https://***@example.com/x"},
        {"rtsp://user:p@ss@cam/x", "rtsp://user:***@cam/x"},
        {"https://api.example.com/v1?token=s3cr3t&x=1", "https://api.example.com/v1?token=***&x=1"},
        {"GET /rest?apikey=AAA.BBB.CCC", "GET /rest?apikey=***"},
        {"X-Amz-Signature=deadbeef X-Amz-Credential=AKIA/2025",
         "X-Amz-Signature=*** X-Amz-Credential=AKIA/2025"},
        {"{\"access_token\":\"eyJ.x.y\",\"expires_in\":3600}",
         "{\"access_token\":\"***\",\"expires_in\":3600}"},
        {"\"password\": \"hunter 2\"", "\"password\": \"***\""},
        {"authorization: Bearer abc.def", "authorization: Bearer ***"},
        {"Basic dXNlcjpwYXNz", "Basic ***"},
        {"device_token=abc client_secret=def x-api-key: ghi anon_key=jkl",
         "device_token=*** client_secret=*** x-api-key: *** anon_key=***"},
        {"token_hash=9f86d0 trace=0b6f dev=cam-2 result=ok",
         "token_hash=9f86d0 trace=0b6f dev=cam-2 result=ok"},
        {"http://10.0.0.5:8080/path at 10:11:12", "http://10.0.0.5:8080/path at 10:11:12"},
        {"token=- reason=-", "token=- reason=-"},
        {"Basically fine; debearer ok", "Basically fine; debearer ok"},
        {"打印机 [Zebra|usb:1] 已就绪", "打印机 [Zebra|usb:1] 已就绪"},
        {"url ends with ://", "url ends with ://"},
        {"token=", "token="},
    };
    for (const auto& c : cases) EXPECT_EQ(mask_secrets(c.in), c.out) << c.in;
}

// The tests' log capture: code under test that logs from a thread of its own
// while a capture ends (a row's capture in a table test, the supervisor of a
// stopped push) must not write through a logger the capture freed.
TEST(LogCaptureLifetime, ALineLoggedWhileACaptureEndsTouchesNoFreedLogger) {
    const auto before = spdlog::default_logger();
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("quiet"));
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int n = 0; n < 2'000'000 && !stop.load(); ++n) spdlog::info("line {}", n);
    });
    for (int n = 0; n < 300; ++n) {
        test::LogCapture capture;
        if (n == 0) EXPECT_TRUE(capture.wait_for("line", std::chrono::seconds{10}));
    }
    stop = true;
    writer.join();
    spdlog::set_default_logger(before);
}

}  // namespace
}  // namespace plenwarth
