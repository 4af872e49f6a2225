// Serial scales end to end: a scripted scale on the far side of a socat
// pseudo-terminal pair, the scale engine on the station's side.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cmath>
#include <csignal>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

#include "devices/scale_engine.hpp"
#include "devices/scale_serial.hpp"
#include "support/core/log_capture.hpp"
#include "support/core/loop_test_util.hpp"
#include "support/core/sandbox.hpp"
#include "support/devices/socat_pty.hpp"

namespace plenwarth {
namespace {

using namespace std::chrono_literals;
using test::FarEnd;
using test::SocatPty;

// What the subscriber should see, in order.
struct Seen {
    bool reading;
    double grams = 0;
    std::string unit;  // or the status word
    bool stable = false;
};
Seen R(double g, std::string unit, bool stable) { return {true, g, std::move(unit), stable}; }
Seen S(std::string word) { return {false, 0, std::move(word), false}; }

std::string describe(const ScaleEvent& e) {
    if (e.kind == ScaleEvent::Kind::Status) return "status " + e.status;
    return "reading " + std::to_string(e.reading.weight_g) + " " + e.reading.unit +
           (e.reading.stable ? " ST" : " US");
}

class ScalePtyTest : public ::testing::Test {
protected:
    void SetUp() override {
        pty_ = std::make_unique<SocatPty>(dir_.path());
        ASSERT_TRUE(pty_->ready()) << "socat did not start";
        far_ = std::make_unique<FarEnd>(pty_->scale_path());
        ASSERT_TRUE(far_->ok());
    }
    void TearDown() override {
        stop_ = true;
        if (scale_thread_.joinable()) scale_thread_.join();
    }

    ScaleSettings serial_scale(const std::string& protocol) const {
        ScaleSettings s;
        s.device_id = "scale-ser:" + pty_->station_path();
        s.family = "serial";
        s.protocol = protocol;
        s.port = pty_->station_path();
        return s;
    }

    // Runs the scripted scale on its own thread until the test ends.
    void run_scale(std::function<void(FarEnd&, const std::atomic<bool>&)> script) {
        scale_thread_ = std::thread([this, script = std::move(script)] { script(*far_, stop_); });
    }

    // Collects events until `want.size()` arrived (bounded) and compares.
    static void expect_events(BroadcastReceiver<ScaleEvent>& rx, const std::vector<Seen>& want) {
        std::vector<ScaleEvent> got;
        auto deadline = std::chrono::steady_clock::now() + 10s;
        while (got.size() < want.size() && std::chrono::steady_clock::now() < deadline) {
            auto r = rx.recv_for(200ms);
            if (r.has_value()) got.push_back(*r.value);
        }
        std::string all;
        for (const auto& e : got) all += describe(e) + "; ";
        ASSERT_EQ(got.size(), want.size()) << all;
        for (std::size_t i = 0; i < want.size(); ++i) {
            SCOPED_TRACE("event " + std::to_string(i) + " of: " + all);
            if (want[i].reading) {
                ASSERT_EQ(got[i].kind, ScaleEvent::Kind::Reading);
                EXPECT_NEAR(got[i].reading.weight_g, want[i].grams, 1e-6);
                EXPECT_EQ(got[i].reading.unit, want[i].unit);
                EXPECT_EQ(got[i].reading.stable, want[i].stable);
            } else {
                ASSERT_EQ(got[i].kind, ScaleEvent::Kind::Status);
                EXPECT_EQ(got[i].status, want[i].unit);
            }
        }
    }

    // The first reading among the next events (bounded in real time).
    static std::optional<ScaleReading> first_reading(BroadcastReceiver<ScaleEvent>& rx,
                                                     std::chrono::milliseconds limit = 5s) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            auto r = rx.recv_for(200ms);
            if (r.has_value() && r.value->kind == ScaleEvent::Kind::Reading)
                return r.value->reading;
            if (r.kind == BroadcastRecv<ScaleEvent>::Kind::Closed) break;
        }
        return std::nullopt;
    }

