/*
 * Builds the station's status object from the configuration and from line counts of three files
 * beside config.toml, read anew on a call and not cached.
 */
#include "dimensioning/dimensioning.hpp"

#include <algorithm>
#include <filesystem>
#include <string>

#include "base/jsonl_queue.hpp"
#include "base/text.hpp"
#include "config/config.hpp"

namespace plenwarth::dimensioning {

namespace {

namespace fs = std::filesystem;

// The folder of config.toml, where every dimensioning file lies.
fs::path files_dir() { return config_path().parent_path(); }

// A line that does not parse gives a discarded value instead of an exception, and is_object() is
// false for it: `{"a":1}` counts, while `[1]` or a half-written line does not.
std::size_t readable_entries(const fs::path& file) {
    const auto lines = jsonl::read_lines(file, false);
    return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [](const auto& l) {
        return nlohmann::json::parse(l, nullptr, false).is_object();
    }));
}

}  // namespace

nlohmann::json status_snapshot(const HubConfig& config) {
    const fs::path dir = files_dir();
    const auto& token = config.dimensioning.device_token;
    nlohmann::json j = nlohmann::json::object();
    j["device_token_set"] = token.has_value() && !trim(*token).empty();
    j["queued_uploads"] = readable_entries(dir / "dimensioning-queue.jsonl");
    // Counted without parsing, so a dead letter that is broken JSON still shows up here.
    j["dead_letter_uploads"] =
        jsonl::read_lines(dir / "dimensioning-deadletter.jsonl", false).size();
    j["evidence_pending_uploads"] = readable_entries(dir / "dimensioning-evidence-queue.jsonl");
    return j;
}

}  // namespace plenwarth::dimensioning
