// The local outputs against real parts: a serial line through a socat pty
// pair, the keyboard wedge through a stand-in xdotool on PATH (its argument
// vectors), the real xdotool without a display and under Xvfb, and a
// dispatch whose worker outlives its time limit.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/atomic_file.hpp"
#include "base/process.hpp"
#include "base/time.hpp"
#include "dimensioning/dim_dispatch.hpp"
#include "support/core/build_paths.hpp"
#include "support/core/fake_tool.hpp"
#include "support/core/temp_dir.hpp"
#include "support/devices/socat_pty.hpp"
#include "support/gui/gui_session.hpp"

namespace plenwarth::dim_dispatch {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

const json kSample = dispatch_test_payload("2025-03-01T08:00:00+00:00", std::nullopt);

class SerialOutput : public ::testing::Test {
protected:
    void SetUp() override {
        pty_ = std::make_unique<test::SocatPty>(dir_.path());
        ASSERT_TRUE(pty_->ready()) << "socat did not start";
        settings_.serial_path = pty_->station_path();
    }
    test::TempDir dir_;
    std::unique_ptr<test::SocatPty> pty_;
    DimDispatchSection settings_;
};

TEST_F(SerialOutput, OneLineEndingInCrLf) {
    test::FarEnd far(pty_->scale_path());
    ASSERT_TRUE(far.ok());
    EXPECT_EQ(serial_driver(settings_, kSample, {}), "ok");
    EXPECT_EQ(far.read_until('\n', 10s), "100x100x100mm 1.00kg\r\n");

    json record = kSample;
    record["subject_ref"] = "A\r\nB";
    settings_.serial_template = "{REF}|{L}";
    EXPECT_EQ(serial_driver(settings_, record, {}), "ok");
    EXPECT_EQ(far.read_until('\n', 10s), "AB|100\r\n") << "a value cannot end the line early";
}

TEST_F(SerialOutput, DeviceThatNeverReadsTimesOut) {
    // Nobody reads the far end: the pty pair and socat fill up and the write
    // can make no progress.
    DispatchOptions opts;
    opts.serial_write_limit = 300ms;
    settings_.serial_template = std::string(1u << 20, 'x');
    EXPECT_EQ(serial_driver(settings_, kSample, {}, opts), "error: serial write timed out");
}

TEST_F(SerialOutput, TwoResultsNeverInterleave) {
    // Lines far longer than the pty takes at once: each write goes out in
    // pieces, and two writers would mix them.
    test::FarEnd far(pty_->scale_path());
    ASSERT_TRUE(far.ok());
    settings_.serial_template = "{REF}";
    json a = kSample, b = kSample;
    a["subject_ref"] = std::string(30000, 'a');
    b["subject_ref"] = std::string(30000, 'b');
    std::string got_a, got_b;
    {
        std::jthread ta([&] { got_a = serial_driver(settings_, a, {}); });
        std::jthread tb([&] { got_b = serial_driver(settings_, b, {}); });
        for (int i = 0; i < 2; ++i) {
            const std::string line = far.read_until('\n', 10s).value_or("");
            ASSERT_EQ(line.size(), 30002u) << "line " << i;
            EXPECT_TRUE(line == std::string(30000, 'a') + "\r\n" ||
                        line == std::string(30000, 'b') + "\r\n")
                << "line " << i << " mixes the two results";
        }
    }
    EXPECT_EQ(got_a, "ok");
    EXPECT_EQ(got_b, "ok");
}

TEST_F(SerialOutput, VanishedDeviceIsNeverCreated) {
    pty_->unplug();
    ASSERT_FALSE(fs::exists(pty_->station_path()));
    EXPECT_EQ(serial_driver(settings_, kSample, {}),
              "error: serial_path not found: " + pty_->station_path());
    EXPECT_FALSE(fs::exists(pty_->station_path()));
}

// A stand-in xdotool first on PATH that records each run's arguments.
class WedgeOutput : public ::testing::Test {
protected:
    WedgeOutput()
        : path_env_("PATH", dir_.path().string() + ":" + std::string(std::getenv("PATH"))) {
        const std::string d = dir_.path().string();
        test::make_fake_tool(dir_.path(), "xdotool",
                             "{ printf '%s\\0' \"$#\"; printf '%s\\0' \"$@\"; } >> '" + d +
                                 "/runs'\n"
                                 "[ -f '" +
                                 d +
                                 "/hang' ] && sleep 60\n"
                                 "[ -f '" +
                                 d +
                                 "/slow' ] && sleep 0.3\n"
                                 "exit $(cat '" +
                                 d + "/code' 2>/dev/null || echo 0)");
        settings_.wedge_enabled = true;
    }

