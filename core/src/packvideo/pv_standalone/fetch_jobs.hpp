#pragma once
// The fetch-job ledger: what went wrong with clip fetch requests, kept across
// intake passes and restarts in "standalone-fetch-jobs.json" (a pretty JSON
// array, every member written, absent optionals as null). Only troubled jobs
// are in it; a job that succeeds leaves it.
//
// Back-off by the attempt count after a failure: 30, 60, 120, 240 s; the 5th
// failure stops the job (no next try) until the request's fingerprint
// changes. A stopped job keeps its owed write-back, which is then never
// handed out.
//
// Reading is whole-file: a damaged file, or an entry missing `job_id`,
// `fingerprint` or `attempts` (or holding a repeated key), is an empty
// ledger, silently. Every change saves the file before returning; save
// errors are dropped. Used by one intake pass at a time; not thread-safe.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/record.hpp"

namespace plenwarth::pv_standalone {

// The attempt count that stops a job.
inline constexpr std::uint32_t kFetchStopAttempts = 5;
// The first back-off step, doubled per further attempt.
inline constexpr std::chrono::seconds kFetchFirstBackoff{30};

struct FetchJobState {
    std::string job_id;
    std::string fingerprint;  // of the request as last seen
    std::uint32_t attempts = 0;
    std::optional<UtcTime> next_retry_at;  // none: at once
    bool stopped = false;
    std::optional<std::string> last_error;                    // at most 300 characters
    std::optional<nlohmann::ordered_json> pending_writeback;  // PATCH body still owed

    bool operator==(const FetchJobState&) const = default;
    static const rec::Schema<FetchJobState>& schema();
};

// One owed write-back that is due.
struct FetchWriteback {
    std::string job_id;
    std::string fingerprint;
    nlohmann::ordered_json body;
    bool operator==(const FetchWriteback&) const = default;
};

class FetchJobs {
public:
    static FetchJobs load(const std::filesystem::path& data_dir);
    // Writes the whole ledger; errors are dropped.
    void save() const;

    // Whether the job may be tried now. A different fingerprint resets its
    // entry (counts, error, owed body) and saves; a stopped entry answers
    // false; otherwise a try is due when there is no next try or `now` has
    // reached it.
    bool should_dispatch(std::string_view job_id, std::string_view fingerprint, UtcTime now);
    // Counts a failure (the entry is made when missing; its fingerprint taken
    // from the call), keeps the error's first 300 characters, replaces the owed
    // body when one is given, sets the next try or stops the job, saves, and
    // mirrors `attempts` and `next_retry_at` into the job's retrieval copy
    // when one exists. Gives the attempt count.
    std::uint32_t record_failure(std::string_view job_id, std::string_view fingerprint,
                                 std::string_view error,
                                 std::optional<nlohmann::ordered_json> writeback, UtcTime now);
    // The job succeeded: its entries go.
    void record_success(std::string_view job_id);
    // An owed write-back was delivered: an entry that still had tries goes;
    // otherwise the first entry of the job drops only its body.
    void clear_writeback(std::string_view job_id);
    // The owed bodies of jobs not stopped whose next try has come, in order.
    std::vector<FetchWriteback> pending_writebacks(UtcTime now) const;

    const std::vector<FetchJobState>& entries() const { return entries_; }

private:
    FetchJobState* find(std::string_view job_id);

    std::filesystem::path dir_;
    std::vector<FetchJobState> entries_;
};

}  // namespace plenwarth::pv_standalone
