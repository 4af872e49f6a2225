/*
 * Works through the cloud's open requests and window flags for one hub row and turns each into a
 * local command. poll_and_dispatch_commands builds a Pass, which loads the two retry ledgers from
 * the data directory, resends what is still owed and then takes new rows. Each item is checked
 * against its ledger by key and fingerprint, run through dispatch_command_json and answered with a
 * PATCH; an answer that does not get through goes back to the ledger for a later pass. The local
 * index and the outbox are shared with the commands, so segments are copied before a command runs.
 * resume_fetching_requests stands apart and has to run before a pass to bring back rows left
 * claimed.
 */
#include "packvideo/pv_standalone/intake.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>

#include "base/json_access.hpp"
#include "base/time.hpp"
#include "cloud/sb_client.hpp"
#include "packvideo/dezizidado_settings.hpp"
#include "packvideo/pv_standalone/commands.hpp"
#include "packvideo/pv_standalone/dispatch.hpp"
#include "packvideo/pv_standalone/fetch_jobs.hpp"
#include "packvideo/pv_standalone/lan_retrieval.hpp"
#include "packvideo/pv_standalone/local_index.hpp"
#include "packvideo/pv_standalone/pending_op_failure.hpp"
#include "packvideo/pv_standalone/pending_ops.hpp"
#include "packvideo/pv_standalone/split_merge.hpp"
#include "packvideo/pv_standalone/state_files.hpp"
#include "packvideo/windows_table.hpp"

namespace plenwarth::pv_standalone {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Returns the first match as a pointer into the index, or null. The pointer is good only until the
// index changes, so callers copy the segment before they dispatch a command.
const LocalSegment* segment_of_window(const LocalIndex& index, std::string_view window_id) {
    for (const auto& seg : index.segments)
        if (seg.cloud_window_id && *seg.cloud_window_id == window_id) return &seg;
    return nullptr;
}

// Tells a conditional PATCH that matched a row from one that succeeded but matched none: the first
// answers with the changed rows, the second with an empty array.
bool changed_a_row(const json& answer) { return answer.is_array() && !answer.empty(); }

// An owed body that refuses a request still queued (no usable expiry): its
// retry keeps the condition, so it never overwrites a row that another
// station has claimed or finished meanwhile.
bool is_refusal(const nlohmann::ordered_json& body) {
    // The object test comes first because value() throws on any other JSON type. Both status and
    // error text must match, so an ordinary failed answer for a claimed row is not taken for a
    // refusal.
    return body.is_object() && body.value("status", "") == "failed" &&
           body.value("error", "") == kMissingExpiryError;
}

// The state of a single pass. It keeps references to the client, section, index, outbox, clock and
// options, so all of them must outlive it; the ledgers are loaded anew for each object.
class Pass {
public:
    Pass(const SaClient& client, const StandaloneSection& section, const HubConfig& config,
         const fs::path& data_dir, LocalIndex& index, Outbox& outbox, const Clock& clock,
         const ExecOptions& options)
        : client_(client),
          section_(section),
          index_(index),
          outbox_(outbox),
          clock_(clock),
          options_(options),
          dir_(data_dir),
          jobs_(FetchJobs::load(dir_)),
          ops_(PendingOps::load(dir_)) {
        ctx_.data_dir = dir_;
        ctx_.segments_dir = config.dezizidado.resolved_segments_dir();
        ctx_.hub_id = config.hub.hub_id;
        ctx_.client = client;
        ctx_.organization_id = section.organization_id;
        ctx_.segment_seconds = config.dezizidado.segment_seconds;
    }

    // Owed answers go out before new rows are read, so work that is already done is reported
    // before more is started. A step that fails does not keep the following ones from running.
    void run() {
        retry_fetch_writebacks(clock_.now());
        retry_flag_writes();
        fetch_requests();
        window_flags();
    }

private:
    void keep_up() const {
        if (options_.keep_up) options_.keep_up();
    }
    bool stopping() const { return options_.stop.stop_requested(); }
    void audit(std::string_view action, const json& detail) {
        append_local_audit(dir_, action, detail, clock_.now());
    }
    Result<json> patch_request(std::string_view query, const json& body) {
        return client_.patch(kFetchRequestsTable, query, body);
    }
    // Addresses the row whatever its status is, for answers to a row this station has already
    // claimed. queued_by_id adds the condition for rows that are not claimed yet.
    static std::string by_id(std::string_view id) { return cloud::RestQuery().eq("id", id).str(); }
    static std::string queued_by_id(std::string_view id) {
        return cloud::RestQuery().eq("id", id).eq("status", "queued").str();
    }

