#pragma once
// The request dispatcher of the local API: one text frame in, exactly one
// Response out. Reads the request, checks the page's token unless the action
// is one of the four pairing and info actions, and routes by the action table.
//
// Handlers are plain functions that may block (cloud calls, file writes).
// The connection runs the part of a request that never blocks (reading it,
// the token check when it writes nothing, handlers marked as not blocking) on
// its own network thread, and everything else on the server's blocking pool:
// see dispatch_start and dispatch_finish. Locks are taken inside, one at a
// time, never across a cloud call.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "localapi/handler.hpp"
#include "localapi/protocol.hpp"

namespace plenwarth {

struct LegacyAccessSlot;

struct ActionRow {
    std::string_view action;
    bool needs_token;
    ActionHandler handler;  // nullptr: the feature is not in this build
    // False only for handlers that touch nothing but memory (no file, network,
    // device or child process, no wait): those run on the connection's own
    // network thread. Every other row runs on the blocking pool.
    bool may_block = true;
};

// The action table, in the documented order.
std::span<const ActionRow> action_table();

// How a dispatch went, for the connection's own bookkeeping.
struct DispatchInfo {
    // In: the connection passed a token check before. Request lines of other
    // connections are rate-limited (anyone can send them).
    bool connection_authenticated = false;
    // Out: the request passed the token check.
    bool authorized = false;
    // Out: the action of a readable request (empty for an unreadable frame).
    std::string action;
};

enum class AuthDecision : std::uint8_t { AllowRoster, ClaimLegacySlot, AllowLegacy, Deny };

// A request taken as far as it goes without blocking.
struct DispatchStart {
    std::optional<Response> answer;  // set: the request is answered
    // Otherwise dispatch_finish must run (on the blocking pool) with these.
    Request request;
    bool token_checked = false;  // the token check ran (or the action needs none)
    bool roster_write = false;   // the token check asks for a slot claim or brand back-fill
    AuthDecision decision = AuthDecision::Deny;  // the token check's verdict, when it ran
};

// Reads the frame, writes the request log line, runs the token check as far
// as it only reads, and answers the request when nothing left to do may block
// (an unreadable frame, a refusal, an unknown action, or a row that does not
// block). Does not wait for a lock: while a writer holds the configuration or
// the roster (a save in progress), everything after the log line is left to
// dispatch_finish.
DispatchStart dispatch_start(const std::shared_ptr<HubState>& state, std::string_view text,
                             const ConnectionResources& connection,
                             const std::optional<std::string>& conn_origin,
                             DispatchInfo* info = nullptr);
// The token check dispatch_start left open (a writer held a store): records
// its verdict in `started`, or sets its answer when the token is refused.
// Does nothing when the check ran or the request is answered. May wait for
// the stores' locks. The connection runs it before dispatch_finish, so that
// it knows the verdict before the handler runs.
void dispatch_check(const std::shared_ptr<HubState>& state, DispatchStart& started,
                    const std::optional<std::string>& conn_origin, DispatchInfo* info = nullptr);
// The rest of a request that dispatch_start left open: the roster write of
// the token check, then routing. May block.
Response dispatch_finish(const std::shared_ptr<HubState>& state, const DispatchStart& started,
                         const ConnectionResources& connection,
                         const std::optional<std::string>& conn_origin,
                         DispatchInfo* info = nullptr);

// One frame in, one Response out (id echoed; empty id for an unreadable
// frame): dispatch_start, then dispatch_finish when needed.
Response dispatch(const std::shared_ptr<HubState>& state, std::string_view text,
                  const ConnectionResources& connection,
                  const std::optional<std::string>& conn_origin, DispatchInfo* info = nullptr);

// False exactly for "hub.info", "hub.pair", "hub.pair_begin", "hub.pair_complete".
bool action_needs_auth(std::string_view action);

// The pure decision table of the token check. An opaque origin (origin_is_opaque)
// never claims a free legacy slot.
AuthDecision authorize_decision(const std::optional<std::string>& origin, bool roster_match,
                                std::size_t origin_entry_count,
                                const std::optional<LegacyAccessSlot>& slot, bool slot_token_match,
                                bool slot_is_config_token, bool legacy_token_match);

// The token check, including the slot claim and brand back-fill it triggers.
bool request_authorized(const std::shared_ptr<HubState>& state, const Request& req,
                        const std::optional<std::string>& conn_origin);

// The "hub.info" answer.
Response handle_hub_info(const std::shared_ptr<HubState>& state, const Request& req,
                         const RequestCtx& ctx);

// The host name of the "hub.info" answer: COMPUTERNAME, else HOSTNAME, else the
// machine's name (gethostname), else "unknown".
std::string hub_info_hostname();

}  // namespace plenwarth
