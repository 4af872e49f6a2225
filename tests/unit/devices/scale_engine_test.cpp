// The scale engine over scripted HID scales: sharing, the cap of four,
// change-only broadcast, failure counting and read_once.
#include "devices/scale_engine.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <cerrno>
#include <future>
#include <thread>

#include "unit/devices/fake_hid.hpp"

namespace plenwarth {
namespace {

using namespace std::chrono_literals;
using test::FakeHid;
using test::hid_report;

// Captures what the engine logs for the test's duration.
class LogCapture {
public:
    LogCapture()
        : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(256)),
          old_(spdlog::default_logger()) {
        auto logger = std::make_shared<spdlog::logger>("capture", sink_);
        logger->set_pattern("%l %v");
        spdlog::set_default_logger(logger);
    }
    ~LogCapture() { spdlog::set_default_logger(old_); }
    int count(const std::string& needle) const {
        int n = 0;
        for (const auto& line : sink_->last_formatted())
            if (line.find(needle) != std::string::npos) ++n;
        return n;
    }

private:
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
    std::shared_ptr<spdlog::logger> old_;
};

ScaleSettings hid_scale(const std::string& serial) {
    ScaleSettings s;
    s.device_id = "scale:" + serial;
    s.family = "hid";
    return s;
}

std::string path_of(const std::string& serial) { return "/dev/hidraw-" + serial; }

class ScaleEngineTest : public ::testing::Test {
protected:
    ScaleEngineTest() {
        for (const char* serial : {"A", "B", "C", "D", "E"})
            hid_->add_device({path_of(serial), 0x1a2b, 0x3c4d, kScaleUsagePage, serial, "", ""});
        engine_ = ScaleEngine::create({.clock = clock_, .hid = hid_});
    }

    // The next event within a generous bound (the scripted scale answers in ms).
    static std::optional<ScaleEvent> next_event(BroadcastReceiver<ScaleEvent>& rx) {
        auto got = rx.recv_for(5s);
        if (!got.has_value()) return std::nullopt;
        return *got.value;
    }

