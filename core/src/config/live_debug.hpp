#pragma once
// The live tuning knobs at run time: the table of numeric knobs with their
// defaults and safe ranges, the process-wide current set, and its loading
// from live-debug.toml, the environment and the last effective snapshot.
//
// Precedence, weakest first: factory default, the file (or, with the file's
// knobs hidden, the last effective snapshot), the environment
// (PLENWARTH_LIVE_CLAIM_POLL_SECS, PLENWARTH_LIVE_LOG_LEVEL). Loading never
// fails: every problem ends as defaults for the affected knobs and a note.
//
// live_debug_params / init_live_debug_params: any thread, a blocking lock held
// only for one copy. load_live_debug and ensure_live_debug_loaded do file I/O:
// call them from a worker thread (or through run_blocking).
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/locked.hpp"
#include "base/record.hpp"
#include "config/config.hpp"
#include "config/live_debug_section.hpp"

namespace plenwarth {

struct NumSpec {
    std::string_view name;
    std::uint64_t (*get)(const LiveDebugParams&);
    void (*set)(LiveDebugParams&, std::uint64_t);
    std::uint64_t default_value;
    std::uint64_t min;
    std::uint64_t max;
};

// The 25 numeric knobs in field order (live_log_level is handled by name).
extern const std::array<NumSpec, 25> NUM_SPECS;

// A copy of the current set (the defaults before any installation).
LiveDebugParams live_debug_params();
// Replaces the current set (last call wins).
void init_live_debug_params(const LiveDebugParams& params);

inline constexpr std::string_view kLiveDebugFile = "live-debug.toml";
// The template written when the file is missing: 69 comment lines.
std::string_view live_debug_template();

struct LiveDebugFileState {
    enum class Kind { Parsed, Broken, Missing };
    Kind kind = Kind::Missing;
    rec::Node table;     // Parsed: the document's top-level table
    std::string reason;  // Broken
};

struct KnobProvenance {
    std::string_view name;
    std::string value;
    std::string_view source;  // "default", "file", "snapshot", "env"
};

struct ResolvedLiveDebug {
    LiveDebugParams effective;
    std::vector<std::string> notes;
    std::vector<KnobProvenance> provenance;  // 26 entries, field order
    std::vector<std::string> env_overridden_knobs;
    std::optional<LiveDebugParams> snapshot;
    bool debug_params_hidden = false;
    bool restore_factory_applied = false;
    // Warnings of the loading itself (the template could not be written).
    std::vector<std::string> warnings;

    // 26 "live-debug: effective {}={} source={}" lines and the state line.
    std::vector<std::string> startup_summary_lines() const;
};

// The normalised level ("trace" ... "error"), or nothing.
std::optional<std::string> valid_log_level(std::string_view text);

// No I/O: the resolution of a file state, the last effective snapshot and the
// two environment texts.
ResolvedLiveDebug resolve_live_debug(const LiveDebugFileState& file,
                                     const std::optional<LiveDebugParams>& snapshot,
                                     const std::optional<std::string>& env_claim_poll,
                                     const std::optional<std::string>& env_log_level);

// Reads `dir`/live-debug.toml (writing the template when it is missing) and
// the environment, then resolves.
ResolvedLiveDebug load_live_debug(const std::optional<LiveDebugParams>& snapshot,
                                  const std::filesystem::path& dir);

// The driver: copies the stored snapshot, loads (from `dir`, config_dir() by
// default), logs the notes (warning) and the summary (info), records a changed
// snapshot in the configuration and saves it, installs the effective set.
void ensure_live_debug_loaded(Locked<HubConfig>& config,
                              std::optional<std::filesystem::path> dir = std::nullopt);

}  // namespace plenwarth
