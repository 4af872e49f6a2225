/*
 * Uploads diagnostics and log bundles, and answers the bundle requests polled from the cloud.
 * Every network path first asks flush_ctx for an upload context and stays local when there is
 * none. The poll leaves its requests in the shared state, where the window reads them and an
 * answer removes them.
 */
#include "cloudsync/diag_task.hpp"

#include <spdlog/spdlog.h>

#include "cloudsync/cloud_snaps.hpp"
#include "cloudsync/supervised.hpp"
#include "live/live_report.hpp"
#include "logging/logging.hpp"
#include "state/diag_from_state.hpp"
#include "state/hub_state.hpp"

namespace plenwarth {

namespace cloud {

std::optional<diag_report::FlushCtx> diag_cloud_identity(const std::shared_ptr<HubState>& state) {
    const auto snap = resolve_pv_cloud_snap(state);
    const auto roster = state->bindings.read([](const BindingsStore& s) { return s.entries(); });
    const auto cfg = state->config.read([](const HubConfig& c) { return c; });
    return diag_report::identity_from(cfg, snap, roster);
}

}  // namespace cloud

namespace diag_report {

std::optional<FlushCtx> flush_ctx(const std::shared_ptr<HubState>& state) {
    const Clock& clock = *state->clock;
    if (reporting_disabled(clock)) return std::nullopt;
    // The pause is already known to be over here, so a latch that is still set has run out. It is
    // cleared and the round goes on, which gives the back end the chance to answer anew.
    if (latch_since()) {
        clear_reporting_disabled();
        spdlog::info("诊断上报停发闩到期，解闩复查服务端开关");
    }
    auto ctx = cloud::diag_cloud_identity(state);
    if (!ctx) {
        warn_diag_identity_unresolved_once();
        return std::nullopt;
    }
    note_diag_identity_resolved();
    return ctx;
}

void flush_pending(const std::shared_ptr<HubState>& state) {
    auto ctx = flush_ctx(state);
    if (!ctx) return;
    const auto dir = log_dir();
    // Read before the flush, so that report_flush is given the streak as it stood before this
    // round.
    const std::uint64_t streak = live_report::diag_flush_fail_streak();
    auto outcome = flush_with_ctx(*ctx, dir, *state->clock);
    auto report = report_flush(outcome, streak, dir, *state->clock);
    if (report.recovered) record_from_state(state, std::move(*report.recovered));
}

void poll_bundle_requests(const std::shared_ptr<HubState>& state) {
    auto ctx = flush_ctx(state);
    if (!ctx) return;
    auto list = fetch_bundle_requests(*ctx);
    // A failed fetch keeps the earlier list, while a fetched empty list clears it.
    if (!list) return;
    state->bundle_requests.set(std::move(*list));
}

void diag_round(const std::shared_ptr<HubState>& state) {
    flush_pending(state);
    poll_bundle_requests(state);
}

std::vector<BundleRequest> pending_bundles(const std::shared_ptr<HubState>& state) {
    return state->bundle_requests.get();
}

namespace {

std::string extract_sanitised(std::uint32_t hours, const BlockingRunner& run_blocking) {
    std::string text;
    // The work fills a local by reference, so a runner must not return before the work is done;
    // otherwise the text would be returned too early and then written after its end.
    auto work = [&] { text = sanitize_and_truncate(extract_diag_segment(hours)); };
    if (run_blocking)
        run_blocking(work);
    else
        work();
    return text;
}

}  // namespace

Status respond_bundle(const std::shared_ptr<HubState>& state, std::string_view request_id,
                      bool approved, const BlockingRunner& run_blocking) {
    // The hours are copied out so that no lock is held during the upload. An id that is not in the
    // list does not stop the answer: an approved one then goes out with 24 hours.
    std::optional<std::uint32_t> hours = state->bundle_requests.with(
        [&](const std::vector<BundleRequest>& list) -> std::optional<std::uint32_t> {
            for (const auto& r : list)
                if (r.id == request_id) return r.hours;
            return std::nullopt;
        });
    auto ctx = flush_ctx(state);
    if (!ctx) {
        spdlog::info("诊断包请求 {} 已回应 approved={}（纯本地模式，未出网）", request_id,
                     approved ? "true" : "false");
    } else if (approved) {
        auto sent =
            upload_bundle(*ctx, request_id, extract_sanitised(hours.value_or(24), run_blocking));
        // A failed upload leaves before the erase below, so the request stays pending and can be
        // answered again.
        if (!sent) return sent;
    } else {
        decline_bundle(*ctx, request_id);
    }
    // Erases by id from the list as it is now, because a poll may have replaced it while the
    // upload ran. A declined request and one answered without a cloud identity are removed as
    // well.
    state->bundle_requests.with([&](std::vector<BundleRequest>& list) {
        std::erase_if(list, [&](const BundleRequest& r) { return r.id == request_id; });
    });
    return {};
}

Status send_self_bundle(const std::shared_ptr<HubState>& state,
                        const BlockingRunner& run_blocking) {
    auto ctx = flush_ctx(state);
    if (!ctx) return fail(std::string(kNoCloudForBundle));
    const std::string id = self_request_id();
    auto sent = upload_bundle(*ctx, id, extract_sanitised(24, run_blocking));
    if (!sent) return sent;
    spdlog::info("自助诊断包已发送（request_id={}）", id);
    return {};
}

}  // namespace diag_report
}  // namespace plenwarth
