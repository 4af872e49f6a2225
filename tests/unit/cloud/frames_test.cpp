// Query texts, realtime addresses and Phoenix frames, built and read.
#include <gtest/gtest.h>

#include "cloud/realtime.hpp"
#include "cloud/sb_client.hpp"

namespace plenwarth::cloud {
namespace {

using nlohmann::json;

// The pure text side of the cloud client is tested here: query strings and storage paths going
// out, and Phoenix frames in both directions. Builders are compared with whole literal texts, so a
// change in escaping or member order shows up. On the reading side, read_phx_frame first decides
// whether a text is a frame at all, and insert_record then looks for an inserted row in what was
// accepted. No socket or server takes part.
TEST(RestQuery, EncodesEveryValueAndKeepsTheGrammar) {
    struct Case {
        RestQuery q;
        const char* text;
    };
    // Values are percent-encoded while the operators, dots, commas and brackets of the filter
    // grammar stay bare. Inside in(...) a value with a comma or quote is first wrapped in quotes,
    // with inner quotes escaped by a backslash, and then encoded: a,b becomes %22a%2Cb%22.
    // Repeated conditions on one column are all kept, in call order.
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
    // A slash inside a segment becomes %2F, so three segments give exactly two separators.
    EXPECT_EQ(storage_path({"org 1", "a/b", "x.jpg"}), "org%201/a%2Fb/x.jpg");
    // Dots need no encoding, so ".." comes out unchanged; é is encoded as its two UTF-8 bytes.
    EXPECT_EQ(storage_path(std::vector<std::string>{"..", "é"}), "../%C3%A9");
}

TEST(RealtimeUrl, DropsTheSchemeAndAlwaysUsesWss) {
    struct Case {
        const char* base;
        const char* url;
    };
    // Only the scheme is taken off. The slash ending the third base stays, hence the double slash
    // in its address.
    for (auto [base, url] : std::vector<Case>{
             {"https://x.example.co",
              "wss://x.example.co/realtime/v1/websocket?apikey=K&vsn=1.0.0"},
             {"http://x.example.co", "wss://x.example.co/realtime/v1/websocket?apikey=K&vsn=1.0.0"},
             {"x.example.co/", "wss://x.example.co//realtime/v1/websocket?apikey=K&vsn=1.0.0"},
         })
        EXPECT_EQ(realtime_url(base, "K"), url) << base;
}

TEST(PhxFrames, BuiltWithSortedMembers) {
    // The number 3 is sent as the text "3".
    EXPECT_EQ(phx_heartbeat(3),
              R"({"event":"heartbeat","payload":{},"ref":"3","topic":"phoenix"})");
    EXPECT_EQ(phx_leave("t", "4"), R"({"event":"phx_leave","payload":{},"ref":"4","topic":"t"})");
    // Each filter becomes an entry of its own in postgres_changes, and the one ref passed in fills
    // both join_ref and ref.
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
    // Frame and insert are separate verdicts: an UPDATE, a record that is a text or a missing
    // record still makes a valid frame. The last text is well-formed JSON but 22 bytes longer than
    // kRealtimeMaxMessage, so its size alone gets it refused.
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
        // insert_record needs a frame, so for refused texts the insert column is not looked at.
        if (f) EXPECT_EQ(insert_record(*f).has_value(), c.insert) << c.text;
    }
    // Members of the wrong type do not spoil the frame: a numeric topic reads as empty and a
    // numeric ref as absent, while a missing payload is null.
    auto f = read_phx_frame(R"({"event":"e","topic":5,"ref":7,"join_ref":"j"})");
    ASSERT_TRUE(f);
    EXPECT_EQ(f->topic, "");
    EXPECT_EQ(f->ref, std::nullopt);
    EXPECT_EQ(f->join_ref, "j");
    EXPECT_TRUE(f->payload.is_null());
}

}  // namespace
}  // namespace plenwarth::cloud
