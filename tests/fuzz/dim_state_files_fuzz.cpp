// The readers of the dimensioning files beside config.toml on arbitrary
// contents: nothing crashes, a read leaves the file byte for byte as it was
// (only a corrupt counter file may be moved aside), a sync state that reads
// writes back to a text that reads the same and is written the same again,
// and every non-blank queue line is either an entry or an unreadable line.
// The first byte picks the file; the rest is its content.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "base/atomic_file.hpp"
#include "base/line_queue.hpp"
#include "base/text.hpp"
#include "dimensioning/dim_queue.hpp"
#include "dimensioning/dim_stats.hpp"
#include "dimensioning/sync_state.hpp"
#include "scratch_folder.hpp"

namespace {

namespace fs = std::filesystem;
using namespace plenwarth;
using namespace plenwarth::dimensioning;

constexpr char kScratch[] = "dim-state-fuzz";
const fs::path& folder() { return fuzz::scratch_folder<kScratch>(); }

void put(const fs::path& p, std::string_view text) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

void unchanged(const fs::path& p, std::string_view text) {
    auto now = read_file(p);
    if (!now || *now != text) std::abort();
}

std::size_t non_blank_lines(std::string_view text) {
    std::size_t n = 0;
    for_each_line(text, [&](std::string_view line) { n += trim(line).empty() ? 0 : 1; });
    return n;
}

// The lines a queue reads: besides white space, a line blanked in place (its
// first byte after white space the blank mark) and the torn form an older
// build's two-write blanking left (white space, then "client_ref":) are
// blank to a queue.
std::size_t queue_lines(std::string_view text) {
    std::size_t n = 0;
    for_each_line(text, [&](std::string_view line) {
        n += jsonl::blank_line_text(line, "\"client_ref\":") ? 0 : 1;
    });
    return n;
}

void sync_state(std::string_view text) {
    const fs::path p = folder() / "dimensioning-sync-state.json";
    put(p, text);
    const DimSyncState first = load_sync_state_at(p);
    unchanged(p, text);
    const std::string written = sync_state_text(first);
    put(p, written);
    const DimSyncState again = load_sync_state_at(p);
    if (sync_state_text(again) != written) std::abort();
    if ((first == DimSyncState{}) != (again == DimSyncState{})) std::abort();
}

void queues(std::string_view text) {
    const fs::path q = folder() / "dimensioning-queue.jsonl";
    const fs::path ev = folder() / "dimensioning-evidence-queue.jsonl";
    const fs::path dead = folder() / "dimensioning-deadletter.jsonl";
    for (const auto& p : {q, ev, dead}) put(p, text);
    const auto raw = queue_load_raw(q);
    const auto evraw = evidence_queue_load_raw(ev);
    const std::size_t lines = non_blank_lines(text);
    const std::size_t queued = queue_lines(text);
    if (raw.entries.size() + raw.unreadable.size() != queued) std::abort();
    if (evraw.entries.size() + evraw.unreadable.size() != queued) std::abort();
    if (queue_count(q) != raw.entries.size()) std::abort();
    if (queue_bad_count(q) != raw.unreadable.size()) std::abort();
    if (evidence_queue_count(ev) != evraw.entries.size()) std::abort();
    if (deadletter_count(q) != lines) std::abort();
    (void)deadletter_first_reason(q);
    for (const auto& p : {q, ev, dead}) unchanged(p, text);
}

void counters(std::string_view text) {
    const fs::path p = folder() / "dimensioning-stats.json";
    fs::remove_all(folder());
    fs::create_directories(folder());
    put(p, text);
    const auto summary = dim_dispatch::monthly_summary(p);
    if (!summary.is_object() || summary.size() != 3) std::abort();
    if (!summary["measured"].is_number_integer() || !summary["rejected"].is_number_integer())
        std::abort();
    // Either the file stays as it was or it was moved aside whole.
    if (fs::exists(p)) {
        unchanged(p, text);
    } else {
        std::size_t aside = 0;
        for (const auto& e : fs::directory_iterator(folder())) {
            unchanged(e.path(), text);
            ++aside;
        }
        if (aside != 1) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 3) {
        case 0: sync_state(text); break;
        case 1: queues(text); break;
        default: counters(text); break;
    }
    return 0;
}
