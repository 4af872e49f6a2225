/*
 * Claims live sessions from the cloud in an endless loop and starts a detached bridge for each one
 * it admits. Every round pauses, reads the configuration, claims, and then either reports a
 * refusal or acquires the camera's feed, enters the session in the registry and spawns the bridge.
 * The registry is shared with those tasks, so its maps are touched only under its mutex. Stopping
 * is separate from the loop: stop_direct_live closes the peers first and then flags the feeds.
 */
#include "live/direct_live.hpp"

#include <spdlog/spdlog.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/async_wait.hpp"
#include "base/log_field.hpp"
#include "base/text.hpp"
#include "cloud/cloud_timing.hpp"
#include "cloud/machine_records.hpp"
#include "config/live_debug.hpp"
#include "logging/last_logged.hpp"

namespace plenwarth::live {

namespace asio = boost::asio;
using json = nlohmann::json;

// Decides on one claimed session without changing the registry. The result is a skip, a refusal
// text, or neither, and only in the last case is the frame rate set.
Admission admit_live_session(const cloud::ClaimedLiveSession& session,
                             const std::vector<LocalCameraEntry>& cameras, LiveRegistry& registry) {
    Admission a;
    a.camera_id = std::string(trim(session.camera_id.value_or("")));
    if (a.camera_id.empty()) {
        a.refusal = std::string(kNoCameraText);
        return a;
    }
    {
        std::lock_guard lock(registry.mutex);
        if (!registry.sessions.empty()) {
            // Checked before the limit: with the registry full, a session that is already running
            // and is claimed again must be skipped, not reported to the cloud as failed.
            if (registry.sessions.contains(session.session_id)) {
                a.skip = true;
                return a;
            }
            if (registry.sessions.size() >= kMaxDirectSessions) {
                a.refusal = std::string(kViewerLimitText);
                return a;
            }
        }
    }
    const auto cam = std::find_if(cameras.begin(), cameras.end(), [&](const LocalCameraEntry& c) {
        // Only the session's id was trimmed; the local id is compared as it is, and an entry
        // without an id never matches.
        return c.camera_id && *c.camera_id == a.camera_id;
    });
    if (cam == cameras.end()) {
        a.refusal = std::string(kNotRecordedText);
        return a;
    }
    if (!cam->live_enabled) {
        a.refusal = std::string(kLiveOffText);
        return a;
    }
    a.fps = cam->fps == 0 ? kDefaultLiveFps : cam->fps;
    return a;
}

namespace {

// The session's bridge, owning its arguments in the frame.
asio::awaitable<void> session_task(cloud::MachineApi api, cloud::ClaimedLiveSession session,
                                   std::shared_ptr<FrameRing> ring,
                                   std::shared_ptr<LiveRegistry> registry, std::uint32_t fps,
                                   BridgeEnv env) {
    co_await live_session_bridge(std::move(api), std::move(session), std::move(ring),
                                 std::move(registry), fps, std::move(env));
}

}  // namespace

asio::awaitable<void> run_direct_live(DirectLiveEnv env, std::shared_ptr<LiveRegistry> registry) {
    const auto executor = co_await asio::this_coro::executor;
    co_await run_blocking([&] {
        if (env.load_knobs) env.load_knobs();
        return true;
    });
    // Taken once, after the loader has run, so a later change of the knobs does not reach this
    // loop.
    const LiveDebugParams knobs = live_debug_params();
    spdlog::info(
        "pv-live manager started claim_poll_interval_secs={} claim_fallback_interval_secs={} "
        "live_log_level={} verdict_deadline_secs={} fork_frame_probe_delay_secs={} (source: "
        "live-debug.toml/env, see live_debug)",
        knobs.claim_poll_interval_secs, knobs.claim_fallback_interval_secs, knobs.live_log_level,
        knobs.verdict_deadline_secs, knobs.fork_frame_probe_delay_secs);
    const bool step_lines = knobs.live_log_level == "debug" || knobs.live_log_level == "trace";
    const FeedEnv feed_env{executor, env.clock, env.tap_port};

    std::atomic<std::uint64_t> round_counter{0};
    // Goes up with every pause, also in rounds that end without a channel, so each call for a
    // pause gets a new value.
    std::uint64_t salt = 0;
    // Told when the channel goes missing and when it is there again.
    RepeatedFailure no_channel;
    // A repeated claim error is logged only when its text changes. A successful claim clears it,
    // so the same error is logged again if it returns later.
    std::optional<std::string> last_claim_error;

    while (true) {
        const bool healthy = env.signals_healthy ? env.signals_healthy() : false;
        {
            // This reading serves only the pause and is dropped with the block. The round reads
            // again after the pause, because the configuration may have changed meanwhile.
            const auto pre = env.read_round();
            const auto key = fmt::format("pv-live:{}:{}", pre.cloud.organization_id,
                                         pre.cloud.hub_row_id.value_or(""));
            const auto pause = cloud::claim_sleep_duration(knobs, healthy, key, salt);
            ++salt;
            co_await async_wait(*env.live_claim, *env.clock, pause);
        }
        // A cancelled manager (its owner shutting down in order) ends at its
        // pause; the feeds and sessions it started end on their own.
        if ((co_await asio::this_coro::cancellation_state).cancelled() !=
            asio::cancellation_type::none)
            co_return;
        const std::uint64_t round = round_counter.fetch_add(1);
        if (step_lines) spdlog::debug("pv-live claim round={} start", round);

        const auto cfg = env.read_round();
        const auto api = cloud::MachineApi::from_cloud(cfg.cloud, cfg.brand);
        if (!api) {
            if (no_channel.failed("no channel", env.clock->now()))
                spdlog::warn("pv-live: 机器通道未配置，本轮跳过 live 领取");
            // The `continue` skips the reaping at the end of the loop, so it is done here too;
            // otherwise it would stop for as long as the channel is missing.
            reap_ingests(*registry, env.clock->mono());
            continue;
        }
        if (auto lasted = no_channel.ended(env.clock->now()))
            spdlog::info("pv-live: 机器通道已就绪（此前未配置 {} 秒）", *lasted);

        // The request blocks, so it runs off the coroutine's thread. The references it captures
        // hold because the loop waits here for the result.
        auto reply = co_await run_blocking([&] {
            return api->post_json_inner(cloud::kSessionClaimPath, json{{"mode", "live"}}, false);
        });
        std::optional<std::string> error;
        std::vector<cloud::ClaimedLiveSession> sessions;
        if (!reply) {
            error = reply.error();
        } else {
            // A reply that is no object or has no "sessions" passes a null value to the reader,
            // whose verdict decides whether the round counts as failed.
            const auto it = reply->find("sessions");
            auto list = cloud::read_record_list<cloud::ClaimedLiveSession>(
                it == reply->end() ? json() : *it);
            if (list) {
                sessions = std::move(*list);
            } else {
                error = fmt::format("live claim 响应解析失败：{}", list.error());
            }
        }
        if (error) {
            if (last_claim_error != error) {
                spdlog::warn("pv-live claim failed round={}: {}", round, log_field(*error));
                last_claim_error = error;
            }
        } else {
            last_claim_error.reset();
            for (const auto& s : sessions) {
                const auto a = admit_live_session(s, cfg.cameras, *registry);
                if (a.skip) continue;
                if (a.refusal) {
                    report_live_failure(executor, *api, s.session_id, *a.refusal);
                    continue;
                }
                auto ring = acquire_feed(*registry, feed_env, a.camera_id);
                {
                    std::lock_guard lock(registry->mutex);
                    // Entered before the next session is examined, so sessions from one reply
                    // count towards the limit and a repeated id in it is skipped.
                    registry->sessions[s.session_id] = a.camera_id;
                }
                // The bridge outlives this round, while `s` and `api` do not; the task therefore
                // takes them by value.
                asio::co_spawn(executor,
                               session_task(*api, s, std::move(ring), registry, a.fps, env.bridge),
                               asio::detached);
            }
        }
        reap_ingests(*registry, env.clock->mono());
    }
}

// The result speaks only for the peers. Feeds are just told to stop through their flags and are
// not waited for here.
bool stop_direct_live(LiveRegistry& registry, LivePeers& peers) {
    const bool ended = peers.close_all(kPeerJoinLimit);
    if (!ended) spdlog::warn("pv-live peer threads did not all end within 3 s at stop");
    std::lock_guard lock(registry.mutex);
    for (auto& [camera, slot] : registry.feeds) slot.stop->store(true);
    return ended;
}

}  // namespace plenwarth::live
