/*
 * Takes one recorder job from its checks to its terminal write. The calling thread only polls for
 * the end of the job and for the watchdog, while a worker runs the phases in order: checks,
 * channel listing, probe batches, final write. Listing and probing each begin with a checkpoint
 * and each finished batch adds another; its answer can reject the job or ask for a cancel. Results
 * gather in one slot per listed channel, so the final list keeps the listing's order. A stop
 * request ends the phases as Fenced without a terminal of their own.
 */
#include "camera/vision_discovery/nvr_job.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "base/enum_text.hpp"
#include "base/log_field.hpp"
#include "camera/vision_discovery/scope.hpp"
#include "camera/vision_discovery/worker.hpp"

namespace plenwarth::vision_discovery {

namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using SteadyClock = std::chrono::steady_clock;

// Longest single wait before the stop token or the clock is looked at again.
constexpr milliseconds kSlice{50};

constexpr std::string_view kStageEnumerating = "enumerating";
constexpr std::string_view kStageProbing = "probing";

// start + span, or nothing when that does not fit the clock.
std::optional<MonoTime> deadline_after(MonoTime start, nanoseconds span) {
    using Rep = MonoTime::duration;
    if (span < nanoseconds{0}) return start;
    auto since = start.time_since_epoch();
    // The room left on the clock is compared first, because adding an oversized span would
    // overflow the time point. A span that does not fit gives no deadline at all.
    if (std::chrono::duration_cast<nanoseconds>(Rep::max() - since) < span) return std::nullopt;
    return start + std::chrono::duration_cast<Rep>(span);
}

// An absent deadline is never reached; a present one counts as reached at its exact instant.
bool reached(const Clock& clock, const std::optional<MonoTime>& deadline) {
    return deadline && clock.mono() >= *deadline;
}

nlohmann::json progress_of(std::size_t found, std::size_t probed) {
    return {{"channels_found", found}, {"probed", probed}};
}

FailureDetail detail_of(std::string stage, std::optional<std::string> code = std::nullopt) {
    FailureDetail d;
    d.stage = std::move(stage);
    d.code = std::move(code);
    return d;
}

// A success or cancelled terminal. Not sent once the job was stopped.
DiscoveryOutcome write_final(DiscoveryStore& store, const ClaimedJob& job, const JobRun& run,
                             const DiscoveryBudgets& budgets, std::string_view status,
                             nlohmann::json channels, nlohmann::json progress,
                             std::optional<std::string> line_hint, DiscoveryOutcome recorded) {
    // When the watchdog asked for the stop, it writes the failed terminal itself; a success
    // started here would compete with it.
    if (run.stop.stop_requested()) return DiscoveryOutcome::Fenced;
    nlohmann::json body = {{"status", status},
                           {"stage", nullptr},
                           {"channels", std::move(channels)},
                           {"progress", std::move(progress)}};
    body["finished_at"] = job_time(run.clock);
    body["heartbeat_at"] = job_time(run.clock);
    if (line_hint) body["line_hint"] = std::move(*line_hint);
    // A finished job's result is retried like a checkpoint: one lost answer
    // must not throw away the whole probe.
    auto written = write_terminal_retried(store, job, body, budgets.checkpoint_attempts,
                                          budgets.checkpoint_backoff, run);
    // An empty result and a false one both become Fenced, so Succeeded or Cancelled is given only
    // for a terminal the store confirmed.
    return written && *written ? recorded : DiscoveryOutcome::Fenced;
}

// Sets code and reason together and leaves both streams empty, which the result shows as nulls.
ChannelProbe not_probed(ProbeReason reason) {
    ChannelProbe p;
    p.code = ProbeCode::NotProbed;
    p.reason = reason;
    return p;
}

}  // namespace

