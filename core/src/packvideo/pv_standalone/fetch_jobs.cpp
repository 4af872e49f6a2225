/*
 * Decides when a failed fetch job may be tried again and holds the write-backs still owed for it.
 * An intake pass loads the ledger, asks should_dispatch before a try, and reports the result
 * through record_failure or record_success. Owed bodies are read with pending_writebacks and stay
 * in the ledger until clear_writeback is called. The changing methods work on the entries in
 * memory and then write the whole list.
 */
#include "packvideo/pv_standalone/fetch_jobs.hpp"

#include <algorithm>

#include "packvideo/pv_standalone/retrieval_copies.hpp"
#include "packvideo/pv_standalone/state_files.hpp"

namespace plenwarth::pv_standalone {

namespace fs = std::filesystem;

const rec::Schema<FetchJobState>& FetchJobState::schema() {
    using F = FetchJobState;
    static const rec::Schema<FetchJobState> s{
        "FetchJobState",
        {rec::required("job_id", &F::job_id), rec::required("fingerprint", &F::fingerprint),
         rec::required("attempts", &F::attempts), nullable("next_retry_at", &F::next_retry_at),
         rec::field("stopped", &F::stopped), nullable("last_error", &F::last_error),
         nullable("pending_writeback", &F::pending_writeback)},
        /*positional=*/false};
    return s;
}

FetchJobs FetchJobs::load(const fs::path& data_dir) {
    FetchJobs jobs;
    jobs.dir_ = data_dir;
    jobs.entries_ = load_record_list<FetchJobState>(data_dir / kFetchJobsFile);
    return jobs;
}

void FetchJobs::save() const {
    (void)save_record_list(dir_ / kFetchJobsFile, entries_, "台账序列化失败：");
}

FetchJobState* FetchJobs::find(std::string_view job_id) {
    // Gives the first match as a pointer into the vector, which is valid only until entries are
    // added or removed.
    auto it = std::find_if(entries_.begin(), entries_.end(),
                           [&](const FetchJobState& e) { return e.job_id == job_id; });
    return it == entries_.end() ? nullptr : &*it;
}

bool FetchJobs::should_dispatch(std::string_view job_id, std::string_view fingerprint,
                                UtcTime now) {
    FetchJobState* e = find(job_id);
    if (!e) return true;
    // Compared before `stopped`, so a changed request revives a stopped job. The new entry has
    // zero attempts and no next try.
    if (e->fingerprint != fingerprint) {
        *e = FetchJobState{.job_id = e->job_id, .fingerprint = std::string(fingerprint)};
        save();
        return true;
    }
    if (e->stopped) return false;
    return !e->next_retry_at || now >= *e->next_retry_at;
}

std::uint32_t FetchJobs::record_failure(std::string_view job_id, std::string_view fingerprint,
                                        std::string_view error,
                                        std::optional<nlohmann::ordered_json> writeback,
                                        UtcTime now) {
    FetchJobState* e = find(job_id);
    if (!e) e = &entries_.emplace_back(FetchJobState{.job_id = std::string(job_id)});
    e->fingerprint = fingerprint;
    e->attempts = saturating_increment(e->attempts);
    e->last_error = cut_error_text(error);
    if (writeback) e->pending_writeback = std::move(*writeback);
    if (e->attempts < kFetchStopAttempts) {
        // The count is already raised, so the shift runs from 0 to 3: the first failure waits 30 s
        // * 1, the fourth 30 s * 8 = 240 s.
        e->next_retry_at = now + kFetchFirstBackoff * (1 << (e->attempts - 1));
    } else {
        e->stopped = true;
        e->next_retry_at.reset();
    }
    const FetchJobState state = *e;
    save();

    (void)update_copies(dir_, [&](std::vector<RetrievalCopy>& copies) {
        auto copy = std::find_if(copies.begin(), copies.end(),
                                 [&](const RetrievalCopy& c) { return c.job_id == job_id; });
        // A failure before any copy was recorded has nothing to mirror.
        if (copy == copies.end()) return false;
        copy->attempts = state.attempts;
        copy->next_retry_at = state.next_retry_at;
        return true;
    });
    return state.attempts;
}

void FetchJobs::record_success(std::string_view job_id) {
    std::erase_if(entries_, [&](const FetchJobState& e) { return e.job_id == job_id; });
    save();
}

void FetchJobs::clear_writeback(std::string_view job_id) {
    // An entry with 2 attempts goes together with its back-off, so should_dispatch then answers
    // true at once. One stopped at 5 attempts is not matched, which keeps the job stopped.
    const auto removed = std::erase_if(entries_, [&](const FetchJobState& e) {
        return e.job_id == job_id && e.pending_writeback && e.attempts < kFetchStopAttempts &&
               !e.stopped;
    });
    if (removed == 0) {
        FetchJobState* e = find(job_id);
        if (!e) return;
        e->pending_writeback.reset();
    }
    save();
}

std::vector<FetchWriteback> FetchJobs::pending_writebacks(UtcTime now) const {
    std::vector<FetchWriteback> out;
    for (const auto& e : entries_) {
        if (e.stopped || !e.pending_writeback) continue;
        // A time equal to `now` counts as due, as in should_dispatch.
        if (e.next_retry_at && *e.next_retry_at > now) continue;
        out.push_back({e.job_id, e.fingerprint, *e.pending_writeback});
    }
    return out;
}

}  // namespace plenwarth::pv_standalone
