/*
 * Keeps an outbox of WES events on disk: each event gets the next number of its device and stays
 * queued until it is acknowledged by device and number, or dropped by the cap. The directory holds
 * two files, the queue itself and a state file with the last number given to each device.
 * Enqueueing and acknowledging read the whole queue, change it and write it back under the queue's
 * lock. Enqueueing saves the state before the queue, so a failure between the two leaves a gap in
 * the numbers, not a repeat.
 */
#include "jobs/wes_channel.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <set>

#include "base/atomic_file.hpp"
#include "base/json_io.hpp"
#include "base/jsonl_queue.hpp"
#include "base/utf8.hpp"
#include "logging/logging.hpp"

namespace plenwarth {
namespace fs = std::filesystem;

// A stored event may lack its job_id or payload; the other members are required.
const rec::Schema<StoredWesEvent>& StoredWesEvent::schema() {
    using S = StoredWesEvent;
    static const rec::Schema<S> s{"StoredWesEvent",
                                  {
                                      rec::required("device_id", &S::device_id),
                                      rec::required("device_seq", &S::device_seq),
                                      rec::field("job_id", &S::job_id),
                                      rec::required("event_code", &S::event_code),
                                      rec::field("payload", &S::payload),
                                      rec::required("occurred_at", &S::occurred_at),
                                      rec::required("organization_id", &S::organization_id),
                                  }};
    return s;
}

// The map holds the last number given, not the one to come: after event 7 it stores 7, and the
// next event gets 8.
const rec::Schema<WesOutboxState>& WesOutboxState::schema() {
    using S = WesOutboxState;
    static const rec::Schema<S> s{
        "WesOutboxState",
        {rec::field("next_seq_by_device", &S::next_seq_by_device)},
        true,
        // A device named twice in the map makes the whole state unreadable.
        [](S&, const rec::Node& n) -> rec::MaybeError {
            const rec::Node* map = n.find("next_seq_by_device");
            // A missing map, or a value that is no table, has no keys to compare and passes this
            // check.
            if (!map || !map->is_table()) return std::nullopt;
            std::set<std::string_view> seen;
            for (const auto& [key, value] : map->entries)
                if (!seen.insert(key).second) return rec::duplicate_field(key, value.pos);
            return std::nullopt;
        }};
    return s;
}

namespace wes {
namespace {

const jsonl::QueueSpec& outbox_spec() {
    static const jsonl::QueueSpec spec{
        .file_name = kOutboxFile,
        .cap = kOutboxCap,
        .texts = {"创建 WES outbox 目录失败", "序列化 WES 事件失败", "写 WES outbox 失败",
                  "落盘 WES outbox 失败"},
        .over_cap = "WES outbox 超上限 {} 条，已丢弃最旧 {} 条未发事件",
        .whole_file_utf8 = true,
    };
    return spec;
}

// Same order as the outbox's texts: directory, encoding, writing, landing. write_state_in uses the
// encoding text itself, as it serialises before the file is written.
constexpr jsonl::WriteTexts kStateTexts{"创建 WES outbox 目录失败", "序列化 WES outbox 状态失败",
                                        "写 WES outbox 状态失败", "落盘 WES outbox 状态失败"};

jsonl::Queue<StoredWesEvent> outbox(const fs::path& dir) { return {dir, outbox_spec()}; }

// The text is complete before the file is touched, so a state that cannot be encoded leaves the
// old file as it was.
Status write_state_in(const fs::path& dir, const WesOutboxState& state) {
    auto text = jsonl::dump_json(rec::to_json(state), 2, false, kStateTexts.encode);
    if (!text) return fail(text.error());
    return jsonl::write_whole_file(dir, kOutboxStateFile, *text, kStateTexts);
}

bool known_code(std::string_view code) {
    return std::ranges::find(kEventCodes, code) != std::end(kEventCodes);
}

}  // namespace

// A state file that is missing, unreadable, not UTF-8 or malformed gives an empty state, not an
// error. Enqueueing then goes by the numbers still in the queue: if the device's highest there is
// 5, the next is 6.
WesOutboxState read_outbox_state_in(const fs::path& dir) {
    auto text = read_file(dir / kOutboxStateFile);
    if (!text || !is_valid_utf8(*text)) return {};
    auto state = rec::from_json_text<WesOutboxState>(*text);
    if (!state) return {};
    return std::move(*state);
}

std::vector<StoredWesEvent> read_outbox_in(const fs::path& dir) { return outbox(dir).read(); }

// Replaces the whole queue and takes no lock here, so a caller that changes what it read must keep
// other writers out in between.
Status write_outbox_in(const fs::path& dir, const std::vector<StoredWesEvent>& events) {
    return outbox(dir).write(events);
}

Result<std::uint64_t> enqueue_event_in(const fs::path& dir, std::string_view organization_id,
                                       std::string_view device_id,
                                       std::optional<std::string> job_id,
                                       std::string_view event_code, nlohmann::ordered_json payload,
                                       std::string occurred_at) {
    // Checked before anything is read or saved, so an unknown code uses up no number.
    if (!known_code(event_code)) return fail(fmt::format("未知 WES 事件码: {}", event_code));
    const auto queue = outbox(dir);
    // Held from the first read to the last write; otherwise two callers could read the same
    // highest number and both give out its successor.
    std::lock_guard lock(queue.lock());
    WesOutboxState state = read_outbox_state_in(dir);
    std::vector<StoredWesEvent> events = queue.read();

    // The larger of queue and state counts. With 7 in the state and the queue emptied by
    // acknowledgements, the next is 8; with 9 still queued, it is 10. A device found in neither
    // starts at 1.
    std::uint64_t highest = 0;
    for (const auto& e : events)
        if (e.device_id == device_id) highest = std::max(highest, e.device_seq);
    const std::string device(device_id);
    if (auto it = state.next_seq_by_device.find(device); it != state.next_seq_by_device.end())
        highest = std::max(highest, it->second);
    const std::uint64_t seq = highest + 1;
    state.next_seq_by_device[device] = seq;
    // Saved first: if the queue write below fails, number 8 is spent and the next event gets 9. If
    // this save fails, the queue has not been touched.
    if (auto saved = write_state_in(dir, state); !saved) return fail(saved.error());

    events.push_back(StoredWesEvent{device, seq, std::move(job_id), std::string(event_code),
                                    std::move(payload), std::move(occurred_at),
                                    std::string(organization_id)});
    // Runs after the push, so the new event counts towards the cap. Dropped events keep their
    // numbers used, since the state remembers the last one.
    queue.apply_cap(events);
    if (auto written = queue.write(events); !written) return fail(written.error());
    return seq;
}

Result<std::uint64_t> enqueue_event(std::string_view organization_id, std::string_view device_id,
                                    std::optional<std::string> job_id, std::string_view event_code,
                                    nlohmann::ordered_json payload, std::string occurred_at) {
    return enqueue_event_in(log_dir(), organization_id, device_id, std::move(job_id), event_code,
                            std::move(payload), std::move(occurred_at));
}

// Takes from the front of the queue and removes nothing: the same events come back on the next
// call until they are acknowledged.
std::vector<StoredWesEvent> pending_events_in(const fs::path& dir, std::size_t max) {
    auto events = read_outbox_in(dir);
    if (events.size() > max) events.resize(max);
    return events;
}

// Returns how many events remain queued. Without acknowledgements it only counts and writes
// nothing.
Result<std::size_t> ack_events_in(const fs::path& dir, const std::vector<WesAck>& acks) {
    const auto queue = outbox(dir);
    if (acks.empty()) return queue.read().size();
    std::lock_guard lock(queue.lock());
    // Matched by device and number together, because numbers repeat across devices: acknowledging
    // 3 of one device must not remove 3 of another. Repeated or unmatched acknowledgements have no
    // effect.
    std::set<WesAck> gone(acks.begin(), acks.end());
    auto events = queue.read();
    std::erase_if(events, [&](const StoredWesEvent& e) {
        return gone.contains(WesAck{e.device_id, e.device_seq});
    });
    if (auto written = queue.write(events); !written) return fail(written.error());
    return events.size();
}

}  // namespace wes
}  // namespace plenwarth
