// The realtime channel's texts: the address, the Phoenix frames read and
// written, and the blocking join and read over a PhxSocket. The WebSocket
// and the channel connections are in realtime.cpp.
#include <fmt/format.h>

#include "base/json_access.hpp"
#include "base/json_io.hpp"
#include "base/url_parts.hpp"
#include "cloud/realtime.hpp"

namespace plenwarth::cloud {
using json = nlohmann::json;

std::string realtime_url(std::string_view base, std::string_view apikey) {
    while (base.starts_with("https://")) base.remove_prefix(8);
    while (base.starts_with("http://")) base.remove_prefix(7);
    return fmt::format("wss://{}/realtime/v1/websocket?apikey={}&vsn=1.0.0", base,
                       url_encode(apikey));
}

// ---- Phoenix frames ------------------------------------------------------------------

std::optional<json> parse_frame_json(std::string_view text) {
    // The parser reports bad input as a discarded value, which must not travel further as if it
    // were JSON; a valid "null" text still gives a value, a JSON null.
    auto j = rec::parse_json_or_discarded(text);
    if (j.is_discarded()) return std::nullopt;
    return j;
}

// An object is rejected only for its event; the other members are optional and keep their empty
// state when missing or of another type. A frame with a numeric ref such as 7 is still returned,
// with ref unset.
std::optional<PhxFrame> read_phx_frame(std::string_view text) {
    // Checked before the parse, so an oversize text costs nothing. phx_await_join and phx_next
    // call parse_frame_json directly, so this limit does not touch the larger messages of a job
    // channel.
    if (text.size() > kRealtimeMaxMessage) return std::nullopt;
    auto parsed = parse_frame_json(text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    auto& j = *parsed;
    auto ev = j.find("event");
    if (ev == j.end() || !ev->is_string()) return std::nullopt;
    PhxFrame f;
    f.event = ev->get<std::string>();
    if (auto t = j.find("topic"); t != j.end() && t->is_string()) f.topic = t->get<std::string>();
    if (auto r = j.find("ref"); r != j.end() && r->is_string()) f.ref = r->get<std::string>();
    if (auto r = j.find("join_ref"); r != j.end() && r->is_string())
        f.join_ref = r->get<std::string>();
    // Moved because the parsed tree is local and not read again; without a payload the member
    // stays a JSON null.
    if (auto p = j.find("payload"); p != j.end()) f.payload = std::move(*p);
    return f;
}

// Tests the type at each level before reading it, as get on a value that is not a text would
// throw. Stricter than phx_next, which passes on a record of any type and does not look at the
// change's type.
std::optional<json> insert_record(const PhxFrame& frame) {
    if (frame.event != "postgres_changes" || !frame.payload.is_object()) return std::nullopt;
    auto data = frame.payload.find("data");
    if (data == frame.payload.end() || !data->is_object()) return std::nullopt;
    auto type = data->find("type");
    if (type == data->end() || !type->is_string() || type->get<std::string>() != "INSERT")
        return std::nullopt;
    auto record = data->find("record");
    if (record == data->end() || !record->is_object()) return std::nullopt;
    return *record;
}

std::string phx_join(std::string_view topic, std::string_view ref, const json& payload) {
    // The default json object keeps its members sorted by name, so the order of the text does not
    // depend on the order written here.
    json j{{"event", "phx_join"},
           {"join_ref", ref},
           {"payload", payload},
           {"ref", ref},
           {"topic", topic}};
    return json_access::compact_text(j);
}

std::string phx_leave(std::string_view topic, std::string_view ref) {
    json j{{"event", "phx_leave"}, {"payload", json::object()}, {"ref", ref}, {"topic", topic}};
    return json_access::compact_text(j);
}

std::string phx_heartbeat(std::uint64_t ref) {
    // The number goes out as a text, 5 as "5", the one form of ref that read_phx_frame keeps.
    json j{{"event", "heartbeat"},
           {"payload", json::object()},
           {"ref", std::to_string(ref)},
           {"topic", "phoenix"}};
    return json_access::compact_text(j);
}

json phx_insert_config(std::string_view table, const std::vector<std::string>& filters) {
    return phx_changes_config("INSERT", table, filters);
}

std::string phx_join_message(const PhxSubscription& sub) {
    // The fixed ref is enough because phx_await_join does not compare refs.
    return phx_join(sub.topic, "1", phx_changes_config(sub.event, sub.table, sub.filters));
}

json phx_changes_config(std::string_view event, std::string_view table,
                        const std::vector<std::string>& filters) {
    json changes = json::array();
    // Two filters give two entries for the same table and event. With no filter the array stays
    // empty and the join asks for no changes at all.
    for (const auto& f : filters)
        changes.push_back(
            {{"event", event}, {"filter", f}, {"schema", "public"}, {"table", table}});
    // A braced list of pairs that each begin with a text becomes a JSON object, so everything
    // nested here is an object except the array of changes.
    return {{"config",
             {{"broadcast", {{"ack", false}, {"self", false}}},
              {"postgres_changes", std::move(changes)},
              {"presence", {{"key", ""}}}}}};
}

namespace {

using json_access::member;

// Accepts a null pointer as "no match", so the result of a member lookup can be passed in
// unchecked.
bool string_is(const json* v, std::string_view text) {
    return v != nullptr && v->is_string() && v->get_ref<const std::string&>() == text;
}

}  // namespace

PhxJoinResult phx_await_join(PhxSocket& sock, const Clock& clock, std::chrono::nanoseconds timeout,
                             std::stop_token stop) {
    using Kind = PhxJoinResult::Kind;
    // Fixed once, so skipped frames do not extend the wait: with 10 s allowed and another event at
    // 4 s, 6 s remain.
    const auto deadline = clock.mono() + timeout;
    // Bounded by the deadline on the clock (and by the stop request): each
    // pass takes a frame or ends.
    for (;;) {
        // Asked before each read so that a stop also ends the wait while frames keep coming.
        if (stop.stop_requested()) return {Kind::Stopped, nullptr, {}};
        auto frame = sock.read(clock, deadline, stop);
        if (!frame) {
            // An empty read does not say why it ended. The stop is asked first, so Stopped wins
            // when the deadline has passed too; if neither holds, the loop reads again.
            if (stop.stop_requested()) return {Kind::Stopped, nullptr, {}};
            if (clock.mono() >= deadline) return {Kind::Timeout, nullptr, {}};
            continue;
        }
        if (frame->kind == PhxIncoming::Kind::Closed) return {Kind::Closed, nullptr, {}};
        if (frame->kind == PhxIncoming::Kind::Error)
            return {Kind::ReadError, nullptr, std::move(frame->data)};
        if (frame->kind != PhxIncoming::Kind::Text) continue;
        auto v = parse_frame_json(frame->data);
        // The answer to a heartbeat is a phx_reply as well and would settle the join, so no
        // heartbeat should be outstanding while this waits.
        if (!v || !string_is(member(*v, "event"), "phx_reply")) continue;
        const json* payload = member(*v, "payload");
        // Worked out before the reply is moved into the result, since payload points into it. A
        // reply without a payload or status counts as refused.
        const bool ok = payload != nullptr && string_is(member(*payload, "status"), "ok");
        return {ok ? Kind::Joined : Kind::Refused, std::move(*v), {}};
    }
}

// Makes one read and does not loop: an uninteresting frame comes back as Ignored, not Quiet, so
// the caller can tell a live connection from a silent one.
PhxEvent phx_next(PhxSocket& sock, const Clock& clock, MonoTime deadline,
                  const std::stop_token& stop, std::string_view topic) {
    using Kind = PhxEvent::Kind;
    auto frame = sock.read(clock, deadline, stop);
    if (!frame) return {Kind::Quiet, nullptr, {}};
    if (frame->kind == PhxIncoming::Kind::Closed) return {Kind::Closed, nullptr, {}};
    if (frame->kind == PhxIncoming::Kind::Error)
        return {Kind::ReadError, nullptr, std::move(frame->data)};
    if (frame->kind != PhxIncoming::Kind::Text) return {Kind::Ignored, nullptr, {}};
    auto v = parse_frame_json(frame->data);
    if (!v) return {Kind::Ignored, nullptr, {}};
    const json* event = member(*v, "event");
    if (string_is(event, "postgres_changes")) {
        const json* payload = member(*v, "payload");
        // Each lookup runs only if the one before found something; a notice lacking any level is
        // Ignored, not an error.
        const json* data = payload != nullptr ? member(*payload, "data") : nullptr;
        const json* record = data != nullptr ? member(*data, "record") : nullptr;
        if (record == nullptr) return {Kind::Ignored, nullptr, {}};
        return {Kind::Record, *record, {}};
    }
    // The server gave up the channel: without it the connection would only
    // carry heartbeats from now on.
    if ((string_is(event, "phx_close") || string_is(event, "phx_error")) &&
        string_is(member(*v, "topic"), topic))
        return {Kind::ChannelClosed, nullptr, {}};
    return {Kind::Ignored, nullptr, {}};
}

}  // namespace plenwarth::cloud
