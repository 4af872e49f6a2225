/*
 * Exercises live weight previews: the JSON payload, the rounding to tenths of a gram, and the
 * threads that follow a scale and emit events to a sink. Each running preview shares ownership of
 * the sink, so the tests learn from its use count when a thread has ended, and wait on a condition
 * variable for events. A stopped or orphaned preview must give up its slot and let the scale's
 * reader close. Weights come from a fake HID device whose reports can be changed while a preview
 * runs.
 */
#include "commands/scale_preview.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "commands/scale_commands.hpp"
#include "devices/scale_engine.hpp"
#include "support/core/sandbox.hpp"
#include "unit/commands/inline_executor.hpp"
#include "unit/devices/fake_hid.hpp"

namespace plenwarth::commands {
namespace {

using namespace std::chrono_literals;

using test::InlineExecutor;

// Records what the page would receive; can be told to refuse delivery.
class RecordingSink final : public EventSink {
public:
    // Runs on a preview's thread while the test thread may be waiting or counting, hence the lock.
    // A refused event is neither stored nor announced.
    std::expected<void, std::string> emit(std::string_view event,
                                          const nlohmann::ordered_json& payload) override {
        std::lock_guard lock(mu_);
        if (refuse_) return std::unexpected("window closed");
        EXPECT_EQ(event, "scale-preview");
        events_.push_back(payload);
        cv_.notify_all();
        return {};
    }
    // Waits (bounded) until an event satisfies `pred`; returns it.
    std::optional<nlohmann::ordered_json> wait_for(
        const std::function<bool(const nlohmann::ordered_json&)>& pred,
        std::chrono::milliseconds limit = 5s) {
        std::unique_lock lock(mu_);
        std::optional<nlohmann::ordered_json> hit;
        // Each wake-up scans from the oldest event, so one that arrived before the call counts too
        // and the earliest match wins. `pred` runs with mu_ held and must not call back into the
        // sink. On timeout `hit` stays empty.
        cv_.wait_for(lock, limit, [&] {
            for (const auto& e : events_)
                if (pred(e)) {
                    hit = e;
                    return true;
                }
            return false;
        });
        return hit;
    }
    std::size_t count() {
        std::lock_guard lock(mu_);
        return events_.size();
    }
    void refuse() {
        std::lock_guard lock(mu_);
        refuse_ = true;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<nlohmann::ordered_json> events_;
    bool refuse_ = false;
};

// Waits (bounded) until only the test holds the sink: every preview thread
// that used it has ended.
bool threads_gone(const std::shared_ptr<RecordingSink>& sink, long holders = 1) {
    // At most 500 waits of 10 ms, about 5 s. `holders` counts the test's own sink_ plus one for
    // each preview expected to go on running, so 2 means exactly one thread remains.
    for (int i = 0; i < 500 && sink.use_count() > holders; ++i) std::this_thread::sleep_for(10ms);
    return sink.use_count() == holders;
}

TEST(PreviewPayload, KeysAndTenths) {
    // Without a reading or status the keys are still sent, with null as their value.
    EXPECT_EQ(preview_payload("scale:A", std::nullopt, std::nullopt).dump(),
              R"({"device_id":"scale:A","stable":null,"status":null,"unit":null,"weight_g":null})");
    ScaleReading r{100.5, "g", true};
    EXPECT_EQ(
        preview_payload("scale:A", r, std::string("ready")).dump(),
        R"({"device_id":"scale:A","stable":true,"status":"ready","unit":"g","weight_g":100.5})");
    r.weight_g = std::numeric_limits<double>::infinity();
    // JSON has no infinity. A stored infinite double would print as null yet still be a number
    // inside, so is_null shows that the payload builder replaced it.
    EXPECT_TRUE(preview_payload("s", r, std::nullopt)["weight_g"].is_null());

    struct Case {
        double grams;
        std::int64_t tenths;
    };
    // Halves round away from zero: 0.05 g is 0.5 tenths and gives 1, -0.05 gives -1, while 100.04
    // g is 1000.4 tenths and gives 1000. Not-a-number gives 0, and values beyond the int64 range
    // stop at its ends, since a plain cast of either would be undefined.
    const Case cases[] = {
        {100.04, 1000},
        {100.06, 1001},
        {100.01, 1000},
        {0.05, 1},
        {-0.05, -1},
        {-100.06, -1001},
        {std::numeric_limits<double>::quiet_NaN(), 0},
        {1e300, std::numeric_limits<std::int64_t>::max()},
        {-1e300, std::numeric_limits<std::int64_t>::min()},
    };
    for (const auto& c : cases) EXPECT_EQ(weight_tenths(c.grams), c.tenths) << c.grams;
}

class ScalePreviewTest : public test::SandboxTest {
protected:
    ScalePreviewTest() {
        for (const char* s : {"A", "B"}) {
            hid_->add_device(
                {std::string("/dev/hidraw-") + s, 0x1a2b, 0x3c4d, kScaleUsagePage, s, "", ""});
            ScaleEntry e;
            e.device_id = std::string("scale:") + s;
            e.name = s;
            e.family = "hid";
            store_->write([&](HubConfig& c) { c.scales.push_back(e); });
        }
        engine_ = ScaleEngine::create({.hid = hid_});
    }