    // The argument vectors of the runs so far, in order.
    std::vector<std::vector<std::string>> runs() const {
        const std::string raw = read_file(dir_.path() / "runs").value_or("");
        std::vector<std::string> words;
        std::size_t pos = 0;
        while (pos < raw.size()) {
            const auto end = raw.find('\0', pos);
            words.push_back(raw.substr(pos, end - pos));
            pos = end + 1;
        }
        std::vector<std::vector<std::string>> out;
        for (std::size_t i = 0; i < words.size();) {
            const auto n = static_cast<std::size_t>(std::stoul(words[i++]));
            out.emplace_back(words.begin() + static_cast<long>(i),
                             words.begin() + static_cast<long>(i + n));
            i += n;
        }
        return out;
    }

    test::TempDir dir_;
    test::ScopedEnv path_env_;
    DimDispatchSection settings_;
};

using Argv = std::vector<std::vector<std::string>>;

TEST_F(WedgeOutput, TypesTheTemplateThenPressesReturn) {
    EXPECT_EQ(wedge_driver(settings_, kSample, {}), "ok");
    EXPECT_EQ(runs(), (Argv{{"type", "--", "100\t100\t100\t1.00"}, {"key", "Return"}}));
}

TEST_F(WedgeOutput, ArgumentVectors) {
    struct Row {
        const char* name;
        std::string tmpl;
        bool enter;
        json record;
        Argv want;
    };
    json tricky = kSample;
    tricky["subject_ref"] = "say \"hi\" \\ back\n";
    tricky["subject_code"] = "-\t--window";
    const Row rows[] = {
        {"no Return when switched off", "{L}", false, kSample, {{"type", "--", "100"}}},
        {"quotes and backslashes pass unchanged",
         "\"{REF}\"\\",
         false,
         tricky,
         {{"type", "--", "\"say \"hi\" \\ back\"\\"}}},
        {"a value cannot press Tab or Return; the template's own stay",
         "{REF}\t{CODE}\n",
         false,
         tricky,
         {{"type", "--", "say \"hi\" \\ back\t---window\n"}}},
        {"an empty text is still typed",
         "{VOL_L}",
         true,
         json::object(),
         {{"type", "--", ""}, {"key", "Return"}}},
    };
    for (const auto& r : rows) {
        fs::remove(dir_.path() / "runs");
        settings_.wedge_template = r.tmpl;
        settings_.wedge_enter = r.enter;
        EXPECT_EQ(wedge_driver(settings_, r.record, {}), "ok") << r.name;
        EXPECT_EQ(runs(), r.want) << r.name;
    }
}

TEST_F(WedgeOutput, TwoResultsNeverInterleaveTheirKeystrokes) {
    // Each run takes a while: two results at once would type A, type B,
    // Return, Return.
    test::write_all(dir_.path() / "slow", "");
    settings_.wedge_template = "{REF}";
    json a = kSample, b = kSample;
    a["subject_ref"] = "A";
    b["subject_ref"] = "B";
    std::string got_a, got_b;
    {
        std::jthread ta([&] { got_a = wedge_driver(settings_, a, {}); });
        std::jthread tb([&] { got_b = wedge_driver(settings_, b, {}); });
    }
    EXPECT_EQ(got_a, "ok");
    EXPECT_EQ(got_b, "ok");
    const auto got = runs();
    ASSERT_EQ(got.size(), 4u);
    for (std::size_t i = 0; i < 4; i += 2) {
        ASSERT_EQ(got[i].size(), 3u);
        EXPECT_EQ(got[i][0], "type");
        EXPECT_EQ(got[i + 1], (std::vector<std::string>{"key", "Return"}))
            << "each text is followed by its own Return";
    }
}

TEST_F(WedgeOutput, FailedRunStopsTheWedge) {
    test::write_all(dir_.path() / "code", "1\n");
    EXPECT_EQ(wedge_driver(settings_, kSample, {}), "error: xdotool exited exit status: 1");
    EXPECT_EQ(runs().size(), 1u) << "no Return after a failed type";
}

TEST_F(WedgeOutput, RunPastItsLimitIsKilled) {
    test::write_all(dir_.path() / "hang", "");
    DispatchOptions opts;
    opts.wedge_limit = 300ms;
    EXPECT_TRUE(
        wedge_driver(settings_, kSample, {}, opts).starts_with("error: xdotool exited signal: 9"));
}

TEST(WedgeProgram, NotFound) {
    test::TempDir empty;
    test::ScopedEnv path("PATH", empty.path().string());
    DimDispatchSection s;
    EXPECT_TRUE(wedge_driver(s, kSample, {}).starts_with("error: xdotool spawn failed: "))
        << wedge_driver(s, kSample, {});
}

TEST(WedgeProgram, RealXdotoolWithoutDisplay) {
    test::ScopedEnv display("DISPLAY", std::nullopt);
    test::ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
    DimDispatchSection s;
    EXPECT_EQ(wedge_driver(s, kSample, {}), "error: xdotool exited exit status: 1");
}

// The real xdotool typing into a window that holds the focus on a private
// X display; the window prints what arrives.
TEST(WedgeProgram, RealXdotoolTypesIntoTheFocusedWindow) {
    std::string why;
    auto gui = test::GuiSession::start(why);
    if (!gui) GTEST_SKIP() << why;
    SpawnOptions so;
    so.argv = {"python3",
               (test::fixtures_dir().parent_path() / "support" / "gui" / "key_receiver.py")};
    so.out = Stdio::Pipe;
    auto receiver = Child::spawn(so);
    ASSERT_TRUE(receiver) << receiver.error();
    auto ready = test::read_line_within(receiver->stdout_fd(), 30s);
    if (!ready) GTEST_SKIP() << "the key receiver did not start (no Tk here?)";
    ASSERT_EQ(*ready, "ready");

    json record = kSample;
    record["subject_ref"] = "x\ny";
    DimDispatchSection s;
    s.wedge_template = "{L}\t{W}\t{H}\t{WEIGHT_KG}{REF}\u4e2d";
    // xdotool types a character the keyboard map lacks through a spare key
    // code that it binds for the key and unbinds right after; a receiver
    // that reads the new map late (a loaded machine) finds nothing on that
    // key. The plain characters must always come through; the other one in
    // one of two tries.
    std::optional<std::string> line;
    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_EQ(wedge_driver(s, record, {}), "ok");
        line = test::read_line_within(receiver->stdout_fd(), 30s);
        ASSERT_TRUE(line);
        ASSERT_TRUE(line->starts_with("100<Tab>100<Tab>100<Tab>1.00xy")) << *line;
        if (*line == "100<Tab>100<Tab>100<Tab>1.00xy<U4E2D><Return>") break;
    }
    EXPECT_EQ(line, "100<Tab>100<Tab>100<Tab>1.00xy<U4E2D><Return>");
}

