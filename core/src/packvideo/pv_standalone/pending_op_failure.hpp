#pragma once
// A split or merge a cloud window asked for that the station could not carry
// out: counted in the pending-op ledger and audited ("pending_op_failed"
// {"attempts","error","op","window_id"}); from the third failure the
// window's pending mark is replaced by an operator text in its flags
// ("split_error" / "merge_error": "{切分|合并}在本机多次执行失败，已停止自动重试：
// {error}", cut to 300 characters), written or parked for a later pass.
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string_view>

#include "base/clock.hpp"
#include "packvideo/pv_standalone/pending_ops.hpp"
#include "packvideo/pv_standalone/sa_client.hpp"

namespace plenwarth::pv_standalone {

// The failure count from which the window is told.
inline constexpr std::uint32_t kPendingOpReportAttempts = 3;

// Never fails. `op` "split" names the split keys; any other op the merge keys.
void handle_pending_op_failure(const SaClient& client, const std::filesystem::path& data_dir,
                               PendingOps& pending_ops, std::string_view key,
                               std::string_view window_id, std::string_view op,
                               std::string_view fingerprint, const nlohmann::json& flags,
                               std::string_view error, UtcTime now);

}  // namespace plenwarth::pv_standalone
