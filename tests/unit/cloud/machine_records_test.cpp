// The machine API's receipt records read from JSON: required and optional
// keys, null, wrong types, the array form and lists read as a whole.
#include "cloud/machine_records.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "packvideo/dezizidado/records.hpp"

namespace plenwarth::cloud {
namespace {

using nlohmann::json;

// What one reader makes of a value: the error, or a check of the record.
struct Outcome {
    // Stays false unless a reader succeeds; error then remains empty.
    bool ok = false;
    std::string error;
};

// Runs the reader once and turns its result into an Outcome. The check runs only on a record that
// was read, and passing {} skips it. R is named by the caller because it cannot be deduced from a
// lambda, which is converted to the std::function here. Expectations failing inside a check are
// reported directly by GoogleTest and do not change the Outcome.
template <class R>
Outcome read_one(const json& j, const std::function<void(const R&)>& check) {
    auto r = read_record<R>(j);
    if (!r) return {false, r.error()};
    if (check) check(*r);
    return {true, {}};
}

// The counterpart of read_one for a whole list: the check sees either the complete vector or, when
// the list was refused, nothing.
template <class R>
Outcome read_list(const json& j, const std::function<void(const std::vector<R>&)>& check) {
    auto r = read_record_list<R>(j);
    if (!r) return {false, r.error()};
    if (check) check(*r);
    return {true, {}};
}

const json kWatermark = {{"text", "仅供查验"}};

// Holds just the four keys a session cannot do without, so that removing one of them tests that
// key alone. The id can be chosen to tell sessions in a list apart.
json minimal_session(std::string id = "s1") {
    return {{"session_id", std::move(id)},
            {"window_id", "w1"},
            {"watermark", kWatermark},
            {"expires_at", "2026-05-01T00:00:00Z"}};
}

// The value is taken by copy, so the caller's JSON stays as it was and calls can be nested. An
// existing key is overwritten.
json with(json j, const std::string& key, json value) {
    j[key] = std::move(value);
    return j;
}

// Also works on a copy; erasing a key that is not there changes nothing.
json without(json j, const std::string& key) {
    j.erase(key);
    return j;
}

TEST(MachineRecords, ObjectsAndArraysFollowTheWireRules) {
    struct Case {
        const char* why;
        // Reading is deferred to the loop, so that failures inside a check carry the trace with
        // the case's name.
        std::function<Outcome()> read;
        bool ok;
        std::string error_part;  // a part of the reader's text, when it fails
    };
    // A complete relay; one case below takes hub_token out of it, another uses it whole.
    const json relay = {{"url", "wss://relay.test/x"},
                        {"hub_token", "tok"},
                        {"expires_at", "2026-05-01T00:00:00Z"}};
    // The lambdas capture relay by reference, which is valid because they are called within this
    // same test body.
    const std::vector<Case> cases = {
        // ---- ClaimedSession
        {"a session with only its required keys reads, the rest absent",
         [&] {
             return read_one<ClaimedSession>(minimal_session(), [](const ClaimedSession& s) {
                 EXPECT_EQ(s.session_id, "s1");
                 EXPECT_EQ(s.window_id, "w1");
                 EXPECT_EQ(s.watermark.text, "仅供查验");
                 EXPECT_EQ(s.expires_at, "2026-05-01T00:00:00Z");
                 // Absent optional keys give no value rather than an empty text.
                 EXPECT_EQ(s.mode, std::nullopt);
                 EXPECT_EQ(s.relay, std::nullopt);
                 EXPECT_EQ(s.shipment_no, std::nullopt);
             });
         },
         true, ""},
        {"a session without its watermark fails",
         [&] { return read_one<ClaimedSession>(without(minimal_session(), "watermark"), {}); },
         false, "missing field `watermark`"},
        {"a null relay is no relay",
         [&] {
             // For an optional record, null means the same as leaving the key out.
             return read_one<ClaimedSession>(
                 with(minimal_session(), "relay", nullptr),
                 [](const ClaimedSession& s) { EXPECT_EQ(s.relay, std::nullopt); });
         },
         true, ""},
        {"a relay without hub_token fails the whole session",
         [&] {
             // An optional part that is present must be complete. The fault is not softened into a
             // missing relay but refuses the session around it.
             return read_one<ClaimedSession>(
                 with(minimal_session(), "relay", without(relay, "hub_token")), {});
         },
         false, "missing field `hub_token`"},
        {"a full relay and optional texts are kept as sent",
         [&] {
             json j = with(with(minimal_session(), "relay", relay), "event_at",
                           "2026-04-30T23:00:00+08:00");
             j["mode"] = "download";
             // Unknown keys are passed over, whatever they hold, so a sender may add keys without
             // breaking this reader.
             j["unknown_key"] = {{"ignored", true}};
             return read_one<ClaimedSession>(j, [](const ClaimedSession& s) {
                 ASSERT_TRUE(s.relay);
                 EXPECT_EQ(s.relay->hub_token, "tok");
                 // The offset +08:00 is still there: times are kept as texts and not converted.
                 EXPECT_EQ(s.event_at, "2026-04-30T23:00:00+08:00");
                 EXPECT_EQ(s.mode, "download");
             });
         },
         true, ""},
        {"a mode given as a number fails although mode is optional",
         [&] { return read_one<ClaimedSession>(with(minimal_session(), "mode", 3), {}); }, false,
         "invalid type"},
        {"a watermark given as a text fails",
         [&] { return read_one<ClaimedSession>(with(minimal_session(), "watermark", "x"), {}); },
         false, "expected struct B3Watermark"},
        {"keys match case-sensitively",
         [&] {
             // The value is present under another spelling, so only the case of the letters can
             // cause the failure.
             json j = without(minimal_session(), "session_id");
             j["Session_Id"] = "s1";
             return read_one<ClaimedSession>(j, {});
         },
         false, "missing field `session_id`"},
        {"the array form in declaration order reads",
         [&] {
             // In the array form the position decides the field, so all 15 places must be filled
             // up to expires_at, with null for absent optional ones. Place 0 is the session id, 3
             // the window id, 12 the watermark and 14 the expiry. The watermark is itself given as
             // an array of one, which shows that the form also works for nested records. Moving a
             // field in the declaration would shift these places.
             json a = json::array({"s1", nullptr, nullptr, "w1", nullptr, nullptr, nullptr, nullptr,
                                   nullptr, nullptr, nullptr, nullptr, json::array({"wm"}), nullptr,
                                   "2026-05-01T00:00:00Z"});
             return read_one<ClaimedSession>(a, [](const ClaimedSession& s) {
                 EXPECT_EQ(s.watermark.text, "wm");
                 EXPECT_EQ(s.expires_at, "2026-05-01T00:00:00Z");
             });
         },
         true, ""},
        {"an array form short of its required last field fails",
         [&] {
             // Four elements fill only places 0 to 3, and the message names the number received.
             return read_one<ClaimedSession>(json::array({"s1", nullptr, nullptr, "w1"}), {});
         },
         false, "invalid length 4"},
        {"a session that is a text fails", [&] { return read_one<ClaimedSession>("s1", {}); },
         false, "expected struct ClaimedSession"},
        {"a list of three sessions whose second lacks expires_at fails as a whole",
         [&] {
             // The good first and third sessions do not come through: one bad element refuses the
             // list, so a caller never gets a partial one.
             return read_list<ClaimedSession>(
                 json::array({minimal_session("a"), without(minimal_session("b"), "expires_at"),
                              minimal_session("c")}),
                 {});
         },
         false, "missing field `expires_at`"},
        {"a list of good sessions keeps their order",
         [&] {
             return read_list<ClaimedSession>(
                 json::array({minimal_session("a"), minimal_session("b")}),
                 [](const std::vector<ClaimedSession>& v) {
                     // An assertion, not an expectation, because v[1] must not be read in a
                     // shorter list.
                     ASSERT_EQ(v.size(), 2u);
                     EXPECT_EQ(v[1].session_id, "b");
                 });
         },
         true, ""},
        {"a list that is an object fails",
         [&] { return read_list<ClaimedSession>(minimal_session(), {}); }, false,
         "expected a sequence"},
        // ---- ClaimedLiveSession
        {"a live session with an empty ice_servers array reads",
         [&] {
             return read_one<ClaimedLiveSession>(
                 {{"session_id", "l1"}, {"expires_at", "t"}, {"ice_servers", json::array()}},
                 [](const ClaimedLiveSession& s) { EXPECT_TRUE(s.ice_servers.empty()); });
         },
         true, ""},
        {"a live session without ice_servers reads with an empty list",
         [&] {
             // Leaving ice_servers out is allowed and gives an empty list, the same as sending an
             // empty array.
             return read_one<ClaimedLiveSession>(
                 {{"session_id", "l1"}, {"expires_at", "t"}, {"camera_id", "c1"}},
                 [](const ClaimedLiveSession& s) {
                     EXPECT_TRUE(s.ice_servers.empty());
                     EXPECT_EQ(s.camera_id, "c1");
                     EXPECT_EQ(s.station_id, std::nullopt);
                 });
         },
         true, ""},
        {"a null ice_servers is the wrong type",
         [&] {
             // Null differs from a missing key here. The default stands in only for absence, and
             // null is not a sequence, unlike the null relay above, which reads as no relay.
             return read_one<ClaimedLiveSession>(
                 {{"session_id", "l1"}, {"expires_at", "t"}, {"ice_servers", nullptr}}, {});
         },
         false, "invalid type: null"},
        {"ice servers are kept as the raw values sent",
         [&] {
             // An object, a text and a number stand side by side to show that the elements are not
             // checked or converted.
             json ice = json::array({{{"urls", "stun:x"}}, "turn:y", 5});
             return read_one<ClaimedLiveSession>(
                 {{"session_id", "l1"}, {"expires_at", "t"}, {"ice_servers", ice}},
                 [](const ClaimedLiveSession& s) {
                     ASSERT_EQ(s.ice_servers.size(), 3u);
                     EXPECT_EQ(s.ice_servers[0]["urls"], "stun:x");
                     EXPECT_EQ(s.ice_servers[2], 5);
                 });
         },
         true, ""},
        {"a live session array may leave off its last, defaulted field",
         [&] {
             // The fields run id, camera, station, expiry, ice servers. Four elements reach the
             // expiry, and the fifth place falls back to an empty list.
             return read_one<ClaimedLiveSession>(json::array({"l1", nullptr, "st", "t"}),
                                                 [](const ClaimedLiveSession& s) {
                                                     EXPECT_EQ(s.station_id, "st");
                                                     EXPECT_TRUE(s.ice_servers.empty());
                                                 });
         },
         true, ""},
        {"a live session array longer than its fields fails",
         [&] {
             // Five fields are known, so a sixth element is an error, whereas an unknown key in an
             // object is ignored.
             return read_one<ClaimedLiveSession>(
                 json::array({"l1", nullptr, nullptr, "t", json::array(), "extra"}), {});
         },
         false, "invalid length 6"},
        // ---- KeyframeDownloadItem
        {"a keyframe item without expiresAt reads",
         [&] {
             // The keys on the wire are in camel case although the members of the record are in
             // snake case.
             return read_one<KeyframeDownloadItem>(
                 {{"keyframeId", "k1"}, {"objectKey", "o/k1.jpg"}, {"downloadUrl", "https://s/k1"}},
                 [](const KeyframeDownloadItem& i) {
                     EXPECT_EQ(i.keyframe_id, "k1");
                     EXPECT_EQ(i.download_url, "https://s/k1");
                     EXPECT_EQ(i.expires_at, std::nullopt);
                 });
         },
         true, ""},
        {"a keyframe id in snake case is a missing keyframeId",
         [&] {
             // The other two keys are right, so the error can only come from the spelling of the
             // first one, which is ignored as unknown and then found missing.
             return read_one<KeyframeDownloadItem>(
                 {{"keyframe_id", "k1"}, {"objectKey", "o"}, {"downloadUrl", "https://s/k1"}}, {});
         },
         false, "missing field `keyframeId`"},
        {"a keyframe item array of three reads without expiresAt",
         [&] {
             // Only the last of the four places may be left off.
             return read_one<KeyframeDownloadItem>(
                 json::array({"k1", "o", "https://s/k1"}),
                 [](const KeyframeDownloadItem& i) { EXPECT_EQ(i.object_key, "o"); });
         },
         true, ""},
        {"an expiresAt given as a number fails",
         [&] {
             // Optional means that the key may be absent, not that its type is free; the message
             // quotes the number it found.
             return read_one<KeyframeDownloadItem>({{"keyframeId", "k1"},
                                                    {"objectKey", "o"},
                                                    {"downloadUrl", "u"},
                                                    {"expiresAt", 17}},
                                                   {});
         },
         false, "invalid type: integer `17`"},
        {"a null list is not a list", [&] { return read_list<KeyframeDownloadItem>(nullptr, {}); },
         false, "invalid type: null, expected a sequence"},
    };
    for (const auto& tc : cases) {
        // Names the case in each failure, including those raised inside the check lambdas.
        SCOPED_TRACE(tc.why);
        const Outcome out = tc.read();
        EXPECT_EQ(out.ok, tc.ok) << out.error;
        if (!tc.ok) {
            // Only a part is compared, since the reader's message may say more, such as the type
            // it expected.
            EXPECT_NE(out.error.find(tc.error_part), std::string::npos) << out.error;
        }
    }
}

}  // namespace
}  // namespace plenwarth::cloud