nlohmann::json channel_result_json(const DiscoveredChannel& channel, const ChannelProbe& probe,
                                   const std::string& probed_at) {
    // "sub" and "main" are present for every channel, null when the stream was not read, whereas
    // "reason", "source" and "detail" appear only when they apply.
    nlohmann::json p = {{"code", rec::enum_text(probe.code)},
                        {"sub", probe.sub ? to_json(*probe.sub) : nlohmann::json(nullptr)},
                        {"main", probe.main ? to_json(*probe.main) : nlohmann::json(nullptr)}};
    if (probe.reason) p["reason"] = rec::enum_text(*probe.reason);
    if (channel.ordinal_fallback) p["source"] = "ordinal_fallback";
    if (probe.stream_host_out_of_scope) p["detail"] = "stream_host_out_of_scope";
    nlohmann::json out = {{"nvr_name", channel.name}, {"probed_at", probed_at}, {"probe", p}};
    out["channel_no"] = channel.channel_no ? nlohmann::json(*channel.channel_no) : nullptr;
    return out;
}

std::optional<std::string> compute_line_hint(const std::vector<const ChannelProbe*>& probes) {
    std::vector<ProbeCode> codes;
    // Unprobed channels have no say in the hint. Three AuthFailed and two NotProbed leave three
    // equal codes and give the auth hint; two AuthFailed and three NotProbed leave too few.
    for (const auto* p : probes)
        if (p->code != ProbeCode::NotProbed) codes.push_back(p->code);
    if (codes.size() < 3) return std::nullopt;
    if (!std::all_of(codes.begin(), codes.end(), [&](ProbeCode c) { return c == codes.front(); }))
        return std::nullopt;
    switch (codes.front()) {
        case ProbeCode::AuthFailed: return "rtsp_auth_failed_all_channels";
        case ProbeCode::NoStream: return "no_stream_all_channels";
        case ProbeCode::Timeout: return "rtsp_unreachable_suspected";
        // Channels that agree on Ok or OkMainOnly end here, as there is no line trouble to hint
        // at.
        default: return std::nullopt;
    }
}

