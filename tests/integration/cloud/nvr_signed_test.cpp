// Device-signed machine requests and the network-recorder job store against
// the fake machine API (HTTPS, test CA), which checks the hub id, the
// timestamp window and the Ed25519 signature of every request.
#include <gtest/gtest.h>

#include "base/base64.hpp"
#include "base/time.hpp"
#include "cloud/edge_claim.hpp"
#include "cloud/nvr_job_store.hpp"
#include "fakecloud/fake_vision_jobs.hpp"
#include "support/core/device_key.hpp"
#include "support/core/temp_dir.hpp"

namespace plenwarth::cloud {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::FakeVisionJobs;
namespace vd = vision_discovery;

// The station and the fake cloud share one clock and one key pair: the cloud knows the public half
// under "row-1", the config holds the private one. A test then changes one thing, such as the
// config, the clock, the label or the answer.
class NvrSigned : public ::testing::Test {
protected:
    NvrSigned() {
        jobs_.add_station("row-1", key_.public_raw);
        cfg_.cloud.hub_row_id = "row-1";
        cfg_.cloud.api_base = cloud_.base_url();
        cfg_.edge_console.device_private_key = key_.v2_base64();
    }
    // Takes the config as an argument so that a test can pass a changed copy while cfg_ stays
    // valid.
    Result<NvrAnswer> claim(const HubConfig& cfg) {
        return nvr_device_post(cfg, kNvrClaimLabel, kNvrClaimPath, json::object(), *clock_);
    }
    NvrJobStore store() {
        // The store gets a function that returns a copy of cfg_, not a config. The function holds
        // `this`, so the store must not outlive the fixture.
        return NvrJobStore([this] { return cfg_; }, clock_);
    }
    // Queues job "j1" and claims it; its attempt token.
    std::string running_job() {
        // The job has to be queued before the claim: on an empty queue a claim gives a null job.
        jobs_.queue({{"id", "j1"}, {"nvr_host", "nvr.test"}});
        auto got = claim(cfg_);
        EXPECT_TRUE(got && got->first == 200);
        // This token ties later progress and final writes to the attempt; an empty text here means
        // that the claim failed.
        return got ? got->second["job"].value("attempt_token", "") : "";
    }