    // Waits (bounded) until the station's end holds at least `bytes` the
    // scale sent while no reader had the port open.
    bool queued_at_station(std::size_t bytes) const {
        int fd = ::open(pty_->station_path().c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return false;
        bool held = test::eventually([&] {
            int n = 0;
            return ::ioctl(fd, FIONREAD, &n) == 0 && static_cast<std::size_t>(n) >= bytes;
        });
        ::close(fd);
        return held;
    }

    test::TempDir dir_;
    std::unique_ptr<SocatPty> pty_;
    std::unique_ptr<FarEnd> far_;
    // The engine's clock stands still: no quiet spell after an open ever
    // passes, so whatever arrives after an open arrives at once and may be
    // the tail of a frame, whenever the test's writes happen to land.
    std::shared_ptr<ManualClock> still_ = std::make_shared<ManualClock>();
    std::shared_ptr<ScaleEngine> engine_ = ScaleEngine::create({.clock = still_});
    // An engine on the system clock, for scales that are polled or read with
    // a time-out.
    std::shared_ptr<ScaleEngine> live_engine_ = ScaleEngine::create();
    std::atomic<bool> stop_{false};
    std::thread scale_thread_;
};

// Writes each piece with a short pause, as a slow device would, so frames
// arrive split across reads.
void write_pieces(FarEnd& far, const std::vector<std::string>& pieces) {
    for (const auto& p : pieces) {
        far.write(p);
        std::this_thread::sleep_for(15ms);
    }
}

std::string toledo_frame(std::uint8_t swa, std::uint8_t swb, const std::string& weight,
                         bool checksum = false) {
    std::string f = std::string("\x02") + static_cast<char>(swa) + static_cast<char>(swb) + " " +
                    weight + "000000\r";
    if (checksum) {
        unsigned sum = 0;
        for (unsigned char c : f) sum += c;
        f.push_back(static_cast<char>((0x80 - (sum & 0x7f)) & 0x7f));
    }
    return f;
}

struct StreamCase {
    std::string name;
    std::string protocol;
    std::vector<std::string> pieces;
    std::vector<Seen> want;
};

TEST_F(ScalePtyTest, StreamingProtocolsEndToEnd) {
    const double lb = 453.59237;
    std::string t1 = toledo_frame(0x23, 0x10, "000015");
    std::vector<StreamCase> cases = {
        {"generic",
         "generic_ascii",
         {"34kg\r\n", "ST,GS,+  1.", "250kg\r\n", "\x01\xff noise\r\n",
          "US,GS,   0.85 lb\r\nST,GS,+  1.250kg\r\n", "ST,GS,+  1.250kg\r\n", "OL\r\n",
          "ST,GS,+  2.000kg\r\n"},
         {R(1250, "kg", true), R(0.85 * lb, "lb", false), R(1250, "kg", true), S("overload"),
          S("ready"), R(2000, "kg", true)}},
        {"toledo",
         "toledo_continuous",
         {"\x7f\x7f", t1.substr(0, 9), t1.substr(9), toledo_frame(0x23, 0x10, "000015", true),
          toledo_frame(0x22, 0x00, "000002"), toledo_frame(0x22, 0x04, "999999"),
          toledo_frame(0x22, 0x18, "000003")},
         {R(1500, "kg", true), R(2 * lb, "lb", true), S("overload"), S("ready"),
          R(3000, "kg", false)}},
        {"cas",
         "cas",
         {",0,+001.234kg\r\n", "ST,GS,1,0,+00", "1.234kg\r\n", "US,GS,  0.5 lb\r\n",
          "OL,GS,1,0,--------kg\r\n", "ST,GS,1,0,+001.234kg\r\n"},
         {R(1234, "kg", true), R(0.5 * lb, "lb", false), S("overload"), S("ready"),
          R(1234, "kg", true)}},
        {"a&d",
         "and_stream",
         {"3.45  g\r\n", "ST,+00123.45  g\r", "\n", "QT,+00000012PC \r\n", "US,-00001.20 kg\r\n",
          "OL,+9999999E+19\r\n", "ST,+00001.00 lb\r\n"},
         {R(123.45, "g", true), R(-1200, "kg", false), S("overload"), S("ready"),
          R(lb, "lb", true)}},
    };
    // Each case starts with the tail of a frame, as when the port opens while
    // the scale is part-way through one: the reader drops it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto sub = engine_->subscribe(serial_scale(c.protocol));
        ASSERT_TRUE(sub) << sub.error().message();
        write_pieces(*far_, c.pieces);
        expect_events(sub->events(), c.want);
        // The next case opens the port afresh once this reader has let it go.
    }
}

TEST_F(ScalePtyTest, NciIsPolledAndAnswered) {
    // The scale answers each "W" CR with its next reply (the last one repeats).
    // The first is the tail of a reply, as a reader that opens part-way
    // through one sees it: dropped up to its ETX.
    const std::vector<std::string> replies = {
        "34kg\r\n00\r\x03",
        "\n  1.000kg\r\n00\r\x03",
        "\n?\r\x03",  // a rejected command: one failure
        "\n  1.000kg\r\n\x04"
        "00\r\x03",  // motion
        "\n 2.50 lb\r\n00\r\x03",
    };
    // The scripted scale outlives this body (the fixture joins it), so it
    // owns what it uses.
    auto polls = std::make_shared<std::atomic<int>>(0);
    run_scale([replies, polls](FarEnd& far, const std::atomic<bool>& stop) {
        std::size_t next = 0;
        while (!stop) {
            auto req = far.read_until('\r', 100ms);
            if (!req) continue;
            if (*req != "W\r") continue;
            ++*polls;
            far.write(replies[std::min(next, replies.size() - 1)]);
            ++next;
        }
    });
    auto sub = live_engine_->subscribe(serial_scale(" nci "));
    ASSERT_TRUE(sub) << sub.error().message();
    expect_events(sub->events(),
                  {R(1000, "kg", true), R(1000, "kg", false), R(2.5 * 453.59237, "lb", true)});
    EXPECT_GE(polls->load(), 4);
}