    std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
    std::shared_ptr<FakeHid> hid_ = std::make_shared<FakeHid>();
    std::shared_ptr<ScaleEngine> engine_;
};

TEST_F(ScaleEngineTest, SubscriptionsShareOneReaderUntilTheLastLetsGo) {
    std::optional<ScaleSubscription> first, second;
    auto a = engine_->subscribe(hid_scale("A"));
    ASSERT_TRUE(a) << a.error().message();
    first.emplace(std::move(*a));
    auto b = engine_->subscribe(hid_scale("A"));
    ASSERT_TRUE(b);
    second.emplace(std::move(*b));
    EXPECT_EQ(hid_->opens_total(path_of("A")), 1);

    first.reset();
    EXPECT_TRUE(engine_->is_active("scale:A"));
    EXPECT_EQ(hid_->open_now(path_of("A")), 1);

    auto rx = second->events_receiver();
    second.reset();  // the last hold
    EXPECT_FALSE(engine_->is_active("scale:A"));
    EXPECT_TRUE(hid_->wait_closed(path_of("A"), 5s));
    // The event channel ends with the reader, not at some later subscribe.
    for (int i = 0; i < 64; ++i) {
        auto got = rx.recv_for(5s);
        if (got.kind == BroadcastRecv<ScaleEvent>::Kind::Closed) return;
        ASSERT_NE(got.kind, BroadcastRecv<ScaleEvent>::Kind::Empty) << "channel still open";
    }
    FAIL() << "channel never closed";
}

TEST_F(ScaleEngineTest, AtMostFourScalesButMoreHoldsOnThem) {
    std::vector<ScaleSubscription> subs;
    for (const char* s : {"A", "B", "C", "D"}) {
        auto sub = engine_->subscribe(hid_scale(s));
        ASSERT_TRUE(sub) << sub.error().message();
        subs.push_back(std::move(*sub));
    }
    auto fifth = engine_->subscribe(hid_scale("E"));
    ASSERT_FALSE(fifth);
    EXPECT_EQ(fifth.error().kind(), ScaleEngineError::Kind::Failed);
    EXPECT_EQ(fifth.error().message(), "同时使用的电子秤已达上限（4 台），请先关掉不用的秤");
    EXPECT_EQ(hid_->opens_total(path_of("E")), 0);

    auto again = engine_->subscribe(hid_scale("B"));
    ASSERT_TRUE(again);
    subs.erase(subs.begin());  // A released: room for E
    auto now_fifth = engine_->subscribe(hid_scale("E"));
    EXPECT_TRUE(now_fifth) << now_fifth.error().message();
}

TEST_F(ScaleEngineTest, BroadcastsOnlyWhenTheTenthGramOrStabilityChanges) {
    auto sub = engine_->subscribe(hid_scale("A"));
    ASSERT_TRUE(sub);
    const std::string p = path_of("A");
    hid_->push(p, hid_report(4, test::kHidGram, -4, 32751));  // 3.2751 g, key 33
    hid_->push(p, hid_report(4, test::kHidGram, -4, 32754));  // 3.2754 g, key 33: cell only
    hid_->push(p, hid_report(3, test::kHidGram, -4, 32754));  // stability changed
    hid_->push(p, hid_report(3, test::kHidGram, -4, 32744));  // 3.2744 g, key 33 again: cell only
    hid_->push(p, hid_report(3, test::kHidGram, -4, 32739));  // 3.2739 g, key 33 (rounds up)
    hid_->push(p, hid_report(3, test::kHidGram, -4, 32649));  // 3.2649 g, key 33
    hid_->push(p, hid_report(3, test::kHidGram, -4, 32549));  // 3.2549 g, key 33
    hid_->push(p, hid_report(3, test::kHidGram, -4, 32449));  // 3.2449 g, key 32

    std::vector<std::pair<double, bool>> seen;
    for (int i = 0; i < 3; ++i) {
        auto ev = next_event(sub->events());
        ASSERT_TRUE(ev);
        ASSERT_EQ(ev->kind, ScaleEvent::Kind::Reading);
        seen.emplace_back(ev->reading.weight_g, ev->reading.stable);
    }
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_DOUBLE_EQ(seen[0].first, 3.2751);
    EXPECT_TRUE(seen[0].second);
    EXPECT_DOUBLE_EQ(seen[1].first, 3.2754);
    EXPECT_FALSE(seen[1].second);
    EXPECT_DOUBLE_EQ(seen[2].first, 3.2449);
    EXPECT_FALSE(sub->events().try_recv().has_value());
    EXPECT_DOUBLE_EQ(engine_->latest_reading("scale:A")->weight_g, 3.2449);
    EXPECT_FALSE(engine_->latest_status("scale:A"));  // never left "ready"
}

TEST(ScaleQuietStart, FiveCharacterTimesAndAtLeastFiftyMilliseconds) {
    struct Case {
        std::uint32_t baud;
        std::uint8_t data_bits;
        const char* parity;
        std::uint8_t stop_bits;
        std::int64_t ms;
    } cases[] = {
        {9600, 8, "none", 1, 50},  // 5.2 ms of characters: the floor
        {1200, 7, "even", 2, 50},  // 45.9 ms
        {300, 8, "none", 1, 167},  // 10 bits a character, rounded up
        {110, 8, "odd", 2, 546},   // 12 bits a character
        {0, 8, "none", 1, 50},     // no speed to go by
    };
    for (const auto& c : cases) {
        ResolvedScalePreset p = *scale_protocols::resolve("generic_ascii");
        p.baud = c.baud;
        p.data_bits = c.data_bits;
        p.parity = c.parity;
        p.stop_bits = c.stop_bits;
        EXPECT_EQ(scale_quiet_start(p).count(), c.ms) << c.baud;
    }
}

// What a line can carry: a frame with more than that waiting after it was
// kept by a relay and sent on in a burst, so it is not the newest.
TEST(ScaleLineCarries, TheLinesRatePlusAnAdaptersHoldAndEightBytes) {
    struct Case {
        std::uint32_t baud;
        std::uint8_t data_bits;
        const char* parity;
        std::chrono::milliseconds elapsed;
        std::size_t most;  // the most bytes it can have carried
    } cases[] = {
        {9600, 8, "none", 0ms, 27},     // 20 ms of 960 characters a second, and 8
        {9600, 8, "none", 100ms, 123},  // 120 ms
        {9600, 7, "even", 0ms, 27},     // 10 bits a character too
        {1200, 8, "none", 0ms, 10},    {115200, 8, "none", 0ms, 238},
    };
    for (const auto& c : cases) {
        ResolvedScalePreset p = *scale_protocols::resolve("generic_ascii");
        p.baud = c.baud;
        p.data_bits = c.data_bits;
        p.parity = c.parity;
        SCOPED_TRACE(std::to_string(c.baud) + " after " + std::to_string(c.elapsed.count()));
        EXPECT_TRUE(scale_line_carries(p, c.most, c.elapsed));
        EXPECT_FALSE(scale_line_carries(p, c.most + 1, c.elapsed));
    }
}

// Which frames after an open may be a relay's backlog, at 9600 baud (27
// bytes at once, 123 within 100 ms): a frame that ends in a burst, or in an
// arrival less than 500 ms after one, however small or slow that arrival.
TEST(ScaleArrivals, AFrameInOrSoonAfterABurstMayBeBacklog) {
    using namespace std::chrono_literals;
    struct Look {
        int at_ms;           // since the open
        std::uint64_t seen;  // bytes since the open
    };
    struct Case {
        const char* name;
        std::vector<Look> looks;
        std::uint64_t end;  // where the frame asked about ends
        bool from_burst;
    } cases[] = {
        {"a frame at the line's pace", {{30, 18}, {80, 36}}, 36, false},
        {"what a line carries in the time", {{100, 123}}, 123, false},
        {"a byte more than that", {{100, 124}}, 124, true},
        {"the last frame of a backlog", {{5, 4096}, {6, 4114}}, 4114, true},
        {"a small piece after a pause in it", {{5, 4096}, {300, 4114}}, 4114, true},
        {"a frame from before the burst", {{30, 18}, {40, 4114}}, 18, false},
        {"a frame half a second after it", {{5, 4096}, {505, 4114}}, 4114, false},
        {"packets at the line's pace", {{200, 190}, {400, 380}, {600, 570}}, 570, false},
        // Counted from it, 50 bytes in 1 ms would be a burst.
        {"a look that found nothing new", {{100, 50}, {300, 50}, {301, 100}}, 100, false},
    };
    const ResolvedScalePreset preset = *scale_protocols::resolve("generic_ascii");
    ASSERT_EQ(preset.baud, 9600u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const MonoTime opened{};
        ScaleArrivals arrivals(opened);
        for (const auto& l : c.looks)
            arrivals.look(preset, l.seen, opened + std::chrono::milliseconds(l.at_ms));
        EXPECT_EQ(arrivals.from_burst(c.end), c.from_burst);
    }
    // Frames are asked about in order: an older arrival is let go.
    ScaleArrivals arrivals(MonoTime{});
    arrivals.look(preset, 4096, MonoTime{} + 5ms);
    arrivals.look(preset, 4114, MonoTime{} + 900ms);
    arrivals.look(preset, 4132, MonoTime{} + 950ms);
    EXPECT_TRUE(arrivals.from_burst(4096));
    EXPECT_FALSE(arrivals.from_burst(4114));
    EXPECT_FALSE(arrivals.from_burst(4132));
}

TEST(ScaleReadingKey, TenthsOfAGramHalfAwayFromZero) {
    struct Case {
        double grams;
        std::int64_t key;
    } cases[] = {
        {1234.54, 12345},
        {1234.56, 12346},
        {1234.51, 12345},
        {0.05, 1},
        {-0.05, -1},
        {-1234.56, -12346},
        {0, 0},
        {std::nan(""), 0},
        {1e30, INT64_MAX},
        {-1e30, INT64_MIN},
        {std::numeric_limits<double>::infinity(), INT64_MAX},
    };
    for (const auto& c : cases) EXPECT_EQ(scale_reading_key(c.grams), c.key) << c.grams;
}

TEST_F(ScaleEngineTest, ThirdFailureInARowReportsErrorOnce) {
    LogCapture log;
    auto sub = engine_->subscribe(hid_scale("A"));
    ASSERT_TRUE(sub);
    const std::string p = path_of("A");
    const auto bad = hid_report(4, 99, 0, 1);  // unknown unit: a parse failure
    hid_->push(p, std::string("I/O error"));
    hid_->push(p, bad);
    hid_->push(p, hid_report(4, test::kHidGram, 0, 10));  // two failures, then good
    auto ev = next_event(sub->events());
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->kind, ScaleEvent::Kind::Reading);  // no status change before it
    EXPECT_EQ(log.count("连续"), 0);