    test::FakeCloud cloud_;
    // Starts at the real time and is handed to the fake cloud as well, so station and cloud agree
    // exactly unless a test uses another clock.
    std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(
        std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
    // Must stay declared after cloud_ and clock_, which it is built from.
    FakeVisionJobs jobs_{cloud_, clock_};
    test::ScopedEnv ca_{"SSL_CERT_FILE", test::FakeCloud::ca_file().string()};
    test::DeviceKey key_ = test::DeviceKey::generate();
    HubConfig cfg_;
};

TEST_F(NvrSigned, ClaimCarriesTheSignedHeadersInOrder) {
    auto got = claim(cfg_);
    ASSERT_TRUE(got) << got.error();
    // Nothing was queued, so the answer is a 200 with a null job, which is not an error.
    EXPECT_EQ(*got, (NvrAnswer{200, {{"job", nullptr}}}));
    const auto reqs = jobs_.requests();
    ASSERT_EQ(reqs.size(), 1u);
    const auto& r = reqs[0];
    EXPECT_EQ(r.target, FakeVisionJobs::kClaimPath);
    EXPECT_EQ(r.body, "{}");
    EXPECT_EQ(r.header("content-type"), "application/json");
    // Gathers the x- headers in the order they were sent; comparing the whole list also rules out
    // an extra one.
    std::vector<std::string> signed_headers;
    for (const auto& name : r.header_names())
        if (name.starts_with("x-")) signed_headers.push_back(name);
    EXPECT_EQ(signed_headers,
              (std::vector<std::string>{"x-hub-id", "x-device-ts", "x-device-signature"}));
    // Milliseconds since the epoch, written as decimal text. The same text goes into the
    // signature, so the two must match digit for digit.
    EXPECT_EQ(r.header("x-device-ts"), std::to_string(unix_millis(clock_->now())));
    // The label is signed, never sent.
    for (const auto& [name, value] : r.headers)
        EXPECT_EQ(value.find("vision-nvr"), std::string::npos) << name;
    // The signed text is label, hub id and timestamp joined by line breaks, with none at the end.
    // Ed25519 gives the same signature for the same key and text, so it can be compared whole.
    EXPECT_EQ(r.header("x-device-signature"),
              key_.sign_base64("vision-nvr-job-claim\nrow-1\n" + *r.header("x-device-ts")));
}

TEST_F(NvrSigned, ABaseWithATrailingSlashGetsNoDoubleSlash) {
    cfg_.cloud.api_base = cloud_.base_url() + "/";
    ASSERT_TRUE(claim(cfg_));
    EXPECT_EQ(jobs_.requests()[0].target, FakeVisionJobs::kClaimPath);
}

TEST_F(NvrSigned, WhatIsMissingSendsNothing) {
    const auto v1 = key_.v1_base64();
    const auto good = key_.v2_base64();
    struct Case {
        const char* why;
        std::function<void(HubConfig&)> change;
        std::string error;
    };
    // Two errors cover all of these: one for a hub id that is absent, blank or padded, one for a
    // key that is absent or not exactly in the expected form.
    const std::vector<Case> cases = {
        {"no hub row id", [](HubConfig& c) { c.cloud.hub_row_id.reset(); }, "missing_hub_row_id"},
        {"empty hub row id", [](HubConfig& c) { c.cloud.hub_row_id = ""; }, "missing_hub_row_id"},
        // Blanks around a header value never reach the cloud, which would
        // check the signature of another id than the one signed.
        {"padded hub row id", [](HubConfig& c) { c.cloud.hub_row_id = " row-1 "; },
         "missing_hub_row_id"},
        {"a tab after the hub row id", [](HubConfig& c) { c.cloud.hub_row_id = "row-1\t"; },
         "missing_hub_row_id"},
        {"blank hub row id", [](HubConfig& c) { c.cloud.hub_row_id = "   "; },
         "missing_hub_row_id"},
        {"no key", [](HubConfig& c) { c.edge_console.device_private_key.reset(); },
         "no_device_key"},
        {"version 1 key", [&](HubConfig& c) { c.edge_console.device_private_key = v1; },
         "no_device_key"},
        {"line break",
         [&](HubConfig& c) {
             // A break after the tenth character leaves the base64 digits intact, so a decoder
             // that skips white space would still accept the key; it has to be refused.
             c.edge_console.device_private_key = good.substr(0, 10) + "\n" + good.substr(10);
         },
         "no_device_key"},
        {"no padding",
         [&](HubConfig& c) { c.edge_console.device_private_key = good.substr(0, good.find('=')); },
         "no_device_key"},
        {"foreign public half",
         [&](HubConfig& c) {
             // Both halves are well formed but belong to different pairs. A signature made with
             // them would not fit the public key the cloud has, so the pair must be checked before
             // use.
             const auto other = test::DeviceKey::generate();
             c.edge_console.device_private_key =
                 base64_encode(test::DeviceKey::v2_document(key_.private_raw, other.public_raw));
         },
         "no_device_key"},
    };
    for (const auto& c : cases) {
        // A fresh copy, so that each case has exactly one thing wrong.
        HubConfig cfg = cfg_;
        c.change(cfg);
        auto got = claim(cfg);
        ASSERT_FALSE(got) << c.why;
        EXPECT_EQ(got.error(), c.error) << c.why;
    }
    // Looks at all requests the cloud got, not just the claims, so a call to some other route
    // would be noticed too.
    EXPECT_TRUE(cloud_.requests().empty());
}

TEST_F(NvrSigned, AnswersAreReadAsTheyCome) {
    struct Case {
        test::Fault fault;
        NvrAnswer answer;
    };
    // A body that is empty, cut short or not JSON becomes null and the status is kept, so the
    // caller still gets an answer to judge. Each fault is set for one request.
    const std::vector<Case> cases = {
        {{.status = 500, .body = "<html><body>oops</body></html>", .times = 1}, {500, nullptr}},
        {{.status = 200, .body = "", .times = 1}, {200, nullptr}},
        {{.status = 204, .body = "", .times = 1}, {204, nullptr}},
        {{.status = 200, .body = "{\"job\":", .times = 1}, {200, nullptr}},
    };
    for (const auto& c : cases) {
        cloud_.set_fault(FakeVisionJobs::kClaimRoute, c.fault);
        auto got = claim(cfg_);
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(*got, c.answer) << c.fault.body.value_or("");
    }
    // With no answer at all there is no status to give, so this is the one case here that returns
    // an error. Its text comes from the transport and is only required not to be empty.
    cloud_.set_fault(FakeVisionJobs::kClaimRoute, {.drop = true, .times = 1});
    auto dropped = claim(cfg_);
    ASSERT_FALSE(dropped);
    EXPECT_FALSE(dropped.error().empty());
}

TEST_F(NvrSigned, TheCloudHoldsTheTimestampToItsWindow) {
    const auto now = clock_->now();
    struct Case {
        std::chrono::seconds station_off;
        int status;
    };
    // The window applies in both directions: 301 seconds early or late is refused, 299 is
    // accepted.
    for (const auto& c : std::vector<Case>{{-301s, 403}, {301s, 403}, {-299s, 200}, {299s, 200}}) {
        auto station = std::make_shared<ManualClock>(now + c.station_off);
        // Calls the function directly, because claim() would use the clock shared with the cloud
        // and the offset would be lost.
        auto got = nvr_device_post(cfg_, kNvrClaimLabel, kNvrClaimPath, json::object(), *station);
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(got->first, c.status) << c.station_off.count();
        if (c.status == 403) {
            EXPECT_EQ(got->second, (json{{"code", "VN-AUTH"}}));
        }
    }
    // A signature made with another label is refused as well.
    auto got = nvr_device_post(cfg_, kNvrReportLabel, kNvrClaimPath, json::object(), *clock_);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->first, 403);
}

TEST_F(NvrSigned, ProgressAnswers) {
    const std::string token = running_job();
    auto s = store();
    EXPECT_EQ(s.write_progress("j1", token, "enumerating", {{"channels_found", 2}}),
              vd::ProgressWriteOutcome::accepted(false));
    const auto job = jobs_.job("j1");
    ASSERT_EQ(job->progress.size(), 1u);
    // Compared as text, which fixes the member names and shows that nothing else is sent.
    EXPECT_EQ(
        job->progress[0].dump(),
        R"({"attempt_token":")" + token +
            R"(","job_id":"j1","kind":"progress","progress":{"channels_found":2},"stage":"enumerating"})");

    struct Case {
        test::Fault fault;
        vd::ProgressWriteOutcome outcome;
    };
    // A 404 or 409 suggests that the attempt is no longer the current one, except for a 404 with
    // the code VN-AUTH, which is transient; the code is matched by case, so "vn-auth" does not
    // count. A 201 or 204 is not taken as accepted, and a 403 stays "http_other" even with
    // VN-AUTH.
    const std::vector<Case> cases = {
        {{.status = 404, .body = R"({"code":"VN-AUTH"})"},
         vd::ProgressWriteOutcome::transient("vn_auth")},
        {{.status = 404, .body = R"({"code":"vn-auth"})"},
         vd::ProgressWriteOutcome::fence_suspect()},
        {{.status = 404, .body = ""}, vd::ProgressWriteOutcome::fence_suspect()},
        {{.status = 409, .body = "{}"}, vd::ProgressWriteOutcome::fence_suspect()},
        {{.status = 500, .body = "<html></html>"}, vd::ProgressWriteOutcome::transient("http_5xx")},
        {{.status = 503, .body = "{}"}, vd::ProgressWriteOutcome::transient("http_5xx")},
        {{.status = 201, .body = "{}"}, vd::ProgressWriteOutcome::transient("http_other")},
        {{.status = 204, .body = ""}, vd::ProgressWriteOutcome::transient("http_other")},
        {{.status = 403, .body = R"({"code":"VN-AUTH"})"},
         vd::ProgressWriteOutcome::transient("http_other")},
        {{.drop = true}, vd::ProgressWriteOutcome::transient("transport")},
    };
    // A copy, because `times` is set on it; one use per fault keeps it from reaching the next
    // case.
    for (auto c : cases) {
        c.fault.times = 1;
        cloud_.set_fault(FakeVisionJobs::kResultRoute, c.fault);
        EXPECT_EQ(s.write_progress("j1", token, "probing", json::object()), c.outcome)
            << c.fault.status.value_or(0) << " " << c.fault.body.value_or("");
    }
    // The queue itself: a stale attempt and an unknown job.
    const std::string fresh = jobs_.reclaim("j1");
    EXPECT_EQ(s.write_progress("j1", token, "probing", {}),
              vd::ProgressWriteOutcome::fence_suspect());
    // The token is a current one, so it is the unknown job id that leads to the same outcome.
    EXPECT_EQ(s.write_progress("nope", fresh, "probing", {}),
              vd::ProgressWriteOutcome::fence_suspect());
}

