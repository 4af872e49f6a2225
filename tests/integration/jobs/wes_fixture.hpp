/*
 * Gives the WES tests a common base that resets process-wide state, serves the fake cloud and
 * offers shorthand for both ends of a delivery. A test fills the outbox with enqueue(), runs the
 * code under test with client() and target(), then compares what still waits with what the fake
 * endpoint received. Both ends are reported as device_seq values, so order, gaps and repeats show
 * up in a plain vector comparison.
 */
#pragma once
// A fake back end over HTTPS with the warehouse-execution routes and tables,
// a sandboxed HOME (the outbox lives in its log folder) and a data-service
// client of the organisation "org-1".
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cloud/sb_client.hpp"
#include "fakecloud/fake_wes.hpp"
#include "jobs/wes_channel.hpp"
#include "jobs/wes_claim.hpp"
#include "jobs/wes_flush.hpp"
#include "jobs/wes_loop.hpp"
#include "logging/logging.hpp"
#include "support/core/log_capture.hpp"
#include "support/core/sandbox.hpp"

namespace plenwarth::wes::test {

class WesTest : public plenwarth::test::SandboxTest {
protected:
    // The logged flags and the pending hand-backs outlive a test, so they are cleared here and
    // again in the destructor; a warning already spent by one test would otherwise be missing in
    // the next.
    WesTest() {
        cloud_.set_credentials({.key = "anon-key"});
        no_ingest_target_logged() = false;
        claim_disabled_logged() = false;
        clear_pending_hand_backs_for_tests();
    }
    ~WesTest() override {
        no_ingest_target_logged() = false;
        claim_disabled_logged() = false;
        clear_pending_hand_backs_for_tests();
    }

    cloud::SbClient client() const {
        return cloud::SbClient::make(cloud_.base_url(), "anon-key", "org-1").value();
    }
    IngestTarget target() const { return {cloud_.base_url(), "row-1"}; }
    std::filesystem::path outbox() const { return log_dir(); }

    // Enqueues `n` events for `device` in the outbox of the sandbox.
    void enqueue(std::size_t n, const std::string& device = "dev-1",
                 std::optional<std::string> job = "job-1") {
        // The step in the payload restarts at 0 with each call. A failed assertion leaves this
        // helper but does not end the calling test.
        for (std::size_t i = 0; i < n; ++i)
            ASSERT_TRUE(enqueue_event_in(outbox(), "org-0", device, job, "progress",
                                         nlohmann::ordered_json{{"step", i}},
                                         "2026-03-01T08:05:09.123Z"));
    }
    std::vector<std::uint64_t> waiting_seqs() const {
        std::vector<std::uint64_t> out;
        for (const auto& e : read_outbox_in(outbox())) out.push_back(e.device_seq);
        return out;
    }
    std::vector<std::uint64_t> sent_seqs() const {
        std::vector<std::uint64_t> out;
        for (const auto& b : wes_.ingested())
            out.push_back(b.at("device_seq").get<std::uint64_t>());
        return out;
    }
    // Requests to one table, in order.
    std::vector<plenwarth::test::FakeRequest> table_requests(const std::string& method,
                                                             const std::string& table) const {
        std::vector<plenwarth::test::FakeRequest> out;
        for (auto& r : cloud_.requests())
            if (r.method == method && r.path == "/rest/v1/" + table) out.push_back(r);
        return out;
    }

    // Has to stay ahead of wes_, which is constructed from it.
    plenwarth::test::FakeCloud cloud_;
    plenwarth::test::FakeWes wes_{cloud_};
    plenwarth::test::ScopedEnv ca_{"SSL_CERT_FILE", plenwarth::test::FakeCloud::ca_file().string()};
    // Keeps a switch set in the developer's own environment from turning claiming on.
    plenwarth::test::ScopedEnv claim_switch_{std::string(kClaimSwitch), std::nullopt};
};

}  // namespace plenwarth::wes::test
