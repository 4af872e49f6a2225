#pragma once
// The pending-op ledger: how each split or merge asked for by a cloud window
// has fared, kept across intake passes and restarts in
// "standalone-pending-ops.json" (a pretty JSON array, every member written,
// absent optionals as null). An operation is keyed "{window id}:{op}".
//
// No timed back-off: an operation is tried at every intake pass until its
// 3rd failure with unchanged flags stops it; a change of the window's flags
// (a new fingerprint) resets it and drops any owed flags write-back.
//
// Reading is whole-file: a damaged file, or an entry missing one of the five
// required keys (or holding a repeated key), is an empty ledger, silently.
// Every change saves the file before returning; save errors are dropped.
// Used by one intake pass at a time; not thread-safe.
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/record.hpp"

namespace plenwarth::pv_standalone {

// The failure count that stops an operation.
inline constexpr std::uint32_t kPendingOpStopAttempts = 3;

struct PendingOpState {
    std::string key;          // "{window id}:{op}"
    std::string window_id;    // the cloud window
    std::string op;           // "split" or "merge"
    std::string fingerprint;  // of the window's flags as last seen
    std::uint32_t attempts = 0;
    bool stopped = false;
    std::optional<std::string> last_error;                // at most 300 characters
    std::optional<nlohmann::ordered_json> pending_flags;  // flags write-back still owed

    bool operator==(const PendingOpState&) const = default;
    static const rec::Schema<PendingOpState>& schema();
};

// One owed flags write-back.
struct PendingFlagWrite {
    std::string key;
    std::string window_id;
    nlohmann::ordered_json flags;
    bool operator==(const PendingFlagWrite&) const = default;
};

class PendingOps {
public:
    static PendingOps load(const std::filesystem::path& data_dir);
    // Writes the whole ledger; errors are dropped.
    void save() const;

    // Whether the operation may run: yes without an entry (nothing saved);
    // with the stored fingerprint, yes unless stopped; with another one the
    // entry is reset (count, error, owed flags), saved, and the answer is yes.
    bool should_dispatch(std::string_view key, std::string_view fingerprint);
    // Counts a failure (making the entry with these values when missing; an
    // existing one keeps its own), keeps the error's first 300 characters,
    // stops the operation from the 3rd, saves. Gives the count.
    std::uint32_t record_failure(std::string_view key, std::string_view window_id,
                                 std::string_view op, std::string_view fingerprint,
                                 std::string_view error);
    // Parks a flags write-back that failed (making the entry when missing), saves.
    void set_pending_flags(std::string_view key, std::string_view window_id, std::string_view op,
                           std::string_view fingerprint, nlohmann::ordered_json flags);
    // Every owed write-back, stopped entries included, in order.
    std::vector<PendingFlagWrite> pending_flag_writes() const;
    // Forgets the operation (counts and owed flags), saves.
    void clear(std::string_view key);

    const std::vector<PendingOpState>& entries() const { return entries_; }

private:
    PendingOpState* find(std::string_view key);
    PendingOpState& find_or_add(std::string_view key, std::string_view window_id,
                                std::string_view op, std::string_view fingerprint);

    std::filesystem::path dir_;
    std::vector<PendingOpState> entries_;
};

}  // namespace plenwarth::pv_standalone
