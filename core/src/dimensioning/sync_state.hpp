#pragma once
// The dimensioning sync state, "dimensioning-sync-state.json" beside
// config.toml: the last accepted upload, the last flush acceptance and the
// calibration reports the cloud acknowledged for each camera.
//
// File: one compact JSON object with the four members in the order below,
// an absent member written null; objects inside the calibration copies come
// out with their keys ascending. Reading takes that object, or an array of
// exactly four values in the same order; members may be missing or null, the
// two times must be texts, the copies any JSON value, other names are skipped.
// A repeated member, a time of another type, text after the value, any other
// value or text that is not JSON reads as the default (all absent), silently.
//
// Writes read, change and replace the whole file through
// "dimensioning-sync-state.json.tmp" (0600) under the file's lock, so two
// writers in this process never drop each other's members.
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/clock.hpp"
#include "base/record.hpp"
#include "base/result.hpp"

namespace plenwarth::dimensioning {

struct DimSyncState {
    std::optional<std::string> last_upload_success_at;
    std::optional<std::string> last_flush_at;
    std::optional<nlohmann::ordered_json> calibration_reported_a;
    std::optional<nlohmann::ordered_json> calibration_reported_b;

    bool operator==(const DimSyncState&) const = default;
    static const rec::Schema<DimSyncState>& schema();
};

// The folder of queue_path() joined with the file name.
std::filesystem::path sync_state_path();

DimSyncState load_sync_state_at(const std::filesystem::path& path);
DimSyncState load_sync_state();

// The bytes of the file for `state`.
std::string sync_state_text(const DimSyncState& state);

// Reads the state at `path` (the default when it does not read), lets
// `change` edit it and replaces the file, all under the file's lock. Errors:
// "写入量方同步状态失败：{}", "替换量方同步状态失败：{}" with the system's text;
// the file is then unchanged.
Status update_sync_state_at(const std::filesystem::path& path,
                            const std::function<void(DimSyncState&)>& change);

// Stores `at` as `last_upload_success_at`, and as `last_flush_at` too when
// `flush` is set, through update_sync_state_at.
Status record_upload_success_at(const std::filesystem::path& path, const std::string& at,
                                bool flush);

// record_upload_success_at on sync_state_path() with `now` as RFC 3339 text
// ("+00:00"); a failure is logged "量方同步状态打点失败：{}" and goes no further.
void record_upload_success(bool flush, UtcTime now);

}  // namespace plenwarth::dimensioning