TEST(DispatchLimit, LateWorkerStillWritesItsRow) {
    // The day's file is a FIFO: the worker's CSV output waits in open() until
    // the test reads, well past the dispatch limit.
    test::TempDir tmp;
    auto clock = std::make_shared<ManualClock>(*parse_rfc3339("2025-03-01T10:00:00Z"));
    const fs::path fifo = tmp.path() / "morvanta-2025-03-01.csv";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    DimDispatchSection s;
    s.csv_enabled = true;
    s.csv_columns = {"client_ref"};
    DispatchOptions opts;
    opts.clock = clock;
    opts.dispatch_limit = 50ms;
    EXPECT_EQ(dispatch_with_timeout(s, kSample, tmp.path(), opts).dump(),
              R"({"csv":"timeout","serial":"timeout","wedge":"timeout"})");

    const int fd = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::string got;
    char buf[256];
    for (int i = 0; i < 100; ++i) {  // ends at the writer's close
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    EXPECT_EQ(got, "client_ref\nTEST\n");
}

TEST(DispatchLimit, PromptWorkerGivesItsResult) {
    test::TempDir tmp;
    DimDispatchSection s;
    s.csv_enabled = true;
    s.wedge_enabled = true;
    test::ScopedEnv path("PATH", tmp.path().string());  // no xdotool
    const auto got = dispatch_with_timeout(s, kSample, tmp.path() / "csv");
    EXPECT_EQ(got["csv"], "ok (unknown columns skipped: station_code)");
    EXPECT_EQ(got["serial"], "off");
    EXPECT_TRUE(got["wedge"].get<std::string>().starts_with("error: xdotool spawn failed"));
}

}  // namespace
}  // namespace plenwarth::dim_dispatch