    std::shared_ptr<LockedConfigStore> store_ = std::make_shared<LockedConfigStore>(HubConfig{});
    std::shared_ptr<test::FakeHid> hid_ = std::make_shared<test::FakeHid>();
    std::shared_ptr<ScaleEngine> engine_;
    std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
    // Declared after the store, engine and sink, so it is destroyed before them.
    ScalePreviews previews_{10ms};
    InlineExecutor exec_;
};

TEST_F(ScalePreviewTest, FirstEventAtOnceThenOnlyOnChange) {
    ASSERT_TRUE(previews_.start(*store_, engine_, exec_, sink_, "scale:A"));
    // No reports have been set for the device yet, so the first event must not wait for a weight.
    auto first = sink_->wait_for([](const auto&) { return true; });
    ASSERT_TRUE(first);
    EXPECT_EQ((*first)["device_id"], "scale:A");

    // The value is 1000 with exponent -1, so 1000 / 10 = 100.0 g.
    hid_->set_idle_reports("/dev/hidraw-A",
                           {test::hid_report(4, test::kHidGram, -1, 1000)});  // 100.0 g
    auto weighed = sink_->wait_for([](const auto& e) { return e["weight_g"] == 100.0; });
    ASSERT_TRUE(weighed);
    EXPECT_EQ((*weighed)["stable"], true);
    EXPECT_EQ((*weighed)["unit"], "g");

    // A steady scale: silence over many passes once the status has settled.
    std::this_thread::sleep_for(100ms);
    // Counted only after the first pause, so late status changes are not mistaken for repeats of
    // an unchanged weight.
    auto settled = sink_->count();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(sink_->count(), settled);

    ASSERT_TRUE(previews_.stop("scale:A"));
    EXPECT_FALSE(previews_.has_slot("scale:A"));
    EXPECT_TRUE(threads_gone(sink_));
    EXPECT_TRUE(hid_->wait_closed("/dev/hidraw-A", 5s)) << "the last release stops the reader";
    EXPECT_TRUE(previews_.stop("scale:A")) << "stopping again succeeds";
}

TEST_F(ScalePreviewTest, RestartKeepsOneThreadAndOneReader) {
    hid_->set_idle_reports("/dev/hidraw-A", {test::hid_report(4, test::kHidGram, 0, 5)});
    ASSERT_TRUE(previews_.start(*store_, engine_, exec_, sink_, "scale:A"));
    // Waits for a weight so that the reader is known to be open before the restart; otherwise the
    // open count below would say little.
    ASSERT_TRUE(sink_->wait_for([](const auto& e) { return !e["weight_g"].is_null(); }));
    ASSERT_TRUE(previews_.start(*store_, engine_, exec_, sink_, "scale:A"));
    EXPECT_TRUE(threads_gone(sink_, 2)) << "the replaced preview thread ends; exactly one remains";
    EXPECT_EQ(hid_->opens_total("/dev/hidraw-A"), 1) << "the scale's reader was not restarted";
    EXPECT_TRUE(previews_.has_slot("scale:A"));
    previews_.stop("scale:A");
    EXPECT_TRUE(threads_gone(sink_));
}

TEST_F(ScalePreviewTest, UnknownIdOrRefusalLeavesRunningPreviews) {
    ASSERT_TRUE(previews_.start(*store_, engine_, exec_, sink_, "scale:A"));
    auto r = previews_.start(*store_, engine_, exec_, sink_, "scale:Z");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "找不到这台电子秤，请先添加这台秤");

    hid_->fail_open("/dev/hidraw-B", "device busy");
    // The open failure comes back from start itself. It leaves no slot for B, and the preview of A
    // goes on.
    auto refused = previews_.start(*store_, engine_, exec_, sink_, "scale:B");
    ASSERT_FALSE(refused);
    EXPECT_FALSE(refused.error().empty());
    EXPECT_FALSE(previews_.has_slot("scale:B"));
    EXPECT_TRUE(previews_.has_slot("scale:A"));
    previews_.stop("scale:A");
    EXPECT_TRUE(threads_gone(sink_));
}

TEST_F(ScalePreviewTest, OrphanedPreviewReleasesItsScale) {
    // With delivery refused the preview must end by itself, without a stop call. The slot is
    // checked only after the thread has gone, since it may stand until then.
    sink_->refuse();
    ASSERT_TRUE(previews_.start(*store_, engine_, exec_, sink_, "scale:A"));
    EXPECT_TRUE(threads_gone(sink_));
    EXPECT_FALSE(previews_.has_slot("scale:A"));
    EXPECT_TRUE(hid_->wait_closed("/dev/hidraw-A", 5s));
    EXPECT_FALSE(engine_->is_active("scale:A"));
}

TEST_F(ScalePreviewTest, CommandRows) {
    auto previews = std::make_shared<ScalePreviews>(10ms);
    // The rows get their sink from a callable. It returns a copy of sink_, so a running preview
    // still raises the use count that threads_gone reads.
    auto rows = preview_commands(
        {store_, engine_, previews, [this] { return std::shared_ptr<EventSink>(sink_); }});
    ASSERT_EQ(rows.size(), 2U);
    EXPECT_EQ(rows[0].name, "cmd_start_scale_preview");
    EXPECT_EQ(rows[0].kind, CommandKind::Async);
    EXPECT_EQ(rows[1].name, "cmd_stop_scale_preview");
    EXPECT_EQ(rows[1].kind, CommandKind::Sync);
    auto r = rows[0].async(exec_, {{"deviceId", "scale:A"}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->is_null());
    ASSERT_TRUE(rows[1].sync({{"deviceId", "scale:A"}}));
    EXPECT_TRUE(threads_gone(sink_));
}

}  // namespace
}  // namespace plenwarth::commands