TEST_F(ScalePtyTest, SecondReaderOfAPortIsBusy) {
    auto held =
        SerialScaleDevice::open(pty_->station_path(), *scale_protocols::resolve("generic_ascii"));
    ASSERT_TRUE(held) << held.error().message();
    auto sub = engine_->subscribe(serial_scale("generic_ascii"));
    ASSERT_FALSE(sub);
    EXPECT_EQ(sub.error().kind(), ScaleEngineError::Kind::Busy);
    EXPECT_EQ(sub.error().message(),
              "电子秤串口被其他程序占用了（Device or resource busy），请先关掉占用它的程序再试");
    EXPECT_FALSE(engine_->is_active(serial_scale("").device_id));
}

// A pseudo-terminal keeps itself at 8N1: asked for 7E1 it half-takes the
// settings once and refuses them (EINVAL) from then on. The station says the
// port will not take the line settings (not that another program holds it)
// and logs the port and the errno once per change, not once per read.
TEST_F(ScalePtyTest, APortThatRefusesTheLineSettingsIsSaidSoAndLoggedOncePerChange) {
    test::LogCapture log;
    ScaleSettings seven_even = serial_scale("and_stream");
    seven_even.data_bits = 7;
    seven_even.parity = "even";
    std::vector<std::string> refusals;
    for (int i = 0; i < 4; ++i) {
        auto sub = engine_->subscribe(seven_even);
        if (sub) continue;
        EXPECT_EQ(sub.error().kind(), ScaleEngineError::Kind::Failed);
        refusals.push_back(sub.error().message());
    }
    if (refusals.empty()) GTEST_SKIP() << "this kernel's pseudo-terminals take 7E1";
    const std::string station = pty_->station_path();
    for (const std::string& m : refusals) {
        EXPECT_EQ(m, "电子秤串口不接受这台秤的线路设置（9600 7E1 " + station +
                         "：Invalid argument），请在 Hub 里核对波特率、数据位、校验和停止位后重试");
        EXPECT_EQ(m.find("其他程序"), std::string::npos) << m;
    }
    auto failed = log.matching("电子秤串口打开失败");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_NE(failed[0].find(station), std::string::npos) << failed[0];
    EXPECT_NE(failed[0].find("errno 22"), std::string::npos) << failed[0];
    if (refusals.size() < 4) {  // the first open half-took the settings
        auto kept = log.matching("没有接受线路设置");
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_NE(kept[0].find("9600 7E1，仍为 9600 8N1"), std::string::npos) << kept[0];
    }

    // Settings the port takes: it opens, and the log says so once.
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(engine_->subscribe(serial_scale("and_stream")));
    EXPECT_EQ(log.count("电子秤串口已正常打开"), 1u);
    // Refused again: a change, logged again.
    EXPECT_FALSE(engine_->subscribe(seven_even));
    EXPECT_EQ(log.count("电子秤串口打开失败"), 2u);
}

TEST_F(ScalePtyTest, OtherProgramsAreKeptOffAnOpenPort) {
    if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0)
        GTEST_SKIP() << "needs root and setpriv to run a program as another user";
    auto sub = engine_->subscribe(serial_scale("generic_ascii"));
    ASSERT_TRUE(sub) << sub.error().message();
    std::string station = std::filesystem::canonical(pty_->station_path()).string();
    ASSERT_EQ(::chmod(station.c_str(), 0666), 0);
    std::string cmd =
        "setpriv --reuid=65534 --regid=65534 --clear-groups sh -c 'exec 3<>" + station + "' 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[512] = {};
    std::size_t n = std::fread(buf, 1, sizeof buf - 1, p);
    int status = ::pclose(p);
    EXPECT_NE(status, 0);
    EXPECT_NE(std::string(buf, n).find("busy"), std::string::npos) << std::string(buf, n);
}

// The line settings land on the terminal. (The pseudo-terminal driver keeps
// itself at 8 data bits without parity, so those two are checked on the
// mapping in the unit tests.)
TEST_F(ScalePtyTest, LineSettingsReachTheTerminal) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "reading another open's settings needs root (exclusive mode)";
    struct Case {
        std::uint32_t baud;
        std::uint8_t stop_bits;
        speed_t speed;
        bool two_stop;
    } cases[] = {{2400, 2, B2400, true},
                 {19200, 1, B19200, false},
                 {9600, 3, B9600, false},
                 {115200, 2, B115200, true}};
    for (const auto& c : cases) {
        ResolvedScalePreset preset = *scale_protocols::resolve("generic_ascii");
        preset.baud = c.baud;
        preset.stop_bits = c.stop_bits;
        auto dev = SerialScaleDevice::open(pty_->station_path(), preset);
        ASSERT_TRUE(dev) << dev.error().message();
        int fd = ::open(pty_->station_path().c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        termios tio{};
        ASSERT_EQ(::tcgetattr(fd, &tio), 0);
        ::close(fd);
        SCOPED_TRACE(std::to_string(c.baud));
        EXPECT_EQ(::cfgetispeed(&tio), c.speed);
        EXPECT_EQ((tio.c_cflag & CSTOPB) != 0, c.two_stop);
        EXPECT_EQ(tio.c_cflag & CRTSCTS, 0u);
        EXPECT_EQ(tio.c_iflag & (IXON | IXOFF), 0u);
        EXPECT_EQ(tio.c_lflag & (ICANON | ECHO), 0u);  // raw
    }
    ResolvedScalePreset odd = *scale_protocols::resolve("generic_ascii");
    odd.baud = 12345;
    auto refused = SerialScaleDevice::open(pty_->station_path(), odd);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ScaleError::Kind::OpenFailed);
}