DiscoveryOutcome execute_discovery_inner(DiscoveryStore& store, const ClaimedJob& job,
                                         const DiscoveryContext& context,
                                         std::shared_ptr<const StreamProber> prober,
                                         std::shared_ptr<const OnvifEnumerator> enumerator,
                                         const DiscoveryBudgets& budgets, const JobRun& run) {
    // Counted from the start of the job, so the listing uses up part of it: with a total of 600 s
    // and a listing of 40 s, new batches may start for about 560 s more.
    const auto probing_deadline = deadline_after(run.clock.mono(), budgets.total);
    const std::string enumerating(kStageEnumerating);
    const std::string probing(kStageProbing);
    auto fail = [&](JobFailure reason, FailureDetail detail) {
        return fail_job(store, job, reason, std::move(detail), run);
    };
    auto checkpoint = [&](const std::string& stage, const nlohmann::json& progress) {
        return write_checkpoint(store, job, stage, progress, budgets.checkpoint_attempts,
                                budgets.checkpoint_backoff, run);
    };

    // The checks before any connection, in this order.
    auto adapter = vision_adapter_by_code(job.adapter_code, false);
    if (!adapter || !adapter->capabilities().onvif_enumeration)
        return fail(JobFailure::EnumUnsupported, detail_of("adapter", "adapter_no_channel_enum"));
    if (!context.credentials) return fail(JobFailure::CredentialMissing, detail_of("credentials"));
    // The addresses that pass this check are handed on to the listing together with the host name.
    auto addresses = resolve_and_check_scope(job.nvr_host, context.subnets);
    if (!addresses) return fail(JobFailure::HostOutOfScope, detail_of("scope"));

    const nlohmann::json start_progress = progress_of(0, 0);
    // Comes before the recorder is contacted, so a job already rejected or cancelled causes no
    // traffic to it. Here and at the later checkpoints a rejection is looked at before the cancel
    // flag.
    auto first = checkpoint(enumerating, start_progress);
    if (first.kind == CheckpointResult::Kind::Rejected)
        return abandon_at_checkpoint(store, job, enumerating, first.write_unreachable, run);
    if (first.cancel_requested)
        return write_final(store, job, run, budgets, "cancelled", nlohmann::json::array(),
                           start_progress, std::nullopt, DiscoveryOutcome::Cancelled);

    // The listing; the work owns copies of all it reads.
    auto hp = parse_host_port(job.nvr_host);
    auto listed = await_with_heartbeat(
        store, job, enumerating, start_progress,
        [enumerator, host = hp.host, port = hp.port, addrs = *addresses,
         creds = *context.credentials](std::stop_token st) {
            return enumerator->enumerate(host, port, addrs, creds, st);
        },
        budgets.enumerate, budgets.heartbeat, run);
    // Two results are nested: the outer one says why the waiting ended early, the inner one
    // whether the listing itself succeeded. The outer must be settled before the inner may be
    // read.
    if (!listed) {
        switch (listed.error()) {
            case HeartbeatStop::Fenced:
                return abandon_at_checkpoint(store, job, enumerating, false, run);
            case HeartbeatStop::Deadline:
                return fail(JobFailure::NvrUnreachable,
                            detail_of("enumerate", "enum_watchdog_timeout"));
            case HeartbeatStop::Stopped: return DiscoveryOutcome::Fenced;
        }
        return DiscoveryOutcome::Fenced;
    }
    if (!*listed) return fail(listed->error().reason, std::move(listed->error().detail));
    const std::vector<DiscoveredChannel> channels = std::move(**listed);
    const std::size_t found = channels.size();

    auto second = checkpoint(probing, progress_of(found, 0));
    if (second.kind == CheckpointResult::Kind::Rejected)
        return abandon_at_checkpoint(store, job, probing, second.write_unreachable, run);
    // A cancel seen here does not return at once. It skips the batches, and the listed channels
    // are still reported, those without another reason as Cancelled.
    bool cancel = second.cancel_requested;

    // Slots: marked ones are settled, empty ones wait for a probe.
    std::vector<std::optional<ChannelProbe>> slots(found);
    std::vector<std::size_t> to_probe;
    for (std::size_t i = 0; i < found; ++i) {
        // The cap goes by position in the listing, not by the number of probes, and is tested
        // first: index 128 gets ChannelCap even when it also lacks a channel number.
        if (i >= kMaxProbedChannels)
            slots[i] = not_probed(ProbeReason::ChannelCap);
        else if (!channels[i].channel_no)
            slots[i] = not_probed(ProbeReason::MappingAmbiguous);
        else
            to_probe.push_back(i);
    }

    const std::size_t batch_size = context.nvr_in_use ? kProbeBatchInUse : kProbeBatch;
    std::size_t probed = 0;
    for (std::size_t at = 0; at < to_probe.size(); at += batch_size) {
        const std::size_t end = std::min(to_probe.size(), at + batch_size);
        // Looked at only between batches, so a batch begun just before the deadline still runs to
        // its end. The watchdog's grace on top of the total leaves time for that and for the final
        // write.
        if (cancel || reached(run.clock, probing_deadline)) break;
        std::vector<Worker<ChannelProbe>> batch;
        batch.reserve(end - at);
        for (std::size_t k = at; k < end; ++k) {
            // Each probe holds copies of the channel, login and networks and a share of the
            // prober, so it reads nothing from this frame.
            batch.emplace_back([channel = channels[to_probe[k]], creds = context.credentials,
                                subnets = context.subnets, prober,
                                limit = budgets.channel_probe](std::stop_token st) {
                return probe_one_channel(channel, creds, subnets, *prober, st, limit);
            });
        }
        // Collected in start order. A slow first probe delays only the collecting, as the others
        // go on running on their own threads.
        for (std::size_t k = 0; k < batch.size(); ++k) {
            // Waiting in short slices lets a stop request be noticed within about 50 ms instead of
            // after the slowest probe.
            while (!batch[k].wait_until(SteadyClock::now() + kSlice))
                if (run.stop.stop_requested()) return DiscoveryOutcome::Fenced;
            auto got = batch[k].take();
            if (!got) {  // the probe threw: nothing usable came of it
                got.emplace();
                got->code = ProbeCode::NoStream;
            }
            // Two index steps lead back to the channel. With channel 1 unnumbered among six,
            // to_probe is {0, 2, 3, 4, 5}; in the second batch of four, at = 4 and k = 0 give slot
            // 5.
            slots[to_probe[at + k]] = std::move(*got);
            ++probed;
        }
        auto after = checkpoint(probing, progress_of(found, probed));
        if (after.kind == CheckpointResult::Kind::Rejected)
            return abandon_at_checkpoint(store, job, probing, after.write_unreachable, run);
        // Only noted here; the loop's next test ends the probing. After the last batch it still
        // turns the terminal into a cancelled one, with all probe results kept.
        if (after.cancel_requested) cancel = true;
    }
    // Slots still empty belong to batches that never started. If both a cancel and the deadline
    // apply, the cancel is given as the reason. After this each slot holds a value, which the loop
    // below relies on.
    for (auto& slot : slots)
        if (!slot) slot = not_probed(cancel ? ProbeReason::Cancelled : ProbeReason::Deadline);

    // One time is shared by all results, taken after the probing, not per channel.
    const std::string probed_at = job_time(run.clock);
    nlohmann::json results = nlohmann::json::array();
    std::vector<const ChannelProbe*> all;
    for (std::size_t i = 0; i < found; ++i) {
        results.push_back(channel_result_json(channels[i], *slots[i], probed_at));
        // Points into `slots`, which must not be resized or moved before the hint is computed.
        all.push_back(&*slots[i]);
    }
    if (cancel)
        return write_final(store, job, run, budgets, "cancelled", std::move(results),
                           progress_of(found, probed), std::nullopt, DiscoveryOutcome::Cancelled);
    return write_final(store, job, run, budgets, "succeeded", std::move(results),
                       progress_of(found, probed), compute_line_hint(all),
                       DiscoveryOutcome::Succeeded);
}

