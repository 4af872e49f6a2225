// The network-recorder job rounds against the fake machine API (HTTPS, test
// CA, signatures checked): every summary, the login a job brings, the
// recorder-in-use test, the summary gate on a manual clock, and real jobs
// that stay on loopback.
#include "vision/nvr_discovery.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "config/paths.hpp"
#include "fakecloud/fake_vision_jobs.hpp"
#include "support/core/device_key.hpp"
#include "support/core/log_capture.hpp"
#include "support/core/sandbox.hpp"
#include "vision/vision_ingest.hpp"

namespace plenwarth::cloud {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::FakeVisionJobs;
namespace vd = vision_discovery;

constexpr const char* kSecret = "s3cret-pw";

class NvrRounds : public test::SandboxTest {
protected:
    NvrRounds() {
        jobs_.add_station("row-1", key_.public_raw);
        HubConfig cfg;
        cfg.hub.hub_id = "hub-local-1";
        cfg.hub.token_hash = "hash";
        cfg.cloud = cloud_.section({.hub_row_id = "row-1", .enabled = true, .api_base = true});
        cfg.edge_console.device_private_key = key_.v2_base64();
        config_.emplace(std::move(cfg));
        EXPECT_TRUE(config_->read([](const HubConfig& c) { return c.save(); }));
    }

