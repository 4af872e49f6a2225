/*
 * Turns the JSON result of a measurement into one history line and appends it to a JSON Lines
 * file. log_station_history supplies the configured folder, the queue path and the clock to
 * log_station_history_in, which looks up the queued record if the result says it was queued, lets
 * history_entry_from_result build the line without touching a file, and hands it to append_jsonl.
 * The path's lock is held from before the file is opened until it is closed. An append failure
 * ends in the error log and does not reach the caller.
 */
#include "dimensioning/dim_commands/history.hpp"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>
#include <system_error>

#include "base/errno_text.hpp"
#include "base/json_access.hpp"
#include "base/jsonl_queue.hpp"
#include "base/owned_fd.hpp"
#include "base/time.hpp"
#include "config/paths.hpp"
#include "dimensioning/dim_queue.hpp"
#include "dimensioning/measurement_record.hpp"

namespace plenwarth::dim_commands {
namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// The member `key` of `v`, converted, or null when `v` is not an object or
// lacks it.
template <class J>
json member_or_null(const J& v, const char* key) {
    if (!v.is_object()) return nullptr;
    auto it = v.find(key);
    if (it == v.end()) return nullptr;
    return json(*it);
}

// Only the JSON boolean true counts: a missing member, the number 1, the text "true" or a value
// that is not an object all give false.
bool is_true(const ordered_json& v, const char* key) {
    auto it = v.is_object() ? v.find(key) : v.end();
    return v.is_object() && it != v.end() && it->is_boolean() && it->template get<bool>();
}

// The library reports unsigned numbers as integers too, so the signed branch excludes them and the
// unsigned one checks the range first: 9223372036854775807 converts, 9223372036854775808 gives
// nothing. A float such as 1200.0 gives nothing either.
std::optional<std::int64_t> int64_of(const ordered_json& v) {
    if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(u);
    }
    return std::nullopt;
}

}  // namespace

fs::path history_path(const fs::path& dir) { return dir / kHistoryFile; }

