#pragma once
// The recorder discovery job: check the job (adapter, login, the recorder's
// address against the station's own networks), list the recorder's channels
// over ONVIF while heartbeating, probe the channels' streams in small batches
// with a checkpoint after each, and write one result per channel in the
// success terminal, or the failed, cancelled or reconciling terminal of
// whatever ended the job first.
//
// The job blocks its calling thread; its listing and its probes run on
// worker threads (discovery_tasks()). A watchdog bounds the whole job: when
// it fires the job is stopped where it stands (no store call of it starts
// any more; one already in flight may land) and the watchdog writes the
// failed terminal itself.
#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "camera/vision_discovery/enumerate.hpp"
#include "camera/vision_discovery/job_store.hpp"
#include "camera/vision_discovery/records.hpp"
#include "camera/vision_discovery/stream_probe.hpp"
#include "camera/vision_source.hpp"
#include "config/camera_secrets.hpp"

namespace plenwarth::vision_discovery {

// What the caller knows about the job's recorder.
struct DiscoveryContext {
    std::vector<LanSubnet> subnets;              // the station's networks, read at the start
    std::optional<RtspCredentials> credentials;  // the recorder's login as the station holds it
    bool nvr_in_use = false;                     // the recorder already feeds live video
};

// The job's time budgets and retry counts.
struct DiscoveryBudgets {
    std::chrono::nanoseconds total{std::chrono::seconds{600}};  // probing ends, from the start
    std::chrono::nanoseconds enumerate{std::chrono::seconds{45}};
    std::chrono::nanoseconds heartbeat{std::chrono::seconds{20}};
    std::chrono::nanoseconds watchdog_grace{std::chrono::seconds{60}};  // added to total
    std::chrono::nanoseconds checkpoint_backoff{std::chrono::seconds{1}};
    std::uint32_t checkpoint_attempts = 3;
    std::chrono::milliseconds channel_probe = kChannelProbeBudget;  // per channel
};

// Channels beyond this many are not probed.
inline constexpr std::size_t kMaxProbedChannels = 128;
// Channels probed at once, and while the recorder feeds live video.
inline constexpr std::size_t kProbeBatch = 4;
inline constexpr std::size_t kProbeBatchInUse = 2;

// The job with the standard budgets under its watchdog.
DiscoveryOutcome execute_discovery_with_budgets(DiscoveryStore& store, const ClaimedJob& job,
                                                DiscoveryContext context,
                                                std::shared_ptr<const StreamProber> prober,
                                                std::shared_ptr<const OnvifEnumerator> enumerator,
                                                const Clock& clock = *system_clock());

// The same with given budgets: the job under a watchdog of total plus
// watchdog_grace (none when the sum does not fit the clock). When the
// watchdog fires it logs "vision discovery: 执行器总看门狗到点，强制落终局" and
// writes the failed terminal (nvr_unreachable, stage "watchdog", code
// "job_watchdog_timeout").
DiscoveryOutcome execute_discovery_watched(DiscoveryStore& store, const ClaimedJob& job,
                                           DiscoveryContext context,
                                           std::shared_ptr<const StreamProber> prober,
                                           std::shared_ptr<const OnvifEnumerator> enumerator,
                                           const DiscoveryBudgets& budgets, const Clock& clock);

// The job's phases without the watchdog. Once `run.stop` is asked the job
// starts no further store call and returns Fenced as soon as it notices.
DiscoveryOutcome execute_discovery_inner(DiscoveryStore& store, const ClaimedJob& job,
                                         const DiscoveryContext& context,
                                         std::shared_ptr<const StreamProber> prober,
                                         std::shared_ptr<const OnvifEnumerator> enumerator,
                                         const DiscoveryBudgets& budgets, const JobRun& run);

// One channel's result: {"channel_no", "nvr_name", "probe", "probed_at"}.
nlohmann::json channel_result_json(const DiscoveredChannel& channel, const ChannelProbe& probe,
                                   const std::string& probed_at);

// A hint when at least 3 channels were probed and all got the same failing
// code: "rtsp_auth_failed_all_channels", "no_stream_all_channels" or
// "rtsp_unreachable_suspected".
std::optional<std::string> compute_line_hint(const std::vector<const ChannelProbe*>& probes);

}  // namespace plenwarth::vision_discovery