TEST_F(ScalePtyTest, UnpluggedScaleReportsErrorAndForgetsItsReading) {
    auto sub = live_engine_->subscribe(serial_scale("generic_ascii"));
    ASSERT_TRUE(sub) << sub.error().message();
    far_->write(".250kg\r\nST,GS,+  1.250kg\r\n");
    expect_events(sub->events(), {R(1250, "kg", true)});
    far_.reset();
    pty_->unplug();
    expect_events(sub->events(), {S("error")});
    EXPECT_FALSE(live_engine_->latest_reading(sub->device_id()));
    EXPECT_EQ(live_engine_->latest_status(sub->device_id()), "error");
    std::string id = sub->device_id();
    sub = std::unexpected(ScaleEngineError::timeout());  // release
    auto again = live_engine_->subscribe(serial_scale("generic_ascii"));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind(), ScaleEngineError::Kind::Failed);
    EXPECT_FALSE(live_engine_->is_active(id));
}

// A consumer that arrives while the previous reader is still stopping gets a
// running reader: the new reader waits for the old one to close the port.
TEST_F(ScalePtyTest, ResubscribingWhileTheReaderStopsAlwaysGetsReadings) {
    run_scale([](FarEnd& far, const std::atomic<bool>& stop) {
        // A slow stream: the stopping reader sits in its read time-out.
        for (int i = 0; !stop && i < 2000; ++i) {
            far.write(i % 2 ? "ST,GS,+  0.600kg\r\n" : "ST,GS,+  0.500kg\r\n");
            std::this_thread::sleep_for(120ms);
        }
    });
    constexpr int kCycles = 20;
    for (int i = 0; i < kCycles; ++i) {
        auto r = live_engine_->read_once(serial_scale("generic_ascii"), 3s);
        ASSERT_TRUE(r) << "cycle " << i << ": " << r.error().message();
        EXPECT_TRUE(r->weight_g == 500 || r->weight_g == 600) << r->weight_g;
    }
    // Several consumers coming and going at once.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 8; ++i) {
                auto sub = live_engine_->subscribe(serial_scale("generic_ascii"));
                // A live reader broadcasts each change of the alternating weight.
                if (!sub || !sub->events().recv_for(3s).has_value()) ++failures;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
}

// A scale that streams all the time: whatever byte of a frame the port opens
// at, the first reading the station takes is the frame's weight, never a
// piece of it ("34kg" is not 34 kg, ".234kg" is not 234 g). On the real
// clock: the tail comes at once, or (on a busy machine) after a quiet spell
// and then right before the whole frame, so it is never taken either way.
// The next frame follows at the line's pace (9600 baud: about 1 ms a byte);
// all at once, the two would be a relay's backlog.
TEST_F(ScalePtyTest, AReadThatOpensMidFrameAnswersTheWholeWeight) {
    struct Case {
        std::string protocol;
        std::string frame;
        std::vector<std::size_t> splits;  // bytes of the frame sent before the open
    } cases[] = {
        {"generic_ascii", "ST,GS,+  1.234kg\r\n", {1, 6, 9, 11, 12, 14, 16, 17}},
        {"cas", "ST,GS,1,0,+001.234kg\r\n", {2, 10, 14, 15, 20}},
        {"and_stream", "ST,+0001.234 kg\r\n", {4, 8, 9, 16}},
    };
    for (const Case& c : cases) {
        for (std::size_t split : c.splits) {
            SCOPED_TRACE(c.protocol + " opened after byte " + std::to_string(split));
            auto sub = live_engine_->subscribe(serial_scale(c.protocol));
            ASSERT_TRUE(sub) << sub.error().message();
            // The rest of the frame the scale was sending, then the next one.
            ASSERT_TRUE(far_->write(c.frame.substr(split)));
            std::this_thread::sleep_for(std::chrono::milliseconds(c.frame.size()));
            ASSERT_TRUE(far_->write(c.frame));
            auto r = first_reading(sub->events());
            ASSERT_TRUE(r) << "no reading";
            EXPECT_DOUBLE_EQ(r->weight_g, 1234) << r->unit;
        }
    }
}

