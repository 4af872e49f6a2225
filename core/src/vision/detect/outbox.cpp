#include "vision/detect/outbox.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <system_error>

#include "base/atomic_file.hpp"
#include "base/crypto.hpp"
#include "base/json_access.hpp"
#include "base/json_io.hpp"
#include "base/jsonl_queue.hpp"
#include "base/path_text.hpp"
#include "base/time.hpp"

namespace plenwarth {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* kNewSuffix = ".new";
constexpr std::size_t kClashTagLength = 8;
// How old an unnamed frame must be before the open deletes it.
constexpr std::chrono::minutes kSweepMinAge{1};

// A text or null, always written (null when absent).
struct NullableTextCodec {
    static std::string expecting() { return "a string or null"; }
    static rec::MaybeError read(const rec::Node& n, std::optional<std::string>& out,
                                const rec::DecodeCtx& ctx) {
        return rec::Codec<std::optional<std::string>>::read(n, out, ctx);
    }
    static rec::Node write(const std::optional<std::string>& v) {
        return v ? rec::Node::string(*v) : rec::Node::null();
    }
};

std::string event_id_of(const json& payload) {
    if (payload.is_object()) {
        auto it = payload.find("event_id");
        if (it != payload.end() && it->is_string()) return it->get<std::string>();
    }
    return "unknown";
}

bool is_p1(const json& payload) {
    if (!payload.is_object()) return false;
    auto it = payload.find("severity");
    return it != payload.end() && it->is_string() && it->get_ref<const std::string&>() == "P1";
}

// "kf-{event}{-role}{-tag}.jpg"
std::string frame_name(const std::string& event_id, const std::string* role,
                       const std::string* tag) {
    std::string name = "kf-" + event_id;
    if (role) name += "-" + *role;
    if (tag) name += "-" + *tag;
    return name + ".jpg";
}

// Reads one line; an entry whose frame names are not plain key-frame names
// keeps its row and loses the frame, so that ack never deletes a file
// outside the outbox's own frames.
std::optional<OutboxEntry> read_entry(std::string_view line) {
    auto node = rec::parse_json(line);
    if (!node || !node->is_table()) return std::nullopt;
    OutboxEntry e;
    if (rec::decode_record(*node, e, rec::DecodeCtx{.strict_length = true})) return std::nullopt;
    if (e.keyframe_file && !is_keyframe_name(*e.keyframe_file)) e.keyframe_file.reset();
    std::erase_if(e.extra_keyframes,
                  [](const ExtraKeyframe& x) { return !is_keyframe_name(x.file); });
    return e;
}

void for_each_frame(const OutboxEntry& e, auto&& fn) {
    if (e.keyframe_file) fn(*e.keyframe_file);
    for (const auto& x : e.extra_keyframes) fn(x.file);
}

}  // namespace

const rec::Schema<ExtraKeyframe>& ExtraKeyframe::schema() {
    static const rec::Schema<ExtraKeyframe> s{
        "ExtraKeyframe",
        {rec::required("role", &ExtraKeyframe::role), rec::required("file", &ExtraKeyframe::file)},
        false};
    return s;
}

const rec::Schema<OutboxEntry>& OutboxEntry::schema() {
    static const rec::Schema<OutboxEntry> s{
        "OutboxEntry",
        {rec::required("entry_id", &OutboxEntry::entry_id),
         rec::required("payload", &OutboxEntry::payload),
         rec::field<OutboxEntry, std::optional<std::string>, NullableTextCodec>(
             "keyframe_file", &OutboxEntry::keyframe_file),
         rec::field("extra_keyframes", &OutboxEntry::extra_keyframes),
         rec::required("enqueued_at", &OutboxEntry::enqueued_at),
         rec::required("attempts", &OutboxEntry::attempts)},
        false};
    return s;
}

bool is_keyframe_name(std::string_view name) {
    return name.starts_with("kf-") && name.ends_with(".jpg") && name.size() > 7 &&
           is_single_path_component(name);
}

Outbox::Outbox(fs::path folder, std::shared_ptr<Clock> clock)
    : dir_(std::move(folder)), clock_(std::move(clock)) {}

