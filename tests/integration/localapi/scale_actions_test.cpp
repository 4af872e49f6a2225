// Scale actions end to end: a local API server on loopback, real WebSocket
// pages, and a scale on the far side of a socat pseudo-terminal pair.
//
// Readings are written by the test only after a stream has started and carry
// distinct weights (the engine broadcasts a reading only when it changes), so
// every page must see each of them exactly once, in order.
#include "localapi/scale_actions.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "devices/scale_serial.hpp"
#include "state/scale_stream_slot.hpp"
#include "support/core/loop_test_util.hpp"
#include "support/core/sandbox.hpp"
#include "support/core/test_station.hpp"
#include "support/devices/socat_pty.hpp"

namespace plenwarth {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::FarEnd;
using test::SocatPty;

// One generic ASCII frame: stable, in kg.
std::string frame_kg(double kg) { return fmt::format("ST,GS,+{:8.3f}kg\r\n", kg); }

// A paired page, with the weights of its "scale.weight" events.
class Page {
public:
    explicit Page(const test::TestStation& station) : page_(station.page()) {}

    json call(const std::string& action, json params = nullptr) {
        return page_->call(action, std::move(params));
    }
    json next_event(const std::string& name) { return page_->next_event(name); }

    // The weights of the next `n` "scale.weight" events, checking their device id.
    std::vector<double> weights(std::size_t n, const std::string& device_id) {
        std::vector<double> out;
        for (std::size_t i = 0; i < n; ++i) {
            json d = next_event("scale.weight");
            if (d.is_null()) break;
            EXPECT_EQ(d["device_id"], device_id);
            EXPECT_EQ(d["unit"], "kg");
            EXPECT_EQ(d["stable"], true);
            out.push_back(d["weight_g"].get<double>());
        }
        return out;
    }

    void drop() { page_->ws().drop(); }

private:
    std::unique_ptr<test::TestPage> page_;
};

void expect_weights(const std::vector<double>& got, const std::vector<double>& want_g) {
    ASSERT_EQ(got.size(), want_g.size());
    for (std::size_t i = 0; i < got.size(); ++i)
        EXPECT_NEAR(got[i], want_g[i], 1e-3) << "event " << i;
}

class ScaleActionsWsTest : public test::SandboxTest {
protected:
    void SetUp() override {
        pty_ = std::make_unique<SocatPty>(dir_.path());
        ASSERT_TRUE(pty_->ready()) << "socat did not start";
        far_ = std::make_unique<FarEnd>(pty_->scale_path());
        ASSERT_TRUE(far_->ok());

        test::TestStationOptions o;
        o.home = home();
        HubConfig& cfg = o.config;
        ScaleEntry e;
        e.device_id = id_ = "scale-ser:" + pty_->station_path();
        e.name = "Desk scale";
        e.port = pty_->station_path();
        e.protocol = "generic_ascii";
        e.is_default = true;
        cfg.scales.push_back(e);
        ScaleEntry other = e;
        other.device_id = "scale-ser:/nonexistent/ttyOther";
        other.name = "Other";
        other.port = "/nonexistent/ttyOther";
        other.is_default = false;
        cfg.scales.push_back(other);
        entry_ = e;
        auto started = test::TestStation::start(std::move(o));
        ASSERT_TRUE(started) << started.error();
        station_ = std::move(*started);
        state_ = station_->state();
    }
    void TearDown() override {
        if (station_) station_->stop();
        if (state_) {
            EXPECT_TRUE(state_->tasks.wait_idle(5s)) << "a forwarder outlived its slot";
        }
    }

    json dev() const { return {{"device_id", id_}}; }
    std::uint32_t holders() const {
        auto slots = state_->scale_slots.get();
        auto it = slots.find(id_);
        return it == slots.end() ? 0 : it->second->holders;
    }
    // One frame, then the time it takes on the scale's 9600 baud line: frames
    // that come faster were kept by a relay, and only the newest of them is a
    // reading.
    void send_kg(double kg) {
        ASSERT_TRUE(far_->write(frame_kg(kg)));
        std::this_thread::sleep_for(25ms);
    }
    // What a streaming scale sends first into a port that has just opened:
    // the end of the frame it was part-way through. It gives no reading
    // whenever it comes: at once it is dropped through the frame end, after a
    // quiet spell it is an empty line.
    void send_tail() { ASSERT_TRUE(far_->write("\r\n")); }

