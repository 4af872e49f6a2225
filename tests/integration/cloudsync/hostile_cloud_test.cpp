// The station against a hostile or broken cloud (the fake cloud over HTTPS
// and WSS with its scripted faults, on 127.0.0.1): deeply nested answers and
// frames, a flood of frames, oversized and endless chunked answers, and a
// realtime server gone silent. After each, the station is up, its heap has
// not grown with what the cloud sent, and its paired page is served.
//
// Each fault runs the station's own cloud routine (the log pull's poll, the
// warehouse job read, a realtime channel) against the fake while the local
// API serves; every wait is bounded.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "base/json_io.hpp"
#include "cloud/realtime.hpp"
#include "cloud/sb_client.hpp"
#include "cloudsync/log_pull_task.hpp"
#include "fakecloud/fake_diag.hpp"
#include "fakecloud/fake_wes.hpp"
#include "jobs/print_realtime.hpp"
#include "jobs/wes_claim.hpp"
#include "support/core/heap_in_use.hpp"
#include "support/core/log_capture.hpp"
#include "support/core/test_station.hpp"

namespace plenwarth {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::FakeCloud;
using test::FakeResponse;
using test::Fault;
using test::heap_in_use;

constexpr const char* kKey = "anon-key";
constexpr const char* kRow = "row-1";
constexpr const char* kProof = "proof-1";
constexpr const char* kOrg = "org-1";

std::string nested_arrays(std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

class HostileCloudTest : public ::testing::Test {
protected:
    void SetUp() override {
        cloud_.set_credentials({.key = kKey});
        test::TestStationOptions opts;
        opts.config.hub.hub_id = "hub-local-1";
        opts.config.cloud = cloud_.section(
            {.key = kKey, .organization_id = kOrg, .hub_row_id = kRow, .enabled = true});
        auto station = test::TestStation::start(std::move(opts));
        ASSERT_TRUE(station) << station.error();
        station_ = std::move(*station);
        page_ = station_->page();
        BindingEntry e;
        e.local_key = kRow;
        e.hub_row_id = kRow;
        e.origin = "https://site.example";
        e.brand = "trevolan";
        e.org_id = kOrg;
        e.device_token_hash = kProof;
        e.api_base = cloud_.base_url();
        e.state = BindingState::Active;
        ASSERT_TRUE(
            station_->state()->bindings.write([&](BindingsStore& s) { return s.upsert(e); }));
        ASSERT_TRUE(serving());
        heap_before_ = heap_in_use();
    }
    void TearDown() override {
        // Whatever the cloud did: the station is up and serves its paired page.
        EXPECT_TRUE(serving());
        // ...and holds nothing of what it was sent (the fake itself keeps a
        // few copies of its scripted answers).
        const std::size_t now = heap_in_use();
        EXPECT_LT(now > heap_before_ ? now - heap_before_ : 0, kHeapSlack)
            << "heap grew from " << heap_before_ << " to " << now;
    }

    // A token action answered on the paired page's connection.
    bool serving() {
        auto r = page_->call("hub.bindings_list");
        return r.is_object() && r["ok"] == true;
    }
    cloud::SbClient client() const {
        return cloud::SbClient::make(cloud_.base_url(), kKey, kOrg).value();
    }
    // A realtime channel of print jobs, joined.
    std::unique_ptr<cloud::PhxSocket> join_print_jobs(std::size_t max_message) {
        auto conn = cloud::realtime_connector(max_message)(
            cloud::realtime_url(cloud_.base_url(), kKey), 5s, {});
        EXPECT_TRUE(conn) << conn.error().text;
        if (!conn) return nullptr;
        auto sock = std::move(*conn);
        EXPECT_FALSE(
            sock->send_text(cloud::phx_join_message(cloud::print_jobs_subscription(kOrg))));
        auto joined = cloud::phx_await_join(*sock, *system_clock(), 5s);
        EXPECT_EQ(joined.kind, cloud::PhxJoinResult::Kind::Joined);
        return sock;
    }

    // The next frame of a joined channel, waiting at most `wait`.
    static cloud::PhxEvent next_event(cloud::PhxSocket& sock, std::string_view topic,
                                      std::chrono::milliseconds wait = 5s) {
        const auto& clock = *system_clock();
        return cloud::phx_next(sock, clock, clock.mono() + wait, {}, topic);
    }

    static constexpr std::size_t kHeapSlack = 48u << 20;

    test::ScopedEnv ca_{"SSL_CERT_FILE", FakeCloud::ca_file().string()};
    FakeCloud cloud_;
    test::FakeDiag diag_{cloud_, {.key = kKey, .device_proof = kProof}};
    test::FakeWes wes_{cloud_};
    std::unique_ptr<test::TestStation> station_;
    std::unique_ptr<test::TestPage> page_;
    std::size_t heap_before_ = 0;
    test::LogCapture log_;
};

TEST_F(HostileCloudTest, NestedAnswersAreParseFailures) {
    // The log pull's poll: a million nested arrays (2 MB).
    diag_.set_pending(kRow, FakeResponse{200, nested_arrays(1'000'000)});
    log_pull::poll_log_pull_once(station_->state(), {});
    EXPECT_EQ(log_.count("Hub 日志拉取 pending 响应解析失败: " + rec::json_too_deep_text()), 1u);

    // A table read: the same answer as the job list of the warehouse channel.
    cloud_.set_fault("GET /rest/v1/wes_device_jobs",
                     {.status = 200, .body = nested_arrays(1'000'000)});
    wes::wes_claim_once(client(), {{"dev-a", "P1"}}, kRow, std::nullopt);
    EXPECT_EQ(log_.count("拉取 WES 设备任务失败（通道未就绪时可忽略）: 响应 JSON 解析失败: " +
                         rec::json_too_deep_text()),
              1u);
}

TEST_F(HostileCloudTest, NestedAndFloodingFramesLeaveTheChannelReading) {
    cloud_.put_table("print_jobs", json::array());
    constexpr std::size_t kFrames = 16;
    cloud_.set_realtime_fault({.flood_frames = kFrames, .flood_frame_bytes = 512u << 10});
    auto sock = join_print_jobs(cloud::kRealtimeMaxMessage);
    ASSERT_TRUE(sock);
    const std::string topic = "realtime:print_jobs";
    std::size_t read = 0;
    std::size_t peak = heap_in_use();
    for (int i = 0; i < 1000 && read < kFrames; ++i) {
        auto ev = next_event(*sock, topic);
        ASSERT_EQ(ev.kind, cloud::PhxEvent::Kind::Ignored) << "frame " << read;
        ++read;
        peak = std::max(peak, heap_in_use());
    }
    EXPECT_EQ(read, kFrames);
    EXPECT_LT(peak - std::min(peak, heap_before_), kHeapSlack);
    EXPECT_TRUE(serving());

    // A frame nested 400,000 deep (800 KB, within the frame limit) is passed
    // over, and the next change notice is read as ever.
    cloud_.realtime_broadcast(nested_arrays(400'000));
    EXPECT_EQ(next_event(*sock, topic).kind, cloud::PhxEvent::Kind::Ignored);
    cloud_.insert_row("print_jobs", {{"id", "j1"}, {"organization_id", kOrg}, {"device_id", "d"}});
    auto ev = next_event(*sock, topic);
    ASSERT_EQ(ev.kind, cloud::PhxEvent::Kind::Record);
    EXPECT_EQ(ev.record["id"], "j1");
}

TEST_F(HostileCloudTest, OversizedAndEndlessAnswersAreCutAtTheCap) {
    struct Row {
        const char* why;
        Fault fault;
    };
    const std::vector<Row> rows{
        {"a declared 40 MiB answer", {.status = 200, .body = std::string(40u << 20, '[')}},
        {"a chunked 40 MiB answer",
         {.status = 200, .body = std::string(40u << 20, '['), .chunked = true}},
        {"an endless chunked answer (1 GiB)", {.stream_bytes = 1u << 30}},
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].why);
        cloud_.reset_traffic();
        cloud_.set_fault("GET /rest/v1/wes_device_jobs", rows[i].fault);
        wes::wes_claim_once(client(), {{"dev-a", "P1"}}, kRow, std::nullopt);
        cloud_.clear_faults();
        EXPECT_EQ(
            log_.count(fmt::format("读取响应失败: response body exceeds {} bytes", kHttpMaxBody)),
            i + 1);
        EXPECT_LT(cloud_.traffic().bytes_out, 64u << 20) << "the answer was read on";
    }
}

TEST_F(HostileCloudTest, ASilentRealtimeServerLeavesTheChannelWaitingBoundedly) {
    cloud_.set_realtime_fault({.silent = true});
    auto sock = join_print_jobs(cloud::kRealtimeMaxMessage);
    ASSERT_TRUE(sock);
    // Heartbeats go unanswered and nothing arrives: each wait ends on time.
    for (std::uint64_t ref = 2; ref < 5; ++ref) {
        ASSERT_FALSE(sock->send_text(cloud::phx_heartbeat(ref)));
        EXPECT_EQ(next_event(*sock, "realtime:print_jobs", 200ms).kind,
                  cloud::PhxEvent::Kind::Quiet);
        EXPECT_TRUE(serving());
    }
}

}  // namespace
}  // namespace plenwarth