TEST_F(NvrSigned, FinalAnswersAndBody) {
    const std::string token = running_job();
    auto s = store();
    struct Case {
        test::Fault fault;
        // True when the cloud took the result, false when it refused it for this attempt, and an
        // error for the rest.
        Result<bool> result;
    };
    // The error is the status, a space and the code, so it ends in a space when the body has no
    // code. A 404 with VN-AUTH is an error and not a false, which keeps a failed login apart from
    // a lost attempt.
    const std::vector<Case> cases = {
        {{.status = 204, .body = ""}, fail("nvr result http 204 ")},
        {{.status = 500, .body = "<html></html>"}, fail("nvr result http 500 ")},
        {{.status = 403, .body = R"({"code":"VN-AUTH"})"}, fail("nvr result http 403 VN-AUTH")},
        {{.status = 404, .body = R"({"code":"VN-AUTH"})"}, fail("nvr result http 404 VN-AUTH")},
        {{.status = 404, .body = ""}, false},
        {{.status = 404, .body = R"({"code":"vn-auth"})"}, false},
        {{.status = 409, .body = R"({"code":"x"})"}, false},
    };
    for (auto c : cases) {
        c.fault.times = 1;
        cloud_.set_fault(FakeVisionJobs::kResultRoute, c.fault);
        // Another job's: the fake's handler runs before the fault replaces its answer.
        EXPECT_EQ(s.write_terminal("j0", token, json::object()), c.result)
            << c.fault.status.value_or(0);
    }
    // Only the members the cloud reads; a null member stays, an absent one stays out.
    const json terminal = {{"status", "succeeded"},     {"stage", nullptr},
                           {"finished_at", "t"},        {"heartbeat_at", "t"},
                           {"channels", json::array()}, {"progress", {{"probed", 0}}},
                           {"line_hint", nullptr},      {"cancel", true}};
    // Of the eight members, channels, line_hint and progress go out; status, stage, finished_at,
    // heartbeat_at and cancel are left behind. The ids, the token and the kind are added.
    EXPECT_EQ(s.write_terminal("j1", token, terminal), true);
    const auto job = jobs_.job("j1");
    ASSERT_TRUE(job->final_body);
    EXPECT_EQ(job->final_body->dump(), R"({"attempt_token":")" + token +
                                           R"(","channels":[],"job_id":"j1","kind":"final",)"
                                           R"("line_hint":null,"progress":{"probed":0}})");
    // The job is closed now: a second final is refused for this attempt.
    EXPECT_EQ(s.write_terminal("j1", token, terminal), false);
}

