#pragma once
// The remote upgrade command poll: reading the machine API's command lists and
// the hub release manifest, checking each command against them and against
// what the station knows about itself, and one round over the cloud targets
// that hands a valid command over and answers the others with receipts.
//
// The round works on narrow inputs (the targets, the round's manifest, the
// local facts and the hand-over) so the station form (cloudsync/
// upgrade_poll_task) only gathers them. Pure parsing and checking functions;
// the round and the fetches block on the network, one request at a time.
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/result.hpp"
#include "upgrade/machine_channel.hpp"
#include "upgrade/upgrade_handle.hpp"

namespace plenwarth::upgrade {

// One command as the cloud lists it.
struct UpgradeCommand {
    std::string id;
    std::string kind = "upgrade";  // "upgrade" or "rollback"; other texts are rejected
    std::string target_version;
    std::string origin = "platform";  // who issued it
    std::optional<std::string> brand;
    std::optional<std::string> expires_at;  // RFC 3339
    std::optional<std::string> created_at;  // kept, not used
    bool force = false;  // lets the platform re-install a version rolled back from

    bool operator==(const UpgradeCommand&) const = default;
};

// A command list with the blocked versions that came with it.
struct CommandsResponse {
    std::vector<UpgradeCommand> commands;
    std::vector<std::string> blocked_versions;
    bool operator==(const CommandsResponse&) const = default;
};

// What the poll keeps of the hub release manifest.
struct ManifestInfo {
    std::vector<std::string> blocked_versions;
    std::optional<std::string> version;
    std::optional<std::string> brand;
    bool operator==(const ManifestInfo&) const = default;
};

// What the station knows about itself, read once per round.
struct LocalUpgradeFacts {
    std::string current_version;
    std::optional<std::string> brand;  // the configuration's station brand
    // The version rolled back from ("held_back_version", else
    // "rolled_back_from"); non-empty texts only.
    std::optional<std::string> rolled_back_from;
    std::optional<std::string> last_good_version;
    UtcTime now{};
};

// The blocked versions of an object: the first of "blocked_versions",
// "blockedVersions", "version_blocks" and "blocked" holding an array; each
// text element, or object element with a text "version", gives one entry.
std::vector<std::string> extract_blocked(const nlohmann::json& value);

// "version" and "brand" when they are texts, and the blocked versions.
ManifestInfo parse_manifest(const nlohmann::json& value);

// The commands of an array, or of the object's "commands" (else "data") when
// that is an array, with the object's blocked versions. Elements without a
// text id and target version are left out.
CommandsResponse parse_commands_response(const nlohmann::json& value);

// Why `command` must not run ("expired", "brand_mismatch", "already_current",
// "manifest_moved", "version_blocked", "rolled_back_version",
// "rollback_target_mismatch", "unsupported_kind"), or nothing when it may.
std::optional<std::string> validate_command(const UpgradeCommand& command,
                                            const ManifestInfo& manifest,
                                            const LocalUpgradeFacts& facts);

// The facts from `data_dir`/update-state.json (a missing or unreadable file
// counts as none), the running version, `brand` and `now`.
LocalUpgradeFacts read_local_facts(const std::filesystem::path& data_dir,
                                   std::optional<std::string> brand, UtcTime now);

// GET of the manifest at `url` (status not looked at); an empty ManifestInfo
// when it cannot be fetched or read. Logs nothing.
ManifestInfo fetch_manifest(const std::string& url, std::stop_token stop = {});

// GET <api base>/api/plenwarths/<row>/upgrade-commands. Errors:
// "upgrade-commands 请求失败: {}", "upgrade-commands 响应读取失败: {}",
// "upgrade-commands 被拒 {}: {}", "upgrade-commands JSON 解析失败: {}", or
// the machine headers' own.
Result<CommandsResponse> fetch_commands(const UpgradeTarget& target, std::stop_token stop = {});

// `manifest` with the response's blocked versions that it lacks appended, in
// response order.
ManifestInfo merge_blocked(ManifestInfo manifest, const std::vector<std::string>& blocked);

// What one round works on. The three callbacks are the receipt path: queue a
// receipt for a target (and mirror its stage), send one target's queue, send
// every target's queue.
struct PollRound {
    std::vector<UpgradeTarget> targets;
    ManifestInfo manifest;
    LocalUpgradeFacts facts;
    UpgradeHandle* handle = nullptr;
    std::filesystem::path queue_path;  // the receipt queue
    std::function<void(const std::string& command_id, const std::string& stage,
                       nlohmann::json detail, std::optional<std::string> hub_row_id)>
        enqueue;
    std::function<void(const UpgradeTarget&)> flush_target;
    std::function<void()> flush_all;
    std::function<Result<CommandsResponse>(const UpgradeTarget&)> fetch =
        [](const UpgradeTarget& t) { return fetch_commands(t); };
};

// One round over `round.targets` in order: flush the target's receipts,
// fetch its commands, reject the invalid ones with a receipt and hand the
// first valid one over (the rest wait for the next round).
void run_poll_round(const PollRound& round);

}  // namespace plenwarth::upgrade
