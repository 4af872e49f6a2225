// The measurement-request turn on a station state: the legacy slot's snapshot
// and hub row, the fake request tables over HTTPS, the measuring sidecar
// stand-in and the fake measurement endpoint.
#include "cloudsync/dim_task.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/time.hpp"
#include "config/paths.hpp"
#include "fakecloud/fake_dim.hpp"
#include "fakecloud/fake_dim_requests.hpp"
#include "state/hub_state.hpp"
#include "support/core/sandbox.hpp"
#include "support/devices/measure_sidecar.hpp"

namespace plenwarth::cloud {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::FakeDimRequests;

class DimTaskTest : public test::SandboxTest {
protected:
    DimTaskTest() {
        cloud_.set_credentials({.key = "anon-key"});
        cloud_.put_table("devices", json::array());
        // The device's id and hub must match those in the request that the tests queue, dim-1 and
        // row-1.
        requests_.put_devices(
            json::array({{{"id", "dim-1"}, {"organization_id", "org-1"}, {"hub_id", "row-1"}}}));
        requests_.put_accessories(json::array());
        std::filesystem::create_directories(config_dir());  // the sync state lives there
    }

    std::shared_ptr<HubState> station(bool paired) {
        HubConfig cfg;
        cfg.hub.hub_id = "hub-local-1";
        // This hash is the sole difference between the two tests' stations; without it the turn
        // has no snapshot to work from.
        if (paired) cfg.hub.token_hash = "hash";
        cfg.cloud = cloud_.section({.hub_row_id = "row-1", .enabled = true, .api_base = true});
        cfg.dimensioning = sidecar_.section();
        cfg.dimensioning.api_base = cloud_.base_url();
        cfg.dimensioning.device_token = "dim-token";
        cfg.dimensioning.device_id = "cam-a";
        cfg.dimensioning.calibration.scale = 1.0;
        // Taken from the system clock because the state below is built without a clock of its own;
        // the calibration is then a day old whenever the test runs.
        cfg.dimensioning.calibration.calibrated_at =
            format_rfc3339_offset(system_clock()->now() - 24h);
        cfg.dimensioning.capture_cloud_path =
            sidecar_.write_cloud("parcel.npy", "box:400x300x200", 3).string();
        return HubState::with_base_dir(std::move(cfg), home() / "data");
    }

    // The index in the fake's request log of the first request matching.
    template <class Pred>
    std::ptrdiff_t first_index(Pred pred) const {
        // A copy of the log, so the iterators stay valid even if the fake records another request
        // meanwhile.
        const auto log = cloud_.requests();
        const auto it = std::find_if(log.begin(), log.end(), pred);
        return it == log.end() ? -1 : it - log.begin();
    }

    test::FakeCloud cloud_;
    FakeDimRequests requests_{cloud_};
    test::FakeDim dim_{cloud_};
    test::ScopedEnv ca_{"SSL_CERT_FILE", test::FakeCloud::ca_file().string()};
    test::MeasureSidecar sidecar_{home() / "sidecar"};
};

TEST_F(DimTaskTest, OneTurnClaimsMeasuresThroughTheSidecarAndWritesBack) {
    requests_.put_requests(
        json::array({FakeDimRequests::request("r-1", "row-1", "dim-1", "2026-03-01T07:00:00Z")}));
    auto state = station(true);
    auto kept = make_dim_task_state();
    dim_task_turn(state, kept);

    const json row = requests_.request_row("r-1");
    ASSERT_EQ(row.value("status", ""), "measured") << row.dump();
    // The row's client_ref is the key under which the endpoint stored the measurement, which ties
    // the two sides together.
    const auto stored = dim_.stored(row.at("client_ref").get<std::string>());
    ASSERT_TRUE(stored);
    EXPECT_EQ(row["measurement_id"], stored->id);

    // The sidecar measured the configured cloud once.
    const auto calls = sidecar_.call_args();
    ASSERT_EQ(calls.size(), 1u);
    const auto cloud_path = state->config.snapshot().dimensioning.capture_cloud_path.value();
    EXPECT_NE(std::find(calls[0].begin(), calls[0].end(), cloud_path), calls[0].end())
        << ::testing::PrintToString(calls[0]);

    // In order: the claim, the measurement, the write-back.
    const auto claim = first_index([](const test::FakeRequest& r) {
        // The status filter makes the claim conditional: the PATCH changes the row just while it
        // is still pending, so a row that is already claimed is not taken twice.
        return r.method == "PATCH" &&
               r.target == "/rest/v1/dim_measure_requests?id=eq.r-1&status=eq.pending";
    });
    const auto measurement = first_index([](const test::FakeRequest& r) {
        return r.method == "POST" && r.path == "/api/dim/measurements";
    });
    // The write-back has the same guard and applies to a row that is still claimed.
    const auto end = first_index([](const test::FakeRequest& r) {
        return r.method == "PATCH" &&
               r.target == "/rest/v1/dim_measure_requests?id=eq.r-1&status=eq.claimed";
    });
    // A request that was not found has index -1. With the claim at 0 or later, the two comparisons
    // below also prove that the other requests were made.
    ASSERT_GE(claim, 0);
    EXPECT_LT(claim, measurement);
    EXPECT_LT(measurement, end);
    // Nothing is left over for a later turn once the write-back has succeeded.
    EXPECT_TRUE(kept.pending.items().empty());
}

TEST_F(DimTaskTest, NoTurnWithoutASnapshot) {
    requests_.put_requests(
        json::array({FakeDimRequests::request("r-1", "row-1", "dim-1", "2026-03-01T07:00:00Z")}));
    auto state = station(false);
    auto kept = make_dim_task_state();
    dim_task_turn(state, kept);
    // The pending request is in the table, but the turn must stop before it even asks for it.
    EXPECT_TRUE(cloud_.requests().empty());
    EXPECT_TRUE(sidecar_.calls().empty());
    EXPECT_EQ(requests_.request_row("r-1").value("status", ""), "pending");
}

}  // namespace
}  // namespace plenwarth::cloud