    void retry_fetch_writebacks(UtcTime now) {
        for (const auto& owed : jobs_.pending_writebacks(now)) {
            auto sent = patch_request(
                is_refusal(owed.body) ? queued_by_id(owed.job_id) : by_id(owed.job_id),
                json(owed.body));
            if (sent) {
                // Reached on any successful request, even when a refusal's condition matched no
                // row: the row has then moved on and nothing is owed any more.
                jobs_.clear_writeback(owed.job_id);
                audit("fetch_writeback_retried_ok", json{{"job_id", owed.job_id}});
            } else {
                audit("fetch_writeback_failed",
                      json{{"job_id", owed.job_id}, {"error", sent.error()}});
                (void)jobs_.record_failure(owed.job_id, owed.fingerprint, sent.error(),
                                           std::nullopt, clock_.now());
            }
        }
    }

    // Sends each parked write again on every pass. A failure only leaves an audit line; the entry
    // stays in the ledger because clear is not called.
    void retry_flag_writes() {
        for (const auto& parked : ops_.pending_flag_writes()) {
            auto sent = patch_window_flags(client_, parked.window_id, json(parked.flags));
            if (sent)
                ops_.clear(parked.key);
            else
                audit("window_writeback_failed",
                      json{{"window_id", parked.window_id}, {"error", sent.error()}});
        }
    }

    void fetch_requests() {
        // The dereference relies on the check of hub_row_id in poll_and_dispatch_commands;
        // window_flags relies on it too.
        const auto query = cloud::RestQuery()
                               .eq("hub_id", *section_.hub_row_id)
                               .eq("status", "queued")
                               .order("created_at")
                               .limit(20)
                               .select(
                                   "id,window_id,range_start,range_end,expires_at,kind,"
                                   "created_at,lan_access_token")
                               .str();
        auto rows = client_.get(kFetchRequestsTable, query);
        // A failed or odd answer just ends this step. The rows stay queued in the cloud and a
        // later pass reads them again.
        if (!rows || !rows->is_array()) return;
        for (const auto& row : *rows) {
            if (stopping()) return;
            // Called before each row, since a single cut can block for a while and the caller may
            // have periodic work to do in between.
            keep_up();
            fetch_request(row);
        }
    }