// The same with reads as a page makes them (open, first reading, close)
// against a scale that streams ten frames a second and sends each in two
// pieces: every answer is the true weight or an error.
TEST_F(ScalePtyTest, RepeatedReadsOfAStreamingScaleNeverAnswerAFragment) {
    run_scale([](FarEnd& far, const std::atomic<bool>& stop) {
        const std::string frame = "ST,GS,+  1.234kg\r\n";
        const std::size_t splits[] = {3, 8, 11, 13, 15};
        for (int i = 0; !stop && i < 3000; ++i) {
            std::size_t k = splits[i % std::size(splits)];
            far.write(frame.substr(0, k));
            std::this_thread::sleep_for(50ms);
            far.write(frame.substr(k));
            std::this_thread::sleep_for(50ms);
        }
    });
    int answered = 0;
    for (int i = 0; i < 30; ++i) {
        auto sub = engine_->subscribe(serial_scale("generic_ascii"));
        if (!sub) continue;
        auto r = first_reading(sub->events(), 3s);
        if (!r) continue;
        ++answered;
        EXPECT_DOUBLE_EQ(r->weight_g, 1234) << "read " << i;
    }
    EXPECT_GT(answered, 0);
}

// A scale whose weight follows a counter ("ST,GS,+ 17g" is the 17th frame)
// that sent 50 frames while nobody read it: the port keeps them. It sends
// nothing more until the test lets it go on (a frame every 20 ms), so every
// frame above 50 was sent after the read or stream began.
class UnreadCounterScale {
public:
    static constexpr int kUnread = 50;
    static std::string frame(int n) { return fmt::format("ST,GS,+ {}g\r\n", n); }
    static std::size_t unread_bytes() {
        std::size_t bytes = 0;
        for (int n = 1; n <= kUnread; ++n) bytes += frame(n).size();
        return bytes;
    }
    // The scale's script; `go` lets it go on after the unread frames.
    static std::function<void(FarEnd&, const std::atomic<bool>&)> script(
        std::shared_ptr<std::atomic<bool>> go) {
        return [go](FarEnd& far, const std::atomic<bool>& stop) {
            for (int n = 1; n <= kUnread; ++n) far.write(frame(n));
            while (!stop && !*go) std::this_thread::sleep_for(1ms);
            for (int n = kUnread + 1; !stop && n <= 1000; ++n) {
                far.write(frame(n));
                std::this_thread::sleep_for(20ms);
            }
        };
    }
};

TEST_F(ScalePtyTest, AReadAnswersTheWeightOnTheScaleNow) {
    auto go = std::make_shared<std::atomic<bool>>(false);
    run_scale(UnreadCounterScale::script(go));
    ASSERT_TRUE(queued_at_station(UnreadCounterScale::unread_bytes()))
        << "the frames did not reach the station's end";
    *go = true;
    auto r = live_engine_->read_once(serial_scale("generic_ascii"), 5s);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_GT(r->weight_g, UnreadCounterScale::kUnread)
        << "answered a frame that waited in the port";
}

TEST_F(ScalePtyTest, AStreamStartsWithTheWeightOnTheScaleNow) {
    auto go = std::make_shared<std::atomic<bool>>(false);
    run_scale(UnreadCounterScale::script(go));
    ASSERT_TRUE(queued_at_station(UnreadCounterScale::unread_bytes()))
        << "the frames did not reach the station's end";
    *go = true;
    auto sub = live_engine_->subscribe(serial_scale("generic_ascii"));
    ASSERT_TRUE(sub) << sub.error().message();
    for (int i = 0; i < 3; ++i) {
        auto e = first_reading(sub->events());
        ASSERT_TRUE(e) << "event " << i;
        EXPECT_GT(e->weight_g, UnreadCounterScale::kUnread)
            << "event " << i << " waited in the port";
    }
}

// A scale that sends one whole line when its print key is pressed, and
// nothing otherwise: the line that comes after a quiet spell since the open
// is a whole frame, and the first press is answered.
TEST_F(ScalePtyTest, AScaleThatSendsOnAPressAnswersTheFirstPress) {
    for (const char* protocol : {"generic_ascii", "cas", "and_stream"}) {
        SCOPED_TRACE(protocol);
        const std::string line = std::string(protocol) == "cas" ? "ST,GS,1,0,+001.234kg\r\n"
                                 : std::string(protocol) == "and_stream" ? "ST,+0001.234 kg\r\n"
                                                                         : "ST,GS,+  1.234kg\r\n";
        auto sub = engine_->subscribe(serial_scale(protocol));
        ASSERT_TRUE(sub) << sub.error().message();
        // The reader waits for the quiet spell; the operator presses later.
        EXPECT_TRUE(test::parked(*still_, 1, 5s)) << "the reader waits for no quiet spell";
        still_->advance(1s);
        ASSERT_TRUE(far_->write(line));
        // A free-form line counts once the line stays quiet after it.
        std::optional<ScaleReading> r;
        test::advance_until(*still_, 100ms, [&] {
            auto e = sub->events().try_recv();
            if (e.has_value() && e.value->kind == ScaleEvent::Kind::Reading) r = e.value->reading;
            return r.has_value();
        });
        ASSERT_TRUE(r) << "the first press went unanswered";
        EXPECT_DOUBLE_EQ(r->weight_g, 1234);
        EXPECT_TRUE(r->stable);
    }
}

