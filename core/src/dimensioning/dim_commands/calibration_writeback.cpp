/*
 * Sends the pending calibration facts to the cloud and records which of them it acknowledged. A
 * round loads the sync state, picks the pending items, posts them in one request, checks the
 * reply, and only then updates the state file. The same pending list serves the request body and
 * both readings of the reply, so an acknowledgement is matched against what was really sent.
 */
#include "dimensioning/dim_commands/calibration_writeback.hpp"

#include <spdlog/spdlog.h>

#include "base/http_client.hpp"
#include "base/json_access.hpp"
#include "base/text.hpp"
#include "camera/onvif.hpp"
#include "config/api_base.hpp"
#include "config/config.hpp"
#include "dimensioning/calibration_reports.hpp"
#include "dimensioning/sync_state.hpp"

namespace plenwarth::dim_commands {
namespace fs = std::filesystem;
using dimensioning::UploadError;
using nlohmann::json;

namespace {

constexpr const char* kNoBase = "云端地址未配置（dimensioning.api_base / cloud.api_base）";
constexpr const char* kNoToken = "Hub 设备令牌未配置（dimensioning.device_token）";

std::string calibrations_url(std::string_view base) {
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    return std::string(base) + "/api/dim/calibrations";
}

// The sync state holds ordered JSON while the acknowledgement gives plain JSON; an unset value
// stays unset rather than becoming a JSON null.
std::optional<nlohmann::ordered_json> ordered(const std::optional<json>& v) {
    if (!v) return std::nullopt;
    return nlohmann::ordered_json(*v);
}

}  // namespace

std::expected<json, UploadError> upload_calibration(const HubConfig& config, const json& body,
                                                    const dimensioning::UploadOptions& options) {
    const auto base = dimensioning::api_base_of(config);
    if (!base) return std::unexpected(UploadError{kNoBase, false});
    // The base is checked before the token is even read, so a refused base ends the call with no
    // request built.
    const auto checked = validate_diag_api_base(*base);
    if (!checked) {
        // The user info is stripped because a configured address may carry a name and password,
        // which must not reach the log.
        spdlog::warn("量方云端地址未通过校验，不发送设备令牌：{}", strip_userinfo(trim(*base)));
        return std::unexpected(UploadError{kNoBase, false});
    }
    const auto token = dimensioning::usable_device_token(config);
    if (!token) return std::unexpected(UploadError{kNoToken, false});

    HttpRequest req;
    req.method = "POST";
    req.url = calibrations_url(*checked);
    req.headers = {{"Authorization", "Bearer " + *token}, {"Content-Type", "application/json"}};
    req.body = json_access::compact_text(body);
    req.timeout = options.timeout;
    const HttpClient client;
    auto resp = client.send(req);
    if (!resp)
        return std::unexpected(UploadError{"回存失败（网络）：" + resp.error().message, false});
    // Only a missing reply counts as a network failure; a reply of whatever HTTP status is judged
    // here, by the same reader for success and refusal.
    return dimensioning::read_measurement_answer(resp->status, resp->body);
}

Status flush_calibration_writeback(const HubConfig& config, const fs::path& sync_state,
                                   const dimensioning::UploadOptions& options) {
    const auto pending = dimensioning::pending_calibration_items(
        config.dimensioning, dimensioning::load_sync_state_at(sync_state));
    if (pending.empty()) return {};
    auto data = upload_calibration(config, dimensioning::calibration_report_body(pending), options);
    if (!data) return fail(data.error().message);

    // What the reply acknowledges does not depend on the stored copies; check
    // it once before touching the file.
    auto ack =
        dimensioning::acknowledge_calibration_items(pending, *data, dimensioning::DimSyncState{});
    if (!ack) return fail(ack.error());
    // With nothing acknowledged the file is left unwritten and the items stay pending for a later
    // round.
    if (ack->acknowledged == 0) return {};

    auto written =
        dimensioning::update_sync_state_at(sync_state, [&](dimensioning::DimSyncState& s) {
            // Worked out again from the state handed in by the update, not from the copy loaded
            // before the upload, which may have aged during the request.
            auto applied = dimensioning::acknowledge_calibration_items(pending, *data, s);
            if (!applied) return;
            s.calibration_reported_a = ordered(applied->reported_a);
            s.calibration_reported_b = ordered(applied->reported_b);
        });
    // Here the cloud has already taken the facts but the file does not say so; they stay pending
    // and the next round sends them again.
    if (!written) return fail("标定回存 ack 落盘失败：" + written.error());
    return {};
}

Status flush_calibration_writeback(const HubConfig& config) {
    return flush_calibration_writeback(config, dimensioning::sync_state_path());
}

void calibration_writeback_logged(const HubConfig& config, const fs::path& sync_state) {
    if (auto done = flush_calibration_writeback(config, sync_state); !done)
        spdlog::warn("标定事实回存失败（将下轮重试）：{}", done.error());
}

}  // namespace plenwarth::dim_commands