DiscoveryOutcome execute_discovery_watched(DiscoveryStore& store, const ClaimedJob& job,
                                           DiscoveryContext context,
                                           std::shared_ptr<const StreamProber> prober,
                                           std::shared_ptr<const OnvifEnumerator> enumerator,
                                           const DiscoveryBudgets& budgets, const Clock& clock) {
    std::optional<MonoTime> watchdog;
    // Tested by subtraction because the sum could overflow. If it does not fit, `watchdog` stays
    // empty and the loop below waits for the job alone.
    if (budgets.total <= nanoseconds::max() - budgets.watchdog_grace)
        watchdog = deadline_after(clock.mono(), budgets.total + budgets.watchdog_grace);

    // The job reads the caller's store, job and clock by reference: they are
    // waited for below, even after the watchdog has fired.
    Worker<DiscoveryOutcome> inner([&store, &job, &clock, &budgets, context = std::move(context),
                                    prober = std::move(prober),
                                    enumerator = std::move(enumerator)](std::stop_token st) {
        // The worker's own token becomes the job's stop signal, so request_stop() below reaches
        // every phase.
        JobRun run{clock, st};
        return execute_discovery_inner(store, job, context, prober, enumerator, budgets, run);
    });
    for (;;) {
        // The job's end is tested before the watchdog, so a job that finishes in the same slice
        // keeps its own outcome. Slices run on the real steady clock, the watchdog on the `clock`
        // passed in.
        if (inner.wait_until(SteadyClock::now() + kSlice)) {
            auto outcome = inner.take();
            return outcome ? *outcome : DiscoveryOutcome::Fenced;
        }
        if (reached(clock, watchdog)) break;
    }
    // From here on the job starts no store call; one in flight may still land.
    inner.request_stop();
    spdlog::error("vision discovery: 执行器总看门狗到点，强制落终局 job_id={} code={}",
                  log_field(job.job_id), "job_watchdog_timeout");
    // The failed terminal needs a token that is not stopped; under the job's token, already asked
    // to stop, no store call would start.
    std::stop_source own;
    auto outcome =
        fail_job(store, job, JobFailure::NvrUnreachable,
                 detail_of("watchdog", "job_watchdog_timeout"), JobRun{clock, own.get_token()});
    // The stopped job lets go of the store within its current call.
    inner.wait();
    return outcome;
}

DiscoveryOutcome execute_discovery_with_budgets(DiscoveryStore& store, const ClaimedJob& job,
                                                DiscoveryContext context,
                                                std::shared_ptr<const StreamProber> prober,
                                                std::shared_ptr<const OnvifEnumerator> enumerator,
                                                const Clock& clock) {
    // The temporary budgets are read by reference on the worker; they last until this call
    // returns, and by then the worker has been waited for.
    return execute_discovery_watched(store, job, std::move(context), std::move(prober),
                                     std::move(enumerator), DiscoveryBudgets{}, clock);
}

}  // namespace plenwarth::vision_discovery