    void fetch_request(const json& row) {
        const std::string id = json_access::text_or(row, "id");
        if (id.empty()) return;
        const LocalSegment* found =
            segment_of_window(index_, json_access::text_or(row, "window_id"));
        // Without a local segment the row is left untouched and unclaimed, so it can still be
        // served once its window is attached.
        if (!found) return;
        const LocalSegment seg = *found;  // the command may grow the index
        const std::string expires_text = json_access::text_or(row, "expires_at");
        // Built from the row's raw texts, so a request that keeps its id but changes its window,
        // range, expiry or creation time gets another fingerprint in the ledger. The token is not
        // part of it.
        const std::string fingerprint = fetch_fingerprint(
            json_access::text_or(row, "window_id"), json_access::text_or(row, "range_start"),
            json_access::text_or(row, "range_end"), expires_text,
            json_access::text_or(row, "created_at"));
        if (!jobs_.should_dispatch(id, fingerprint, clock_.now())) return;

        const auto expires = parse_rfc3339(expires_text);
        // Decided before the claim, so the row is still queued at this point and the refusal has
        // to carry the same condition as a claim would.
        if (!expires) {
            refuse_without_expiry(id, fingerprint);
            return;
        }
        // The status condition and the change to "fetching" travel in one request, so of several
        // stations trying at once only one finds the row still queued. Reading first and writing
        // afterwards would let two of them cut the same copy.
        auto claimed = patch_request(queued_by_id(id), json{{"status", "fetching"}});
        if (!claimed) {
            audit("fetch_claim_failed", json{{"job_id", id}, {"error", claimed.error()}});
            (void)jobs_.record_failure(id, fingerprint, claimed.error(), std::nullopt,
                                       clock_.now());
            return;
        }
        if (!changed_a_row(*claimed)) return;  // another station has it

        const UtcTime now = clock_.now();
        // A copy lives at most the horizon, whatever the row asks.
        const UtcTime expiry = std::min(*expires, now + kCopyHorizon);
        // Unreadable or absent range ends fall back to the segment itself: its start, and its end
        // or, for a segment without one yet, the present moment.
        const UtcTime range_start =
            parse_rfc3339(json_access::text_or(row, "range_start")).value_or(seg.started_at);
        const UtcTime range_end = parse_rfc3339(json_access::text_or(row, "range_end"))
                                      .value_or(seg.ended_at.value_or(now));
        // A token too short to resist guessing is replaced by one of ours,
        // which the ready answer then carries.
        std::string token = json_access::text_or(row, "lan_access_token");
        // Remembered because the length no longer tells the two cases apart once the token is
        // replaced. A missing token has length 0 and is replaced as well; one of exactly 32
        // characters is kept.
        const bool made_here = token.size() < kMinLanTokenChars;
        if (made_here) token = generate_lan_access_token();
        const json command{{"type", "retrieval.request"},
                           {"job_id", id},
                           {"segment_local_id", seg.hub_local_id},
                           {"range_start", format_rfc3339_offset(range_start)},
                           {"range_end", format_rfc3339_offset(range_end)},
                           {"expires_at", format_rfc3339_offset(expiry)},
                           {"request_token", token}};
        // May change the index and the outbox, so from here on only the copy in seg is used and
        // not the pointer it came from.
        auto outcome = dispatch_command_json(command, ctx_, index_, outbox_, clock_, options_);
        if (outcome) {
            const UtcTime done = clock_.now();
            // The expiry written back is the capped one, the same that the command got, so the row
            // and the local copy agree. A missing hash becomes null.
            json body{{"status", "ready"},
                      {"copy_sha256", outcome->value("copy_sha256", json())},
                      {"expires_at", format_rfc3339_offset(expiry)},
                      {"completed_at", format_rfc3339_offset(done)}};
            if (made_here) {
                body["lan_access_token"] = token;
                body["lan_token_issued_at"] = format_rfc3339_offset(done);
            }
            // No status condition is needed here, as the claim above already moved the row to
            // "fetching" for this station.
            auto sent = patch_request(by_id(id), body);
            if (sent) {
                jobs_.record_success(id);
            } else {
                // The copy exists but the cloud does not know it. The whole body goes into the
                // ledger, so retry_fetch_writebacks can send the answer later without cutting
                // again.
                audit("fetch_writeback_failed",
                      json{{"job_id", id}, {"phase", "ready"}, {"error", sent.error()}});
                (void)jobs_.record_failure(id, fingerprint, sent.error(), body, clock_.now());
            }
            return;
        }
        // Tested only after success was handled, so a cut that finished just as the stop came in
        // is still answered "ready".
        if (stopping()) {
            // The tool was ended by the stop, not by the recording: the row
            // stays claimed and the next start takes it up again.
            audit("fetch_interrupted", json{{"job_id", id}});
            return;
        }
        const std::string error = cut_error_text(outcome.error());
        const json body{{"status", "failed"},
                        {"error", error},
                        {"completed_at", format_rfc3339_offset(clock_.now())}};
        auto sent = patch_request(by_id(id), body);
        // Two failures are kept apart: when the cloud took the answer, the ledger gets the
        // command's error and no body; when it did not, it gets the sending error and the body
        // that is still owed.
        if (sent) {
            (void)jobs_.record_failure(id, fingerprint, error, std::nullopt, clock_.now());
        } else {
            audit("fetch_writeback_failed",
                  json{{"job_id", id}, {"phase", "failed"}, {"error", sent.error()}});
            (void)jobs_.record_failure(id, fingerprint, sent.error(), body, clock_.now());
        }
    }