// A scale's end of the pair written without blocking, to fill the relay: the
// pseudo-terminals' buffers and socat's own while the station's port is
// closed, as a scale streaming into an unread virtual port for minutes does.
class RelayFiller {
public:
    explicit RelayFiller(const std::string& path)
        : fd_(::open(path.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)) {}
    ~RelayFiller() {
        if (fd_ >= 0) ::close(fd_);
    }
    // Writes `frame` until the relay takes no more (bounded); returns the bytes
    // written and leaves in `rest` what of the last frame did not fit.
    std::size_t fill(const std::string& frame, std::string& rest) {
        std::size_t total = 0;
        rest.clear();
        for (int refusals = 0, i = 0; fd_ >= 0 && refusals < 5 && i < 100000; ++i) {
            std::string_view left = rest.empty() ? std::string_view(frame) : std::string_view(rest);
            ssize_t n = ::write(fd_, left.data(), left.size());
            if (n <= 0) {
                ++refusals;  // full for now: socat may move a little more along
                std::this_thread::sleep_for(20ms);
                continue;
            }
            refusals = 0;
            total += static_cast<std::size_t>(n);
            rest = std::string(left.substr(static_cast<std::size_t>(n)));
        }
        return total;
    }

private:
    int fd_ = -1;
};

// The scale's live frames after the idle spell: the n-th weighs `first` + n
// grams and is sent every 50 ms; when each one was about to be handed to the
// line is kept.
class CountingScale {
public:
    static constexpr int kFrames = 400;
    CountingScale(FarEnd& far, std::string rest, int first) : first_(first) {
        thread_ = std::thread([this, &far, rest = std::move(rest)] {
            if (!rest.empty()) far.write(rest);  // the end of the frame that did not fit
            for (int i = 0; !stop_ && i < kFrames; ++i) {
                // Noted before the write: the station may read the frame
                // before this thread runs again.
                sent_[i] = std::chrono::steady_clock::now().time_since_epoch().count();
                far.write(fmt::format("ST,GS,+ {}g\r\n", first_ + i));
                std::this_thread::sleep_for(50ms);
            }
        });
    }
    ~CountingScale() {
        stop_ = true;
        thread_.join();
    }
    // How long ago frame `grams` was sent; nothing for a weight it never sent.
    std::optional<std::chrono::nanoseconds> age_of(double grams) const {
        int i = static_cast<int>(grams) - first_;
        if (i + first_ != grams || i < 0 || i >= kFrames) return std::nullopt;
        auto at = sent_[i].load();
        if (at == 0) return std::nullopt;
        return std::chrono::steady_clock::now().time_since_epoch() - std::chrono::nanoseconds{at};
    }

private:
    const int first_;
    std::array<std::atomic<std::int64_t>, kFrames> sent_{};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// An idle spell past the relay's capacity: the scale streamed 7000 g (the
// weight of long ago) into its end while the station's port was closed, until
// the relay took no more, and every kept frame is over 1 s old now. Returns
// what of the last frame did not fit.
std::string idle_spell_past_capacity(const std::string& scale_path) {
    std::string rest;
    {
        RelayFiller filler(scale_path);
        // Past socat's own buffer (8 KiB) and a pseudo-terminal's (4 KiB).
        EXPECT_GT(filler.fill("ST,GS,+  7.000kg\r\n", rest), 16384u)
            << "the relay took less than its buffers hold";
    }
    std::this_thread::sleep_for(1200ms);
    return rest;
}

// `r` is a frame the scale sent since the idle spell, under 1 s ago.
void expect_current(const CountingScale& scale, const ScaleReading& r, const std::string& what) {
    auto age = scale.age_of(r.weight_g);
    ASSERT_TRUE(age) << what << " answered " << r.weight_g << " g, a frame from the idle spell";
    EXPECT_LT(*age, 1s) << what << ": frame " << r.weight_g;
}

// socat keeps what it could not hand on while the station's port was closed
// and writes it into the port right after the open's flush: minutes-old
// frames, in bursts faster than the line could carry them. A read and a
// stream after such a spell answer frames the scale sent since, under 1 s old.
TEST_F(ScalePtyTest, AfterAnIdleSpellPastTheRelaysCapacityReadsAndStreamsAreCurrent) {
    {
        CountingScale scale(*far_, idle_spell_past_capacity(pty_->scale_path()), 1001);
        auto r = live_engine_->read_once(serial_scale("generic_ascii"), 5s);
        ASSERT_TRUE(r) << r.error().message();
        expect_current(scale, *r, "the read");
    }
    {
        std::string rest = idle_spell_past_capacity(pty_->scale_path());
        auto sub = live_engine_->subscribe(serial_scale("generic_ascii"));
        ASSERT_TRUE(sub) << sub.error().message();
        CountingScale scale(*far_, rest, 3001);  // none of the first spell's weights
        for (int i = 0; i < 3; ++i) {
            auto e = first_reading(sub->events());
            ASSERT_TRUE(e) << "stream event " << i;
            expect_current(scale, *e, "stream event " + std::to_string(i));
        }
    }
}

// A relay writes its backlog a piece at a time, each when it is next
// scheduled; on a busy machine it pauses between pieces (here socat is
// stopped for 200 ms at a time). The newest-looking frame of a piece is not
// the weight while the rest of the backlog is still to come: the read
// answers a frame the scale sent since.
TEST_F(ScalePtyTest, ARelayThatPausesWithinItsBacklogStillGivesACurrentFrame) {
    std::string rest = idle_spell_past_capacity(pty_->scale_path());
    std::atomic<bool> done{false};
    std::thread pauser([&done, pid = pty_->pid()] {
        for (int i = 0; i < 100 && !done; ++i) {
            ::kill(pid, SIGSTOP);
            std::this_thread::sleep_for(200ms);
            ::kill(pid, SIGCONT);
            std::this_thread::sleep_for(5ms);
        }
        ::kill(pid, SIGCONT);
    });
    CountingScale scale(*far_, rest, 1001);
    auto r = live_engine_->read_once(serial_scale("generic_ascii"), 15s);
    done = true;
    pauser.join();
    ASSERT_TRUE(r) << r.error().message();
    expect_current(scale, *r, "the read");
}

// When the scale's live frames start only after the relay's backlog has
// drained (a full line drops the newest bytes, so a backlog is the oldest
// data), they come at the line's pace right after the backlog's last frame:
// that frame, minutes old, is still not the answer.
TEST_F(ScalePtyTest, LiveFramesThatStartOnlyAfterTheBacklogGiveTheAnswer) {
    std::string rest = idle_spell_past_capacity(pty_->scale_path());
    auto pending = std::async(std::launch::async, [&] {
        return live_engine_->read_once(serial_scale("generic_ascii"), 15s);
    });
    std::this_thread::sleep_for(120ms);  // socat drains its backlog first
    CountingScale scale(*far_, rest, 1001);
    auto r = pending.get();
    ASSERT_TRUE(r) << r.error().message();
    expect_current(scale, *r, "the read");
}

// A link that holds back the rest of a frame (serial over TCP, a radio link,
// a device server's packet timer) leaves a pause mid-frame; a read whose open
// falls in it sees the tail after a quiet spell. The tail ("234kg", ".234kg")
// is never an answer: only the whole weight, or no answer.
TEST_F(ScalePtyTest, FramesSplitByAPauseNeverReadAsAFragment) {
    const std::string frame = "ST,GS,+  1.234kg\r\n";
    for (auto pause : {70ms, 120ms, 300ms}) {
        SCOPED_TRACE(std::to_string(pause.count()) + " ms pause");
        std::atomic<bool> stop{false};
        std::thread scale([&] {
            // Every 250 ms (or right after the held-back rest), split at a byte
            // that moves along the frame.
            for (std::size_t i = 0; !stop && i < 400; ++i) {
                std::size_t k = 1 + (i * 7) % (frame.size() - 1);
                far_->write(frame.substr(0, k));
                std::this_thread::sleep_for(pause);
                far_->write(frame.substr(k));
                if (pause < 250ms) std::this_thread::sleep_for(250ms - pause);
            }
        });
        int answered = 0;
        for (int i = 0; i < 12; ++i) {
            auto r = live_engine_->read_once(serial_scale("generic_ascii"), 3s);
            if (!r) continue;
            ++answered;
            EXPECT_DOUBLE_EQ(r->weight_g, 1234) << "read " << i;
        }
        stop = true;
        scale.join();
        EXPECT_GT(answered, 6);
    }
}

// A scale that sends a line when its key is pressed, streamed by one page:
// another page's read answers the press that comes after the read began,
// never the press before it (kept in the stream's reader).
TEST_F(ScalePtyTest, WithAStreamOpenAReadAnswersThePressAfterIt) {
    auto sub = live_engine_->subscribe(serial_scale("generic_ascii"));
    ASSERT_TRUE(sub) << sub.error().message();
    auto press = [&](int grams) { far_->write(fmt::format("ST,GS,+ {}g\r\n", grams)); };
    // The first press reaches the stream (pressed again until it does).
    std::optional<ScaleReading> first;
    for (int i = 0; i < 20 && !first; ++i) {
        press(1111);
        first = first_reading(sub->events(), 500ms);
    }
    ASSERT_TRUE(first) << "the stream saw no press";
    ASSERT_EQ(first->weight_g, 1111);
    for (int grams : {2222, 3333, 4444}) {
        SCOPED_TRACE(grams);
        auto pending = std::async(std::launch::async, [&] {
            return live_engine_->read_once(serial_scale("generic_ascii"), 5s);
        });
        // The operator presses after the read began, again every 300 ms until
        // it is answered (a press is no steady stream).
        for (int i = 0; i < 15 && pending.wait_for(300ms) != std::future_status::ready; ++i)
            press(grams);
        ASSERT_EQ(pending.wait_for(6s), std::future_status::ready);
        auto r = pending.get();
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(r->weight_g, grams) << "answered the press before the read";
    }
}

// A streamed port that goes away (an adapter pulled, socat ended) and comes
// back: while it is gone no read answers a weight and the stream says
// "error"; once it is back the stream goes on with the new weight and reads
// answer it, without any page letting go of the scale.
TEST_F(ScalePtyTest, AStreamedPortThatGoesAwayAndComesBackStreamsTheNewWeight) {
    auto sub = live_engine_->subscribe(serial_scale("generic_ascii"));
    ASSERT_TRUE(sub) << sub.error().message();
    const std::string id = sub->device_id();
    // Streams `grams` every 100 ms until the stream shows it (bounded).
    auto stream_until_seen = [&](int grams) {
        for (int i = 0; i < 100; ++i) {
            far_->write(fmt::format("ST,GS,+ {}g\r\n", grams));
            auto e = sub->events().recv_for(100ms);
            if (e.has_value() && e.value->kind == ScaleEvent::Kind::Reading &&
                e.value->reading.weight_g == grams)
                return true;
        }
        return false;
    };
    ASSERT_TRUE(stream_until_seen(1234));
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("loss " + std::to_string(round + 1));
        far_.reset();
        pty_->unplug();
        bool error_seen = false;
        for (int i = 0; i < 50 && !error_seen; ++i) {
            auto e = sub->events().recv_for(200ms);
            error_seen = e.has_value() && e.value->kind == ScaleEvent::Kind::Status &&
                         e.value->status == "error";
        }
        ASSERT_TRUE(error_seen) << "the stream was not told the port went away";
        EXPECT_FALSE(live_engine_->latest_reading(id));
        for (int i = 0; i < 2; ++i) {
            auto gone = live_engine_->read_once(serial_scale("generic_ascii"), 800ms);
            EXPECT_FALSE(gone) << "answered " << gone->weight_g << " g while the port was gone";
        }
        pty_ = std::make_unique<SocatPty>(dir_.path());
        ASSERT_TRUE(pty_->ready());
        far_ = std::make_unique<FarEnd>(pty_->scale_path());
        ASSERT_TRUE(far_->ok());
        const int grams = 2000 + round;
        ASSERT_TRUE(stream_until_seen(grams)) << "the stream did not resume";
        EXPECT_EQ(live_engine_->latest_status(id), "ready");
        std::atomic<bool> stop{false};
        std::thread scale([&] {
            for (int i = 0; !stop && i < 100; ++i) {
                far_->write(fmt::format("ST,GS,+ {}g\r\n", grams));
                std::this_thread::sleep_for(100ms);
            }
        });
        auto r = live_engine_->read_once(serial_scale("generic_ascii"), 5s);
        stop = true;
        scale.join();
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(r->weight_g, grams);
    }
}

