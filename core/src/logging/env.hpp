#pragma once
// The environment snapshot: one pass over the host that records what the
// station relies on (operating system, video tool, PDF library, the measuring
// sidecar's interpreter, camera permission, clock offset against the cloud,
// disk space of the recordings folder), the status segment made from it, and
// the process-wide cache that hands the segment to each reporting target only
// when it changed.
//
// Probes never fail and log nothing: every failure leaves the fallback value
// in the report. Every child process a probe starts has a time-out; one that
// overruns is killed with its process group and the probe takes its fallback.
//
// Collections block (child processes, one HTTP request): call them from a
// worker thread, never from an event-loop thread. No lock is held while a
// collection runs.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"

namespace plenwarth {

// ---- pure helpers ----------------------------------------------------------

// Numbers of a version text, cut at every non-digit ("14.5" -> 14, 5); a part
// too large for 64 bits counts as 0.
std::vector<std::uint64_t> version_parts(std::string_view text);

// Whether the operating system meets the supported baseline: for "macOS"
// version 12 or later; for "Linux" (this build's family) an os-release
// VERSION_ID of 12 or later (Debian 12, the platform this build targets);
// any other family false.
bool os_baseline_ok(std::string_view family, std::string_view version);

// "macOS {version}" (trailing blank kept for an empty version); for other
// families "{family} {version}", or the family alone for an empty version.
std::string os_version_short(std::string_view family, std::string_view version);

// The version word of the video tool's first output line
// ("ffmpeg version n6.1.1 ..." -> "6.1.1"), or nothing.
std::optional<std::string> parse_ffmpeg_version(std::string_view line);

// "none", "bundled" (equals one of `own_paths` component by component),
// "homebrew", or "system".
std::string classify_ffmpeg_path(const std::optional<std::filesystem::path>& path,
                                 const std::vector<std::filesystem::path>& own_paths);

struct SidecarProbe {
    std::optional<std::string> version;
    bool numpy = false;
    bool scipy = false;
};
SidecarProbe parse_sidecar_probe(std::string_view text);

struct DiskSpace {
    std::uint64_t free_bytes = 0;
    std::uint64_t total_bytes = 0;
};
// Second line of "df -k -P" output: total in word 2, available in word 4 (KiB).
std::optional<DiskSpace> parse_df_k(std::string_view text);

// Parses an RFC 2822 date-time ("Tue, 15 Nov 1994 08:12:31 GMT", numeric or
// named zones) into Unix milliseconds. Nothing for any other text, and for a
// text holding anything but visible ASCII and tabs.
std::optional<std::int64_t> parse_rfc2822_millis(std::string_view text);

// server − (t0 + t1) / 2, the halving truncating toward zero.
std::int64_t clock_offset_from(std::int64_t server_ms, std::int64_t t0_ms, std::int64_t t1_ms);

// The probe script given to the sidecar's interpreter with "-c".
extern const std::string_view kSidecarProbeScript;

// ---- probes ----------------------------------------------------------------

// Time limits of the probe children (and of the clock request).
struct ProbeLimits {
    std::chrono::milliseconds ffmpeg{std::chrono::seconds{10}};  // each "-version" / "-filters" run
    std::chrono::milliseconds python{std::chrono::seconds{15}};  // importing scipy can take a while
    std::chrono::milliseconds df{std::chrono::seconds{10}};
    std::chrono::milliseconds http{std::chrono::seconds{10}};
    // The whole collection: its probes run side by side, and one still
    // running then leaves its fallback (it runs on to its own limit). Within
    // the self-check's 20 s gathering.
    std::chrono::milliseconds collection{std::chrono::seconds{15}};
};

struct FfmpegProbe {
    std::optional<std::filesystem::path> path;  // the chosen tool
    std::optional<std::string> version;
    bool drawtext = false;
};

// Tries the candidates in order; the first whose "-version" exits with 0 is
// chosen and asked for its filters. Later candidates are never started.
FfmpegProbe probe_ffmpeg_candidates(const std::vector<std::filesystem::path>& candidates,
                                    const ProbeLimits& limits = {});
// The same over resolve_ffmpeg_candidates().
FfmpegProbe probe_ffmpeg(const ProbeLimits& limits = {});

// Whether the PDF library lies beside the executable.
bool probe_pdfium_present();

// "authorized", "denied", "not_determined" or "unknown".
std::string camera_permission_value();
// The mapping from a raw authorization status.
std::string camera_permission_from_raw(std::optional<int> raw);

// The "python_sidecar" object of the report for an interpreter text (trimmed
// here; empty fails to start).
nlohmann::json probe_python_sidecar(std::string_view interpreter, const ProbeLimits& limits = {});

// The cloud data service coordinates of the calling channel.
struct CloudPair {
    std::string base_url;
    std::string client_key;
};

// Cloud clock minus local clock in milliseconds, from the Date header of a GET
// of "{base}/rest/v1/", timed from just before the request to the arrival of
// the answer's head (the body is never read). Nothing without coordinates, on
// a transport failure or time-out, or without a usable Date header, and
// nothing is sent to a base that fails validate_supabase_url. The status is
// not examined.
std::optional<std::int64_t> measure_clock_offset_ms(const std::optional<CloudPair>& cloud,
                                                    const Clock& clock,
                                                    const ProbeLimits& limits = {});

// Disk space of the file system holding `folder`, from "df -k -P" of the
// folder or, when it does not exist yet, of its nearest existing parent.
std::optional<DiskSpace> probe_storage(const std::filesystem::path& folder,
                                       const ProbeLimits& limits = {});

// ---- snapshot --------------------------------------------------------------

// What the snapshot reads of the configuration: the dimensioning section's
// `python` and the packing-video section's resolved segments folder.
struct EnvProbeConfig {
    std::string python = "python3";
    // The interpreter is probed only for a station that measures; otherwise
    // the report holds the "none" fallback.
    bool python_needed = true;
    std::filesystem::path recordings_dir;
};

struct HubConfig;
// What the probes read of the configuration: the dimensioning interpreter
// (trimmed) and whether dimensioning is configured (enabled, or a device id
// or a station code set), and the packing-video segments folder.
EnvProbeConfig env_probe_config(const HubConfig& cfg);

struct EnvSnapshot {
    std::string os_version;  // os_version_short(family, version)
    std::string arch;        // the build's architecture
    nlohmann::json env_report = nlohmann::json::object();
    std::uint64_t hash = 0;  // snapshot_hash of the three fields above

