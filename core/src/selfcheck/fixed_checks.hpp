#pragma once
// The twelve fixed checks of a self-check run and their applicability
// predicates. Each check builds its own item (key, result, applicability,
// capability, detail) and never fails. The environment-dependent ones read
// the run's snapshot through the check context.
//
// Blocking: the storage and local-state checks touch the file system, the two
// cloud checks send one HTTP request each (4 s at most).
#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "config/config.hpp"
#include "logging/env.hpp"
#include "selfcheck/report.hpp"

namespace plenwarth {

// The check context of a run: the environment snapshot gathered for it.
struct CheckCtx {
    EnvSnapshot snapshot;
};

// ---- applicability ---------------------------------------------------------

bool applicable_always(const HubConfig& cfg);
bool applicable_pdfium(const HubConfig& cfg);  // always false
// The dimensioning section is enabled, or its device id or station code is
// present (even blank).
bool dimensioning_configured(const HubConfig& cfg);
// The packing-video section is enabled or has a camera id.
bool applicable_cloud_relay(const HubConfig& cfg);
// As applicable_cloud_relay, or the packing-video device is not blank.
bool camera_configured(const HubConfig& cfg);

// ---- helpers ---------------------------------------------------------------

// The value at `path` through nested objects when it is a non-negative
// integer; nothing otherwise.
std::optional<std::uint64_t> report_u64(const nlohmann::json& value,
                                        std::initializer_list<std::string_view> path);

// Whether one GET of `url` gets any HTTP answer (any status) within `limit`,
// connection and answer head together. The body is never read, no
// credentials are sent. A blank URL is unreachable without a request.
bool http_reachable(std::string_view url,
                    std::chrono::milliseconds limit = std::chrono::seconds{4});

// The probe file both file-system checks write and remove.
inline constexpr std::string_view kProbeFile = ".hub-selfcheck-probe";

// Writes the two-byte probe file "ok" into `dir` and removes it again. A
// leftover of that name (also a symbolic link) is unlinked first; the new file
// is created exclusively (never through a link, 0600), and only a file created
// here is removed. True when the write succeeded.
bool write_probe(const std::filesystem::path& dir);

// ---- the checks ------------------------------------------------------------

SelfCheckItem check_os_baseline(const HubConfig& cfg, const CheckCtx& ctx);
SelfCheckItem check_ffmpeg(const HubConfig& cfg, const CheckCtx& ctx);
SelfCheckItem check_pdfium(const HubConfig& cfg, const CheckCtx& ctx);
SelfCheckItem check_python_sidecar(const HubConfig& cfg, const CheckCtx& ctx);
SelfCheckItem check_clock(const HubConfig& cfg, const CheckCtx& ctx);
// Probes the packing-video segments folder, then judges the free space.
SelfCheckItem check_storage(const HubConfig& cfg, const CheckCtx& ctx);
// Probes "{supabase_url without trailing "/"}/rest/v1/".
SelfCheckItem check_cloud_link(const HubConfig& cfg);
// Probes the machine API base (the cloud section's, else the default one).
SelfCheckItem check_cloud_relay(const HubConfig& cfg);
// Probes `data_dir` (created when missing) and parses its config.toml and
// bindings.toml as TOML, when present.
SelfCheckItem check_local_state(const std::filesystem::path& data_dir);
SelfCheckItem check_dimensioning_camera(const HubConfig& cfg, const CheckCtx& ctx);
SelfCheckItem check_dimensioning_ready(const HubConfig& cfg);
// Camera A's calibration judged at `now`.
SelfCheckItem check_calibration(const HubConfig& cfg, UtcTime now);

}  // namespace plenwarth