    hid_->push(p, std::string("I/O error"));
    hid_->push(p, bad);
    hid_->push(p, FakeHid::Timeout{});  // time-outs are not failures
    hid_->push(p, bad);
    hid_->push(p, bad);
    hid_->push(p, bad);
    hid_->push(p, hid_report(4, test::kHidGram, 0, 20));
    ev = next_event(sub->events());
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->kind, ScaleEvent::Kind::Status);
    EXPECT_EQ(ev->status, "error");
    ev = next_event(sub->events());
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->kind, ScaleEvent::Kind::Status);
    EXPECT_EQ(ev->status, "ready");
    ev = next_event(sub->events());
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->reading.weight_g, 20);
    EXPECT_EQ(log.count("HID 秤连续解析失败"), 1);
    EXPECT_EQ(log.count("HID 秤读取连续失败"), 0);
    EXPECT_EQ(engine_->latest_status("scale:A"), "ready");
}

// A read answers a weight the scale sent after the read began: a reading kept
// from before (an hour ago, or the press before on a scale that sends on a
// key press) is never the answer, whoever else holds the scale.
TEST_F(ScaleEngineTest, ReadOnceAnswersAReadingSentAfterItBegan) {
    auto sub = engine_->subscribe(hid_scale("A"));
    ASSERT_TRUE(sub);
    const std::string p = path_of("A");
    hid_->push(p, hid_report(4, test::kHidGram, 0, 77));
    ASSERT_TRUE(next_event(sub->events())) << "scripted scale sent nothing";
    clock_->advance(std::chrono::hours{1});
    auto kept = engine_->read_once(hid_scale("A"), 0s);
    ASSERT_FALSE(kept) << "answered the kept " << kept->weight_g << " g";
    EXPECT_EQ(kept.error().kind(), ScaleEngineError::Kind::Timeout);

    // The scale sends again (whenever the read got to wait): that is the answer.
    auto pending =
        std::async(std::launch::async, [&] { return engine_->read_once(hid_scale("A"), 5s); });
    hid_->set_idle_reports(p, {hid_report(4, test::kHidGram, 0, 88)});
    ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
    auto r = pending.get();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->weight_g, 88);
    EXPECT_TRUE(engine_->is_active("scale:A"));  // the other hold keeps it
}

