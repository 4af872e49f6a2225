// The warehouse-execution loop on a station state: the legacy slot's snapshot
// and read-only mapping against the fake back end, on a manual clock.
#include "cloudsync/wes_task.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "fakecloud/fake_wes.hpp"
#include "jobs/wes_channel.hpp"
#include "logging/logging.hpp"
#include "state/hub_state.hpp"
#include "support/core/loop_test_util.hpp"
#include "support/core/sandbox.hpp"
#include "support/devices/printer_entry.hpp"

namespace plenwarth::cloud {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Runs the warehouse-execution loop on its own thread against a fake cloud, while the test moves a
// manual clock that the station state shares. An event is placed in the outbox file, the device
// table says which device belongs to the station's printer, and the tests watch which requests
// arrive. Short real sleeps let the loop reach its wait before the clock moves.
class WesTaskTest : public test::SandboxTest {
protected:
    WesTaskTest() { cloud_.set_credentials({.key = "anon-key"}); }

    // The token hash alone makes the difference between a paired and an unpaired station here. The
    // printer's name, Label-1, is also the name in the device rows the tests supply, which ties
    // dev-a to it.
    std::shared_ptr<HubState> station(bool paired) {
        HubConfig cfg;
        cfg.hub.hub_id = "hub-local-1";
        if (paired) cfg.hub.token_hash = "hash";
        cfg.cloud = cloud_.section({.hub_row_id = "row-1", .enabled = true, .api_base = true});
        cfg.printers.push_back(test::printer_entry("p1", "Label-1", "network", "127.0.0.1"));
        return HubState::with_base_dir(std::move(cfg), home() / "data", clock_);
    }
    void enqueue_one() {
        ASSERT_TRUE(wes::enqueue_event_in(log_dir(), "org-1", "dev-a", "j1", "failed",
                                          nlohmann::ordered_json::object(), "t"));
    }

    test::FakeCloud cloud_;
    test::FakeWes wes_{cloud_};
    test::ScopedEnv ca_{"SSL_CERT_FILE", test::FakeCloud::ca_file().string()};
    test::ScopedEnv claim_off_{"PLENWARTH_WES_CLAIM_ENABLED", std::nullopt};
    std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
};

TEST_F(WesTaskTest, TheFirstTickComesAfterFifteenSecondsAndDeliversTheOutbox) {
    cloud_.put_table("devices",
                     json::array({{{"id", "dev-a"}, {"hub_id", "row-1"}, {"name", "Label-1"}}}));
    enqueue_one();
    auto state = station(true);
    // Declared after state, so the thread is stopped and joined before the state it refers to is
    // destroyed.
    std::jthread loop([&](std::stop_token s) { run_wes_task(state, s); });
    // Gives the loop real time to start waiting. If the clock moved first, the 15 seconds would be
    // counted from a later start.
    std::this_thread::sleep_for(50ms);
    clock_->advance(14s);
    std::this_thread::sleep_for(50ms);
    // At 14 seconds there is no request of any kind, not even a read of the device table.
    EXPECT_TRUE(cloud_.requests().empty());
    ASSERT_TRUE(test::advance_until(
        *clock_, 1s, [&] { return !wes_.ingested().empty(); }, 5, 2000ms));
    EXPECT_EQ(wes_.ingested()[0]["job_id"], "j1");
}

TEST_F(WesTaskTest, TicksReadTheDeviceRowsOverOneKeptConnection) {
    cloud_.put_table("devices",
                     json::array({{{"id", "dev-a"}, {"hub_id", "row-1"}, {"name", "Label-1"}}}));
    auto state = station(true);
    std::jthread loop([&](std::stop_token s) { run_wes_task(state, s); });
    auto device_reads = [&] {
        int n = 0;
        // Counts the device reads alone, so other requests of a tick do not bring the total to
        // three.
        for (const auto& r : cloud_.requests())
            if (r.method == "GET" && r.path == "/rest/v1/devices") ++n;
        return n;
    };
    ASSERT_TRUE(test::advance_until(
        *clock_, 15s, [&] { return device_reads() >= 3; }, 10, 2000ms));
    // Three or more reads over one TLS connection show that ticks reuse it.
    EXPECT_EQ(cloud_.traffic().data_service_tls_connections, 1u);
}

TEST_F(WesTaskTest, NoSnapshotOrNoMappedDeviceMeansNoTick) {
    enqueue_one();
    struct Row {
        const char* why;
        bool paired;
        json devices;
    };
    const std::vector<Row> rows{
        {"not paired: no snapshot", false,
         json::array({{{"id", "dev-a"}, {"hub_id", "row-1"}, {"name", "Label-1"}}})},
        {"no device row for the printer: empty mapping", true, json::array()},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        // Both cases share one fake cloud, so its table and request list are reset. The queued
        // event stays, since neither case may deliver it.
        cloud_.put_table("devices", row.devices);
        cloud_.clear_requests();
        auto state = station(row.paired);
        {
            // The inner block ends the thread before the checks below, so no late request can slip
            // past them.
            std::jthread loop([&](std::stop_token s) { run_wes_task(state, s); });
            // Three periods, each with time for a tick's requests.
            for (int i = 0; i < 3; ++i) {
                // Sleeping before the advance lets the loop settle into its next wait; the longer
                // sleep after the last advance covers the third tick.
                std::this_thread::sleep_for(300ms);
                clock_->advance(15s);
            }
            std::this_thread::sleep_for(500ms);
        }
        EXPECT_TRUE(wes_.ingested().empty());
        // Other requests, such as reading the device table, are allowed; delivery is what must not
        // happen.
        for (const auto& r : cloud_.requests()) EXPECT_NE(r.path, "/api/wms/wes/hub-device-events");
    }
}

}  // namespace
}  // namespace plenwarth::cloud
