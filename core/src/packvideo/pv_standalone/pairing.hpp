#pragma once
// The cloud side of the standalone pairing code: the stamp that writes the
// pairing state (the code's hash and issue time, never the code) onto the
// station's hub row in "plenwarths", and the adoption of the binding once the
// cloud has completed it. The station finds its row by its hub local id and
// never creates one; the cloud's pair endpoint does. The local state file is
// packvideo/pv_standalone/pairing_local.hpp's.
//
// Both run in the supervisor's cloud part while the section has no
// `organization_id`, on the supervisor's thread; the configuration's write
// lock is taken only to set the fields (and, in the adoption, to save).
#include <filesystem>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/result.hpp"
#include "packvideo/pv_standalone/config_port.hpp"
#include "packvideo/pv_standalone/pairing_local.hpp"
#include "packvideo/pv_standalone/sa_client.hpp"

namespace plenwarth::pv_standalone {

inline constexpr std::string_view kNoHubRowWarning =
    "stamp_pairing_code：按 hub_local_id 查无 plenwarths "
    "行，跳过打点不建行（建行支已退役，行由云端 "
    "pair 端点签发）";
inline constexpr std::string_view kNoHubRowError = "plenwarths 行不存在（建行支已退役，不建行）";

// Writes `state` onto the hub row of `hub_local_id`: looks the row up
// ("?hub_local_id=eq.{}&select=id"), then PATCHes "?id=eq.{}" with
// `pairing_code_hash` and `pairing_code_issued_at` (offset "+00:00"). Gives
// the row's id, or the client's error, or kNoHubRowError (after the warning
// kNoHubRowWarning) when no row with a text id answers.
Result<std::string> stamp_pairing_code(const SaClient& client, std::string_view hub_local_id,
                                       const PairingState& state);

// The cloud part's stamp: nothing without a stored pairing state in
// `data_dir`; a stamped row's id becomes the section's `hub_row_id` in
// memory when it has none (saved with the next save). A failure is logged
// "standalone 配对打点写回失败（下轮重试）：{}" and retried next part.
void pairing_stamp_step(const SaClient& client, const std::filesystem::path& data_dir,
                        std::string_view hub_local_id, const ConfigPort& config);

// The binding adoption: reads the hub row
// ("?hub_local_id=eq.{}&select=id,organization_id,device_token_hash"); when
// its first row has a non-empty text `organization_id` and `device_token_hash`
// and an id, sets the section's `organization_id` and `hub_row_id` and saves,
// then removes a stored pairing state with the audit line
// "pairing_code_cleared" {"reason": "binding_completed"} at `now`. True when
// it adopted. Failures change nothing and are silent.
bool adopt_binding(const SaClient& client, const std::filesystem::path& data_dir,
                   std::string_view hub_local_id, const ConfigPort& config, UtcTime now);

}  // namespace plenwarth::pv_standalone