// A scale that streams steadily: its latest reading, when it came within the
// last frame gap, is the weight on it now and answers at once; one from
// longer ago than that does not.
TEST_F(ScaleEngineTest, ASteadyStreamAnswersItsLatestFrameAtOnce) {
    auto sub = engine_->subscribe(hid_scale("A"));
    ASSERT_TRUE(sub);
    for (int g : {11, 12, 13}) {
        clock_->advance(100ms);
        hid_->push(path_of("A"), hid_report(4, test::kHidGram, 0, g));
        ASSERT_TRUE(next_event(sub->events()));
    }
    clock_->advance(50ms);
    auto now = engine_->read_once(hid_scale("A"), 0s);
    ASSERT_TRUE(now) << now.error().message();
    EXPECT_EQ(now->weight_g, 13);
    clock_->advance(100ms);  // 150 ms since the last frame: the stream stopped
    EXPECT_FALSE(engine_->read_once(hid_scale("A"), 0s));
}

// A reader that fails has no current weight: its cell is emptied and a read
// waits for a new reading.
TEST_F(ScaleEngineTest, AFailingReaderForgetsItsReading) {
    auto sub = engine_->subscribe(hid_scale("A"));
    ASSERT_TRUE(sub);
    const std::string p = path_of("A");
    for (int g : {21, 22, 23}) hid_->push(p, hid_report(4, test::kHidGram, 0, g));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(next_event(sub->events()));
    EXPECT_TRUE(engine_->latest_reading("scale:A"));
    for (int i = 0; i < 3; ++i) hid_->push(p, std::string("I/O error"));
    auto ev = next_event(sub->events());
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->status, "error");
    EXPECT_FALSE(engine_->latest_reading("scale:A"));
    EXPECT_FALSE(engine_->read_once(hid_scale("A"), 0s));  // nothing while the status is "error"
}

TEST_F(ScaleEngineTest, ReadOnceTimesOutOnASilentScaleAndClosesIt) {
    auto pending =
        std::async(std::launch::async, [&] { return engine_->read_once(hid_scale("B"), 3s); });
    // Move the engine's clock until the read gives up (bounded).
    for (int i = 0; i < 500 && pending.wait_for(10ms) != std::future_status::ready; ++i)
        clock_->advance(1s);
    ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
    auto r = pending.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ScaleEngineError::Kind::Timeout);
    EXPECT_EQ(r.error().message(), "电子秤没有回应：请确认秤已开机、线已插好，再重试");
    EXPECT_FALSE(engine_->is_active("scale:B"));
    EXPECT_TRUE(hid_->wait_closed(path_of("B"), 5s));
}

