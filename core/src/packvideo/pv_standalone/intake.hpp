#pragma once
// The command intake of standalone mode: one pass over the cloud's work for
// this station, each item turned into a command, run through
// dispatch_command_json and written back, with the retry ledgers kept in
// step. A pass, in order:
// 1. owed fetch write-backs that are due are PATCHed again (a refusal with
//    its "status=eq.queued" condition);
// 2. parked window-flag writes are PATCHed again;
// 3. up to 20 queued "pack_video_fetch_requests" rows of the hub row, oldest
//    first: a row with a local segment (its window attached) and no back-off
//    is refused without a readable "expires_at", else claimed with a
//    conditional PATCH ("status=eq.queued": only one station wins), cut into
//    a retrieval copy and answered "ready" (copy_sha256, expires_at,
//    completed_at and, for a token made here, lan_access_token and
//    lan_token_issued_at) or "failed" (error cut to 300 characters); a row
//    without a token or with one shorter than kMinLanTokenChars gets a token
//    made here, and an expiry past kCopyHorizon is brought forward to it;
// 4. up to 100 "pack_video_windows" rows: "split_pending" / "merge_pending"
//    (exactly true) become split and merge commands, their results written
//    into the flags, repeated failures handled by handle_pending_op_failure.
//
// A stop request (ExecOptions::stop) ends the pass before its next row; a cut
// that the stop ended leaves its row "fetching" (audit line
// "fetch_interrupted"), for resume_fetching_requests before the next pass.
//
// The LAN token travels only in the command and the row; never in a log or
// audit line. Nothing fails the pass: every failure ends in an audit line, a
// ledger entry or both. Blocking; runs on the supervisor's thread.
#include <chrono>
#include <filesystem>
#include <string_view>

#include "base/clock.hpp"
#include "config/config.hpp"
#include "packvideo/fetch_table.hpp"
#include "packvideo/pv_standalone/execute.hpp"
#include "packvideo/pv_standalone/sa_client.hpp"

namespace plenwarth::pv_standalone {

struct LocalIndex;
class Outbox;

inline constexpr std::string_view kMissingExpiryError = "调取任务缺过期时间参数";
inline constexpr std::string_view kBadSplitAtError = "切分待执行标记里没有合法的切分时间参数";
// The longest life of a retrieval copy from its cut: a row's later
// "expires_at" is brought forward to it (and written back so).
inline constexpr std::chrono::hours kCopyHorizon{7 * 24};
// A row's "lan_access_token" shorter than this is replaced by a new token.
inline constexpr std::size_t kMinLanTokenChars = 32;

// One intake pass with the supervisor's client, section copy, configuration
// copy and standalone data directory; `index` and `outbox` are the
// supervisor's own, lent for the pass; times come from `clock`. Without the section's `hub_row_id`
// it does nothing at all.
// Puts the hub row's requests that an earlier run claimed and never answered
// (a stop or a crash during the cut) back to "queued", with one conditional
// PATCH ("status=eq.fetching"), so the next pass takes them up again; an
// audit line "fetch_requeued" {"job_id"} for each. True when the PATCH
// succeeded; a failed one is logged ("standalone 上次未完成的调取任务重新排队
// 失败（下轮重试）：{}"). The supervisor runs it before its first pass of a
// start, and before each later pass until it has succeeded once (and again
// after a pass that a stop ended).
bool resume_fetching_requests(const SaClient& client, std::string_view hub_row_id,
                              const std::filesystem::path& data_dir, const Clock& clock);

void poll_and_dispatch_commands(const SaClient& client, const StandaloneSection& section,
                                const HubConfig& config, const std::filesystem::path& data_dir,
                                LocalIndex& index, Outbox& outbox, const Clock& clock,
                                const ExecOptions& options = {});

}  // namespace plenwarth::pv_standalone