std::shared_ptr<Outbox> Outbox::open(fs::path folder, std::shared_ptr<Clock> clock) {
    auto box = std::make_shared<Outbox>(std::move(folder), std::move(clock));
    for (const auto& line : jsonl::read_lines(box->dir_ / kFileName, false))
        if (auto e = read_entry(line)) box->entries_.push_back(std::move(*e));

    // Frames no entry names are left by a crash between writing them and
    // rewriting the queue; nobody will ever upload or delete them. A frame
    // written in the last minute may be an enqueue in flight of another
    // process over the same folder (a second instance that yields to the
    // running one opens it too): it stays for a later open.
    const auto fresh_since = fs::file_time_type::clock::now() - kSweepMinAge;
    std::set<std::string> named;
    for (const auto& e : box->entries_)
        for_each_frame(e, [&](const std::string& f) { named.insert(f); });
    std::error_code ec;
    for (fs::directory_iterator it(box->dir_, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // A frame's own ".new" sibling is left when the write was cut short.
        const bool partial = name.ends_with(kNewSuffix) &&
                             is_keyframe_name(std::string_view(name).substr(0, name.size() - 4));
        if (!partial && (!is_keyframe_name(name) || named.contains(name))) continue;
        std::error_code type_ec;
        if (!it->is_regular_file(type_ec)) continue;
        std::error_code time_ec;
        const auto written = it->last_write_time(time_ec);
        if (time_ec || written > fresh_since) continue;
        std::error_code rm_ec;
        fs::remove(it->path(), rm_ec);
    }
    return box;
}

bool Outbox::name_taken(const std::string& name) const {
    if (reserved_.contains(name)) return true;
    const auto names = [&](const OutboxEntry& e) {
        bool hit = false;
        for_each_frame(e, [&](const std::string& f) { hit = hit || f == name; });
        return hit;
    };
    return std::any_of(entries_.begin(), entries_.end(), names);
}

bool Outbox::name_in_use(const std::string& name) const {
    // A frame of an entry the file still lists is not free for a new one.
    return name_taken(name) ||
           std::any_of(unlisted_.begin(), unlisted_.end(), [&](const OutboxEntry& e) {
               bool hit = false;
               for_each_frame(e, [&](const std::string& f) { hit = hit || f == name; });
               return hit;
           });
}

Status Outbox::enqueue(json payload, std::optional<std::string> keyframe,
                       std::vector<RoleFrame> extra_frames, OutboxKind kind) {
    const std::string event_id = event_id_of(payload);
    const std::string uuid = uuid_v4();
    const std::string tag = uuid.substr(0, kClashTagLength);

    // Choose the names under the lock and hold them until the entry is in
    // the list, so two enqueues of one event never pick the same file.
    std::optional<std::string> main_name;
    std::vector<std::string> extra_names;
    {
        std::lock_guard lock(mu_);
        auto pick = [&](const std::string* role) {
            std::string name = frame_name(event_id, role, nullptr);
            if (name_in_use(name)) name = frame_name(event_id, role, &tag);
            reserved_.insert(name);
            return name;
        };
        if (keyframe) main_name = pick(nullptr);
        for (const auto& [role, bytes] : extra_frames) extra_names.push_back(pick(&role));
    }
    auto release = [&] {
        std::lock_guard lock(mu_);
        if (main_name) reserved_.erase(*main_name);
        for (const auto& n : extra_names) reserved_.erase(n);
    };

    auto write_frame = [&](const std::string& name, const std::string& bytes) -> Status {
        if (!is_keyframe_name(name))
            return fail(std::make_error_code(std::errc::invalid_argument).message());
        const fs::path path = dir_ / name;
        auto written = write_file_via(path, fs::path(path) += kNewSuffix, bytes, 0600);
        if (!written) return fail(written.error().text);
        return {};
    };
    if (keyframe) {
        if (auto st = write_frame(*main_name, *keyframe); !st) {
            release();
            return fail("关键帧落盘失败: " + st.error());
        }
    }
    OutboxEntry entry;
    for (std::size_t i = 0; i < extra_frames.size(); ++i) {
        if (auto st = write_frame(extra_names[i], extra_frames[i].second); !st) {
            release();
            return fail("附加关键帧落盘失败: " + st.error());
        }
        entry.extra_keyframes.push_back({extra_frames[i].first, extra_names[i]});
    }
    entry.entry_id = event_id + "-" + uuid;
    entry.payload = std::move(payload);
    entry.keyframe_file = main_name;
    entry.enqueued_at = format_rfc3339_offset(clock_->now());
    entry.attempts = 0;

    std::lock_guard lock(mu_);
    if (main_name) reserved_.erase(*main_name);
    for (const auto& n : extra_names) reserved_.erase(n);
    std::vector<OutboxEntry> gone;
    if (kind == OutboxKind::Update) {
        // An update replaces the event's waiting update when that is still
        // the event's newest entry: an open event that changes every tick
        // keeps one entry, not one per tick. It inherits the attempts (and
        // so the delayed mark) of the one it replaces.
        auto newest = std::find_if(entries_.rbegin(), entries_.rend(), [&](const OutboxEntry& e) {
            return event_id_of(e.payload) == event_id;
        });
        if (newest != entries_.rend() && updates_.contains(newest->entry_id)) {
            entry.attempts = newest->attempts;
            if (newest->payload.is_object() && newest->payload.value("delayed", false) &&
                entry.payload.is_object())
                entry.payload["delayed"] = true;
            updates_.erase(newest->entry_id);
            gone.push_back(std::move(*newest));
            entries_.erase(std::next(newest).base());
        }
        updates_.insert(entry.entry_id);
    }
    entries_.push_back(std::move(entry));
    while (entries_.size() > kCap) {
        auto victim = std::find_if(entries_.begin(), entries_.end(),
                                   [](const OutboxEntry& e) { return !is_p1(e.payload); });
        if (victim == entries_.end()) victim = entries_.begin();
        spdlog::warn("vision detect: outbox 超上限，丢弃最旧非 P1 事件 {}（断网积压保级）",
                     victim->entry_id);
        updates_.erase(victim->entry_id);
        gone.push_back(std::move(*victim));
        entries_.erase(victim);
    }
    persist_then_delete(std::move(gone));
    return {};
}

void Outbox::persist_then_delete(std::vector<OutboxEntry> gone) {
    // The file stops naming the entries before their frames go, so a crash
    // in between leaves unnamed frames (swept at the next open), never a
    // listed entry without its frames. After a failed rewrite the frames
    // wait for the next rewrite that works.
    for (auto& e : gone) unlisted_.push_back(std::move(e));
    if (!persist(dir_, entries_)) return;
    // Checked against the entries that stay, so a frame two entries name
    // survives until the last of them leaves.
    for (const auto& e : unlisted_) delete_unshared_frames(e);
    unlisted_.clear();
}

void Outbox::delete_unshared_frames(const OutboxEntry& gone) const {
    for_each_frame(gone, [&](const std::string& f) {
        if (name_taken(f)) return;
        std::error_code ec;
        fs::remove(dir_ / f, ec);
    });
}

std::vector<OutboxEntry> Outbox::pending() const {
    std::lock_guard lock(mu_);
    return entries_;
}

std::size_t Outbox::pending_count() const {
    std::lock_guard lock(mu_);
    return entries_.size();
}

void Outbox::ack(const std::set<std::string>& ids) {
    std::lock_guard lock(mu_);
    std::vector<OutboxEntry> gone;
    std::erase_if(entries_, [&](OutboxEntry& e) {
        if (!ids.contains(e.entry_id)) return false;
        updates_.erase(e.entry_id);
        gone.push_back(std::move(e));
        return true;
    });
    persist_then_delete(std::move(gone));
}

void Outbox::bump_attempts(const std::set<std::string>& ids) {
    std::lock_guard lock(mu_);
    for (auto& e : entries_) {
        if (!ids.contains(e.entry_id)) continue;
        ++e.attempts;
        // The row says it arrives late once it is finally written.
        if (e.payload.is_object()) e.payload["delayed"] = true;
    }
    persist(dir_, entries_);
}

bool Outbox::persist(const fs::path& folder, const std::vector<OutboxEntry>& entries) {
    std::string text;
    for (const auto& e : entries) {
        text += json_access::compact_text(rec::to_json(e));
        text += '\n';
    }
    const fs::path path = folder / kFileName;
    return write_file_via(path, fs::path(path) += kNewSuffix, text, 0600).has_value();
}

std::optional<fs::path> Outbox::keyframe_path(const OutboxEntry& entry) const {
    if (!entry.keyframe_file) return std::nullopt;
    return dir_ / *entry.keyframe_file;
}

std::vector<std::pair<std::string, fs::path>> Outbox::extra_keyframe_paths(
    const OutboxEntry& entry) const {
    std::vector<std::pair<std::string, fs::path>> out;
    for (const auto& x : entry.extra_keyframes) out.emplace_back(x.role, dir_ / x.file);
    return out;
}

}  // namespace plenwarth
