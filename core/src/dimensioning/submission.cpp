/*
 * Carries one measurement from its finished record to a result object. The order matters: the
 * monthly count comes first and so does not depend on the cloud, the upload second, and the local
 * outputs third because a permanent refusal skips them. The upload result then selects one of
 * three branches, which fill in the upload, queue and evidence members. The picture kinds and the
 * pallet overhang are worked out before all this, and the caller's extra members are laid over the
 * result at the end.
 */
#include "dimensioning/submission.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>

#include "base/text.hpp"
#include "base/time.hpp"
#include "config/config.hpp"
#include "dimensioning/dim_dispatch.hpp"
#include "dimensioning/dim_queue.hpp"
#include "dimensioning/dim_stats.hpp"
#include "dimensioning/evidence.hpp"
#include "dimensioning/measurement_record.hpp"
#include "dimensioning/sidecar_records.hpp"
#include "dimensioning/sync_state.hpp"

namespace plenwarth::dimensioning {

namespace fs = std::filesystem;

namespace {

constexpr const char* kRejectedNote =
    "云端已永久拒收这条记录，重试也不会成功，所以没有放进本地补传队列（已另存死信留底）；"
    "请按错误码检查工位配置（如设备是否已分配）后重新测量";

// An accepted record without pictures reports delivered true and pending false, as nothing failed;
// a refused one reports both false.
nlohmann::json evidence_object(const std::vector<std::string>& kinds, bool delivered,
                               bool pending) {
    return {{"kinds", kinds}, {"delivered", delivered}, {"pending", pending}};
}

}  // namespace

// Each side is compared with its own limit and the larger excess wins: 1230 x 790 on a 1200 x 800
// pallet gives 30 and -10, so 30.
std::optional<std::int64_t> pallet_overhang_mm(const DimensioningSection& section,
                                               const SidecarMeasurement& sidecar,
                                               std::string_view subject_type) {
    if (subject_type != "pallet" || !sidecar.length_mm || !sidecar.width_mm) return std::nullopt;
    // Subtracts in 128 bits because round_whole can return the int64 maximum, and taking a
    // negative limit from that would overflow 64 bits. The result is clamped back below.
    const auto over = [](std::int64_t v, std::int64_t limit) {
        return static_cast<__int128>(v) - limit;
    };
    const __int128 larger =
        std::max(over(round_whole(*sidecar.length_mm), section.pallet_length_mm),
                 over(round_whole(*sidecar.width_mm), section.pallet_width_mm));
    if (larger <= 0) return 0;
    if (larger > INT64_MAX) return INT64_MAX;
    return static_cast<std::int64_t>(larger);
}

Result<nlohmann::ordered_json> submit_built_payload(const SubmitInput& in, const SubmitHooks& hooks,
                                                    const SubmitOptions& options) {
    const HubConfig& config = *in.config;
    const auto& section = config.dimensioning;
    const SidecarMeasurement& sidecar = *in.sidecar;

    EvidenceJpegs jpegs = EvidenceJpegs::from_sidecar(sidecar.evidence);
    // The caller's frame takes the place of any station picture; it must be set before kinds() is
    // read, or the result would not list it.
    if (in.station_frame) jpegs.station = *in.station_frame;
    const auto kinds = jpegs.kinds();

    const auto overhang = pallet_overhang_mm(section, sidecar, in.subject->subject_type);

    if (hooks.count)
        hooks.count("measured");
    else
        dim_dispatch::bump_monthly_count(stats_file(), "measured");
    const fs::path csv_dir = dim_dispatch::csv_dir_for(section.dispatch);
    const fs::path queue = queue_path();
    // The time of the measurement, not of the queueing; every queue entry and dead letter below
    // carries it.
    const std::string at_text = format_rfc3339_offset(in.measured_at);

    auto uploaded = upload_measurement(config, in.record, options.upload);
    // Errors that are not permanent, including a missing address or token, take the waiting road,
    // and the local outputs still run for them.
    const bool rejected = !uploaded && uploaded.error().permanent;

    // Stays a plain text when the cloud refused for good; otherwise the dispatch result replaces
    // it.
    nlohmann::json dispatch = "skipped_cloud_rejected";
    if (!rejected)
        dispatch = hooks.dispatch ? hooks.dispatch(section.dispatch, in.record, csv_dir)
                                  : nlohmann::json(dim_dispatch::dispatch_with_timeout(
                                        section.dispatch, nlohmann::json(in.record), csv_dir));

    // A sorted map: the members come out in ascending key order.
    nlohmann::json out = nlohmann::json::object();
    out["measured"] = true;
    out["client_ref"] = in.client_ref;
    out["dispatch"] = std::move(dispatch);
    out["calibration_state"] = std::string(state_text(in.calibration));
    // JSON has no NaN or infinity, so a missing and a non-finite tilt both become null.
    out["tilt_deg"] = sidecar.tilt_deg && std::isfinite(*sidecar.tilt_deg)
                          ? nlohmann::json(*sidecar.tilt_deg)
                          : nlohmann::json();
    out["overhang_mm"] = overhang ? nlohmann::json(*overhang) : nlohmann::json();

    if (uploaded) {
        // The sync state gets the time of acceptance, from the injected clock if there is one,
        // rather than the measurement time.
        const auto now = (options.clock ? options.clock : system_clock())->now();
        record_upload_success(false, now);
        bool any_failed = false;
        if (!kinds.empty()) {
            const auto slots = parse_evidence_slots(*uploaded);
            const auto delivery =
                deliver_evidence(config, in.client_ref, jpegs, slots, options.upload);
            if (!delivery.failed.empty()) {
                any_failed = true;
                // Only the kinds that failed are queued, with the slots from this answer, so
                // delivered pictures are not sent again. A failed append is logged and does not
                // turn the accepted upload into an error.
                if (auto added = queue_undelivered_evidence(evidence_queue_path(), in.client_ref,
                                                            jpegs.subset(delivery.failed), slots,
                                                            at_text, unix_seconds(in.measured_at));
                    !added)
                    spdlog::error("证据入队失败：{}", added.error());
            }
        }
        out["uploaded"] = true;
        out["record"] = *uploaded;
        out["evidence"] = evidence_object(kinds, !any_failed, any_failed);
    } else if (rejected) {
        QueueEntry kept;
        kept.client_ref = in.client_ref;
        kept.payload = in.record;
        kept.queued_at = at_text;
        deadletter_append(queue, kept, uploaded.error().message);
        out["uploaded"] = false;
        out["queued"] = false;
        out["cloud_rejected"] = true;
        out["error"] = uploaded.error().message;
        out["note"] = kRejectedNote;
        auto evidence = evidence_object(kinds, false, false);
        // Tells a refusal apart from a queued record without pictures, where both flags are false
        // too.
        evidence["skipped"] = "cloud_rejected";
        out["evidence"] = std::move(evidence);
    } else {
        QueueEntry entry;
        entry.client_ref = in.client_ref;
        entry.payload = in.record;
        entry.queued_at = at_text;
        // The upload that has just failed counts as the first attempt.
        entry.attempts = 1;
        // The pictures travel inside the entry, since without an accepted answer there are no
        // slots to deliver them to.
        if (!kinds.empty()) entry.evidence = jpegs.to_b64();
        // By this point the count and the local outputs are done, so a caller that submits again
        // after this error repeats them.
        if (auto added = queue_append(queue, entry); !added) return fail(added.error());
        out["uploaded"] = false;
        out["queued"] = true;
        out["note"] = "上行未成功，记录已入本地队列待补传：" + uploaded.error().message;
        out["evidence"] = evidence_object(kinds, false, !kinds.empty());
    }

    // Written last, so an extra member replaces a result member of the same name; an extra that is
    // not an object is ignored.
    if (in.extra.is_object())
        for (const auto& [key, value] : in.extra.items()) out[key] = nlohmann::json(value);
    return nlohmann::ordered_json(out);
}

}  // namespace plenwarth::dimensioning