    // Answers a row whose expiry cannot be read, without claiming it. If the request succeeds but
    // changes no row, the row was no longer queued, so neither the ledger nor the audit log gets
    // an entry.
    void refuse_without_expiry(const std::string& id, const std::string& fingerprint) {
        const json body{{"status", "failed"},
                        {"error", kMissingExpiryError},
                        {"completed_at", format_rfc3339_offset(clock_.now())}};
        auto sent = patch_request(queued_by_id(id), body);
        if (!sent) {
            audit("fetch_writeback_failed", json{{"job_id", id}, {"error", sent.error()}});
            (void)jobs_.record_failure(id, fingerprint, sent.error(), body, clock_.now());
        } else if (changed_a_row(*sent)) {
            audit("fetch_failed_missing_expires", json{{"job_id", id}});
            (void)jobs_.record_failure(id, fingerprint, kMissingExpiryError, std::nullopt,
                                       clock_.now());
        }
    }

    void window_flags() {
        const auto query = cloud::RestQuery()
                               .eq("hub_id", *section_.hub_row_id)
                               .select("id,flags")
                               .limit(100)
                               .str();
        auto rows = client_.get(kPackWindowsTable, query);
        if (!rows || !rows->is_array()) return;
        for (const auto& row : *rows) {
            if (stopping()) return;
            keep_up();
            window(row);
        }
    }

    // Records the operation's outcome in the window's flags.
    void write_result(std::string_view key, std::string_view window_id, std::string_view op,
                      const std::string& fingerprint, const json& flags,
                      const std::string& local_id) {
        const json result{{"hub_local_id", local_id},
                          {"executed_at", format_rfc3339_offset(clock_.now())}};
        // Any operation other than "split" is treated as a merge here, so a third kind would need
        // its own flag names.
        const bool split = op == "split";
        writeback_window_flags(client_, dir_, ops_, key, window_id, op, fingerprint,
                               flags_with_result(flags, split ? "split_pending" : "merge_pending",
                                                 split ? "split_result" : "merge_result", result),
                               clock_.now());
    }

    void window(const json& row) {
        const std::string id = json_access::text_or(row, "id");
        if (id.empty()) return;
        const json flags = row.value("flags", json());
        // Windows without a local segment are skipped. split and merge dereference the same lookup
        // without a test of their own and depend on this one.
        if (!segment_of_window(index_, id)) return;
        const bool object = flags.is_object();
        // Only the JSON value true starts an operation; the string "true" or the number 1 does
        // not. The object test guards value(), which throws on other types.
        if (object && flags.value("split_pending", json()) == json(true)) split(id, flags);
        if (object && flags.value("merge_pending", json()) == json(true)) merge(id, flags);
    }

    // Carries out a pending split. The ledger is asked first, with a fingerprint taken from the
    // flags, and every path after that ends in either a result or a recorded failure.
    void split(const std::string& id, const json& flags) {
        const auto key = pending_op_key(id, "split");
        const auto fingerprint = pending_op_fingerprint(flags);
        if (!ops_.should_dispatch(key, fingerprint)) return;
        const LocalSegment seg = *segment_of_window(index_, id);
        // The segment was split before but the flag is still pending, for example because the
        // result never reached the cloud. Only the result is written again; a second command would
        // try to split a segment that is already split.
        if (seg.state == LocalSegState::Split) {
            write_result(key, id, "split", fingerprint, flags, seg.hub_local_id);
            return;
        }
        const auto at = parse_rfc3339(json_access::text_or(flags, "split_at"));
        // An unreadable time is treated like a failed command, so it goes through the same failure
        // handling and not through a silent return.
        if (!at) {
            handle_pending_op_failure(client_, dir_, ops_, key, id, "split", fingerprint, flags,
                                      kBadSplitAtError, clock_.now());
            return;
        }
        const json command{{"type", "segment.split"},
                           {"segment_local_id", seg.hub_local_id},
                           {"at", format_rfc3339_offset(*at)}};
        auto outcome = dispatch_command_json(command, ctx_, index_, outbox_, clock_, options_);
        if (outcome)
            write_result(key, id, "split", fingerprint, flags, seg.hub_local_id);
        else
            handle_pending_op_failure(client_, dir_, ops_, key, id, "split", fingerprint, flags,
                                      outcome.error(), clock_.now());
    }

