#pragma once
// The standalone data directory's files: their names, the one whole-file
// writer every JSON state file goes through (`write_atomic`), the local audit
// log (`append_local_audit`), and the field-table helpers the state files
// share (optionals written as null, lists of records read as a whole).
//
// Everything here is private to the station's user: the folder is created
// 0700 and every file 0600, since the files hold owed cloud bodies, retrieval
// token hashes and the pairing hash.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/atomic_file.hpp"
#include "base/clock.hpp"
#include "base/json_io.hpp"
#include "base/record.hpp"
#include "base/record_nullable.hpp"
#include "base/result.hpp"

namespace plenwarth::pv_standalone {

inline constexpr std::string_view kIndexFile = "standalone-index.json";
inline constexpr std::string_view kOutboxFile = "standalone-outbox.jsonl";
inline constexpr std::string_view kFetchJobsFile = "standalone-fetch-jobs.json";
inline constexpr std::string_view kPendingOpsFile = "standalone-pending-ops.json";
inline constexpr std::string_view kRetrievalsFile = "standalone-retrievals.json";
inline constexpr std::string_view kAuditFile = "standalone-audit.jsonl";
// The folder of retrieval copies inside the data directory.
inline constexpr std::string_view kRetrievalDir = "retrieval";

// Error texts cut for cloud rows and ledgers keep this many characters.
inline constexpr std::size_t kErrorTextChars = 300;
// The first kErrorTextChars characters of `text` (never splitting one).
std::string cut_error_text(std::string_view text);

// n + 1, staying at the largest value (a count read from a file may be anything).
constexpr std::uint32_t saturating_increment(std::uint32_t n) {
    return n == UINT32_MAX ? n : n + 1;
}

// The temporary sibling write_atomic() writes first: the target's name with
// its last extension replaced by "new", or ".new" added when it has none
// ("standalone-index.json" -> "standalone-index.new").
std::filesystem::path new_sibling(const std::filesystem::path& target);

// Replaces the whole file `target` with `bytes`: creates the missing folders
// (0700), writes new_sibling(target) (created or truncated, 0600, flushed to
// disk) and renames it over the target, so a crash or power cut leaves the old
// file or the new one. A stale sibling from an earlier failure is overwritten.
// Errors: "建目录失败：{}", "写临时文件失败：{}", "原子替换失败：{}" with the
// system's text; the target is then unchanged. Two writers of one target must
// be kept apart by the caller.
Status write_atomic(const std::filesystem::path& target, std::string_view bytes);

// Appends one compact line {"action","at","detail"} (keys ascending at every
// level, "at" = `at` with the offset "+00:00") to dir/"standalone-audit.jsonl",
// creating the folder and the file (0600) when missing. The line is written
// with one append. Every failure is dropped: nothing is logged or returned.
// Text that is not UTF-8 inside `detail` is written as U+FFFD.
void append_local_audit(const std::filesystem::path& dir, std::string_view action,
                        const nlohmann::json& detail, UtcTime at);

// Where an append failed, with the system's text.
struct AppendError {
    enum class Step { Open, Write, Sync } step;
    std::string text;
};
// Appends `bytes` to `file` with one write (file created 0600 when missing),
// flushed to disk when `sync`. The folder must exist.
std::expected<void, AppendError> append_to_file(const std::filesystem::path& file,
                                                std::string_view bytes, bool sync);

// Serialises `value` pretty (two spaces per level; indent < 0: compact);
// a failure (text that is not UTF-8) is "{error_prefix}{cause}".
Result<std::string> dump_json_text(const nlohmann::ordered_json& value, int indent,
                                   std::string_view error_prefix);

// ---- field tables ---------------------------------------------------------

// Optional fields always written (null when absent): base/record_nullable.hpp.
using rec::nullable;
using rec::NullableCodec;

// Reads a record from a JSON text holding one object (white space around it
// allowed, nothing else): a repeated or missing required key, a wrong type or
// anything after the object fails with the reader's message.
template <rec::Record R>
Result<R> read_record_object(std::string_view text) {
    auto node = rec::parse_json(text);
    if (!node) return fail(node.error());
    if (!node->is_table()) return fail(rec::invalid_type(*node, "a map").message);
    R r{};
    if (auto err = rec::decode_record(*node, r, rec::DecodeCtx{.strict_length = true}))
        return fail(err->message);
    return r;
}

// Reads a JSON array of record objects as a whole: nothing when the text is
// not one array, or any element fails to read.
template <rec::Record R>
std::optional<std::vector<R>> read_record_list(std::string_view text) {
    auto node = rec::parse_json(text);
    if (!node || !node->is_array()) return std::nullopt;
    std::vector<R> out;
    out.reserve(node->items.size());
    for (const rec::Node& item : node->items) {
        if (!item.is_table()) return std::nullopt;
        R r{};
        if (rec::decode_record(item, r, rec::DecodeCtx{.strict_length = true})) return std::nullopt;
        out.push_back(std::move(r));
    }
    return out;
}

// The records of the list file `path`; empty when it is missing, unreadable
// or does not read as a whole (read_record_list).
template <rec::Record R>
std::vector<R> load_record_list(const std::filesystem::path& path) {
    auto text = read_file(path);
    if (!text) return {};
    auto list = read_record_list<R>(*text);
    return list ? std::move(*list) : std::vector<R>{};
}

// The list as a pretty JSON array of the records' objects.
template <rec::Record R>
Result<std::string> record_list_text(const std::vector<R>& records, std::string_view error_prefix) {
    nlohmann::ordered_json arr = nlohmann::ordered_json::array();
    for (const R& r : records) arr.push_back(rec::to_json(r));
    return dump_json_text(arr, 2, error_prefix);
}

// Replaces the list file `path` through write_atomic; a serialisation failure
// is "{error_prefix}{cause}".
template <rec::Record R>
Status save_record_list(const std::filesystem::path& path, const std::vector<R>& records,
                        std::string_view error_prefix) {
    auto text = record_list_text(records, error_prefix);
    if (!text) return fail(text.error());
    return write_atomic(path, *text);
}

}  // namespace plenwarth::pv_standalone
