#pragma once
// Retrieval copies: the clips cut for cloud fetch jobs, kept in the folder
// "retrieval" of the standalone data directory until they expire, and their
// records in "standalone-retrievals.json" (a pretty JSON array, times in UTC
// ending in "Z", an absent `next_retry_at` written as null).
//
// Reading is whole-file: a text that is not an array of records (a record
// missing one of the first seven keys, a repeated key, a wrong type) reads as
// the empty list. Unknown keys are ignored.
//
// The supervisor's local part (expiry) and its cloud part (new copies, the
// ledger's mirror) change the file from two threads through update_copies,
// which serialises the read-modify-write; the LAN endpoint reads it at any
// time, which is safe because every save replaces the file whole.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/record.hpp"
#include "base/result.hpp"

namespace plenwarth::pv_standalone {

struct RetrievalCopy {
    std::string job_id;              // the fetch request's id; one record per job
    std::string segment_local_id;    // hub_local_id of the index segment
    std::string file_name;           // in the copy folder: job_id + ".mp4"
    std::string sha256;              // of the copy file, 64 lowercase hex digits
    std::string request_token_hash;  // sha256_hex of the LAN access token
    UtcTime expires_at{};
    UtcTime created_at{};
    std::uint32_t attempts = 0;            // mirrored from the fetch-job ledger
    std::optional<UtcTime> next_retry_at;  // mirrored from the fetch-job ledger

    bool operator==(const RetrievalCopy&) const = default;
    static const rec::Schema<RetrievalCopy>& schema();
};

// The prefix of a retrieval's private working folder in the copy folder.
inline constexpr std::string_view kRetrievalRunPrefix = ".run-";

// The folder of the copy files.
std::filesystem::path copies_dir(const std::filesystem::path& data_dir);

// The records of data_dir; empty, silently, when the file is missing,
// unreadable or damaged.
std::vector<RetrievalCopy> load_copies(const std::filesystem::path& data_dir);
// Replaces the records file through write_atomic. Errors:
// "副本清单序列化失败：{}" or write_atomic's.
Status save_copies(const std::filesystem::path& data_dir, const std::vector<RetrievalCopy>& copies);

// Reads the records, lets `change` edit them and, when it returns true,
// saves them, all under one lock of the process, so two writers never lose
// each other's change. Errors: save_copies'.
Status update_copies(const std::filesystem::path& data_dir,
                     const std::function<bool(std::vector<RetrievalCopy>&)>& change);

// Deletes the files of the records whose `expires_at` is at or before `now`
// (a missing file is fine) and drops those records; the file is rewritten
// only when a record went (a save error is ignored). Only a bare file name is
// deleted: a record naming a path outside the copy folder loses its record,
// never another file. Files without a record are left alone. Gives how many
// records went.
std::size_t cleanup_expired_copies(const std::filesystem::path& data_dir, UtcTime now);

// Removes what a retrieval cut short by a crash or a restart left in the copy
// folder: every entry that no record names and whose last change is at least
// `older_than` ago (files, links, and the private run folders ".run-…" with
// their contents; other folders stay). A younger entry may belong to a
// retrieval running now. Failures are silent. Gives how many entries went.
std::size_t sweep_retrieval_leftovers(const std::filesystem::path& data_dir,
                                      std::chrono::seconds older_than);

// SHA-256 of a file's bytes as 64 lowercase hex digits, read in 64 KiB
// blocks. Errors: "打开文件失败：{}", "读取文件失败：{}" with the system's text.
Result<std::string> sha256_file(const std::filesystem::path& path);

}  // namespace plenwarth::pv_standalone
