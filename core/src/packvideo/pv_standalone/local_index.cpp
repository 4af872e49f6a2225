/*
 * Keeps the catalogue of recorded segments as one JSON document and looks segments up in memory.
 * The two schemas serve both directions: loading reads the text through them, and saving turns the
 * records back into text and replaces the file. Edits made through get_mut or by crash recovery
 * stay in memory until the caller saves. When the text does not parse, the file is renamed and
 * work goes on with an empty index.
 */
#include "packvideo/pv_standalone/local_index.hpp"

#include <spdlog/spdlog.h>

#include <system_error>

#include "base/time.hpp"
#include "packvideo/pv_standalone/state_files.hpp"

namespace plenwarth::pv_standalone {

namespace fs = std::filesystem;
using S = LocalSegment;

const rec::Schema<LocalSegment>& LocalSegment::schema() {
    // Built once on first use and shared afterwards. The list order is the key order of the
    // written file, so moving an entry changes the file text.
    static const rec::Schema<LocalSegment> s{
        "LocalSegment",
        {rec::required("hub_local_id", &S::hub_local_id), rec::required("hub_seq", &S::hub_seq),
         rec::required("state", &S::state), rec::required("started_at", &S::started_at),
         rec::required("started_at_local", &S::started_at_local),
         rec::required("clock_offset_ms", &S::clock_offset_ms), nullable("ended_at", &S::ended_at),
         nullable("tracking_id", &S::tracking_id), nullable("scan_code", &S::scan_code),
         rec::required("scan_timing_mode", &S::scan_timing_mode),
         rec::field("file_names", &S::file_names), nullable("sha256", &S::sha256),
         rec::field("recovered", &S::recovered), nullable("parent_local_id", &S::parent_local_id),
         nullable("merged_into_local_id", &S::merged_into_local_id),
         nullable("cloud_window_id", &S::cloud_window_id),
         rec::field("local_file_expired", &S::local_file_expired)},
        /*positional=*/false};
    return s;
}

const rec::Schema<LocalIndex>& LocalIndex::schema() {
    static const rec::Schema<LocalIndex> s{"LocalIndex",
                                           {rec::required("segments", &LocalIndex::segments),
                                            rec::required("next_seq", &LocalIndex::next_seq)},
                                           /*positional=*/false};
    return s;
}

Result<LocalIndex> parse_local_index(std::string_view text) {
    return read_record_object<LocalIndex>(text);
}

Result<std::string> local_index_text(const LocalIndex& index) {
    return dump_json_text(rec::to_json(index), 2, "索引序列化失败：");
}

LocalIndex LocalIndex::load(const fs::path& dir, UtcTime now) {
    const fs::path file = dir / kIndexFile;
    auto text = read_file(file);
    if (!text) return {};
    auto index = parse_local_index(*text);
    if (index) return std::move(*index);

    // The bad file has to give up its name before the next save, which would replace it and lose
    // the evidence. At unix second 1700000000 the suffix is ".bad-1700000000".
    const fs::path bad = dir / fmt::format("{}.bad-{}", kIndexFile, unix_seconds(now));
    std::error_code ec;
    // The error_code overload reports a failed rename instead of throwing, so load still returns
    // an index and both log and audit say how the rename went.
    fs::rename(file, bad, ec);
    const bool renamed = !ec;
    spdlog::warn("standalone 本地索引解析失败（坏文件{}留证、按空索引继续）：{}",
                 renamed ? "已改名" : "改名失败", index.error());
    append_local_audit(dir, "index_load_failed",
                       {{"error", index.error()}, {"bad_file_renamed", renamed}}, now);
    return {};
}

Status LocalIndex::save(const fs::path& dir) const {
    // Serialising comes first, so a failure there leaves the stored file untouched.
    auto text = local_index_text(*this);
    if (!text) return fail(text.error());
    return write_atomic(dir / kIndexFile, *text);
}

const LocalSegment* LocalIndex::get(std::string_view id) const {
    for (const auto& s : segments)
        if (s.hub_local_id == id) return &s;
    return nullptr;
}

LocalSegment* LocalIndex::get_mut(std::string_view id) {
    // The cast only takes off the const that as_const added. The pointer leads into the vector, so
    // adding or removing segments can invalidate it.
    return const_cast<LocalSegment*>(std::as_const(*this).get(id));
}

std::vector<LocalSegment> LocalIndex::recover_open_segments(UtcTime at) {
    std::vector<LocalSegment> closed;
    for (auto& s : segments) {
        if (s.state != LocalSegState::Open) continue;
        s.ended_at = at;
        s.state = LocalSegState::Abnormal;
        s.recovered = true;
        // Copied after the three fields are set, so the caller gets the closed form. A second run
        // finds nothing open and returns an empty list.
        closed.push_back(s);
    }
    return closed;
}

}  // namespace plenwarth::pv_standalone
