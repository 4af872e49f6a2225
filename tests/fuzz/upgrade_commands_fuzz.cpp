// Command lists and hub manifests as the machine API and the release host
// may send them, through the readers and the command check of the remote
// upgrade poll: nothing crashes, every command read has an id and a target
// version, the check gives only its eight reasons, and the merged blocked
// list keeps the manifest's entries first without adding a repeat.
//
// Input: the first byte picks the station's facts (brand, versions, expiry
// instant); the rest is split at the first NUL into a commands response and
// a manifest, each read as JSON when it parses.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "base/time.hpp"
#include "upgrade/upgrade_poll.hpp"

namespace {

using nlohmann::json;
using namespace plenwarth;
using namespace plenwarth::upgrade;

const std::set<std::string> kReasons = {
    "expired",         "brand_mismatch",      "already_current",          "manifest_moved",
    "version_blocked", "rolled_back_version", "rollback_target_mismatch", "unsupported_kind"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t pick = data[0];
    const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::size_t cut = rest.find('\0');
    const json commands = json::parse(rest.substr(0, cut), nullptr, false);
    const json manifest =
        cut == std::string::npos ? json() : json::parse(rest.substr(cut + 1), nullptr, false);

    LocalUpgradeFacts facts;
    facts.current_version = (pick & 1) ? "0.2.32" : "";
    if (pick & 2) facts.brand = (pick & 4) ? "trevolan" : " ";
    if (pick & 8) facts.rolled_back_from = "0.3.0";
    if (pick & 16) facts.last_good_version = "0.2.31";
    facts.now = (pick & 32) ? UtcTime{} : *parse_rfc3339("2026-01-01T00:00:00Z");

    const CommandsResponse response = parse_commands_response(commands);
    if (response.blocked_versions != extract_blocked(commands)) std::abort();
    const ManifestInfo info = parse_manifest(manifest);
    if (info.blocked_versions != extract_blocked(manifest)) std::abort();
    const ManifestInfo merged = merge_blocked(info, response.blocked_versions);
    if (!std::equal(info.blocked_versions.begin(), info.blocked_versions.end(),
                    merged.blocked_versions.begin()))
        std::abort();
    for (const auto& v : response.blocked_versions)
        if (std::find(merged.blocked_versions.begin(), merged.blocked_versions.end(), v) ==
            merged.blocked_versions.end())
            std::abort();
    for (const auto& c : response.commands) {
        if (c.id.empty() || c.target_version.empty()) std::abort();
        if (auto reason = validate_command(c, merged, facts); reason && !kReasons.contains(*reason))
            std::abort();
    }
    return 0;
}
