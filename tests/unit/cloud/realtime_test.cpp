// Query texts, realtime addresses and Phoenix frames, built and read.
#include "cloud/realtime.hpp"

#include <gtest/gtest.h>

#include "cloud/sb_client.hpp"
#include "support/core/phx_wire.hpp"

namespace plenwarth::cloud {
namespace {

using nlohmann::json;

// Realtime traffic is followed here from the address through the join to single events. The first
// tests compare query, path and frame texts with whole literals. The later ones put scripted
// frames on a test socket and let phx_await_join and phx_next classify them, with a manual clock
// in place of real time. phx_await_join settles the subscription on the first reply, while
// phx_next sorts what arrives by event name, payload shape and topic.
TEST(RestQuery, EncodesEveryValueAndKeepsTheGrammar) {
    struct Case {
        RestQuery q;
        const char* text;
    };
    // Escaping happens in two layers for in(...): quotes and backslashes for the filter grammar
    // first, then percent-encoding of the result. So say "hi" ends up with %5C%22 for each inner
    // quote. A query without conditions gives an empty text, with no lone question mark.
    std::vector<Case> cases = {
        {RestQuery(), ""},
        {RestQuery().eq("hub_id", "a b&c=d#e?f/g"), "?hub_id=eq.a%20b%26c%3Dd%23e%3Ff%2Fg"},
        {RestQuery().eq("name", "é"), "?name=eq.%C3%A9"},
        {RestQuery().in("status", {"pending", "a,b", "say \"hi\""}),
         "?status=in.(pending,%22a%2Cb%22,%22say%20%5C%22hi%5C%22%22)"},
        {RestQuery().is_null("tag").not_null("x"), "?tag=is.null&x=not.is.null"},
        {RestQuery().lt("n", "1").lte("n", "2").gt("n", "3").gte("n", "4").neq("s", "z"),
         "?n=lt.1&n=lte.2&n=gt.3&n=gte.4&s=neq.z"},
        {RestQuery().any_of({RestQuery::cond("a", "eq", "x"), RestQuery::cond("b", "is", "null")}),
         "?or=(a.eq.x,b.is.null)"},
        {RestQuery().order("created_at", false).limit(5).select("id,status"),
         "?order=created_at.desc&limit=5&select=id,status"},
        {RestQuery().select("*,devices(id)"), "?select=*,devices(id)"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.q.str(), c.text);
}

TEST(StoragePath, EncodesEachSegment) {
    // Encoding works segment by segment and the joining slashes are added afterwards, so a/b stays
    // one segment.
    EXPECT_EQ(storage_path({"org 1", "a/b", "x.jpg"}), "org%201/a%2Fb/x.jpg");
    EXPECT_EQ(storage_path(std::vector<std::string>{"..", "é"}), "../%C3%A9");
}

TEST(RealtimeUrl, DropsTheSchemeAndAlwaysUsesWss) {
    struct Case {
        const char* base;
        const char* url;
    };
    // http and https both end up as wss, so the scheme of the base does not choose the transport.
    for (auto [base, url] : std::vector<Case>{
             {"https://x.example.co",
              "wss://x.example.co/realtime/v1/websocket?apikey=K&vsn=1.0.0"},
             {"http://x.example.co", "wss://x.example.co/realtime/v1/websocket?apikey=K&vsn=1.0.0"},
             {"x.example.co/", "wss://x.example.co//realtime/v1/websocket?apikey=K&vsn=1.0.0"},
         })
        EXPECT_EQ(realtime_url(base, "K"), url) << base;
}

TEST(PhxFrames, BuiltWithSortedMembers) {
    EXPECT_EQ(phx_heartbeat(3),
              R"({"event":"heartbeat","payload":{},"ref":"3","topic":"phoenix"})");
    EXPECT_EQ(phx_leave("t", "4"), R"({"event":"phx_leave","payload":{},"ref":"4","topic":"t"})");
    // Two filters on the same table give two subscriptions within one join, in the order passed.
    EXPECT_EQ(phx_join("realtime:s", "1", phx_insert_config("s", {"hub_id=eq.a", "hub_id=eq.b"})),
              R"({"event":"phx_join","join_ref":"1","payload":{"config":{"broadcast":{"ack":false,)"
              R"("self":false},"postgres_changes":[{"event":"INSERT","filter":"hub_id=eq.a",)"
              R"("schema":"public","table":"s"},{"event":"INSERT","filter":"hub_id=eq.b",)"
              R"("schema":"public","table":"s"}],"presence":{"key":""}}},"ref":"1",)"
              R"("topic":"realtime:s"})");
}

TEST(PhxFrames, ReaderAcceptsOnlyPhoenixObjects) {
    struct Case {
        std::string text;
        bool frame;
        bool insert;
    };
    const std::string insert =
        R"({"event":"postgres_changes","payload":{"data":{"type":"INSERT","record":{"hub_id":"r"}}},"topic":"t"})";
    // A frame must be a JSON object whose event is a text, so the array and the numeric event are
    // refused. The padded object would parse, but it exceeds kRealtimeMaxMessage.
    std::vector<Case> cases = {
        {insert, true, true},
        {R"({"event":"postgres_changes","payload":{"data":{"type":"UPDATE","record":{}}}})", true,
         false},
        {R"({"event":"postgres_changes","payload":{"data":{"type":"INSERT","record":"x"}}})", true,
         false},
        {R"({"event":"postgres_changes","payload":{"data":{"type":"INSERT"}}})", true, false},
        {R"({"event":"phx_reply","payload":{"status":"ok"},"ref":"1"})", true, false},
        {R"({"event":1})", false, false},
        {R"([{"event":"phx_reply"}])", false, false},
        {"not json", false, false},
        {"", false, false},
        {"{\"event\":\"x\",\"pad\":\"" + std::string(kRealtimeMaxMessage, 'a') + "\"}", false,
         false},
    };
    for (const auto& c : cases) {
        auto f = read_phx_frame(c.text);
        EXPECT_EQ(f.has_value(), c.frame) << c.text.substr(0, 80);
        // Dereferencing f is valid only for an accepted frame.
        if (f) {
            EXPECT_EQ(insert_record(*f).has_value(), c.insert) << c.text;
        }
    }
    // Checks leniency about side members: only event has to be right, and the others fall back to
    // empty, absent or null.
    auto f = read_phx_frame(R"({"event":"e","topic":5,"ref":7,"join_ref":"j"})");
    ASSERT_TRUE(f);
    EXPECT_EQ(f->topic, "");
    EXPECT_EQ(f->ref, std::nullopt);
    EXPECT_EQ(f->join_ref, "j");
    EXPECT_TRUE(f->payload.is_null());
}

}  // namespace
}  // namespace plenwarth::cloud

namespace plenwarth::cloud {
namespace {

TEST(RealtimeUrl, StripsSchemesKeepsPortAndPathAndEncodesTheKey) {
    struct Case {
        const char* why;
        const char* base;
        const char* key;
        const char* url;
    };
    for (const auto& c : std::vector<Case>{
             {"https twice", "https://https://db.test", "K",
              "wss://db.test/realtime/v1/websocket?apikey=K&vsn=1.0.0"},
             {"https then http", "https://http://db.test", "K",
              "wss://db.test/realtime/v1/websocket?apikey=K&vsn=1.0.0"},
             {"no scheme, port kept", "127.0.0.1:5443", "K",
              "wss://127.0.0.1:5443/realtime/v1/websocket?apikey=K&vsn=1.0.0"},
             {"path kept", "https://db.test/base", "K",
              "wss://db.test/base/realtime/v1/websocket?apikey=K&vsn=1.0.0"},
             {"key encoded as a query value", "https://db.test", "a+b/c=d&e f",
              "wss://db.test/realtime/v1/websocket?apikey=a%2Bb%2Fc%3Dd%26e%20f&vsn=1.0.0"},
         })
        EXPECT_EQ(realtime_url(c.base, c.key), c.url) << c.why;
}

TEST(PhxFrames, SubscriptionJoinAndHeartbeatBytes) {
    // Members in ascending byte order at every level: "postgres_changes"
    // sorts before "presence".
    PhxSubscription sub{"realtime:print_jobs", "print_jobs", "INSERT", {"organization_id=eq.ORG"}};
    // The join always carries "1" here as both ref and join_ref, although the subscription names
    // neither.
    EXPECT_EQ(phx_join_message(sub),
              R"({"event":"phx_join","join_ref":"1","payload":{"config":{"broadcast":{"ack":false,)"
              R"("self":false},"postgres_changes":[{"event":"INSERT",)"
              R"("filter":"organization_id=eq.ORG","schema":"public","table":"print_jobs"}],)"
              R"("presence":{"key":""}}},"ref":"1","topic":"realtime:print_jobs"})");
    // The texts are compared as bytes, with the counter as a decimal text in quotes.
    for (std::uint64_t ref : {3u, 4u, 17u})
        EXPECT_EQ(phx_heartbeat(ref), R"({"event":"heartbeat","payload":{},"ref":")" +
                                          std::to_string(ref) + R"(","topic":"phoenix"})");
}

// A socket that hands out scripted frames.
test::WireSocket scripted(std::vector<PhxIncoming> frames) {
    // The wire is shared with the socket returned, so the queued frames live on after this
    // function ends.
    auto wire = std::make_shared<test::PhxWire>();
    for (auto& f : frames) wire->push(std::move(f));
    return test::WireSocket(wire);
}

// Saves naming the kind for text frames; binary, closed and error frames are written out in the
// cases.
PhxIncoming text(std::string t) { return {PhxIncoming::Kind::Text, std::move(t)}; }

TEST(PhxNext, ClassifiesEachFrame) {
    using K = PhxEvent::Kind;
    // Must equal the topic inside the close and error frames below, or they would count as
    // belonging to another channel.
    const std::string topic = "realtime:print_jobs";
    ManualClock clock;
    struct Case {
        const char* why;
        PhxIncoming frame;
        K kind;
    };
    // The event name must match exactly, so another case or a trailing blank is ignored. A record
    // may be of any type here, even the number 7, and no INSERT type is asked for, unlike
    // insert_record above. phx_close and phx_error end the channel only when they carry the
    // subscription's own topic. The end of the stream and a read error stay apart, so a caller can
    // tell them from a closed channel.
    const std::vector<Case> cases = {
        {"a row", text(R"({"event":"postgres_changes","payload":{"data":{"record":{"id":"j"}}}})"),
         K::Record},
        {"a record of any type",
         text(R"({"event":"postgres_changes","payload":{"data":{"record":7}}})"), K::Record},
        {"no record", text(R"({"event":"postgres_changes","payload":{"data":{}}})"), K::Ignored},
        {"data not an object", text(R"({"event":"postgres_changes","payload":{"data":[1]}})"),
         K::Ignored},
        {"event in other case",
         text(R"({"event":"Postgres_changes","payload":{"data":{"record":{}}}})"), K::Ignored},
        {"event with a trailing blank",
         text(R"({"event":"postgres_changes ","payload":{"data":{"record":{}}}})"), K::Ignored},
        {"not JSON", text("hello"), K::Ignored},
        {"heartbeat reply", text(R"({"event":"phx_reply","payload":{"status":"ok"}})"), K::Ignored},
        {"binary", {PhxIncoming::Kind::Other, "x"}, K::Ignored},
        {"channel closed",
         text(R"({"event":"phx_close","payload":{},"topic":"realtime:print_jobs"})"),
         K::ChannelClosed},
        {"channel error",
         text(R"({"event":"phx_error","payload":{},"topic":"realtime:print_jobs"})"),
         K::ChannelClosed},
        {"close of another topic", text(R"({"event":"phx_close","payload":{},"topic":"phoenix"})"),
         K::Ignored},
        {"end of stream", {PhxIncoming::Kind::Closed, ""}, K::Closed},
        {"read error", {PhxIncoming::Kind::Error, "reset"}, K::ReadError},
    };
    for (const auto& c : cases) {
        // A fresh socket for each case, so one frame cannot influence the next verdict.
        auto sock = scripted({c.frame});
        auto ev = phx_next(sock, clock, clock.mono(), {}, topic);
        EXPECT_EQ(ev.kind, c.kind) << c.why;
    }
    auto quiet = scripted({});
    // Nothing to read is reported as Quiet, which is neither an ignored frame nor a closed stream.
    EXPECT_EQ(phx_next(quiet, clock, clock.mono(), {}, topic).kind, K::Quiet);
}

TEST(PhxAwaitJoin, FirstReplySettlesItWhateverItsTopic) {
    using K = PhxJoinResult::Kind;
    ManualClock clock;
    struct Case {
        const char* why;
        std::vector<PhxIncoming> frames;
        K kind;
    };
    // Frames that are not replies are skipped, among them broken text and binary ones. The first
    // phx_reply then decides, even with the unrelated topic "x". Only the text "ok" joins; a
    // missing status or the number 1 is a refusal, not a reason to go on waiting.
    const std::vector<Case> cases = {
        {"ok after junk",
         {text("nope"),
          text(R"({"event":"presence_state","payload":{}})"),
          {PhxIncoming::Kind::Other, ""},
          text(R"({"event":"phx_reply","topic":"x","payload":{"status":"ok"}})")},
         K::Joined},
        {"error status",
         {text(R"({"event":"phx_reply","payload":{"status":"error"}})")},
         K::Refused},
        {"no status", {text(R"({"event":"phx_reply","payload":{}})")}, K::Refused},
        {"status not a text",
         {text(R"({"event":"phx_reply","payload":{"status":1}})")},
         K::Refused},
        {"closed first", {{PhxIncoming::Kind::Closed, ""}}, K::Closed},
        {"read error", {{PhxIncoming::Kind::Error, "boom"}}, K::ReadError},
    };
    for (const auto& c : cases) {
        auto sock = scripted(c.frames);
        // The 15 seconds are not waited out, as every script holds a frame that settles the join.
        EXPECT_EQ(phx_await_join(sock, clock, std::chrono::seconds{15}).kind, c.kind) << c.why;
    }
    // Nothing arrives and the clock has passed the limit: a time-out.
    auto silent = scripted({});
    EXPECT_EQ(phx_await_join(silent, clock, std::chrono::nanoseconds{0}).kind, K::Timeout);
}

}  // namespace
}  // namespace plenwarth::cloud
