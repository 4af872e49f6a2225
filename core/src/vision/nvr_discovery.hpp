#pragma once
// The network-recorder job loop: every 15 s (counted from the end of the
// last round) the station claims at most one discovery job from the machine
// API with a device-signed request, keeps the recorder login the job brings
// in config.toml, and runs the job (a recorder's channels, or a scan of the
// station's own networks) over the machine API's job store; then it writes
// one summary line.
//
// Summaries: "cloud_not_ready", "missing_hub_row_id", "claim_unreachable:{e}",
// "claim_rejected http={status} code={code}", "idle job=null",
// "malformed_claim_response", "credential_persist_failed",
// "executed job={id} outcome={DiscoveryOutcome}".
//
// A station without a device key, or one the cloud refuses, would write the
// same summary and warning every 15 s: an unchanged summary (with its
// warning) is written again only after 10 minutes. "executed …" is always
// written. No line carries a recorder host, a login or the device key; texts
// from the cloud go through log_field.
//
// A round blocks its thread for the whole job (a recorder job at most its
// 600 s budget plus 60 s of grace, under the job's own watchdog).
#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/locked.hpp"
#include "camera/vision_discovery/job_store.hpp"
#include "camera/vision_discovery/nvr_job.hpp"
#include "config/camera_secrets.hpp"
#include "config/config.hpp"

namespace plenwarth {

class VisionRuntime;

namespace cloud {

// The pause before each round.
inline constexpr std::chrono::seconds kNvrDiscoveryPeriod{15};
// How long an unchanged summary stays unwritten.
inline constexpr std::chrono::minutes kNvrSummaryRepeat{10};

// Runs a recorder job (under its watchdog) or a LAN-scan job.
using RecorderJobRunner = std::function<vision_discovery::DiscoveryOutcome(
    vision_discovery::DiscoveryStore&, const vision_discovery::ClaimedJob&,
    vision_discovery::DiscoveryContext, const Clock&)>;
using LanScanRunner = std::function<vision_discovery::DiscoveryOutcome(
    vision_discovery::DiscoveryStore&, const vision_discovery::ClaimedJob&,
    std::vector<vision_discovery::LanSubnet>, const vision_discovery::JobRun&)>;

// The production runners: the recorder job with the standard budgets, the
// real stream prober and channel enumerator; the LAN scan with its own times.
RecorderJobRunner production_recorder_job();
LanScanRunner production_lan_scan();

// What a round works on: the station's configuration (read and written
// under its lock), the ingest runtime's rows, the clock and the runners.
struct NvrDiscoveryEnv {
    Locked<HubConfig>& config;
    const VisionRuntime& vision;
    std::shared_ptr<const Clock> clock;
    std::string hostname;
    std::function<std::vector<vision_discovery::LanSubnet>()> subnets;
    RecorderJobRunner run_recorder_job;
    LanScanRunner run_lan_scan;
};

// The env with the production runners and the station's own networks.
NvrDiscoveryEnv nvr_discovery_env(Locked<HubConfig>& config, const VisionRuntime& vision,
                                  std::shared_ptr<const Clock> clock, std::string hostname);

// The login a job hands over: its "credentials" object's "username" and
// "password" when both are non-empty strings.
std::optional<RtspCredentials> pass_through_credentials(const nlohmann::json& job);

// What a claim answered 200 holds: no job, a job without a string "id" and
// "attempt_token", or a job ("nvr_host" as received, else empty;
// "adapter_code", else "generic_onvif_rtsp") with the login it brings.
struct ClaimRead {
    enum class Kind { Idle, Malformed, Job };
    Kind kind = Kind::Idle;
    vision_discovery::ClaimedJob job;
    std::optional<RtspCredentials> login;
};
ClaimRead read_claim_answer(const nlohmann::json& body);

// One round's summary and the warning that goes with it (written by the
// tick, together with the summary).
struct NvrRound {
    std::string summary;
    std::optional<std::string> warning;

    bool operator==(const NvrRound&) const = default;
};

// One round: claim, keep the login, run the job. Never throws for what the
// cloud answers; `stop` ends a LAN scan early.
NvrRound vision_discovery_tick_round(const NvrDiscoveryEnv& env, std::stop_token stop = {});

// Which summaries are written: a changed one at once, an unchanged one once
// kNvrSummaryRepeat has passed since it was last written, "executed …"
// always. One per loop; not thread-safe.
class NvrSummaryGate {
public:
    bool admit(const std::string& summary, MonoTime now);

private:
    std::optional<std::string> last_;
    MonoTime last_at_{};
};

// One round, then its lines as the gate admits them: the warning, then
// "vision nvr discovery tick: {summary}".
void vision_discovery_tick(const NvrDiscoveryEnv& env, NvrSummaryGate& gate,
                           std::stop_token stop = {});

}  // namespace cloud
}  // namespace plenwarth
