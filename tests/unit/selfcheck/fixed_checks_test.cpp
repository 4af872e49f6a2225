#include "selfcheck/fixed_checks.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "base/time.hpp"
#include "fakecloud/fake_cloud.hpp"
#include "support/core/temp_dir.hpp"

namespace plenwarth {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

CheckCtx ctx_of(json report, std::string os_version = "Linux 12") {
    CheckCtx ctx;
    ctx.snapshot.os_version = std::move(os_version);
    ctx.snapshot.env_report = std::move(report);
    return ctx;
}

// What a check yielded, as one comparable line: "result applicable detail".
std::string line(const SelfCheckItem& item) {
    return item.result + (item.applicable ? " 1 " : " 0 ") + item.detail.value_or("-");
}

HubConfig dim_configured() {
    HubConfig cfg;
    cfg.dimensioning.enabled = true;
    return cfg;
}

TEST(FixedChecks, EnvironmentChecksReadTheSnapshot) {
    struct Case {
        SelfCheckItem (*check)(const HubConfig&, const CheckCtx&);
        json report;
        std::string want;
    };
    const HubConfig cfg = dim_configured();
    const std::vector<Case> cases = {
        {check_os_baseline, {{"os", {{"baseline_ok", true}}}}, "pass 1 Linux 12"},
        {check_os_baseline, {{"os", {{"baseline_ok", false}}}}, "fail 1 Linux 12"},
        {check_os_baseline, {{"os", {{"baseline_ok", "true"}}}}, "fail 1 Linux 12"},
        {check_os_baseline, json::object(), "fail 1 Linux 12"},
        {check_ffmpeg,
         {{"ffmpeg", {{"resolved_from", "bundled"}, {"drawtext", true}}}},
         "pass 1 bundled"},
        {check_ffmpeg,
         {{"ffmpeg", {{"resolved_from", "homebrew"}, {"drawtext", true}}}},
         "warn 1 homebrew"},
        // Debian's own tool classifies as "system": with drawtext it warns.
        {check_ffmpeg,
         {{"ffmpeg", {{"resolved_from", "system"}, {"drawtext", true}}}},
         "warn 1 system"},
        {check_ffmpeg,
         {{"ffmpeg", {{"resolved_from", "system"}, {"drawtext", false}}}},
         "fail 1 system"},
        {check_ffmpeg, {{"ffmpeg", {{"resolved_from", "bundled"}}}}, "fail 1 bundled"},
        {check_ffmpeg, {{"ffmpeg", {{"drawtext", true}}}}, "fail 1 none"},
        {check_ffmpeg, {{"ffmpeg", {{"resolved_from", 3}, {"drawtext", true}}}}, "fail 1 none"},
        {check_pdfium, json::object(), "na 0 -"},
        {check_python_sidecar,
         {{"python_sidecar", {{"present", true}, {"numpy", true}, {"scipy", true}}}},
         "pass 1 -"},
        {check_python_sidecar,
         {{"python_sidecar", {{"present", true}, {"numpy", true}, {"scipy", false}}}},
         "fail 1 -"},
        {check_python_sidecar, json::object(), "fail 1 -"},
        {check_clock, {{"clock_offset_ms", 119999}}, "pass 1 119s"},
        {check_clock, {{"clock_offset_ms", 120000}}, "warn 1 120s"},
        {check_clock, {{"clock_offset_ms", -299999}}, "warn 1 -299s"},
        {check_clock, {{"clock_offset_ms", 300000}}, "fail 1 300s"},
        {check_clock, {{"clock_offset_ms", -2500}}, "pass 1 -2s"},
        {check_clock, {{"clock_offset_ms", 999}}, "pass 1 0s"},
        {check_clock, {{"clock_offset_ms", 1500.0}}, "warn 1 -"},
        {check_clock, {{"clock_offset_ms", "1500"}}, "warn 1 -"},
        {check_clock, {{"clock_offset_ms", 18446744073709551615ULL}}, "warn 1 -"},
        {check_clock, {{"clock_offset_ms", INT64_MIN}}, "fail 1 -9223372036854775s"},
        {check_clock, json::object(), "warn 1 -"},
        {check_dimensioning_camera, {{"python_sidecar", {{"present", true}}}}, "pass 1 -"},
        {check_dimensioning_camera, {{"python_sidecar", {{"present", 1}}}}, "fail 1 -"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(line(cases[i].check(cfg, ctx_of(cases[i].report))), cases[i].want)
            << "case " << i << " " << cases[i].report.dump();
}

TEST(FixedChecks, ItemsCarryTheirKeyCapabilityAndApplicability) {
    const HubConfig plain;
    const auto ctx = ctx_of(json::object());
    struct Case {
        SelfCheckItem item;
        std::string key, capability;
        bool applicable;
    };
    const std::vector<Case> cases = {
        {check_os_baseline(plain, ctx), "os_baseline", "global", true},
        {check_ffmpeg(plain, ctx), "ffmpeg", "dezizidado", true},
        {check_pdfium(plain, ctx), "pdfium", "printing", false},
        {check_python_sidecar(plain, ctx), "python_sidecar", "dimensioning", false},
        {check_clock(plain, ctx), "clock", "global", true},
        {check_dimensioning_camera(plain, ctx), "dimensioning_camera", "dimensioning", false},
        {check_dimensioning_ready(plain), "dimensioning_ready", "dimensioning", false},
        {check_calibration(plain, UtcTime{}), "calibration", "dimensioning", false},
        {check_cloud_relay(plain), "cloud_relay", "dezizidado", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.item.key, c.key);
        EXPECT_EQ(c.item.capability, c.capability) << c.key;
        EXPECT_EQ(c.item.applicable, c.applicable) << c.key;
    }
}

TEST(FixedChecks, ApplicabilityPredicates) {
    HubConfig cfg;
    EXPECT_FALSE(dimensioning_configured(cfg));
    cfg.dimensioning.station_code = "";  // present, even blank
    EXPECT_TRUE(dimensioning_configured(cfg));
    cfg = {};
    cfg.dimensioning.device_id = "cam";
    EXPECT_TRUE(dimensioning_configured(cfg));

    cfg = {};
    EXPECT_FALSE(applicable_cloud_relay(cfg));
    EXPECT_FALSE(camera_configured(cfg));
    cfg.dezizidado.device = "  \t";
    EXPECT_FALSE(camera_configured(cfg));
    cfg.dezizidado.device = "0";
    EXPECT_TRUE(camera_configured(cfg));
    EXPECT_FALSE(applicable_cloud_relay(cfg));
    cfg = {};
    cfg.dezizidado.camera_id = "";
    EXPECT_TRUE(applicable_cloud_relay(cfg));
    EXPECT_TRUE(camera_configured(cfg));
}

TEST(FixedChecks, ReportU64TakesOnlyNonNegativeIntegers) {
    const json report = {
        {"storage", {{"a", 5}, {"b", -1}, {"c", 2.5}, {"d", "7"}, {"e", 18446744073709551615ULL}}},
        {"flat", 3}};
    EXPECT_EQ(report_u64(report, {"storage", "a"}), 5u);
    EXPECT_EQ(report_u64(report, {"storage", "e"}), 18446744073709551615ULL);
    EXPECT_EQ(report_u64(report, {"flat"}), 3u);
    for (auto key : {"b", "c", "d", "missing"})
        EXPECT_EQ(report_u64(report, {"storage", key}), std::nullopt) << key;
    EXPECT_EQ(report_u64(report, {"flat", "x"}), std::nullopt);
}

TEST(FixedChecks, StorageJudgesFreeSpaceOfAWritableFolder) {
    test::TempDir dir;
    HubConfig cfg;
    cfg.dezizidado.segments_dir = (dir.path() / "segments").string();
    struct Case {
        json storage;
        std::string want;
    };
    const std::vector<Case> cases = {
        {{{"recordings_free_bytes", 2147483647}, {"recordings_total_bytes", 10000000000}},
         "fail 1 2147483647"},
        {{{"recordings_free_bytes", 2147483648}, {"recordings_total_bytes", 10000000000}},
         "pass 1 2147483648"},
        {{{"recordings_free_bytes", 5000000000}, {"recordings_total_bytes", 200000000000}},
         "warn 1 5000000000"},
        {{{"recordings_free_bytes", 10737418240}, {"recordings_total_bytes", 200000000000}},
         "pass 1 10737418240"},
        {{{"recordings_free_bytes", 5000000000}}, "warn 1 -"},
        {{{"recordings_free_bytes", -1}, {"recordings_total_bytes", 10}}, "warn 1 -"},
    };
    for (const auto& c : cases) {
        const auto got = check_storage(cfg, ctx_of({{"storage", c.storage}}));
        EXPECT_EQ(line(got), c.want) << c.storage.dump();
        EXPECT_EQ(got.capability, "dezizidado");
    }
    EXPECT_TRUE(fs::is_directory(dir.path() / "segments")) << "the folder is created";
    EXPECT_FALSE(fs::exists(dir.path() / "segments" / ".hub-selfcheck-probe"));
}

TEST(FixedChecks, AFreshStationsStorageIsJudgedFromTheFolderItWillUse) {
    // The segments folder does not exist before the first check makes it.
    test::TempDir dir;
    HubConfig cfg;
    cfg.dezizidado.segments_dir = (dir.path() / "video" / "segments").string();
    CheckCtx ctx;
    ctx.snapshot = collect_env_snapshot(env_probe_config(cfg), std::nullopt);
    const auto item = check_storage(cfg, ctx);
    ASSERT_TRUE(item.detail) << item.result;
    EXPECT_EQ(
        *item.detail,
        std::to_string(
            report_u64(ctx.snapshot.env_report, {"storage", "recordings_free_bytes"}).value_or(0)));
}

TEST(FixedChecks, StorageInAFileIsNotWritable) {
    test::TempDir dir;
    test::write_all(dir.path() / "file", "x");
    HubConfig cfg;
    cfg.dezizidado.segments_dir = (dir.path() / "file" / "segments").string();
    const auto plenty =
        ctx_of({{"storage",
                 {{"recordings_free_bytes", 1ULL << 40}, {"recordings_total_bytes", 1ULL << 41}}}});
    EXPECT_EQ(line(check_storage(cfg, plenty)), "fail 1 not_writable");
}

TEST(FixedChecks, StorageOfAFolderOthersOwnFailsForAnUnprivilegedUser) {
    // Runs the check as "nobody" (CI runs as root, who may write anywhere).
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to nobody";
    test::TempDir dir;
    const fs::path segments = dir.path() / "segments";
    fs::create_directory(segments);
    ::chmod(dir.path().c_str(), 0755);
    ::chmod(segments.c_str(), 0755);  // root's, read-only for others
    HubConfig cfg;
    cfg.dezizidado.segments_dir = segments.string();
    const auto plenty =
        ctx_of({{"storage",
                 {{"recordings_free_bytes", 1ULL << 40}, {"recordings_total_bytes", 1ULL << 41}}}});
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
        const auto item = check_storage(cfg, plenty);
        ::_exit(line(item) == "fail 1 not_writable" ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(FixedChecks, ProbeFileNeverFollowsAPlantedLink) {
    // The segments folder may be shared: a link planted under the probe's
    // name must not make the check write through it.
    test::TempDir dir;
    const fs::path segments = dir.path() / "segments";
    fs::create_directory(segments);
    test::write_all(dir.path() / "victim", "precious");
    fs::create_symlink(dir.path() / "victim", segments / ".hub-selfcheck-probe");
    HubConfig cfg;
    cfg.dezizidado.segments_dir = segments.string();
    const auto got = check_storage(cfg, ctx_of({{"storage",
                                                 {{"recordings_free_bytes", 1ULL << 40},
                                                  {"recordings_total_bytes", 1ULL << 41}}}}));
    EXPECT_EQ(got.result, "pass");
    EXPECT_EQ(test::read_all(dir.path() / "victim"), "precious");
    EXPECT_FALSE(fs::exists(fs::symlink_status(segments / ".hub-selfcheck-probe")));

    // A leftover plain file of that name is replaced and removed, too.
    test::write_all(segments / ".hub-selfcheck-probe", "old");
    EXPECT_TRUE(write_probe(segments));
    EXPECT_FALSE(fs::exists(segments / ".hub-selfcheck-probe"));
}

TEST(FixedChecks, LocalStateParsesTheStateFiles) {
    struct Case {
        std::optional<std::string> config, bindings;
        std::string want;
    };
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt, "pass 1 -"},
        {"[hub]\nname = \"a\"\n", "[[bindings]]\norigin = \"x\"\n", "pass 1 -"},
        {std::nullopt, "[[bindings]\n", "fail 1 unparsable:bindings.toml"},
        {"key = = 1\n", "[[bindings]\n", "fail 1 unparsable:config.toml"},
        {"name = \"\xff\"\n", std::nullopt, "fail 1 unparsable:config.toml"},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        const fs::path data = dir.path() / "data";
        fs::create_directory(data);
        if (c.config) test::write_all(data / "config.toml", *c.config);
        if (c.bindings) test::write_all(data / "bindings.toml", *c.bindings);
        const auto got = check_local_state(data);
        EXPECT_EQ(line(got), c.want);
        EXPECT_EQ(got.key, "local_state");
        EXPECT_EQ(got.capability, "global");
        EXPECT_FALSE(fs::exists(data / ".hub-selfcheck-probe"));
    }
    test::TempDir dir;
    test::write_all(dir.path() / "file", "x");
    EXPECT_EQ(line(check_local_state(dir.path() / "file")), "fail 1 dir_not_writable");
    EXPECT_EQ(line(check_local_state(dir.path() / "new" / "data")), "pass 1 -")
        << "a missing folder is created";
}

TEST(FixedChecks, DimensioningReadiness) {
    struct Case {
        std::function<void(HubConfig&)> set;
        std::string want;
    };
    const std::vector<Case> cases = {
        {[](HubConfig&) {}, "warn 0 not_enabled,no_device_token,no_api_base,no_station_or_device"},
        {[](HubConfig& c) {
             c.dimensioning.enabled = true;
             c.dimensioning.device_token = "t";
             c.dimensioning.api_base = "https://a";
             c.dimensioning.station_code = "S1";
         },
         "pass 1 -"},
        {[](HubConfig& c) {
             c.dimensioning.enabled = true;
             c.dimensioning.device_token = "t";
             c.cloud.api_base = "https://a";  // the cloud section's base serves too
             c.dimensioning.device_id = "cam";
         },
         "pass 1 -"},
        {[](HubConfig& c) {
             c.dimensioning.enabled = true;
             c.dimensioning.device_token = " ";
             c.dimensioning.api_base = "https://a";
             c.dimensioning.station_code = "S1";
         },
         "fail 1 no_device_token"},
        {[](HubConfig& c) { c.dimensioning.station_code = "  "; },
         "warn 1 not_enabled,no_device_token,no_api_base,no_station_or_device"},
        {[](HubConfig& c) {
             c.dimensioning.enabled = true;
             c.dimensioning.station_code = "S";
         },
         "fail 1 no_device_token,no_api_base"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        HubConfig cfg;
        cases[i].set(cfg);
        EXPECT_EQ(line(check_dimensioning_ready(cfg)), cases[i].want) << "case " << i;
    }
    HubConfig cfg = dim_configured();
    cfg.dimensioning.capture_serial = "SN1";
    EXPECT_EQ(line(check_dimensioning_camera(cfg, ctx_of(json::object()))), "fail 1 serial_set");
    cfg.dimensioning.capture_serial = " ";
    EXPECT_EQ(line(check_dimensioning_camera(cfg, ctx_of(json::object()))), "fail 1 -");
}

TEST(FixedChecks, CalibrationAge) {
    const UtcTime now = *parse_rfc3339("2026-03-01T12:00:00Z");
    struct Case {
        double scale;
        std::optional<std::string> at;
        std::optional<double> check_err;
        std::string want;
    };
    const std::vector<Case> cases = {
        {0.0, "2026-02-01T12:00:00Z", std::nullopt, "fail 1 invalid"},
        {-1.0, "2026-02-01T12:00:00Z", std::nullopt, "fail 1 invalid"},
        {1.0, std::nullopt, std::nullopt, "fail 1 invalid"},
        {1.0, "yesterday", std::nullopt, "fail 1 invalid"},
        {1.0, "2026-02-01T12:00:00Z", 10.5, "fail 1 invalid"},
        {1.0, "2026-02-01T12:00:00Z", 10.0, "pass 1 valid"},
        {1.0, "2025-12-01T12:00:00Z", std::nullopt, "pass 1 valid"},  // exactly 90 days
        {1.0, "2025-11-30T12:00:00Z", std::nullopt, "warn 1 due"},    // 91 days
        {1.0, "2025-11-30T12:00:01Z", std::nullopt, "pass 1 valid"},  // 90 days and a bit
        {1.0, "2027-01-01T00:00:00Z", std::nullopt, "pass 1 valid"},  // in the future
    };
    for (const auto& c : cases) {
        HubConfig cfg = dim_configured();
        cfg.dimensioning.calibration.scale = c.scale;
        cfg.dimensioning.calibration.calibrated_at = c.at;
        cfg.dimensioning.calibration.last_check_err_mm = c.check_err;
        EXPECT_EQ(line(check_calibration(cfg, now)), c.want) << c.at.value_or("-");
    }
}

// ---- the cloud endpoints on the fake cloud --------------------------------

class CloudChecks : public ::testing::Test {
protected:
    test::ScopedEnv ca_{"SSL_CERT_FILE", test::FakeCloud::ca_file().string()};
    test::FakeCloud cloud_;
};

TEST_F(CloudChecks, AnyHttpAnswerCountsAsReachable) {
    HubConfig cfg;
    cfg.cloud.supabase_url = "  " + cloud_.base_url() + "//";
    cfg.cloud.supabase_anon_key = "secret-key";
    for (int status : {200, 401, 404, 500}) {
        cloud_.set_fault("GET /rest/v1/", test::Fault{.status = status});
        EXPECT_EQ(line(check_cloud_link(cfg)), "pass 1 -") << status;
    }
    const auto reqs = cloud_.requests();
    ASSERT_EQ(reqs.size(), 4u);
    for (const auto& r : reqs) {
        EXPECT_EQ(r.method, "GET");
        EXPECT_EQ(r.path, "/rest/v1/") << "one slash before rest/v1/";
        EXPECT_EQ(r.header("apikey"), std::nullopt);
        EXPECT_EQ(r.header("authorization"), std::nullopt) << "no credentials are sent";
    }
}

TEST_F(CloudChecks, BlankBaseIsNotConfigured) {
    HubConfig cfg;
    cfg.cloud.supabase_url = " \t/// ";
    EXPECT_EQ(line(check_cloud_link(cfg)), "fail 1 not_configured");
    EXPECT_TRUE(cloud_.requests().empty());
}

TEST_F(CloudChecks, SilentOrClosedEndpointFailsWithinTheProbeLimit) {
    HubConfig cfg;
    cfg.cloud.supabase_url = cloud_.base_url();
    cloud_.set_fault("GET /rest/v1/", test::Fault{.delay = 6s});
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(line(check_cloud_link(cfg)), "fail 1 -");
    // The probe gives up at 4 s, inside the runner's 5 s per-check limit.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);

    cfg.cloud.supabase_url = "http://127.0.0.1:1";  // nothing listens there
    EXPECT_EQ(line(check_cloud_link(cfg)), "fail 1 -");
    EXPECT_FALSE(http_reachable("  "));
    EXPECT_FALSE(http_reachable("not a url"));
}

TEST_F(CloudChecks, RelayProbesTheMachineApiBase) {
    HubConfig cfg;
    cfg.cloud.api_base = cloud_.base_url() + "/api-base";
    EXPECT_EQ(line(check_cloud_relay(cfg)), "na 0 -");
    EXPECT_TRUE(cloud_.requests().empty()) << "no request when not applicable";

    cfg.dezizidado.enabled = true;
    cloud_.set_fault("GET /api-base", test::Fault{.status = 500});
    EXPECT_EQ(line(check_cloud_relay(cfg)), "pass 1 -");
    ASSERT_EQ(cloud_.requests().size(), 1u);
    EXPECT_EQ(cloud_.requests()[0].path, "/api-base") << "nothing is appended";

    cfg.cloud.api_base = "http://127.0.0.1:1/";
    EXPECT_EQ(line(check_cloud_relay(cfg)), "fail 1 -");
}

TEST_F(CloudChecks, ClockItemFollowsTheCloudsDateThroughTheSnapshot) {
    HubConfig cfg;
    cfg.cloud.supabase_url = cloud_.base_url();
    struct Case {
        std::chrono::seconds shift;
        std::string result;
        std::vector<std::string> details;  // the Date header has whole seconds
    };
    for (const auto& c :
         {Case{150s, "warn", {"149s", "150s"}}, Case{400s, "fail", {"399s", "400s"}},
          Case{-400s, "fail", {"-400s", "-401s", "-399s"}}}) {
        cloud_.set_date_clock(
            [shift = c.shift] { return std::chrono::system_clock::now() + shift; });
        CollectOptions opts;
        opts.limits = {5s, 5s, 5s, 4s};
        CheckCtx ctx;
        ctx.snapshot = collect_env_snapshot(env_probe_config(cfg),
                                            CloudPair{cfg.cloud.supabase_url, "anon"}, opts);
        const auto item = check_clock(cfg, ctx);
        EXPECT_EQ(item.result, c.result) << ctx.snapshot.env_report.dump();
        ASSERT_TRUE(item.detail);
        EXPECT_NE(std::ranges::find(c.details, *item.detail), c.details.end()) << *item.detail;
    }
}

}  // namespace
}  // namespace plenwarth