    void merge(const std::string& id, const json& flags) {
        const auto key = pending_op_key(id, "merge");
        const auto fingerprint = pending_op_fingerprint(flags);
        if (!ops_.should_dispatch(key, fingerprint)) return;
        const auto peer_it = flags.find("merge_with_window_id");
        // A missing or unknown peer leaves the flag pending without counting a failure, so the
        // merge can still run once the other window has a local segment.
        if (peer_it == flags.end() || !peer_it->is_string()) return;
        const LocalSegment* peer_found =
            segment_of_window(index_, peer_it->get_ref<const std::string&>());
        if (!peer_found) return;
        const LocalSegment seg = *segment_of_window(index_, id);
        const LocalSegment peer = *peer_found;
        // Both segments already went into the same merged segment, so only the cloud still has to
        // be told. The test that the id is set matters: two empty optionals compare equal and
        // would otherwise pass as a common target.
        if (seg.state == LocalSegState::Merged && peer.state == LocalSegState::Merged &&
            seg.merged_into_local_id && seg.merged_into_local_id == peer.merged_into_local_id) {
            finish_merge(key, id, fingerprint, flags, peer, *seg.merged_into_local_id);
            return;
        }
        // The command wants the earlier segment first, whichever window carried the flag. If this
        // one starts at 10:20 and the peer at 10:00, the peer becomes first; with equal starts
        // this one does.
        const bool this_first = seg.started_at <= peer.started_at;
        const json command{{"type", "segment.merge"},
                           {"first_local_id", this_first ? seg.hub_local_id : peer.hub_local_id},
                           {"second_local_id", this_first ? peer.hub_local_id : seg.hub_local_id}};
        auto outcome = dispatch_command_json(command, ctx_, index_, outbox_, clock_, options_);
        if (!outcome) {
            handle_pending_op_failure(client_, dir_, ops_, key, id, "merge", fingerprint, flags,
                                      outcome.error(), clock_.now());
            return;
        }
        finish_merge(key, id, fingerprint, flags, peer,
                     json_access::text_or(*outcome, "merged_local_id"));
    }

    // Shared by a fresh merge and by one found already done. Writes the merged segment's id into
    // the flags of the window that asked, then passes it to the peer's window.
    void finish_merge(const std::string& key, const std::string& id, const std::string& fingerprint,
                      const json& flags, const LocalSegment& peer, const std::string& merged_id) {
        write_result(key, id, "merge", fingerprint, flags, merged_id);
        if (peer.cloud_window_id)
            writeback_merge_peer(client_, dir_, ops_, *peer.cloud_window_id, merged_id,
                                 clock_.now());
    }

    const SaClient& client_;
    const StandaloneSection& section_;
    LocalIndex& index_;
    Outbox& outbox_;
    const Clock& clock_;
    const ExecOptions& options_;
    // Members are initialised in the order of their declaration, and jobs_ and ops_ load from dir_
    // in the constructor. Moving it below them would make them read a path that is not constructed
    // yet.
    fs::path dir_;
    ExecCtx ctx_;
    FetchJobs jobs_;
    PendingOps ops_;
};

}  // namespace

// Takes back every row of this hub that is still "fetching", without knowing which run claimed it.
// It must therefore not run while a cut is under way, or that cut's row would be offered again.
bool resume_fetching_requests(const SaClient& client, std::string_view hub_row_id,
                              const fs::path& data_dir, const Clock& clock) {
    const auto query = cloud::RestQuery().eq("hub_id", hub_row_id).eq("status", "fetching").str();
    auto changed = client.patch(kFetchRequestsTable, query, json{{"status", "queued"}});
    if (!changed) {
        spdlog::warn("standalone 上次未完成的调取任务重新排队失败（下轮重试）：{}",
                     changed.error());
        return false;
    }
    // The PATCH itself succeeded, so this counts as done even though no list of rows came back;
    // only the audit lines are left out.
    if (!changed->is_array()) return true;
    for (const auto& row : *changed)
        if (const auto id = json_access::text_or(row, "id"); !id.empty())
            append_local_audit(data_dir, "fetch_requeued", json{{"job_id", id}}, clock.now());
    return true;
}

void poll_and_dispatch_commands(const SaClient& client, const StandaloneSection& section,
                                const HubConfig& config, const fs::path& data_dir,
                                LocalIndex& index, Outbox& outbox, const Clock& clock,
                                const ExecOptions& options) {
    // Returns before Pass is built, so without a hub row not even the ledgers are loaded.
    if (!section.hub_row_id) return;
    Pass(client, section, config, data_dir, index, outbox, clock, options).run();
}

}  // namespace plenwarth::pv_standalone
