#pragma once
// The signal-table subscription: one realtime session at a time over the
// data service's realtime WebSocket, each inserted signal row waking the one
// loop its domain names, and the shared wake-health flag that tells the live
// claim loops whether they may use their slow fallback pause.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "cloud/realtime.hpp"
#include "cloudsync/sync_signal.hpp"
#include "diag/diag_report.hpp"

namespace plenwarth {

class HubState;

namespace sync_table_signal {

inline constexpr std::string_view kTopic = "realtime:plenwarth_sync_signals";
inline constexpr std::string_view kTable = "plenwarth_sync_signals";

// One inserted row of the signal table.
struct TableSignal {
    std::string hub_id;
    std::string domain;
    std::optional<std::string> trace_id;
    std::optional<std::string> change;
    std::optional<std::string> camera_id;
    std::optional<std::string> session_id;
    bool operator==(const TableSignal&) const = default;
};

// Reads one change notice; nothing when it is not an insert with a hub id
// and a domain.
std::optional<TableSignal> parse_signal_record(const nlohmann::json& v);

// Wakes the loop the signal's domain names and writes its chained line.
void apply_table_signal(const std::shared_ptr<HubState>& state, std::string_view org_id,
                        const TableSignal& sig);

// The event of a change of the wake-health flag, when it changed.
std::optional<DiagEventInput> wake_health_event(bool previous, bool current);

// Swaps the flag and records the event of a change (one per code per 10
// minutes).
void set_wake_healthy(const std::shared_ptr<HubState>& state, bool healthy);

// What a refused join reply says, at most 500 characters.
std::string phx_reply_error_detail(const nlohmann::json& reply);

// "wss://{base without its scheme}/realtime/v1/websocket?apikey={key}&vsn=1.0.0".
std::string signal_ws_url(std::string_view base, std::string_view key);
// The join message of a target list (compact JSON, keys in ascending order).
std::string join_message(const std::vector<sync_signal::SignalTarget>& targets);
std::string heartbeat_message(std::uint64_t ref);

// A text error, with every occurrence of `secret` replaced by "***".
std::string without_secret(std::string text, std::string_view secret);

// The signal session runs on the data service's shared realtime channel
// connection (cloud/realtime.hpp).
using SignalFrame = cloud::PhxIncoming;
using SignalSocket = cloud::PhxSocket;
using ConnectError = cloud::PhxConnectError;
using SignalConnector = cloud::PhxConnector;

// The station's connector: the data service's realtime WebSocket (the
// certificate chain and host name verified, messages capped at 1 MiB).
SignalConnector realtime_signal_connector();

struct SessionTiming {
    std::chrono::seconds connect_timeout{15};
    std::chrono::seconds join_timeout{15};
    std::chrono::seconds heartbeat{25};
    std::chrono::seconds target_check{30};
    // A joined session that hears nothing for this long ends.
    std::chrono::seconds silence{60};
};

// One session from connection to end: nothing on success (the target set
// changed), else the failure text.
std::optional<std::string> table_signal_session(
    const std::shared_ptr<HubState>& state, const std::string& base, const std::string& key,
    const std::vector<sync_signal::SignalTarget>& targets, const SignalConnector& connect,
    const SessionTiming& timing, std::stop_token stop);

// The task: sessions one after the other, with a 5 s … 60 s reconnect
// back-off after failures and a 10 s re-check while there is nothing to
// listen for. Returns only when `stop` is requested.
void run_sync_table_signal_task(const std::shared_ptr<HubState>& state,
                                const SignalConnector& connect, const SessionTiming& timing,
                                std::stop_token stop);

}  // namespace sync_table_signal
}  // namespace plenwarth