    test::TempDir dir_;
    std::unique_ptr<SocatPty> pty_;
    std::unique_ptr<FarEnd> far_;
    std::string id_;
    ScaleEntry entry_;
    std::unique_ptr<test::TestStation> station_;
    std::shared_ptr<HubState> state_;
};

TEST_F(ScaleActionsWsTest, ReadTimesOutOnASilentScaleThenReadsAWeight) {
    Page page(*station_);
    // Nothing has been written yet: the shortest time-out, 500 ms, then SCALE_TIMEOUT.
    const auto t0 = std::chrono::steady_clock::now();
    auto silent = page.call("scale.read", {{"device_id", id_}, {"timeout_ms", 500}});
    const auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(silent["error"]["code"], "SCALE_TIMEOUT") << silent.dump();
    EXPECT_EQ(silent["error"]["message"], "电子秤没有回应：请确认秤已开机、线已插好，再重试");
    EXPECT_GE(waited, 450ms);
    EXPECT_LT(waited, 4500ms);  // not the 5000 ms default
    EXPECT_TRUE(test::eventually([&] { return !state_->scale_engine->is_active(id_); }, 5s, 10ms));

    std::atomic<bool> stop{false};
    std::thread scale([&] {
        for (int i = 0; i < 400 && !stop; ++i) {
            far_->write(frame_kg(1.234));
            std::this_thread::sleep_for(25ms);
        }
    });
    auto read = page.call("scale.read", {{"device_id", id_}});
    stop = true;
    scale.join();
    ASSERT_EQ(read["ok"], true) << read.dump();
    EXPECT_EQ(read["data"].dump(), R"({"stable":true,"unit":"kg","weight_g":1234.0})");
    // A one-shot read takes no slot and leaves the scale closed.
    EXPECT_EQ(holders(), 0u);
    EXPECT_FALSE(state_->scale_engine->is_active(id_));
    EXPECT_EQ(state_->tasks.running(), 0u);
}

TEST_F(ScaleActionsWsTest, ListSaysReadyOnlyWhileTheScaleStreams) {
    Page page(*station_);
    auto states = [&] {
        auto r = page.call("scale.list");
        EXPECT_EQ(r["ok"], true) << r.dump();
        std::vector<std::string> out;
        for (const auto& s : r["data"]["scales"]) out.push_back(s["state"]);
        return out;
    };
    using V = std::vector<std::string>;
    EXPECT_EQ(states(), (V{"unknown", "unknown"}));
    EXPECT_EQ(page.call("scale.stream.start", dev())["data"], json({{"streaming", true}}));
    EXPECT_EQ(states(), (V{"ready", "unknown"}));
    send_tail();
    send_kg(2.5);
    expect_weights(page.weights(1, id_), {2500});
    // A one-shot read of a streaming scale answers from the running reader,
    // with a frame the scale sent after the read began (not the kept 2.5 kg).
    std::atomic<bool> stop{false};
    std::thread scale([&] {
        std::this_thread::sleep_for(300ms);  // the weight changes after the read began
        for (int i = 0; i < 200 && !stop; ++i) {
            far_->write(frame_kg(2.6));
            std::this_thread::sleep_for(25ms);
        }
    });
    auto read = page.call("scale.read", {{"device_id", id_}, {"timeout_ms", 30000}});
    stop = true;
    scale.join();
    EXPECT_NEAR(read["data"]["weight_g"].get<double>(), 2600, 1e-3) << read.dump();
    EXPECT_EQ(page.call("scale.stream.stop", dev())["data"], json({{"streaming", false}}));
    EXPECT_EQ(states(), (V{"unknown", "unknown"}));
}

TEST_F(ScaleActionsWsTest, TwoPagesShareOneSlotAndOneForwarder) {
    Page a(*station_), b(*station_);
    ASSERT_EQ(a.call("scale.stream.start", dev())["ok"], true);
    ASSERT_EQ(b.call("scale.stream.start", dev())["ok"], true);
    EXPECT_EQ(state_->scale_slots.get().size(), 1u);
    EXPECT_EQ(holders(), 2u);
    EXPECT_EQ(state_->tasks.running(), 1u);  // one forwarder

    send_tail();
    send_kg(1.001);
    send_kg(1.002);
    send_kg(1.003);
    for (Page* p : {&a, &b}) expect_weights(p->weights(3, id_), {1001, 1002, 1003});

    // The first stop keeps the stream running for the other page.
    EXPECT_EQ(a.call("scale.stream.stop", dev())["data"], json({{"streaming", false}}));
    EXPECT_EQ(holders(), 1u);
    EXPECT_TRUE(state_->scale_engine->is_active(id_));
    send_kg(1.004);
    send_kg(1.005);
    for (Page* p : {&a, &b}) expect_weights(p->weights(2, id_), {1004, 1005});
    EXPECT_EQ(state_->tasks.running(), 1u);

    // The second stop ends it: no slot, the scale closes, the forwarder ends.
    EXPECT_EQ(b.call("scale.stream.stop", dev())["data"], json({{"streaming", false}}));
    EXPECT_EQ(holders(), 0u);
    EXPECT_FALSE(state_->scale_engine->is_active(id_));
    EXPECT_TRUE(state_->tasks.wait_idle(5s));
}

// The desktop preview (another consumer of the engine) keeps the scale's
// reader alive while a page stops and starts its stream again: the new stream
// must not add a second forwarder beside a lingering first one.
TEST_F(ScaleActionsWsTest, RestartWhileAnotherConsumerKeepsTheScaleOpenGivesOneEventPerReading) {
    auto preview = state_->scale_engine->subscribe(scale_settings_from(entry_));
    ASSERT_TRUE(preview) << preview.error().message();
    Page a(*station_), b(*station_);
    ASSERT_EQ(a.call("scale.stream.start", dev())["ok"], true);
    send_tail();
    send_kg(3.001);
    for (Page* p : {&a, &b}) expect_weights(p->weights(1, id_), {3001});

    EXPECT_EQ(a.call("scale.stream.stop", dev())["data"], json({{"streaming", false}}));
    EXPECT_EQ(holders(), 0u);
    EXPECT_TRUE(state_->scale_engine->is_active(id_));  // the preview holds it
    ASSERT_EQ(a.call("scale.stream.start", dev())["ok"], true);
    send_kg(3.002);
    send_kg(3.003);
    send_kg(3.004);
    for (Page* p : {&a, &b}) expect_weights(p->weights(3, id_), {3002, 3003, 3004});
    // The first forwarder has ended with its slot; only the new one remains.
    EXPECT_TRUE(test::eventually([&] { return state_->tasks.running() == 1; }, 5s, 10ms));

    // Once more after that forwarder has certainly gone.
    EXPECT_EQ(a.call("scale.stream.stop", dev())["ok"], true);
    EXPECT_TRUE(state_->tasks.wait_idle(5s));
    ASSERT_EQ(a.call("scale.stream.start", dev())["ok"], true);
    send_kg(3.005);
    send_kg(3.006);
    for (Page* p : {&a, &b}) expect_weights(p->weights(2, id_), {3005, 3006});
    EXPECT_EQ(state_->tasks.running(), 1u);

    EXPECT_EQ(a.call("scale.stream.stop", dev())["ok"], true);
    EXPECT_TRUE(state_->tasks.wait_idle(5s));
    EXPECT_TRUE(state_->scale_engine->is_active(id_));
    preview = std::unexpected(ScaleEngineError::timeout());  // the preview ends
    EXPECT_FALSE(state_->scale_engine->is_active(id_));
}

TEST_F(ScaleActionsWsTest, APageThatStartedTwiceAndVanishesReleasesBothHolds) {
    Page a(*station_);
    ASSERT_EQ(a.call("scale.stream.start", dev())["ok"], true);
    ASSERT_EQ(a.call("scale.stream.start", dev())["ok"], true);
    EXPECT_EQ(holders(), 2u);
    EXPECT_EQ(state_->tasks.running(), 1u);
    a.drop();  // no close frame: the socket just goes
    EXPECT_TRUE(test::eventually([&] { return holders() == 0; }, 5s, 10ms));
    EXPECT_TRUE(state_->scale_slots.get().empty());
    // The engine's reading thread ends on its own once the last hold is gone.
    EXPECT_TRUE(test::eventually([&] { return !state_->scale_engine->is_active(id_); }, 5s, 10ms));
    EXPECT_TRUE(state_->tasks.wait_idle(5s));
}

TEST_F(ScaleActionsWsTest, StopOfANeverStartedScaleLeavesOtherPagesAlone) {
    Page a(*station_), b(*station_);
    ASSERT_EQ(a.call("scale.stream.start", dev())["ok"], true);
    // b never started it, nor ever started the unconfigured id.
    EXPECT_EQ(b.call("scale.stream.stop", dev())["data"], json({{"streaming", false}}));
    EXPECT_EQ(b.call("scale.stream.stop", {{"device_id", "scale:none"}})["data"],
              json({{"streaming", false}}));
    EXPECT_EQ(holders(), 1u);
    send_tail();
    send_kg(4.001);
    expect_weights(a.weights(1, id_), {4001});
    // a started it once; a second stop has nothing left to release.
    EXPECT_EQ(a.call("scale.stream.stop", dev())["ok"], true);
    EXPECT_EQ(a.call("scale.stream.stop", dev())["data"], json({{"streaming", false}}));
    EXPECT_EQ(holders(), 0u);
}

TEST_F(ScaleActionsWsTest, AHeldPortAnswersScaleBusyAndLeavesNoSlot) {
    auto held =
        SerialScaleDevice::open(pty_->station_path(), *scale_protocols::resolve("generic_ascii"));
    ASSERT_TRUE(held) << held.error().message();
    Page a(*station_);
    auto r = a.call("scale.stream.start", dev());
    EXPECT_EQ(r["error"]["code"], "SCALE_BUSY") << r.dump();
    EXPECT_EQ(r["error"]["message"],
              "电子秤串口被其他程序占用了（Device or resource busy），请先关掉占用它的程序再试");
    EXPECT_TRUE(state_->scale_slots.get().empty());
    EXPECT_FALSE(state_->scale_engine->is_active(id_));
    EXPECT_EQ(state_->tasks.running(), 0u);
    // No hold was recorded for the page either: once the port is free, one
    // start and one stop leave nothing behind.
    held = std::unexpected(ScaleError::open_failed("released"));
    ASSERT_EQ(a.call("scale.stream.start", dev())["ok"], true);
    EXPECT_EQ(a.call("scale.stream.stop", dev())["ok"], true);
    EXPECT_EQ(holders(), 0u);
}

TEST_F(ScaleActionsWsTest, AStatusChangeReachesEveryPage) {
    Page streaming(*station_), watching(*station_);
    ASSERT_EQ(streaming.call("scale.stream.start", dev())["ok"], true);
    watching.call("scale.list");  // subscribed to the bus and authorised
    send_tail();
    send_kg(5.001);
    expect_weights(streaming.weights(1, id_), {5001});
    // The cable is pulled: three failed reads in a row make the status "error".
    far_.reset();
    pty_->unplug();
    for (Page* p : {&streaming, &watching}) {
        json d = p->next_event("device.status_changed");
        EXPECT_EQ(d, json({{"device_id", id_}, {"state", "error"}}));
    }
    EXPECT_EQ(streaming.call("scale.stream.stop", dev())["ok"], true);
}

TEST_F(ScaleActionsWsTest, SlowActionsOfEightPagesLeaveANinthPageServed) {
    // Eight pages each wait on the silent scale (3 s each, more pages than
    // the pool keeps threads); a ninth asks for the printer list meanwhile.
    std::vector<std::unique_ptr<Page>> waiting;
    for (int i = 0; i < 8; ++i) {
        waiting.push_back(std::make_unique<Page>(*station_));
        ASSERT_EQ(waiting.back()->call("scale.list")["ok"], true);
    }
    std::vector<std::chrono::steady_clock::time_point> answered(8);
    std::vector<std::thread> readers;
    for (int i = 0; i < 8; ++i)
        readers.emplace_back([&, i] {
            auto r = waiting[i]->call("scale.read", {{"device_id", id_}, {"timeout_ms", 3000}});
            answered[i] = std::chrono::steady_clock::now();
            EXPECT_EQ(r["error"]["code"], "SCALE_TIMEOUT") << r.dump();
        });
    std::this_thread::sleep_for(500ms);  // the eight reads are in work
    Page ninth(*station_);
    auto list = ninth.call("printer.list");
    const auto ninth_answered = std::chrono::steady_clock::now();
    for (auto& t : readers) t.join();
    EXPECT_EQ(list["ok"], true) << list.dump();
    for (int i = 0; i < 8; ++i)
        EXPECT_LT(ninth_answered, answered[i]) << "the ninth page waited for slow read " << i;
}

}  // namespace
}  // namespace plenwarth
