/*
 * Pins down the text exchanged with a relay: control messages are parsed into RelayCtl values, an
 * address and token become a connection URL, and outgoing frames become JSON text. The parser maps
 * unreadable input to a kind of its own, while the address builder refuses with an error the
 * caller must check. Frames are compared as whole strings, so key order, number form and time
 * format all count. The tests share no state and can run in any order.
 */
#include "packvideo/cloud/b3_relay.hpp"

#include <gtest/gtest.h>

#include "base/time.hpp"

namespace plenwarth {
namespace {

using Kind = RelayCtl::Kind;

TEST(RelayCtlTest, ReadsEveryVariantAndNeverFails) {
    struct Case {
        std::string text;
        // Members left out of a row's braces take their default values, so an unexpected offset or
        // code also fails the comparison.
        RelayCtl want;
    };
    // A seek offset is read over the full unsigned 64-bit range, up to 18446744073709551615, so it
    // must not pass through a double. A negative, fractional, textual or missing offset becomes 0
    // and the message stays a Seek. An error with the code peer_timeout gets its own kind; other
    // codes are kept as text, and a code that is no string becomes empty. Types are matched
    // exactly, with case and blanks counting.
    const std::vector<Case> cases = {
        {R"({"type":"peer_joined"})", {Kind::PeerJoined}},
        {R"({"type":"peer_gone","extra":1})", {Kind::PeerGone}},
        {R"({"type":"error","code":"peer_timeout"})", {Kind::PeerTimeout}},
        {R"({"type":"seek","byte_offset":1048576})", {Kind::Seek, 1048576}},
        {R"({"type":"seek","byte_offset":18446744073709551615})",
         {Kind::Seek, 18446744073709551615ull}},
        {R"({"type":"seek","byte_offset":-5})", {Kind::Seek, 0}},
        {R"({"type":"seek","byte_offset":1.5})", {Kind::Seek, 0}},
        {R"({"type":"seek","byte_offset":"12"})", {Kind::Seek, 0}},
        {R"({"type":"seek"})", {Kind::Seek, 0}},
        {R"({"type":"end_ack"})", {Kind::EndAck}},
        {R"({"type":"error"})", {Kind::Error, 0, ""}},
        {R"({"type":"error","code":7})", {Kind::Error, 0, ""}},
        {R"({"type":"error","code":"relay_down"})", {Kind::Error, 0, "relay_down"}},
        {R"({"type":"ERROR"})", {Kind::Other}},
        {R"({"type":" peer_joined"})", {Kind::Other}},
        {R"({"type":7})", {Kind::Other}},
        {R"({"kind":"peer_joined"})", {Kind::Other}},
        {R"(["peer_joined"])", {Kind::Other}},
        {R"("peer_joined")", {Kind::Other}},
        {"not json at all", {Kind::Other}},
        {"", {Kind::Other}},
        {R"({"type":"peer_joined")", {Kind::Other}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_relay_ctl(c.text), c.want) << c.text;
}

TEST(RelayAddressTest, AcceptsRelaysAndRefusesUnsafeOnes) {
    struct Case {
        std::string url;
        // Percent-encoded into the query, so a token cannot add parameters or a fragment: "a b"
        // becomes "a%20b" and "&" becomes "%26". Letters, digits and - _ . ~ stay as they are.
        std::string token;
        std::optional<std::string> want;  // none: refused
    };
    const std::vector<Case> cases = {
        {"wss://relay.example.com", "abc", "wss://relay.example.com/relay?token=abc"},
        {"wss://relay.example.com//", "abc", "wss://relay.example.com/relay?token=abc"},
        {"wss://relay.example.com/base/", "abc", "wss://relay.example.com/base/relay?token=abc"},
        {"wss://relay.example.com:8443", "A-z_0.9~",
         "wss://relay.example.com:8443/relay?token=A-z_0.9~"},
        {"wss://relay.example.com", "a b&c=d#e/f+g%",
         "wss://relay.example.com/relay?token=a%20b%26c%3Dd%23e%2Ff%2Bg%25"},
        {"ws://127.0.0.1:9000", "t", "ws://127.0.0.1:9000/relay?token=t"},
        {"ws://localhost:9000/", "t", "ws://localhost:9000/relay?token=t"},
        {"ws://LOCALHOST", "t", "ws://LOCALHOST/relay?token=t"},
        {"ws://[::1]:9000", "t", "ws://[::1]:9000/relay?token=t"},
        {"wss://[::1]:9000", "t", "wss://[::1]:9000/relay?token=t"},
        {"ws://relay.example.com", "t", std::nullopt},
        {"ws://127.0.0.2", "t", std::nullopt},
        {"ws://localhost.example.com", "t", std::nullopt},
        {"https://relay.example.com", "t", std::nullopt},
        {"http://127.0.0.1", "t", std::nullopt},
        {"wss://user:pw@relay.example.com", "t", std::nullopt},
        {"wss://user@relay.example.com", "t", std::nullopt},
        {"ws://x@127.0.0.1", "t", std::nullopt},
        {"relay.example.com", "t", std::nullopt},
        {"wss://", "t", std::nullopt},
        {"wss://:443", "t", std::nullopt},
        {"", "t", std::nullopt},
        {"wss://relay example.com", "t", std::nullopt},
        // The authority must end where the address says it does.
        {"ws://127.0.0.1.evil.example:8080/x", "t", std::nullopt},
        {"ws://127.0.0.1.evil.example", "t", std::nullopt},
        {"wss://relay.example.com#frag", "t", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = relay_address(c.url, c.token);
        if (c.want) {
            // ASSERT ends the test here, because dereferencing a result that holds an error is
            // undefined behaviour.
            ASSERT_TRUE(got.has_value()) << c.url;
            EXPECT_EQ(*got, *c.want) << c.url;
        } else {
            ASSERT_FALSE(got.has_value()) << c.url;
            // Each refused row gives this same error, so a caller cannot learn from it which rule
            // failed.
            EXPECT_EQ(got.error(), kRelayAddressRefused) << c.url;
        }
    }
}

TEST(RelayFramesTest, AreCompactWithKeysAscending) {
    const auto start = *parse_rfc3339("2024-03-05T01:02:03Z");
    // The fraction shows both time forms: whole seconds are written without one, and .250 is
    // written with three digits.
    const auto frac = *parse_rfc3339("2024-03-05T01:02:03.250Z");
    // Durations go in as milliseconds and come out as fractional seconds: 60'000 becomes 60.0 and
    // 20'500 becomes 20.5.
    auto segments = nlohmann::json::array({relay_segment_entry("a/seg-1.mp4", 10, start, 60'000),
                                           relay_segment_entry("空.mp4", 0, frac, 20'500)});
    EXPECT_EQ(relay_frame_text(relay_stream_meta("a/seg-1.mp4", 10, segments)),
              R"({"file_name":"a/seg-1.mp4","mime":"video/mp4","mime_type":"video/mp4",)"
              R"("segments":[{"bytes":10,"duration_sec":60.0,"file_name":"a/seg-1.mp4",)"
              R"("start_at":"2024-03-05T01:02:03+00:00"},{"bytes":0,"duration_sec":20.5,)"
              R"("file_name":"空.mp4","start_at":"2024-03-05T01:02:03.250+00:00"}],)"
              R"("total_bytes":10,"type":"meta"})");
    // A download's meta frame carries neither the segment list nor the second "mime" key of the
    // stream's frame.
    EXPECT_EQ(relay_frame_text(relay_download_meta("e.zip", 0)),
              R"({"file_name":"e.zip","mime_type":"video/mp4","total_bytes":0,"type":"meta"})");
    EXPECT_EQ(relay_frame_text(relay_end_frame("eof")), R"({"reason":"eof","type":"end"})");
    EXPECT_EQ(relay_frame_text(relay_end_frame("session_timeout")),
              R"({"reason":"session_timeout","type":"end"})");
    EXPECT_EQ(relay_frame_text(relay_error_frame()),
              R"({"code":"file_missing","message":"这段时间的录像已经不在了","type":"error"})");
    // A name that is not UTF-8 still makes a frame.
    EXPECT_EQ(relay_frame_text(relay_download_meta("\xff.mp4", 1)),
              "{\"file_name\":\"\xEF\xBF\xBD.mp4\",\"mime_type\":\"video/mp4\",\"total_bytes\":1,"
              "\"type\":\"meta\"}");
}

}  // namespace
}  // namespace plenwarth
