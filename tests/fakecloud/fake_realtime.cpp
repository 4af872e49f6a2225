// The realtime channel's Phoenix side: joins with their subscriptions,
// heartbeats, leaves, and the change notices of inserted rows. The
// WebSocket itself is in fake_cloud_server.cpp.
#include <algorithm>
#include <mutex>

#include "base/time.hpp"
#include "fakecloud/fake_cloud_impl.hpp"

namespace plenwarth::test {
using json = nlohmann::json;

// Hands the frame over through post(). The shared_ptr keeps the connection object alive until the
// task runs, and push is tested only then, because the connection may have ended in between.
void FakeCloud::Impl::to_conn(const std::shared_ptr<RtConn>& c, Out o) {
    post([c, o = std::move(o)]() mutable {
        if (c->push) c->push(std::move(o));
    });
}

// Takes no lock itself though it reads rt_fault and the subscriptions, which realtime_message()
// handles under mu, so the caller must hold mu.
void FakeCloud::Impl::publish_insert_locked(const std::string& table, const json& row) {
    if (rt_fault.silent) return;
    for (const auto& c : rt_conns) {
        if (!c->joined) continue;
        // One matching subscription is enough, so a row that fits several of them still gives the
        // connection a single notice.
        bool hit = std::any_of(c->subs.begin(), c->subs.end(), [&](const Sub& s) {
            if (s.table != table) return false;
            // An empty column would match any row of the table; the join below stores no such
            // subscription, as it refuses a filter that starts with "=eq.".
            if (s.column.empty()) return true;
            auto it = row.find(s.column);
            if (it == row.end()) return false;
            // Values that are not strings are compared by their JSON text, so the number 7 matches
            // a filter value of "7".
            return (it->is_string() ? it->get<std::string>() : it->dump()) == s.value;
        });
        if (!hit) continue;
        json notice{{"event", "postgres_changes"},
                    {"payload",
                     {{"data",
                       {{"columns", json::array()},
                        {"commit_timestamp", format_rfc3339(clock->now())},
                        {"errors", nullptr},
                        {"record", row},
                        {"schema", "public"},
                        {"table", table},
                        {"type", "INSERT"}}},
                      {"ids", json::array({1})}}},
                    {"ref", nullptr},
                    {"topic", c->topic}};
        std::string text = notice.dump();
        to_conn(c, Out{text});
        if (rt_fault.duplicate_events) to_conn(c, Out{text});
    }
}

FakeCloud::Impl::UpgradeCheck FakeCloud::Impl::realtime_upgrade(const FakeRequest& fr) {
    UpgradeCheck check;
    std::lock_guard lock(mu);
    if (auto it = faults.find(fr.route); it != faults.end()) {
        check.fault = it->second;
        // The fault was copied above, so erasing it here is no loss. With times 2 it serves this
        // upgrade and the next; a count that starts at 0 is not counted down and stays.
        if (it->second.times > 0 && --it->second.times == 0) faults.erase(it);
    }
    log.push_back(fr);
    ++traffic.requests;
    auto k = fr.query.find("apikey");
    // With an empty data_key no request passes, not even one with an empty apikey.
    check.key_ok = !data_key.empty() && k != fr.query.end() && k->second == data_key;
    check.refuse = rt_fault.refuse_upgrade;
    return check;
}

// Works out the replies to one text message and leaves the sending to the caller. No value means
// the text was not a JSON object; an empty list means there is nothing to answer. `fault` is
// filled with a copy taken under mu, so the caller can act on the same settings as this call.
std::optional<std::vector<FakeCloud::Impl::Out>> FakeCloud::Impl::realtime_message(
    RtConn& conn, const std::string& text, std::size_t bytes, RealtimeFault& fault) {
    // Parsing without exceptions turns bad text into a discarded value, which is still recorded in
    // rt_received before the call returns no value.
    json msg = json::parse(text, nullptr, false);
    std::vector<Out> replies;
    std::lock_guard lock(mu);
    ++traffic.ws_frames_in;
    traffic.bytes_in += bytes;
    fault = rt_fault;
    rt_received.push_back(msg);
    if (!msg.is_object()) return std::nullopt;
    std::string event = msg.value("event", "");
    std::string topic = msg.value("topic", "");
    json ref = msg.contains("ref") ? msg["ref"] : json(nullptr);
    auto reply = [&](const char* status, json response) {
        json r{{"event", "phx_reply"},
               {"payload", {{"response", std::move(response)}, {"status", status}}},
               {"ref", ref},
               {"topic", topic}};
        replies.push_back(Out{r.dump(), false, fault.reply_delay});
    };
    if (event == "phx_join") {
        // A refused join and one left without a reply both leave conn untouched, so subscriptions
        // of an earlier join stay in force.
        if (fault.refuse_join) {
            reply("error", fault.refuse_response.is_null() ? json{{"reason", "denied"}}
                                                           : fault.refuse_response);
        } else if (!fault.no_join_reply) {
            // Set before the filters are checked and taken back below if one fails; mu is held
            // throughout, so no insert is published in between.
            conn.joined = true;
            conn.topic = topic;
            conn.subs.clear();
            json changes = json::array();
            // Stays null when a level of the payload is absent. The join then succeeds with no
            // subscriptions and receives no notices.
            const json* pc = nullptr;
            if (msg.contains("payload") && msg["payload"].is_object() &&
                msg["payload"].contains("config") && msg["payload"]["config"].is_object() &&
                msg["payload"]["config"].contains("postgres_changes"))
                pc = &msg["payload"]["config"]["postgres_changes"];
            int id = 0;
            bool scoped = true;  // every subscription narrowed by col=eq.value
            if (pc && pc->is_array())
                for (const auto& c : *pc) {
                    Sub sub;
                    const std::string filter =
                        c.is_object() && c.contains("filter") && c["filter"].is_string()
                            ? c["filter"].get<std::string>()
                            : std::string();
                    const auto eq = filter.find("=eq.");
                    // "hub_id=eq.h1" splits at 6 into column "hub_id" and value "h1". "=eq.h1" has
                    // no column and "hub_id=eq." no value (6 + 4 is its length), so both are
                    // refused, as is an entry that is no object.
                    if (eq == std::string::npos || eq == 0 || eq + 4 == filter.size()) {
                        scoped = false;
                        break;
                    }
                    sub.table = c.value("table", "");
                    sub.column = filter.substr(0, eq);
                    sub.value = filter.substr(eq + 4);
                    conn.subs.push_back(sub);
                    json echo = c;
                    // The reply echoes the subscriptions in the order asked, numbered from 1.
                    echo["id"] = ++id;
                    changes.push_back(echo);
                }
            // One bad filter refuses the whole join, including good subscriptions already stored
            // before it.
            if (!scoped) {
                conn.joined = false;
                conn.subs.clear();
                reply("error", {{"reason",
                                 "each subscription needs a col=eq.value "
                                 "filter"}});
            } else {
                reply("ok", {{"postgres_changes", changes}});
                // The extra frames come after the join reply in the list and, unlike it, carry no
                // reply_delay. This one is plain "x" characters, not JSON.
                if (fault.oversize_frame > 0)
                    replies.push_back(Out{std::string(fault.oversize_frame, 'x')});
                if (fault.flood_frames > 0) {
                    json flood{{"event", "flood"},
                               {"payload", {{"pad", std::string(fault.flood_frame_bytes, 'f')}}},
                               {"ref", nullptr},
                               {"topic", topic}};
                    replies.push_back(Out{flood.dump(), false, {}, fault.flood_frames});
                }
            }
        }
    } else if (event == "heartbeat") {
        if (!fault.silent) reply("ok", json::object());
    } else if (event == "phx_leave") {
        // The leave takes effect even when silent holds back its reply.
        conn.joined = false;
        conn.subs.clear();
        if (!fault.silent) reply("ok", json::object());
    }
    return replies;
}

}  // namespace plenwarth::test
