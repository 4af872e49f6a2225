/*
 * Counts a failed split or merge, audits it, and once the count reaches the report threshold sends
 * the window an error text. The order matters: the count returned by the ledger goes into the
 * audit detail and then decides whether the window is told.
 */
#include "packvideo/pv_standalone/pending_op_failure.hpp"

#include <fmt/format.h>

#include "packvideo/pv_standalone/commands.hpp"
#include "packvideo/pv_standalone/split_merge.hpp"
#include "packvideo/pv_standalone/state_files.hpp"

namespace plenwarth::pv_standalone {

using nlohmann::json;

void handle_pending_op_failure(const SaClient& client, const std::filesystem::path& data_dir,
                               PendingOps& pending_ops, std::string_view key,
                               std::string_view window_id, std::string_view op,
                               std::string_view fingerprint, const json& flags,
                               std::string_view error, UtcTime now) {
    const auto attempts = pending_ops.record_failure(key, window_id, op, fingerprint, error);
    append_local_audit(
        data_dir, "pending_op_failed",
        json{{"window_id", window_id}, {"op", op}, {"attempts", attempts}, {"error", error}}, now);
    if (attempts < kPendingOpReportAttempts) return;
    const bool split = op == "split";
    // Cutting after formatting makes the lead-in count towards the limit, so a long error loses
    // its own tail and the lead-in survives.
    const std::string text = cut_error_text(
        fmt::format("{}在本机多次执行失败，已停止自动重试：{}", split ? "切分" : "合并", error));
    // Success removes the ledger entry, count included. Failure parks these new flags in the
    // entry, which the third failure has already marked stopped.
    writeback_window_flags(client, data_dir, pending_ops, key, window_id, op, fingerprint,
                           flags_with_error(flags, split ? "split_pending" : "merge_pending",
                                            split ? "split_error" : "merge_error", text),
                           now);
}

}  // namespace plenwarth::pv_standalone
