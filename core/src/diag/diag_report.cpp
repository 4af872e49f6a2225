/*
 * Stores numbered diagnostic events in a capped queue file and print counts per device and day in
 * a state file beside it. An event passes from record_with_brand through record_event to
 * record_event_in, which reserves a number in the state, builds the stored record and rewrites the
 * queue; bump_daily touches the state alone. The upload round reads with pending_events_in and
 * rollups_to_report_in, then calls the matching removals once the data is delivered. All changes
 * to either file happen under one mutex per folder, and the helpers ending in _locked expect the
 * caller to hold it.
 */
#include "diag/diag_report.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "base/atomic_file.hpp"
#include "base/build_info.hpp"
#include "base/json_io.hpp"
#include "base/jsonl_queue.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "logging/logging.hpp"

namespace plenwarth {
namespace fs = std::filesystem;

// ---- builders -----------------------------------------------------------------

DiagEventInput DiagEventInput::error(std::string_view step, std::optional<std::string> code,
                                     std::string message) {
    DiagEventInput in;
    in.level = "error";
    in.step = std::string(step);
    in.error_code = std::move(code);
    in.message = std::move(message);
    return in;
}

DiagEventInput DiagEventInput::warning(std::string_view step, std::optional<std::string> code,
                                       std::string message) {
    // Built through error() so that both levels fill the same fields; only the level differs.
    DiagEventInput in = error(step, std::move(code), std::move(message));
    in.level = "warning";
    return in;
}

DiagEventInput DiagEventInput::with_job(std::string_view job_id) && {
    // The parameter hides the member of the same name, hence `this->`. The && qualifier limits the
    // call to temporaries or moved objects, which allows chaining without copying the input.
    this->job_id = std::string(job_id);
    return std::move(*this);
}

DiagEventInput DiagEventInput::with_printer(const PrinterEntry& p) && {
    device_id = p.device_id;
    // A copy of the entry's values, so the event keeps describing the printer as it was even if
    // the configuration changes later.
    printer = PrinterSnapshot{p.name, p.model, p.connection};
    return std::move(*this);
}

// ---- record layouts -------------------------------------------------------------

const rec::Schema<PrinterSnapshot>& PrinterSnapshot::schema() {
    using S = PrinterSnapshot;
    static const rec::Schema<S> s{"PrinterSnapshot",
                                  {
                                      rec::required("name", &S::name),
                                      rec::field("model", &S::model),
                                      rec::field("connection", &S::connection),
                                  }};
    return s;
}

const rec::Schema<StoredDiagEvent>& StoredDiagEvent::schema() {
    using S = StoredDiagEvent;
    // Making a further key required would cause lines already queued without it to be skipped on
    // reading, and the next append or removal would then rewrite the file without them.
    static const rec::Schema<S> s{"StoredDiagEvent",
                                  {
                                      rec::required("seq", &S::seq),
                                      rec::required("occurred_at", &S::occurred_at),
                                      rec::required("level", &S::level),
                                      rec::required("step", &S::step),
                                      rec::field("error_code", &S::error_code),
                                      rec::required("message", &S::message),
                                      rec::field("device_id", &S::device_id),
                                      rec::field("job_id", &S::job_id),
                                      rec::field("session_id", &S::session_id),
                                      rec::field("camera_id", &S::camera_id),
                                      rec::field("printer", &S::printer),
                                      rec::required("hub_version", &S::hub_version),
                                      rec::required("brand", &S::brand),
                                      rec::required("os", &S::os),
                                  }};
    return s;
}

const rec::Schema<DiagDailyCounts>& DiagDailyCounts::schema() {
    using S = DiagDailyCounts;
    // An entry lacking one of these keys makes the whole state unreadable, next_seq included, and
    // load_state_in then returns an empty state.
    static const rec::Schema<S> s{"DiagDailyCounts",
                                  {
                                      rec::required("date", &S::date),
                                      rec::required("device_key", &S::device_key),
                                      rec::required("ok", &S::ok),
                                      rec::required("failed", &S::failed),
                                  }};
    return s;
}

const rec::Schema<DiagStateFile>& DiagStateFile::schema() {
    using S = DiagStateFile;
    static const rec::Schema<S> s{"DiagStateFile",
                                  {
                                      rec::field("next_seq", &S::next_seq),
                                      rec::field("daily", &S::daily),
                                  }};
    return s;
}

namespace diag_report {
namespace {

// The four texts stand for the steps of a write in order: create the folder, serialise, write,
// move into place. In over_cap the first placeholder is the cap and the second the number of
// dropped events.
const jsonl::QueueSpec& queue_spec() {
    static const jsonl::QueueSpec spec{
        .file_name = kQueueFile,
        .cap = kQueueCap,
        .texts = {"创建诊断目录失败", "序列化诊断事件失败", "写诊断队列失败", "落盘诊断队列失败"},
        .over_cap = "诊断队列超上限 {} 条，已丢弃最旧 {} 条未发事件",
        .replace_bad_utf8 = true,
    };
    return spec;
}

constexpr jsonl::WriteTexts kStateTexts{"创建诊断目录失败", "序列化诊断状态失败", "写诊断状态失败",
                                        "落盘诊断状态失败"};

// Made anew for each call; what lasts between calls is the file and the folder's lock.
jsonl::Queue<StoredDiagEvent> queue_in(const fs::path& dir) { return {dir, queue_spec()}; }

// Serialises every read-modify-write of either file, and the writers
// themselves (they share fixed temporary names): the queue file's lock
// covers its state file too. Diagnostic folders are few, so is the lock.
std::mutex& file_mutex(const fs::path& dir) { return queue_in(dir).lock(); }

// The caller holds file_mutex(dir). Calling write_queue_in from such a place instead would lock
// the same std::mutex twice on one thread.
Status write_queue_locked(const fs::path& dir, const std::vector<StoredDiagEvent>& events) {
    return queue_in(dir).write(events);
}

Status save_state_locked(const fs::path& dir, const DiagStateFile& state) {
    // The text is complete before the disk is touched, so a serialising error leaves the old file
    // in place.
    auto text = state_text(state);
    if (!text) return fail(text.error());
    // Every print bumps a daily counter here, on the job's own path, so the
    // save does not wait for the disk; it stays atomic through the rename. A
    // state lost to a power cut costs counts only: numbering resumes after
    // the queue's largest number.
    return jsonl::write_whole_file(dir, kStateFile, *text, kStateTexts, FileSync::None);
}

}  // namespace

// ---- file texts -------------------------------------------------------------------

Result<std::string> queue_text(const std::vector<StoredDiagEvent>& events) {
    return jsonl::Queue<StoredDiagEvent>({}, queue_spec()).text(events);
}

Result<std::string> state_text(const DiagStateFile& state) {
    return jsonl::dump_json(rec::to_json(state), 2, true, kStateTexts.encode);
}

// ---- the two files ------------------------------------------------------------------

DiagStateFile load_state_in(const fs::path& dir) {
    auto text = read_file(dir / kStateFile);
    // A missing file and a damaged one look the same to callers: no counts and next_seq 0.
    // Numbering then rests on the queue alone, and the next save replaces the damaged file.
    if (!text) return {};
    auto state = rec::from_json_text<DiagStateFile>(*text);
    if (!state) return {};
    return std::move(*state);
}

Status save_state_in(const fs::path& dir, const DiagStateFile& state) {
    std::lock_guard lock(file_mutex(dir));
    return save_state_locked(dir, state);
}

// Takes no lock, because record_event_in and remove_acked_in call it with the folder's mutex
// already held. The same goes for load_state_in.
std::vector<StoredDiagEvent> read_queue_in(const fs::path& dir) {
    // Line by line: a damaged line (also one with bytes that are not UTF-8)
    // costs only itself, never the rest of the queue.
    return queue_in(dir).read();
}

Status write_queue_in(const fs::path& dir, const std::vector<StoredDiagEvent>& events) {
    std::lock_guard lock(file_mutex(dir));
    return write_queue_locked(dir, events);
}

// ---- append -----------------------------------------------------------------------------

std::string local_today(const Clock& clock) {
    auto d = local_date(clock.now());
    // The zero padding makes text order equal date order, which rollups_to_report_in relies on:
    // "2026-03-09" sorts before "2026-03-10", whereas "2026-3-9" would sort after "2026-3-10".
    return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(d.year()),
                       static_cast<unsigned>(d.month()), static_cast<unsigned>(d.day()));
}

namespace {
// Adds to the entry of (today, device_key), or appends one.
void add_daily(DiagStateFile& state, const std::string& today, std::string_view device_key,
               std::uint64_t ok, std::uint64_t failed) {
    // Merging into an existing entry keeps one entry per date and device key, the pair by which
    // remove_rollups_in finds it again.
    auto it = std::find_if(state.daily.begin(), state.daily.end(), [&](const DiagDailyCounts& c) {
        return c.date == today && c.device_key == device_key;
    });
    if (it != state.daily.end()) {
        it->ok += ok;
        it->failed += failed;
    } else {
        state.daily.push_back(DiagDailyCounts{today, std::string(device_key), ok, failed});
    }
}
}  // namespace

StoredDiagEvent stored_event(DiagEventInput input, std::uint64_t seq, std::string_view brand,
                             UtcTime occurred_at) {
    StoredDiagEvent e;
    e.seq = seq;
    e.occurred_at = format_rfc3339_millis(occurred_at);
    // Anything other than exactly "warning", including an empty or misspelt level, is stored as
    // "error", so the file holds only these two values.
    e.level = input.level == "warning" ? "warning" : "error";
    e.step = std::move(input.step);
    e.error_code = std::move(input.error_code);
    e.message = sanitize_message(input.message);
    e.device_id = std::move(input.device_id);
    e.job_id = std::move(input.job_id);
    e.session_id = std::move(input.session_id);
    e.camera_id = std::move(input.camera_id);
    e.printer = std::move(input.printer);
    e.hub_version = std::string(build_version());
    e.brand = std::string(brand);
    e.os = std::string(kOsName);
    return e;
}

Result<std::uint64_t> record_event_in(const fs::path& dir, DiagEventInput input,
                                      std::string_view brand, const Clock& clock) {
    // Held from the first read to the last save. Otherwise two producers could read the same
    // next_seq and queue two events under one number, or overwrite each other's queue.
    std::lock_guard lock(file_mutex(dir));
    DiagStateFile state = load_state_in(dir);
    std::vector<StoredDiagEvent> events = read_queue_in(dir);

    std::uint64_t seq = 1;
    // With 5 and 7 queued and next_seq 10, the queue gives 8, the state raises it to 10, and 11 is
    // saved as the next. With the state lost, 8 is used. With the queue emptied by uploads, the
    // state alone prevents a number from being used again.
    for (const auto& e : events) seq = std::max(seq, e.seq + 1);
    seq = std::max(seq, state.next_seq);
    if (seq == 0) seq = 1;
    state.next_seq = seq + 1;
    // Saved before the queue is written. In the other order, a failed save could leave a queued
    // event whose number would be given out again once the upload had removed it.
    if (auto saved = save_state_locked(dir, state); !saved) return fail(saved.error());

    // Taken out before the input is moved away; stored_event does not carry this field into the
    // record.
    std::optional<std::string> failed_print = std::move(input.failed_print_of);
    events.push_back(stored_event(std::move(input), seq, brand, clock.now()));
    // Applied after the new event is added, so with 2000 events queued the 2001st pushes out the
    // oldest and is itself kept.
    queue_in(dir).apply_cap(events);
    if (auto written = write_queue_locked(dir, events); !written) return fail(written.error());
    // Comes after the queue write, so an event that could not be queued is not counted either. The
    // event is already stored at this point, so a failed count is only logged and the number is
    // still returned.
    if (failed_print) {
        add_daily(state, local_today(clock), *failed_print, 0, 1);
        if (auto saved = save_state_locked(dir, state); !saved)
            spdlog::warn("诊断每日计数累计失败（不影响业务）: {}", saved.error());
    }
    return seq;
}

// ---- daily counters ------------------------------------------------------------------------

Status bump_daily_in(const fs::path& dir, std::string_view device_key, std::uint64_t ok,
                     std::uint64_t failed, const Clock& clock) {
    // Read before waiting for the lock, so a print finished just before midnight counts for that
    // day even if the lock comes free after it.
    std::string today = local_today(clock);
    std::lock_guard lock(file_mutex(dir));
    DiagStateFile state = load_state_in(dir);
    add_daily(state, today, device_key, ok, failed);
    return save_state_locked(dir, state);
}

// ---- selections and removals for the upload round ---------------------------------------------

std::vector<StoredDiagEvent> pending_events_in(const fs::path& dir, std::size_t limit) {
    std::vector<StoredDiagEvent> events = read_queue_in(dir);
    // The file is oldest first, so cutting the tail keeps the oldest: with 120 events and a limit
    // of 50, the first 50 remain. The file itself is not changed; events leave it through
    // remove_acked_in.
    if (events.size() > limit) events.resize(limit);
    return events;
}

Result<std::size_t> remove_acked_in(const fs::path& dir, const std::vector<std::uint64_t>& seqs) {
    if (seqs.empty()) return std::size_t{0};
    std::lock_guard lock(file_mutex(dir));
    // Repeated numbers collapse in the set, and numbers no longer queued, perhaps dropped by the
    // cap, match nothing and are not counted.
    std::unordered_set<std::uint64_t> gone(seqs.begin(), seqs.end());
    // Read again under the lock rather than reusing the list that was uploaded, so events appended
    // during the upload stay in the queue.
    std::vector<StoredDiagEvent> events = read_queue_in(dir);
    const std::size_t removed =
        std::erase_if(events, [&](const StoredDiagEvent& e) { return gone.contains(e.seq); });
    // If the write fails the events remain queued, and a later round will find them again.
    if (auto written = write_queue_locked(dir, events); !written) return fail(written.error());
    return removed;
}

std::vector<DiagDailyCounts> rollups_to_report_in(const fs::path& dir, const Clock& clock) {
    std::string today = local_today(clock);
    std::vector<DiagDailyCounts> out;
    // The loop's reference to `daily` keeps the whole temporary state alive until the loop ends,
    // so its entries can be moved out. The file keeps them until remove_rollups_in is called.
    for (auto& c : load_state_in(dir).daily)
        if (c.date < today) out.push_back(std::move(c));
    return out;
}

Result<std::size_t> remove_rollups_in(const fs::path& dir,
                                      const std::vector<DiagDailyCounts>& done) {
    if (done.empty()) return std::size_t{0};
    std::lock_guard lock(file_mutex(dir));
    DiagStateFile state = load_state_in(dir);
    // Each stored entry is compared with the whole `done` list by date and key. Entries not
    // listed, such as today's, stay with their counts, and next_seq is saved back unchanged.
    const std::size_t removed = std::erase_if(state.daily, [&](const DiagDailyCounts& c) {
        return std::any_of(done.begin(), done.end(), [&](const DiagDailyCounts& d) {
            return d.date == c.date && d.device_key == c.device_key;
        });
    });
    if (auto saved = save_state_locked(dir, state); !saved) return fail(saved.error());
    return removed;
}

// ---- producer entries --------------------------------------------------------------------------

void record_with_brand(DiagEventInput input, const std::optional<std::string>& configured_brand) {
    // Only an absent brand falls back to the default; one configured as an empty string is passed
    // on as it is. The view points into configured_brand, which outlives the call.
    auto seq = record_event(std::move(input), configured_brand ? *configured_brand : kDefaultBrand);
    if (!seq) spdlog::warn("诊断事件入队失败（不影响业务）: {}", seq.error());
}

Result<std::uint64_t> record_event(DiagEventInput input, std::string_view brand) {
    // No clock is passed, so the time stamp and the counting day come from the system clock.
    return record_event_in(log_dir(), std::move(input), brand);
}

void bump_daily(std::string_view device_key, std::uint64_t ok, std::uint64_t failed) {
    auto done = bump_daily_in(log_dir(), device_key, ok, failed);
    // The error ends here as a warning, so a print job does not fail because its count could not
    // be saved.
    if (!done) spdlog::warn("诊断每日计数累计失败（不影响业务）: {}", done.error());
}

}  // namespace diag_report
}  // namespace plenwarth