    // The env with runners that record what they were handed; the recorder
    // job writes a success terminal through the store.
    NvrDiscoveryEnv env() {
        NvrDiscoveryEnv e = nvr_discovery_env(*config_, *vision_, clock_, "desk");
        e.subnets = [] { return std::vector<vd::LanSubnet>{}; };
        e.run_recorder_job = [this](vd::DiscoveryStore& store, const vd::ClaimedJob& job,
                                    vd::DiscoveryContext context, const Clock&) {
            ran_.push_back(job);
            contexts_.push_back(std::move(context));
            auto r =
                store.write_terminal(job.job_id, job.attempt_token, {{"channels", json::array()}});
            return r && *r ? vd::DiscoveryOutcome::Succeeded : vd::DiscoveryOutcome::Fenced;
        };
        e.run_lan_scan = [this, real = production_lan_scan()](
                             vd::DiscoveryStore& store, const vd::ClaimedJob& job,
                             std::vector<vd::LanSubnet> subnets, const vd::JobRun& run) {
            ran_.push_back(job);
            return real(store, job, std::move(subnets), run);
        };
        return e;
    }
    NvrRound round() { return vision_discovery_tick_round(env()); }
    std::string summary() { return round().summary; }
    std::string config_file() {
        std::ifstream in(config_path());
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::size_t result_writes() { return jobs_.requests(FakeVisionJobs::kResultPath).size(); }

    test::FakeCloud cloud_;
    std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(
        std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
    FakeVisionJobs jobs_{cloud_, clock_};
    test::ScopedEnv ca_{"SSL_CERT_FILE", test::FakeCloud::ca_file().string()};
    test::DeviceKey key_ = test::DeviceKey::generate();
    std::optional<Locked<HubConfig>> config_;
    // Ingest off: the rows are kept, no camera records.
    std::shared_ptr<VisionRuntime> vision_ = VisionRuntime::create({}, false, false);
    std::vector<vd::ClaimedJob> ran_;
    std::vector<vd::DiscoveryContext> contexts_;
};

TEST_F(NvrRounds, SummariesOfRoundsThatRunNothing) {
    struct Case {
        const char* why;
        std::function<void()> setup;
        NvrRound round;
    };
    auto change = [this](std::function<void(HubConfig&)> f) {
        return [this, f] { config_->write([&](HubConfig& c) { f(c); }); };
    };
    auto claim_answer = [this](test::Fault fault) {
        return [this, fault]() mutable {
            fault.times = 1;
            cloud_.set_fault(FakeVisionJobs::kClaimRoute, fault);
        };
    };
    auto scripted = [this](json body) {
        return [this, body] { jobs_.script_claims({test::FakeResponse::json(200, body)}); };
    };
    const std::vector<Case> cases = {
        {"cloud off",
         change([](HubConfig& c) { c.cloud.enabled = false; }),
         {"cloud_not_ready", std::nullopt}},
        {"not paired",
         change([](HubConfig& c) { c.hub.token_hash.reset(); }),
         {"cloud_not_ready", std::nullopt}},
        {"no hub row",
         change([](HubConfig& c) { c.cloud.hub_row_id.reset(); }),
         {"missing_hub_row_id", std::nullopt}},
        {"empty hub row",
         change([](HubConfig& c) { c.cloud.hub_row_id = ""; }),
         {"missing_hub_row_id", std::nullopt}},
        {"no device key, in memory or in the file",
         change([](HubConfig& c) {
             c.edge_console.device_private_key.reset();
             EXPECT_TRUE(c.save());
         }),
         {"claim_unreachable:no_device_key",
          "vision nvr discovery 领取路由不可达（下轮重试）: no_device_key"}},
        {"a padded hub row",
         change([](HubConfig& c) { c.cloud.hub_row_id = "row-1 "; }),
         {"missing_hub_row_id", std::nullopt}},
        {"refused signature",
         change([](HubConfig& c) { c.cloud.hub_row_id = "row-2"; }),
         {"claim_rejected http=403 code=VN-AUTH",
          "vision nvr discovery 领取被拒 http=403 code=VN-AUTH（下轮重试）"}},
        {"204",
         claim_answer({.status = 204, .body = ""}),
         {"claim_rejected http=204 code=",
          "vision nvr discovery 领取被拒 http=204 code=（下轮重试）"}},
        {"HTML 500",
         claim_answer({.status = 500, .body = "<html>down</html>"}),
         {"claim_rejected http=500 code=",
          "vision nvr discovery 领取被拒 http=500 code=（下轮重试）"}},
        {"code with a line break",
         claim_answer({.status = 429, .body = R"({"code":"A\nB"})"}),
         {"claim_rejected http=429 code=A\nB",
          "vision nvr discovery 领取被拒 http=429 code=A\\nB（下轮重试）"}},
        {"no job", [] {}, {"idle job=null", std::nullopt}},
        {"empty object", scripted(json::object()), {"idle job=null", std::nullopt}},
        {"not JSON",
         claim_answer({.status = 200, .body = "<html>"}),
         {"idle job=null", std::nullopt}},
        {"job is a text", scripted({{"job", "x"}}), {"malformed_claim_response", std::nullopt}},
        {"numeric token",
         scripted({{"job", {{"id", "j1"}, {"attempt_token", 7}}}}),
         {"malformed_claim_response", std::nullopt}},
        {"no id",
         scripted({{"job", {{"attempt_token", "t"}}}}),
         {"malformed_claim_response", std::nullopt}},
    };
    const HubConfig original = config_->snapshot();
    for (const auto& c : cases) {
        config_->write([&](HubConfig& cfg) {
            cfg = original;
            EXPECT_TRUE(cfg.save());
        });
        c.setup();
        EXPECT_EQ(round(), c.round) << c.why;
    }
    EXPECT_TRUE(ran_.empty());
    EXPECT_EQ(result_writes(), 0u) << "a malformed job is not answered";
}

// A device key placed into config.toml while the station runs (its memory
// has none): the round reads the file's edge console section, claims with
// the key, keeps it for the next save, and the file ends owner-only.
TEST_F(NvrRounds, ADeviceKeyAddedToTheFileIsPickedUpAndKept) {
    config_->write([](HubConfig& c) { c.edge_console.device_private_key.reset(); });
    ASSERT_TRUE(std::filesystem::exists(config_path()));
    std::filesystem::permissions(config_path(), std::filesystem::perms(0644));
    test::LogCapture logs;
    EXPECT_EQ(summary(), "idle job=null");
    EXPECT_EQ(config_->read([](const HubConfig& c) { return c.edge_console.device_private_key; }),
              key_.v2_base64());
    EXPECT_EQ(logs.count("已从 config.toml 读到新放入的设备密钥"), 1u);
    EXPECT_EQ(std::filesystem::status(config_path()).permissions() & std::filesystem::perms::all,
              std::filesystem::perms(0600));
    // The next save writes it back, and the next round needs no file read.
    ASSERT_TRUE(config_->read([](const HubConfig& c) { return c.save(); }));
    EXPECT_NE(config_file().find(key_.v2_base64()), std::string::npos);
    EXPECT_EQ(summary(), "idle job=null");
    EXPECT_EQ(logs.count("已从 config.toml 读到新放入的设备密钥"), 1u);
}

TEST_F(NvrRounds, ARecorderJobKeepsItsLoginUnderTheNormalisedHost) {
    vision_->set_rows({{.id = "c1", .status = "Active", .nvr_host = "nvr-1.local"},
                       {.id = "c2", .status = "registered", .nvr_host = "nvr-1.local"},
                       {.id = "c3", .status = "active", .nvr_host = "NVR-1.LOCAL "}});
    jobs_.queue({{"id", "j1"},
                 {"nvr_host", " NVR-1.Local "},
                 {"credentials", {{"username", "admin"}, {"password", kSecret}}}});
    test::LogCapture log;
    EXPECT_EQ(summary(), "executed job=j1 outcome=Succeeded");

    ASSERT_EQ(ran_.size(), 1u);
    EXPECT_EQ(ran_[0].nvr_host, " NVR-1.Local ") << "handed on as received";
    EXPECT_EQ(ran_[0].adapter_code, "generic_onvif_rtsp");
    EXPECT_EQ(contexts_[0].credentials, (RtspCredentials{"admin", kSecret}));
    EXPECT_TRUE(contexts_[0].nvr_in_use);
    EXPECT_EQ(config_->snapshot().vision_nvr_rtsp_secrets,
              (std::vector<RtspSecretEntry>{{"nvr-1.local", "admin", kSecret}}));
    auto saved = HubConfig::from_toml(config_file());
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->vision_nvr_rtsp_secrets, config_->snapshot().vision_nvr_rtsp_secrets);
    EXPECT_EQ(jobs_.job("j1")->state, "closed");

    EXPECT_EQ(log.count("已领取任务 j1（目标 host 已脱敏不入日志）"), 1u);
    EXPECT_EQ(log.count("任务 j1 的过手凭据已落存本机保险库分组节"), 1u);
    EXPECT_EQ(log.count("任务 j1 执行收尾（Succeeded）"), 1u);
    for (const auto& line : log.lines()) {
        EXPECT_EQ(line.find(kSecret), std::string::npos) << line;
        EXPECT_EQ(line.find("nvr-1"), std::string::npos) << line;
        EXPECT_EQ(line.find("NVR-1"), std::string::npos) << line;
    }
}

TEST_F(NvrRounds, OnlyAnExactlyActiveRowCountsAsInUse) {
    vision_->set_rows({{.id = "c1", .status = "Active", .nvr_host = "nvr-1.local"},
                       {.id = "c2", .status = "registered", .nvr_host = "nvr-1.local"},
                       {.id = "c3", .status = "active", .nvr_host = std::nullopt},
                       {.id = "c4", .status = "active", .nvr_host = "nvr-2.local"}});
    jobs_.queue({{"id", "j1"}, {"nvr_host", "nvr-1.local"}, {"adapter_code", "generic_rtsp"}});
    EXPECT_EQ(summary(), "executed job=j1 outcome=Succeeded");
    ASSERT_EQ(contexts_.size(), 1u);
    EXPECT_FALSE(contexts_[0].nvr_in_use);
    EXPECT_EQ(contexts_[0].credentials, std::nullopt);
    EXPECT_EQ(ran_[0].adapter_code, "generic_rtsp");
}

TEST_F(NvrRounds, AnIncompleteLoginKeepsTheStoredOne) {
    config_->write([](HubConfig& c) {
        c.set_vision_nvr_rtsp_secret("nvr-1.local", "keeper", "old-pw");
        return c.save();
    });
    const HubConfig before = config_->snapshot();
    jobs_.queue({{"id", "j1"},
                 {"nvr_host", "NVR-1.local"},
                 {"credentials", {{"username", "admin"}, {"password", ""}}}});
    jobs_.queue({{"id", "j2"},
                 {"nvr_host", "nvr-1.local"},
                 {"credentials", {{"username", "admin"}, {"password", 5}}}});
    EXPECT_EQ(summary(), "executed job=j1 outcome=Succeeded");
    EXPECT_EQ(summary(), "executed job=j2 outcome=Succeeded");
    ASSERT_EQ(contexts_.size(), 2u);
    for (const auto& ctx : contexts_)
        EXPECT_EQ(ctx.credentials, (RtspCredentials{"keeper", "old-pw"}));
    EXPECT_EQ(config_->snapshot(), before);
}

TEST_F(NvrRounds, AFailedSaveOfTheLoginRunsNothing) {
    // A folder stands where the file belongs: every save fails.
    std::filesystem::remove(config_path());
    std::filesystem::create_directories(config_path());
    jobs_.queue({{"id", "j1\nforged"},
                 {"nvr_host", "nvr-1.local"},
                 {"credentials", {{"username", "admin"}, {"password", kSecret}}}});
    test::LogCapture log;
    NvrSummaryGate gate;
    vision_discovery_tick(env(), gate);
    EXPECT_TRUE(ran_.empty());
    EXPECT_EQ(result_writes(), 0u);
    EXPECT_EQ(jobs_.job("j1\nforged")->state, "running") << "left for the cloud to reclaim";
    EXPECT_EQ(log.count("warning vision nvr discovery: 任务 j1\\nforged "
                        "的过手凭据落存失败，本轮不执行（留 running 待云端陈旧回收）"),
              1u);
    EXPECT_EQ(log.count("info vision nvr discovery tick: credential_persist_failed"), 1u);
    // Memory holds the login; the file does not.
    EXPECT_NE(config_->snapshot().vision_nvr_rtsp_secret("nvr-1.local"), nullptr);
    for (const auto& line : log.lines()) {
        EXPECT_EQ(line.find(kSecret), std::string::npos) << line;
        EXPECT_EQ(line.find("写入配置失败"), std::string::npos) << line;
        EXPECT_EQ(line.find("j1\nforged"), std::string::npos) << line;
    }
}

TEST_F(NvrRounds, ABlankHostRunsTheLanScanAndKeepsNoLogin) {
    jobs_.queue({{"id", "scan-1"},
                 {"nvr_host", "   "},
                 {"credentials", {{"username", "admin"}, {"password", kSecret}}}});
    test::LogCapture log;
    EXPECT_EQ(summary(), "executed job=scan-1 outcome=Succeeded");
    ASSERT_EQ(ran_.size(), 1u);
    EXPECT_TRUE(contexts_.empty()) << "not the recorder job";
    EXPECT_TRUE(config_->snapshot().vision_nvr_rtsp_secrets.empty());
    EXPECT_EQ(log.count("过手凭据"), 0u);
    EXPECT_EQ(jobs_.reports(), (std::vector<json>{{{"hosts", json::array()}}}));
    const auto job = jobs_.job("scan-1");
    ASSERT_TRUE(job->final_body);
    EXPECT_EQ(job->state, "closed");
    for (const auto& [key, value] : job->final_body->items())
        EXPECT_TRUE(key == "attempt_token" || key == "job_id" || key == "kind" ||
                    key == "channels" || key == "progress" || key == "failure_reason" ||
                    key == "failure_detail" || key == "line_hint")
            << key;
}

TEST_F(NvrRounds, ARecorderOffTheStationsNetworksFailsWithoutContactingIt) {
    jobs_.queue({{"id", "j-doc"},
                 {"nvr_host", "203.0.113.5"},
                 {"credentials", {{"username", "admin"}, {"password", kSecret}}}});
    auto e = env();
    e.run_recorder_job = production_recorder_job();
    e.subnets = [] { return vd::local_lan_subnets(); };
    EXPECT_EQ(vision_discovery_tick_round(e).summary, "executed job=j-doc outcome=Failed");
    const auto job = jobs_.job("j-doc");
    ASSERT_TRUE(job->final_body);
    EXPECT_EQ((*job->final_body)["failure_reason"], "host_out_of_scope");
    EXPECT_EQ((*job->final_body)["kind"], "final");
    EXPECT_EQ((*job->final_body)["failure_detail"]["stage"], "scope");
    EXPECT_FALSE(job->final_body->contains("status"));
}

TEST_F(NvrRounds, AnUnchangedSummaryIsWrittenAgainOnlyAfterTenMinutes) {
    config_->write([](HubConfig& c) {
        c.edge_console.device_private_key.reset();
        EXPECT_TRUE(c.save());  // none in the file either
    });
    test::LogCapture log;
    NvrSummaryGate gate;
    auto e = env();
    const std::string unreachable = "tick: claim_unreachable:no_device_key";
    const std::string warning = "领取路由不可达";
    auto tick_after = [&](std::chrono::seconds pause) {
        clock_->advance(pause);
        vision_discovery_tick(e, gate);
    };
    tick_after(15s);
    EXPECT_EQ(log.count(unreachable), 1u);
    EXPECT_EQ(log.count(warning), 1u);
    for (int i = 0; i < 39; ++i) tick_after(15s);  // 9 min 45 s after the first
    EXPECT_EQ(log.count(unreachable), 1u);
    EXPECT_EQ(log.count(warning), 1u);
    tick_after(15s);  // 10 min after the first
    EXPECT_EQ(log.count(unreachable), 2u);
    EXPECT_EQ(log.count(warning), 2u);

    // A changed summary is written at once, and so is the old one coming back.
    config_->write([this](HubConfig& c) { c.edge_console.device_private_key = key_.v2_base64(); });
    tick_after(15s);
    EXPECT_EQ(log.count("tick: idle job=null"), 1u);
    tick_after(15s);
    EXPECT_EQ(log.count("tick: idle job=null"), 1u);
    // Executed jobs are always written, the same summary twice included.
    for (int i = 0; i < 2; ++i) {
        jobs_.queue({{"id", "same"}, {"nvr_host", "nvr.test"}});
        tick_after(15s);
        EXPECT_EQ(log.count("tick: executed job=same outcome="), static_cast<std::size_t>(i + 1));
    }
    tick_after(15s);
    EXPECT_EQ(log.count("tick: idle job=null"), 2u);
}

}  // namespace
}  // namespace plenwarth::cloud