TEST_F(ScaleEngineTest, FailedStartsLeaveNothingBehind) {
    struct Case {
        std::string name;
        ScaleSettings scale;
        std::string want_start;  // the error message starts with this
    };
    ScaleSettings unknown_protocol;
    unknown_protocol.device_id = "scale-ser:x";
    unknown_protocol.protocol = "Mettler ";
    ScaleSettings upper_hid = hid_scale("A");
    upper_hid.family = "HID";  // not exactly "hid": a serial scale on its (empty) port
    ScaleSettings spaced_nci;
    spaced_nci.device_id = "scale-ser:y";
    spaced_nci.protocol = " nci ";
    spaced_nci.port = "/nonexistent/ttyNCI";
    std::vector<Case> cases = {
        {"unknown protocol", unknown_protocol,
         "这台秤的协议设置无法识别（Mettler ），请在 Hub 里重新选择协议"},
        {"upper-case family is serial", upper_hid,
         "电子秤无响应（可能已拔出或被其他程序占用：No such file"},
        {"spaced nci resolves, port missing", spaced_nci,
         "电子秤无响应（可能已拔出或被其他程序占用：No such file"},
        {"unknown HID scale", hid_scale("Z"), "找不到该电子秤"},
    };
    for (const auto& c : cases) {
        auto sub = engine_->subscribe(c.scale);
        ASSERT_FALSE(sub) << c.name;
        EXPECT_EQ(sub.error().kind(), ScaleEngineError::Kind::Failed) << c.name;
        EXPECT_EQ(sub.error().message().rfind(c.want_start, 0), 0u)
            << c.name << ": " << sub.error().message();
        EXPECT_FALSE(engine_->is_active(c.scale.device_id)) << c.name;
    }
    EXPECT_EQ(hid_->opens_total(path_of("A")), 0);
}

// Only a port that another reader or program holds answers Busy ("held by
// another program"); the other ways a serial open fails say what they are.
TEST(SerialOpenError, OnlyABusyPortIsBusy) {
    using E = ScaleEngineError::Kind;
    struct Case {
        std::string name;
        ScaleError error;
        E kind;
        std::string message;
    } cases[] = {
        {"held (EBUSY)", ScaleError::open_failed("Device or resource busy", EBUSY), E::Busy,
         "电子秤串口被其他程序占用了（Device or resource busy），请先关掉占用它的程序再试"},
        {"permission (EACCES)", ScaleError::open_failed("Permission denied", EACCES), E::Failed,
         "没有权限打开电子秤串口（Permission denied），请让当前用户可以读写这个串口（例如加入 "
         "dialout 组）后重试"},
        {"permission (EPERM)", ScaleError::open_failed("Operation not permitted", EPERM), E::Failed,
         "没有权限打开电子秤串口（Operation not "
         "permitted），请让当前用户可以读写这个串口（例如加入 "
         "dialout 组）后重试"},
        {"settings refused (EINVAL)",
         ScaleError::line_refused("9600 7E1 /dev/pts/5：Invalid argument", EINVAL), E::Failed,
         "电子秤串口不接受这台秤的线路设置（9600 7E1 /dev/pts/5：Invalid argument），请在 Hub "
         "里核对波特率、数据位、校验和停止位后重试"},
        {"missing (ENOENT)", ScaleError::open_failed("No such file or directory", ENOENT),
         E::Failed,
         "电子秤无响应（可能已拔出或被其他程序占用：No such file or "
         "directory），请重新插拔后点重新搜"
         "索"},
        // A text that merely mentions "busy" is not a busy port.
        {"busy only in the text", ScaleError::open_failed("unsupported baud rate (busy)"),
         E::Failed,
         "电子秤无响应（可能已拔出或被其他程序占用：unsupported baud rate "
         "(busy)），请重新插拔后点重"
         "新搜索"},
    };
    for (const Case& c : cases) {
        ScaleEngineError got = serial_open_error(c.error);
        EXPECT_EQ(got.kind(), c.kind) << c.name;
        EXPECT_EQ(got.message(), c.message) << c.name;
    }
}

// Subscribers that come and go from several threads always end up with a
// running reader that delivers readings, never a stopping one.
TEST_F(ScaleEngineTest, JoinersNeverLandOnAStoppingReader) {
    // Alternating weights: a running reader keeps broadcasting.
    hid_->set_idle_reports(
        path_of("C"), {hid_report(4, test::kHidGram, 0, 5), hid_report(4, test::kHidGram, 0, 6)});
    constexpr int kThreads = 4, kCycles = 40;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kCycles; ++i) {
                auto sub = engine_->subscribe(hid_scale("C"));
                // A reader that was stopping would send a reading at most.
                bool live = sub.has_value();
                for (int k = 0; live && k < 3; ++k) live = sub->events().recv_for(5s).has_value();
                if (!live) ++failures;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_FALSE(engine_->is_active("scale:C"));
    EXPECT_TRUE(hid_->wait_closed(path_of("C"), 5s));
}

}  // namespace
}  // namespace plenwarth
