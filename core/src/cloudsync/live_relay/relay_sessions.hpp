#pragma once
// The running relay sessions of a claim round: the cloud says which tracked
// sessions are still live (the others are taken down without a receipt),
// each live session gets its scheduled health check (media-server path,
// media-server log, push supervisor), conclusive evidence turns into a
// failure verdict or a relay confirmation, and a stream that never arrived
// becomes a soft signal. Every failure verdict of the round (here and in the
// probes) takes a session down through `fail_relay_session`. The stage as a
// whole, these steps and then the probes, is relay_probes.hpp's
// `run_running_sessions`.
//
// What the stages reach outside the gateway sits in `SessionStageEnv`, so
// tests can stand in for the cloud, the media-server API and the live book.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/result.hpp"
#include "cloudsync/live_relay/live_receipts.hpp"

namespace plenwarth {
class HubState;
}

namespace plenwarth::cloud {
class MachineApi;
}

namespace plenwarth::cloud::live_relay {

// One answer of the media server's control API: no status when nothing came back.
struct MediaApiAnswer {
    std::optional<long> status;
    std::string body;
};

// The live book's session bookkeeping the verdicts use.
struct SessionBookPort {
    std::function<bool(std::string_view)> is_relay_pending;
    std::function<bool(std::string_view)> relay_confirm_verdict;
    std::function<std::vector<std::string>(MonoTime)> relay_pending_due;
    std::function<std::vector<std::string>(MonoTime)> watch_due_sessions;
    std::function<std::vector<std::string>(MonoTime)> pending_claims_due;
    std::function<void(std::string_view)> watch_forget_pending_claim;
    std::function<void(std::string_view)> watch_note_verdicted;
    std::function<void(std::string_view)> note_watchdog_timeout;  // by hub row
};

// The station's live book.
SessionBookPort live_book_port();

struct SessionStageEnv {
    std::string hub_row;  // the round's effective hub row id
    // The cloud's rows of the given sessions, or an error text.
    std::function<Result<std::vector<nlohmann::json>>(const std::vector<std::string>&)>
        list_sessions;
    // The failed receipt of a session: id, end reason, fail code, detail. It
    // also ends the session's verdict watch, whatever the cloud answers.
    std::function<void(const std::string&, std::string_view, std::string_view,
                       std::optional<nlohmann::json>)>
        fail_session;
    // GET paths/get/<path name> on the media server's control API.
    std::function<MediaApiAnswer(std::string_view)> path_get;
    // Removes the session's path from the media server.
    std::function<void(const std::string&)> remove_session_path;
    // Drops the session's live requests from the recorder and the vision ingest.
    std::function<void(const std::string&)> clear_live_requests;
    DiagRecorder record;
    std::function<MonoTime()> now;
    std::filesystem::path media_log;  // the media server's log
    SessionBookPort book;
};

// The environment of a real round for hub row `hub_row`: the machine
// channel's list and failed receipt, the media server on loopback, the
// station's recorder and vision ingest, its diagnostic queue, the live book
// and the gateway clock.
SessionStageEnv live_session_env(const std::shared_ptr<HubState>& state, const MachineApi& api,
                                 std::string hub_row);

// GET paths/get/<path name> on the local media server, on a client of its own
// with the live knobs' API time-out.
MediaApiAnswer media_path_get(std::string_view path_name);

// Code and sub-kind a push-failure sub-reason posts.
struct PushFailureCodes {
    std::string_view fail_code;
    std::string_view sub_kind;
};
PushFailureCodes push_failure_codes(std::string_view sub_reason);

// Whether a cloud row with this "id" has a "status" of "active" or "starting".
bool row_is_live(const std::vector<nlohmann::json>& rows, std::string_view session_id);
// The "status" text of the row with this "id"; none without one.
std::optional<std::string> row_status(const std::vector<nlohmann::json>& rows,
                                      std::string_view session_id);

// Takes one session down after a failure verdict: receipt, error event,
// probes and tracker, live requests, always-on drive (logging `eviction_line`
// with session and camera when one was removed), media-server path, push.
// Every step runs whatever the earlier ones gave.
void fail_relay_session(const SessionStageEnv& env, const std::string& session_id,
                        std::string_view end_reason, std::string_view fail_code,
                        nlohmann::json detail, std::string diag_message,
                        std::string_view eviction_line);

// Asks the cloud about the tracked sessions and takes down those that ended,
// without a receipt (they leave the verdict watch uncounted). None when the list could not be read:
// nothing else of the running-session stage runs this round.
std::optional<std::vector<nlohmann::json>> reconcile_live_sessions(const SessionStageEnv& env);

// The scheduled health check of every live tracked session at `now`.
void check_live_sessions(const SessionStageEnv& env, const std::vector<nlohmann::json>& rows,
                         MonoTime now);

// Relay-pending sessions whose wait reached the verdict deadline are
// confirmed without evidence when still tracked; the others (a failed start,
// an ended session) leave the watch uncounted.
void confirm_overdue_relays(const SessionStageEnv& env, MonoTime now);

}  // namespace plenwarth::cloud::live_relay
