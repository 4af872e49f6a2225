// The offline queues' writers on arbitrary file contents. The first byte
// picks the measurement or the evidence queue; the rest is the file's content.
// - Evidence queue: the count and the stream agree with the reader; an append
//   adds the new entry last and changes nothing else that reads (the
//   unreadable lines stay, but for bytes after the last LF that are no
//   record: a killed append's torn tail, cut); a compaction then keeps every entry, in order,
//   and moves every unreadable line, trimmed and in order, to the quarantine
//   file; the queue file then holds nothing unreadable.
// - Measurement queue: the cheap counts agree with the reader; an append adds
//   the new entry last and changes nothing else that reads (the unreadable
//   lines stay, but for a torn tail, cut); a compaction then keeps every entry and moves the
//   unreadable lines to the quarantine file.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "base/atomic_file.hpp"
#include "base/text.hpp"
#include "dimensioning/dim_queue.hpp"
#include "scratch_folder.hpp"

namespace {

namespace fs = std::filesystem;
using namespace plenwarth;
using namespace plenwarth::dimensioning;

constexpr char kScratch[] = "dim-queue-fuzz";
const fs::path& folder() { return fuzz::scratch_folder<kScratch>(); }

void put(const fs::path& p, std::string_view text) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// The unreadable lines an append leaves: all of them but the bytes after the
// file's last LF when those are one (a torn tail, which the append cuts).
std::vector<std::string> after_append(std::string_view text, std::vector<std::string> unreadable) {
    if (text.empty() || text.back() == '\n' || unreadable.empty()) return unreadable;
    const auto lf = text.rfind('\n');
    const auto tail = plenwarth::trim(lf == std::string_view::npos ? text : text.substr(lf + 1));
    if (!tail.empty() && plenwarth::trim(unreadable.back()) == tail) unreadable.pop_back();
    return unreadable;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out.append(l).push_back('\n');
    return out;
}

void evidence_cycle(const fs::path& queue, const fs::path& bad, std::string_view text) {
    put(queue, text);
    std::error_code ec;
    fs::remove(bad, ec);
    const auto before = evidence_queue_load_raw(queue);
    if (evidence_queue_count(queue) != before.entries.size()) std::abort();
    std::vector<EvidenceQueueEntry> streamed;
    if (!evidence_queue_stream(queue, [&](QueuedEvidence&& e) {
            streamed.push_back(std::move(e.entry));
            return true;
        }))
        std::abort();
    if (streamed != before.entries) std::abort();
    const EvidenceQueueEntry added{"fuzz-new", "t", 0, {{"rgb", "", "", "AA==", false}}};
    if (!evidence_queue_append(queue, added)) std::abort();
    const auto appended = evidence_queue_load_raw(queue);
    auto want = before.entries;
    want.push_back(added);
    if (appended.entries != want || appended.unreadable != after_append(text, before.unreadable))
        std::abort();
    if (evidence_queue_count(queue) != want.size()) std::abort();
    if (!evidence_queue_compact(queue)) std::abort();
    const auto after = evidence_queue_load_raw(queue);
    if (!after.unreadable.empty() || after.entries != want) std::abort();
    if (evidence_queue_count(queue) != want.size()) std::abort();
    const auto kept = read_file(bad);
    const std::string expected = joined(after_append(text, before.unreadable));
    if (expected.empty() ? kept.has_value() && !kept->empty() : kept.value_or("") != expected)
        std::abort();
}

void measurement_cycle(const fs::path& queue, const fs::path& bad, std::string_view text) {
    put(queue, text);
    std::error_code ec;
    fs::remove(bad, ec);
    const auto before = queue_load_raw(queue);
    if (queue_count(queue) != before.entries.size()) std::abort();
    if (queue_bad_count(queue) != before.unreadable.size()) std::abort();
    for (const auto& e : before.entries)
        if (queue_find(queue, e.client_ref) == std::nullopt) std::abort();
    const QueueEntry added{"fuzz-new", nlohmann::ordered_json::object(), "t", 1, std::nullopt};
    if (!queue_append(queue, added)) std::abort();
    const auto appended = queue_load_raw(queue);
    auto want = before.entries;
    want.push_back(added);
    if (appended.entries != want || appended.unreadable != after_append(text, before.unreadable))
        std::abort();
    if (!queue_compact(queue)) std::abort();
    const auto after = queue_load_raw(queue);
    if (!after.unreadable.empty() || after.entries != want) std::abort();
    const auto kept = read_file(bad);
    const std::string expected = joined(after_append(text, before.unreadable));
    if (expected.empty() ? kept.has_value() && !kept->empty() : kept.value_or("") != expected)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    const fs::path dir = folder();
    if (data[0] % 2 == 0) {
        measurement_cycle(dir / "dimensioning-queue.jsonl", dir / "dimensioning-queue.bad.jsonl",
                          text);
    } else {
        evidence_cycle(dir / "dimensioning-evidence-queue.jsonl",
                       dir / "dimensioning-evidence-queue.bad.jsonl", text);
    }
    return 0;
}