    bool operator==(const EnvSnapshot&) const = default;

    // {"arch", "env_report", "os_version"}.
    nlohmann::json segment() const;
};

// The processor architecture this program was built for ("x86_64", "aarch64", ...).
std::string_view build_arch();

// SipHash-1-3 (zero keys) over os_version, 0xFF, arch, 0xFF, the report's
// compact JSON (keys ascending), 0xFF. Compared only within one process.
std::uint64_t snapshot_hash(std::string_view os_version, std::string_view arch,
                            const nlohmann::json& report);

struct CollectOptions {
    std::shared_ptr<Clock> clock = system_clock();  // collection time and the clock request
    ProbeLimits limits;
};

// Makes a new snapshot; never fails. Blocking, at most about
// `limits.collection`: the video tool, interpreter, clock and storage probes
// run at once, each on a thread of its own.
EnvSnapshot collect_env_snapshot(const EnvProbeConfig& config,
                                 const std::optional<CloudPair>& cloud,
                                 const CollectOptions& options = {});

// The threads of the probes; one still running after its collection ended
// goes on here until its own limit. A test waits on it so that nothing it
// started outlives the test.
class TaskGroup;
TaskGroup& env_probe_tasks();

// Copies every key of `segment` into `body` when both are objects; otherwise
// gives `body` unchanged.
nlohmann::json merge_env_segment(nlohmann::json body, const std::optional<nlohmann::json>& segment);

// ---- process-wide state ------------------------------------------------------

struct EnvState {
    std::string cached_version;  // program version that collected `cached`
    std::optional<EnvSnapshot> cached;
    std::optional<MonoTime> cached_at;              // cleared by invalidate()
    std::map<std::string, std::uint64_t> reported;  // target key -> hash last marked there
};

// The snapshot cache with its change tracking. One instance serves the whole
// process (env_state()); tests make their own with a ManualClock and a
// collector of their choice. Thread-safe: one mutex, held only for short steps
// and never during a collection; callers that find the cache stale at the same
// time each collect, and the last store wins.
class EnvCache {
public:
    using Collector =
        std::function<EnvSnapshot(const EnvProbeConfig&, const std::optional<CloudPair>&)>;

    // A snapshot stays fresh for this long under the same program version.
    static constexpr std::chrono::seconds kMaxAge{86'400};

    EnvCache(std::shared_ptr<Clock> clock, std::string version, Collector collect);

    // A copy of the cached snapshot when fresh; otherwise collects, stores and
    // gives the new one. Never fails.
    EnvSnapshot ensure_snapshot(const EnvProbeConfig& config,
                                const std::optional<CloudPair>& cloud);

    // The segment of the current snapshot, or nothing when `target` was marked
    // with that snapshot's hash. Marks nothing.
    std::optional<nlohmann::json> env_segment_for(std::string_view target,
                                                  const EnvProbeConfig& config,
                                                  const std::optional<CloudPair>& cloud);

    // Records that the snapshot cached now was written to `target` (nothing
    // while no snapshot is cached). Call after a successful write only.
    void mark_env_reported(std::string_view target);

    // Makes the cached snapshot stale; the next ensure_snapshot collects anew.
    void invalidate_env_cache();

    // A copy of the state (diagnostics and tests).
    EnvState state() const;

private:
    std::shared_ptr<Clock> clock_;
    const std::string version_;
    Collector collect_;
    mutable std::mutex mutex_;
    EnvState state_;  // guarded by mutex_
};

// The process-wide cache: system clock, this program's version, the real collection.
EnvCache& env_state();

// Forwarders to env_state().
EnvSnapshot ensure_snapshot(const EnvProbeConfig& config, const std::optional<CloudPair>& cloud);
std::optional<nlohmann::json> env_segment_for(std::string_view target, const EnvProbeConfig& config,
                                              const std::optional<CloudPair>& cloud);
void mark_env_reported(std::string_view target);
void invalidate_env_cache();

}  // namespace plenwarth
