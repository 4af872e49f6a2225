#pragma once
// The standalone catalogue of packing segments, kept in
// "standalone-index.json" of the standalone data directory.
//
// File: one object {"segments": [...], "next_seq": n}, pretty (two spaces),
// every segment with all seventeen keys in field order, absent optionals as
// null, times in UTC ending in "Z". Reading is strict about the whole file:
// a missing "segments" or "next_seq", a missing required segment key, a
// repeated key, a wrong type, a state word outside the six (case counts) or
// anything after the object makes it unparsable; unknown keys are ignored.
//
// The index belongs to the standalone supervisor's task, its only writer; it
// is not thread-safe.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/enum_text.hpp"
#include "base/record.hpp"
#include "base/result.hpp"

namespace plenwarth::pv_standalone {

enum class LocalSegState : std::uint8_t { Open, PendingBind, Bound, Abnormal, Split, Merged };

}  // namespace plenwarth::pv_standalone

template <>
struct plenwarth::rec::EnumTexts<plenwarth::pv_standalone::LocalSegState> {
    using S = plenwarth::pv_standalone::LocalSegState;
    static constexpr std::string_view name = "LocalSegState";
    static constexpr rec::TextTable<S, 6> values{{{S::Open, "open"},
                                                  {S::PendingBind, "pending_bind"},
                                                  {S::Bound, "bound"},
                                                  {S::Abnormal, "abnormal"},
                                                  {S::Split, "split"},
                                                  {S::Merged, "merged"}}};
};
static_assert(plenwarth::rec::enum_texts_complete(plenwarth::pv_standalone::LocalSegState::Merged));

namespace plenwarth::pv_standalone {

// One span of recorded video. Fields in file order; "(error)" marks the keys a
// segment object must hold, the others read as shown when missing.
struct LocalSegment {
    std::string hub_local_id;   // (error) this station's id, UUID v4 for segments made here
    std::uint64_t hub_seq = 0;  // (error)
    LocalSegState state = LocalSegState::PendingBind;  // (error)
    UtcTime started_at{};                              // (error)
    std::string started_at_local;                      // (error) local wall-clock text
    std::int64_t clock_offset_ms = 0;                  // (error)
    std::optional<UtcTime> ended_at;                   // none while open
    std::optional<std::string> tracking_id;
    std::optional<std::string> scan_code;
    std::string scan_timing_mode;         // (error)
    std::vector<std::string> file_names;  // empty list; bare or "cam/…" names
    std::optional<std::string> sha256;
    bool recovered = false;  // closed by crash recovery
    std::optional<std::string> parent_local_id;
    std::optional<std::string> merged_into_local_id;
    std::optional<std::string> cloud_window_id;  // attached pack_video_windows row
    bool local_file_expired = false;

    bool operator==(const LocalSegment&) const = default;
    static const rec::Schema<LocalSegment>& schema();
};

struct LocalIndex {
    std::vector<LocalSegment> segments;  // in the order they were added
    std::uint64_t next_seq = 0;          // the last sequence number handed out

    bool operator==(const LocalIndex&) const = default;
    static const rec::Schema<LocalIndex>& schema();

    // The index in `dir`. Never fails: a missing or unreadable file is the
    // empty index, silently. A file that does not parse is moved aside to
    // "standalone-index.json.bad-{unix seconds of now}", with the warning
    // "standalone 本地索引解析失败（坏文件{已改名|改名失败}留证、按空索引继续）：{}"
    // and the audit line "index_load_failed" {"bad_file_renamed", "error"},
    // and the empty index is returned.
    static LocalIndex load(const std::filesystem::path& dir, UtcTime now);
    // Writes dir/"standalone-index.json" through write_atomic. Errors:
    // "索引序列化失败：{}" or write_atomic's.
    Status save(const std::filesystem::path& dir) const;

    // The first segment whose hub_local_id is `id` (bytes compared), or null.
    const LocalSegment* get(std::string_view id) const;
    LocalSegment* get_mut(std::string_view id);

    // Closes every open segment at `at` (abnormal, recovered) and gives copies
    // of them in list order. Saves nothing.
    std::vector<LocalSegment> recover_open_segments(UtcTime at);
};

// The record of a JSON text of the index file; the error is the reader's.
Result<LocalIndex> parse_local_index(std::string_view text);
// The file text of the index (pretty, two spaces); "索引序列化失败：{}".
Result<std::string> local_index_text(const LocalIndex& index);

}  // namespace plenwarth::pv_standalone