Status append_jsonl(const fs::path& path, const json& value) {
    if (path.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(path.parent_path(), ec);
        if (ec) return fail("创建日志目录失败: " + ec.message());
    }
    std::string line;
    // Serialising before the file is opened means that a value dump refuses leaves the file
    // untouched.
    try {
        line = value.dump();
    } catch (const json::exception& e) {
        return fail(std::string("日志序列化失败: ") + e.what());
    }
    line += '\n';

    // Held until return, so no other holder of this lock can append or rewrite between the look at
    // the last byte and the write.
    std::lock_guard lock(jsonl::file_lock(path));
    // Opened for reading as well because the last byte is read back below.
    OwnedFd f{::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666)};
    if (f.fd < 0) return fail("打开日志文件失败: " + errno_text(errno));
    // A last line without its LF (a write cut short) gets one first, so the
    // new line stands on its own.
    struct stat st {};
    if (::fstat(f.fd, &st) != 0) return fail("打开日志文件失败: " + errno_text(errno));
    if (st.st_size > 0) {
        char last = '\n';
        if (::pread(f.fd, &last, 1, st.st_size - 1) == 1 && last != '\n') line.insert(0, 1, '\n');
    }
    std::string_view rest = line;
    // write may take only part of the line, so the loop goes on with the remainder. If a later
    // call fails, the part already written stays, and the next append finds the missing LF and
    // starts on a fresh line.
    while (!rest.empty()) {
        const ssize_t n = ::write(f.fd, rest.data(), rest.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail("写入日志失败: " + errno_text(errno));
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    // Closed by hand so that an error reported by close reaches the caller. The descriptor becomes
    // -1 on both paths to keep OwnedFd from closing the same number again.
    if (::close(f.fd) != 0) {
        f.fd = -1;
        return fail("写入日志失败: " + errno_text(errno));
    }
    f.fd = -1;
    return {};
}

std::string local_date_text(UtcTime t) {
    const std::time_t secs = static_cast<std::time_t>(unix_seconds(t));
    std::tm tm{};
    // Gives an empty text when neither conversion can represent the time.
    if (::localtime_r(&secs, &tm) == nullptr && ::gmtime_r(&secs, &tm) == nullptr) return {};
    char buf[32];
    const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
    return std::string(buf, n);
}

json history_entry_from_result(const ordered_json& result, const std::string& subject_type,
                               const std::optional<std::string>& subject_ref,
                               const std::optional<std::string>& subject_code,
                               std::optional<std::int64_t> weight_g,
                               const ordered_json* queued_record, const std::string& at,
                               const std::string& local_date) {
    // The order decides when several flags are set: with measured, queued and cloud_rejected all
    // true the state is "queued".
    std::string state = "measured";
    if (!is_true(result, "measured"))
        state = "rejected";
    else if (is_true(result, "queued"))
        state = "queued";
    else if (is_true(result, "cloud_rejected"))
        state = "cloud_rejected";

    // A JSON null, for which member_or_null answers null, so both pointers can be dereferenced
    // without a check.
    const ordered_json none;
    const ordered_json* source = &none;
    const ordered_json* record = &none;
    if (result.is_object()) {
        if (auto it = result.find("record"); it != result.end() && it->is_object()) record = &*it;
    }
    if (record->is_object())
        source = record;
    else if (queued_record != nullptr)
        source = queued_record;

    // A confidence present in the result wins even when its value is null; the record is asked
    // only if the member is absent.
    json confidence = nullptr;
    if (result.is_object() && result.contains("confidence"))
        confidence = member_or_null(result, "confidence");
    else
        confidence = member_or_null(*source, "confidence");

    // A requested weight of 0 still counts as given. A queued weight of 1200 is taken, while
    // 1200.5 or a text leaves null.
    json weight = nullptr;
    if (weight_g) {
        weight = *weight_g;
    } else if (queued_record != nullptr && queued_record->is_object()) {
        if (auto it = queued_record->find("weight_g"); it != queued_record->end())
            if (auto w = int64_of(*it)) weight = *w;
    }

    const auto simulated = result.is_object() && result.contains("simulated") &&
                           result["simulated"].is_boolean() && result["simulated"].get<bool>();

    json line = json::object();
    line["at"] = at;
    line["calibration_state"] = member_or_null(result, "calibration_state");
    line["client_ref"] = member_or_null(result, "client_ref");
    line["confidence"] = std::move(confidence);
    // Read from the result's own record alone, so it is null when the dimensions come from the
    // queued record.
    line["dim_volume_cm3"] = member_or_null(*record, "dim_volume_cm3");
    line["dispatch"] = member_or_null(result, "dispatch");
    line["height_mm"] = member_or_null(*source, "height_mm");
    line["length_mm"] = member_or_null(*source, "length_mm");
    line["local_date"] = local_date;
    line["reject_reason"] = state == "rejected" ? member_or_null(result, "reject_reason") : nullptr;
    line["simulated"] = simulated;
    line["state"] = state;
    line["subject_code"] = json_access::or_null(subject_code);
    line["subject_ref"] = json_access::or_null(subject_ref);
    line["subject_type"] = subject_type;
    line["true_volume_cm3"] = member_or_null(*source, "true_volume_cm3");
    line["weight_g"] = std::move(weight);
    line["width_mm"] = member_or_null(*source, "width_mm");
    return line;
}

void log_station_history_in(const fs::path& dir, const fs::path& queue, const ordered_json& result,
                            const dimensioning::SubjectMeta& subject, UtcTime now) {
    // Owns the payload, because the pointer passed on below must stay valid while the line is
    // built. If no entry is found, the line is still written from the result alone.
    std::optional<ordered_json> queued;
    if (is_true(result, "queued")) {
        std::string ref;
        if (auto it = result.find("client_ref"); it != result.end() && it->is_string())
            ref = it->get<std::string>();
        if (auto entry = dimensioning::queue_find(queue, ref)) queued = std::move(entry->payload);
    }
    // Both time texts come from the same `now` but differ in zone: at 20:00 UTC, with a local
    // clock eight hours ahead, `local_date` is already the next day.
    const json line = history_entry_from_result(
        result, subject.subject_type, subject.subject_ref, subject.subject_code, subject.weight_g,
        queued ? &*queued : nullptr, format_rfc3339_offset(now), local_date_text(now));
    if (auto done = append_jsonl(history_path(dir), line); !done)
        spdlog::error("本地测量日志写入失败（测量本体不受影响）: {}", done.error());
}

void log_station_history(const ordered_json& result, const dimensioning::SubjectMeta& subject) {
    log_station_history_in(config_dir(), dimensioning::queue_path(), result, subject,
                           system_clock()->now());
}

}  // namespace plenwarth::dim_commands
