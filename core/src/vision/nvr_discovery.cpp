/*
 * Claims one discovery job from the cloud, runs it and condenses the result into a summary line. A
 * round checks readiness, posts the signed claim, parses the answer, stores any recorder login,
 * builds the job's context from the configuration and the ingest rows, and calls one of the two
 * runners in the env. The order matters: the login is saved first and then read back from the
 * configuration for the context. The tick passes the round's result through the gate, which
 * decides whether anything is logged.
 */
#include "vision/nvr_discovery.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/json_access.hpp"
#include "base/log_field.hpp"
#include "base/text.hpp"
#include "camera/vision_discovery/lan_scan.hpp"
#include "cloud/cloud_cfg.hpp"
#include "cloud/edge_claim.hpp"
#include "cloud/nvr_job_store.hpp"
#include "vision/vision_ingest.hpp"

namespace plenwarth::cloud {

using nlohmann::json;
namespace vd = vision_discovery;

namespace {

constexpr std::string_view kDefaultAdapter = "generic_onvif_rtsp";

using json_access::member;

// The fallback stands in for a missing or non-string value; an empty string is returned as it is.
std::string string_or(const json& object, std::string_view key, std::string_view fallback) {
    const json* v = member(object, key);
    return v && v->is_string() ? v->get<std::string>() : std::string(fallback);
}

// Whether an active row of the ingest runtime names the same recorder.
bool recorder_known(const std::vector<VisionCameraRow>& rows, const std::string& host) {
    // Both sides are normalized, so two spellings that normalize alike count as one recorder. Rows
    // that are not active do not count.
    const std::string wanted = normalize_nvr_host(host);
    for (const auto& row : rows)
        if (row.status == "active" && row.nvr_host && normalize_nvr_host(*row.nvr_host) == wanted)
            return true;
    return false;
}

NvrRound summary_only(std::string summary) { return {std::move(summary), std::nullopt}; }

// A device key placed into config.toml while the station runs: the stored
// edge console section replaces the one in memory, so the key is used now
// and kept by the next save. True when a key that signs was found.
bool adopt_stored_device_key(Locked<HubConfig>& config) {
    auto stored = edge_claim::read_edge_console_from_disk();
    // The key is tried on a sample text before anything is replaced, so an unusable key on disk
    // leaves the configuration in memory as it was.
    if (!stored || !stored->device_private_key ||
        !edge_claim::device_sign_with_key(*stored->device_private_key, "probe"))
        return false;
    config.write([&](HubConfig& c) { c.edge_console = std::move(*stored); });
    spdlog::info("vision nvr discovery: 已从 config.toml 读到新放入的设备密钥，本轮起使用");
    return true;
}

}  // namespace

// Makes a new prober and enumerator for each job, so jobs share no state through them.
RecorderJobRunner production_recorder_job() {
    return [](vd::DiscoveryStore& store, const vd::ClaimedJob& job, vd::DiscoveryContext context,
              const Clock& clock) {
        return vd::execute_discovery_with_budgets(store, job, std::move(context),
                                                  std::make_shared<vd::FfprobeProber>(),
                                                  std::make_shared<vd::AdapterEnumerator>(), clock);
    };
}

LanScanRunner production_lan_scan() {
    return [](vd::DiscoveryStore& store, const vd::ClaimedJob& job,
              std::vector<vd::LanSubnet> subnets, const vd::JobRun& run) {
        return vd::execute_lan_scan(store, job, std::move(subnets), run);
    };
}

// The env keeps references to the configuration and the ingest runtime, so both must outlive it.
// The values are listed in the field order of NvrDiscoveryEnv and must follow it if that changes.
// The subnets are given as a function, so they are looked up in each round that reaches the job
// and not once at start.
NvrDiscoveryEnv nvr_discovery_env(Locked<HubConfig>& config, const VisionRuntime& vision,
                                  std::shared_ptr<const Clock> clock, std::string hostname) {
    return {config,
            vision,
            std::move(clock),
            std::move(hostname),
            [] { return vd::local_lan_subnets(); },
            production_recorder_job(),
            production_lan_scan()};
}

std::optional<RtspCredentials> pass_through_credentials(const json& job) {
    const json* creds = member(job, "credentials");
    if (!creds || !creds->is_object()) return std::nullopt;
    const json* user = member(*creds, "username");
    const json* password = member(*creds, "password");
    if (!user || !password || !user->is_string() || !password->is_string()) return std::nullopt;
    RtspCredentials out{user->get<std::string>(), password->get<std::string>()};
    // A login with one half empty counts as no login: user "u" with password "" gives nothing. The
    // texts are not trimmed.
    if (out.username.empty() || out.password.empty()) return std::nullopt;
    return out;
}

ClaimRead read_claim_answer(const json& body) {
    const json* job = member(body, "job");
    // A missing "job" and a null one both mean that there is no work, which is the default kind
    // Idle.
    if (!job || job->is_null()) return {};
    const json* id = member(*job, "id");
    const json* token = member(*job, "attempt_token");
    if (!id || !id->is_string() || !token || !token->is_string())
        return {ClaimRead::Kind::Malformed, {}, std::nullopt};
    // The login is optional: a job without usable credentials is still a job.
    return {ClaimRead::Kind::Job,
            {id->get<std::string>(), token->get<std::string>(), string_or(*job, "nvr_host", ""),
             string_or(*job, "adapter_code", kDefaultAdapter)},
            pass_through_credentials(*job)};
}

// Each early return names the step that ended the round, so nothing after that step has run. A
// warning is returned with the summary and not logged here, because the tick must hold back both
// together.
NvrRound vision_discovery_tick_round(const NvrDiscoveryEnv& env, std::stop_token stop) {
    // Readiness and the hub row.
    const auto snap = cloud_ready(env.config.snapshot(), env.hostname);
    if (!snap) return summary_only("cloud_not_ready");
    // Checked apart from readiness, so that a hub row id that cannot be signed gets its own
    // summary and no claim is sent.
    if (!edge_claim::signable_hub_row_id(snap->hub_row_id))
        return summary_only("missing_hub_row_id");

    // Claim.
    auto claim = nvr_device_post(env.config.snapshot(), kNvrClaimLabel, kNvrClaimPath,
                                 json::object(), *env.clock);
    // Retries once, for this one error. The second call takes a new snapshot, which is how it sees
    // the key just adopted.
    if (!claim && claim.error() == "no_device_key" && adopt_stored_device_key(env.config))
        claim = nvr_device_post(env.config.snapshot(), kNvrClaimLabel, kNvrClaimPath,
                                json::object(), *env.clock);
    if (!claim) {
        // The summary carries the raw error text; the tick puts it through log_field before
        // writing it.
        return {fmt::format("claim_unreachable:{}", claim.error()),
                fmt::format("vision nvr discovery 领取路由不可达（下轮重试）: {}",
                            log_field(claim.error()))};
    }
    const auto& [status, answer] = *claim;
    if (status != 200) {
        const std::string code = nvr_answer_code(answer);
        return {fmt::format("claim_rejected http={} code={}", status, code),
                fmt::format("vision nvr discovery 领取被拒 http={} code={}（下轮重试）", status,
                            log_field(code))};
    }

    // The job, when there is one. The recorder's host never reaches a log line.
    ClaimRead read = read_claim_answer(answer);
    if (read.kind == ClaimRead::Kind::Idle) return summary_only("idle job=null");
    if (read.kind == ClaimRead::Kind::Malformed) return summary_only("malformed_claim_response");
    const vd::ClaimedJob& claimed = read.job;
    const std::string job_field = log_field(claimed.job_id);
    spdlog::info("vision nvr discovery: 已领取任务 {}（目标 host 已脱敏不入日志）", job_field);

    // The login the job brings is kept before the job runs.
    const bool lan_scan = trim(claimed.nvr_host).empty();
    // A host that is empty after trimming, such as "  ", marks a LAN scan. Its login is not
    // stored, because there is no recorder host to file it under.
    if (const auto& login = read.login; login && !lan_scan) {
        // Setting the login and saving the file happen in one locked write, so no other writer
        // comes between them.
        const Status saved = env.config.write([&](HubConfig& c) {
            c.set_vision_nvr_rtsp_secret(claimed.nvr_host, login->username, login->password);
            return c.save();
        });
        // The job is already claimed at this point but is not run, and the round ends without an
        // outcome for it.
        if (!saved) {
            return {"credential_persist_failed",
                    fmt::format("vision nvr discovery: 任务 {} "
                                "的过手凭据落存失败，本轮不执行（留 running 待云端陈旧回收）",
                                job_field)};
        }
        spdlog::info("vision nvr discovery: 任务 {} 的过手凭据已落存本机保险库分组节", job_field);
    }

    // The job's context.
    vd::DiscoveryContext context;
    // Read from the configuration and not from the claim, so a job that brings no login can still
    // use one stored earlier for the same host.
    context.credentials =
        env.config.read([&](const HubConfig& c) -> std::optional<RtspCredentials> {
            const RtspSecretEntry* entry = c.vision_nvr_rtsp_secret(claimed.nvr_host);
            if (!entry) return std::nullopt;
            return RtspCredentials{entry->username, entry->password};
        });
    context.nvr_in_use = recorder_known(env.vision.rows(), claimed.nvr_host);
    context.subnets = env.subnets();

    // Run it over the machine API's job store.
    NvrJobStore store([&config = env.config] { return config.snapshot(); }, env.clock);
    vd::DiscoveryOutcome outcome;
    // The scan receives just the subnets and the stop token; the recorder runner receives the
    // whole context and no token, so a stop request does not reach it from here.
    if (lan_scan) {
        outcome = env.run_lan_scan(store, claimed, std::move(context.subnets),
                                   vd::JobRun{*env.clock, std::move(stop)});
    } else {
        outcome = env.run_recorder_job(store, claimed, std::move(context), *env.clock);
    }

    const auto outcome_name = rec::enum_text(outcome);
    spdlog::info("vision nvr discovery: 任务 {} 执行收尾（{}）", job_field, outcome_name);
    return summary_only(fmt::format("executed job={} outcome={}", claimed.job_id, outcome_name));
}

bool NvrSummaryGate::admit(const std::string& summary, MonoTime now) {
    // The first summary passes because last_ is still empty. Just the last written text is
    // remembered: "idle", "executed …", "idle" are all written, while a second "idle" right after
    // the first waits for kNvrSummaryRepeat.
    const bool admitted =
        summary.starts_with("executed ") || summary != last_ || now - last_at_ >= kNvrSummaryRepeat;
    if (admitted) {
        last_ = summary;
        last_at_ = now;
    }
    return admitted;
}

void vision_discovery_tick(const NvrDiscoveryEnv& env, NvrSummaryGate& gate, std::stop_token stop) {
    const NvrRound round = vision_discovery_tick_round(env, std::move(stop));
    // A summary that is held back takes its warning with it.
    if (!gate.admit(round.summary, env.clock->mono())) return;
    if (round.warning) spdlog::warn("{}", *round.warning);
    spdlog::info("vision nvr discovery tick: {}", log_field(round.summary, 400));
}

}  // namespace plenwarth::cloud