// Another program that set the port's exclusive mode holds it: the station
// (root too) answers busy and leaves that program's mode as it was.
TEST_F(ScalePtyTest, APortAnotherProgramHoldsExclusivelyIsBusyAndKeepsItsMode) {
    int other = ::open(pty_->station_path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(other, 0);
    ASSERT_EQ(::ioctl(other, TIOCEXCL), 0);
    auto sub = engine_->subscribe(serial_scale("generic_ascii"));
    ASSERT_FALSE(sub) << "opened a port another program holds exclusively";
    EXPECT_EQ(sub.error().kind(), ScaleEngineError::Kind::Busy);
    int held = 0;
    ASSERT_EQ(::ioctl(other, TIOCGEXCL, &held), 0);
    EXPECT_NE(held, 0) << "the other program's exclusive mode was cleared";
    ::ioctl(other, TIOCNXCL);
    ::close(other);
    EXPECT_TRUE(engine_->subscribe(serial_scale("generic_ascii")));
}

// The station runs as the desk's user, not as root: the pty scale tests hold
// for an unprivileged user too (a second read of a virtual port, which root
// may always open, is not turned away as busy).
TEST_F(ScalePtyTest, TheScaleTestsHoldForAnUnprivilegedUser) {
    if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0)
        GTEST_SKIP() << "needs root and setpriv to run the tests as another user";
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::string log_path = (dir_.path() / "as-nobody.log").string();
    const std::string cmd =
        "setpriv --reuid=65534 --regid=65534 --clear-groups '" + self +
        "' '--gtest_filter=ScalePtyTest.*:-ScalePtyTest.TheScaleTestsHoldForAnUnprivilegedUser'"
        " > '" +
        log_path + "' 2>&1";
    const int status = std::system(cmd.c_str());
    std::ifstream in(log_path);
    std::stringstream text;
    text << in.rdbuf();
    const std::string log = text.str();
    if (log.find("[ RUN      ]") == std::string::npos)
        GTEST_SKIP() << "the test program is not runnable as nobody: " << log;
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << log;
    EXPECT_NE(log.find("[  PASSED  ]"), std::string::npos) << log;
    EXPECT_EQ(log.find("[  FAILED  ]"), std::string::npos) << log;
}

}  // namespace
}  // namespace plenwarth