TEST_F(NvrSigned, ReportBodiesAndAnswers) {
    auto s = store();
    // An empty list is still sent, as a report with no hosts.
    EXPECT_TRUE(s.report_discovered({}));
    EXPECT_TRUE(s.report_discovered({{"192.168.1.20", "Gate", "NVR-4", 8000},
                                     {"192.168.1.21", std::nullopt, std::nullopt, std::nullopt}}));
    const auto reports = jobs_.reports();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0], (json{{"hosts", json::array()}}));
    // One time serves both hosts, taken from the store's clock, so it can be compared exactly.
    const std::string at = format_rfc3339_millis(clock_->now());
    EXPECT_TRUE(at.ends_with("Z"));
    EXPECT_EQ(reports[1]["hosts"][0], (json{{"device_name", "Gate"},
                                            {"found_at", at},
                                            {"host", "192.168.1.20"},
                                            {"model", "NVR-4"},
                                            {"port", 8000},
                                            {"source", "onvif_ws_discovery"}}));
    // The second host has no name, model or port, and those members are left out instead of sent
    // as null.
    EXPECT_EQ(reports[1]["hosts"][1],
              (json{{"found_at", at}, {"host", "192.168.1.21"}, {"source", "onvif_ws_discovery"}}));

    // A report needs more than a 2xx status: the 204 counts as a failure, with the same trailing
    // space when there is no code.
    cloud_.set_fault(FakeVisionJobs::kReportRoute, {.status = 204, .body = "", .times = 1});
    EXPECT_EQ(s.report_discovered({}), fail("nvr report http 204 "));
    cloud_.set_fault(FakeVisionJobs::kReportRoute,
                     {.status = 502, .body = R"({"code":"UPSTREAM"})", .times = 1});
    EXPECT_EQ(s.report_discovered({}), fail("nvr report http 502 UPSTREAM"));
}

TEST_F(NvrSigned, WithoutAKeyNoOperationSends) {
    // Removed before the store is made, and the hub id stays valid, so the key is what is missing.
    cfg_.edge_console.device_private_key.reset();
    auto s = store();
    // A progress outcome has no place for the error text, so the missing key appears as a
    // transport trouble; the two calls below pass the text on.
    EXPECT_EQ(s.write_progress("j1", "t", "s", {}),
              vd::ProgressWriteOutcome::transient("transport"));
    EXPECT_EQ(s.write_terminal("j1", "t", {}), fail("no_device_key"));
    EXPECT_EQ(s.report_discovered({}), fail("no_device_key"));
    EXPECT_TRUE(cloud_.requests().empty());
}

}  // namespace
}  // namespace plenwarth::cloud
