/*
 * Holds the retry ledger as a vector in memory and mirrors it to one JSON file. Lookups scan by
 * key, and each change rewrites the whole file before returning. Failure counts and parked flags
 * share one entry per key, so resetting or clearing an operation discards both together.
 */
#include "packvideo/pv_standalone/pending_ops.hpp"

#include <algorithm>

#include "packvideo/pv_standalone/state_files.hpp"

namespace plenwarth::pv_standalone {

namespace fs = std::filesystem;

const rec::Schema<PendingOpState>& PendingOpState::schema() {
    using P = PendingOpState;
    static const rec::Schema<PendingOpState> s{
        "PendingOpState",
        {rec::required("key", &P::key), rec::required("window_id", &P::window_id),
         rec::required("op", &P::op), rec::required("fingerprint", &P::fingerprint),
         rec::required("attempts", &P::attempts), rec::field("stopped", &P::stopped),
         nullable("last_error", &P::last_error), nullable("pending_flags", &P::pending_flags)},
        /*positional=*/false};
    return s;
}

PendingOps PendingOps::load(const fs::path& data_dir) {
    PendingOps ops;
    ops.dir_ = data_dir;
    ops.entries_ = load_record_list<PendingOpState>(data_dir / kPendingOpsFile);
    return ops;
}

void PendingOps::save() const {
    (void)save_record_list(dir_ / kPendingOpsFile, entries_, "台账序列化失败：");
}

// The pointer refers into `entries_`, so it must not be kept across a call that adds or erases
// entries.
PendingOpState* PendingOps::find(std::string_view key) {
    auto it = std::find_if(entries_.begin(), entries_.end(),
                           [&](const PendingOpState& e) { return e.key == key; });
    return it == entries_.end() ? nullptr : &*it;
}

PendingOpState& PendingOps::find_or_add(std::string_view key, std::string_view window_id,
                                        std::string_view op, std::string_view fingerprint) {
    // An existing entry comes back unchanged even if the other arguments differ from it; a stored
    // fingerprint is replaced in should_dispatch only.
    if (PendingOpState* e = find(key)) return *e;
    return entries_.emplace_back(PendingOpState{.key = std::string(key),
                                                .window_id = std::string(window_id),
                                                .op = std::string(op),
                                                .fingerprint = std::string(fingerprint)});
}

bool PendingOps::should_dispatch(std::string_view key, std::string_view fingerprint) {
    PendingOpState* e = find(key);
    if (!e) return true;
    if (e->fingerprint == fingerprint) return !e->stopped;
    // An operation stopped at 3 under the old flags gets three fresh tries under the new ones. The
    // parked flags must go too: they were built from the older flags, and writing them later would
    // overwrite the window's newer ones.
    e->fingerprint = fingerprint;
    e->attempts = 0;
    e->stopped = false;
    e->last_error.reset();
    e->pending_flags.reset();
    save();
    return true;
}

std::uint32_t PendingOps::record_failure(std::string_view key, std::string_view window_id,
                                         std::string_view op, std::string_view fingerprint,
                                         std::string_view error) {
    PendingOpState& e = find_or_add(key, window_id, op, fingerprint);
    e.attempts = saturating_increment(e.attempts);
    e.last_error = cut_error_text(error);
    // With the same fingerprint, failures 1 and 2 leave should_dispatch answering true; the third
    // sets `stopped` and it answers false from then on, also after a reload.
    if (e.attempts >= kPendingOpStopAttempts) e.stopped = true;
    const std::uint32_t attempts = e.attempts;
    save();
    return attempts;
}

void PendingOps::set_pending_flags(std::string_view key, std::string_view window_id,
                                   std::string_view op, std::string_view fingerprint,
                                   nlohmann::ordered_json flags) {
    // Parking replaces flags parked earlier. An entry made here starts with 0 attempts and not
    // stopped, so a failed write-back does not count as a failed operation.
    find_or_add(key, window_id, op, fingerprint).pending_flags = std::move(flags);
    save();
}

std::vector<PendingFlagWrite> PendingOps::pending_flag_writes() const {
    // The result holds copies, so a caller can walk it while calling clear or set_pending_flags,
    // which change `entries_`.
    std::vector<PendingFlagWrite> out;
    for (const auto& e : entries_)
        if (e.pending_flags) out.push_back({e.key, e.window_id, *e.pending_flags});
    return out;
}

void PendingOps::clear(std::string_view key) {
    std::erase_if(entries_, [&](const PendingOpState& e) { return e.key == key; });
    save();
}

}  // namespace plenwarth::pv_standalone
