// The machine-API client against the fake cloud over HTTPS: headers and
// proofs, the endpoint bodies and what their receipts give, receipts judged
// on the wire, header values it must not send, its time limit, and the
// presigned storage addresses.
#include "cloud/machine_api.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "fakecloud/fake_cloud.hpp"
#include "fakecloud/fake_machine_api.hpp"
#include "support/core/temp_dir.hpp"

namespace plenwarth::cloud {
namespace {

using nlohmann::json;
using test::FakeCloud;
using test::FakeMachineApi;
using test::FakeRequest;
using test::FakeResponse;
using test::Fault;

constexpr const char* kKey = "machine-anon-key-9d1e";
constexpr const char* kRow = "hub-row-7";

// Each test gets its own fake cloud, which accepts kKey together with kRow. Tests build clients
// through section() and api(), then read back what arrived through last().
class MachineApiTest : public ::testing::Test {
protected:
    MachineApiTest() : fake_(cloud_.machine_api()) {
        // The defaults of section() are this same pair, so a test gets a refused login just by
        // passing another row or key.
        cloud_.set_credentials({.key = kKey, .hub_row_id = kRow});
    }

    CloudSection section(std::string row = kRow, std::string key = kKey) const {
        return cloud_.section(
            {.key = std::move(key), .hub_row_id = std::move(row), .api_base = true});
    }
    // The result is dereferenced even after a failed expectation, so this relies on from_cloud
    // accepting the section.
    MachineApi api(std::chrono::milliseconds timeout = kMachineApiTimeout) const {
        auto a = MachineApi::from_cloud(section(), std::nullopt, timeout);
        EXPECT_TRUE(a);
        return *a;
    }
    // The newest request for the path, so call it right after the request under test. With none
    // recorded the expectation fails and an empty request lets the test run on.
    FakeRequest last(std::string_view path) const {
        auto r = fake_.requests(path);
        EXPECT_FALSE(r.empty()) << path;
        return r.empty() ? FakeRequest{} : r.back();
    }

    // Members are built in the order declared: the CA variable is set before the cloud exists and
    // is still there when the cloud is destroyed.
    test::ScopedEnv ca_{"SSL_CERT_FILE", FakeCloud::ca_file().string()};
    FakeCloud cloud_;
    // A reference to an object obtained from cloud_, so it has to stay declared after it.
    FakeMachineApi& fake_;
};

TEST_F(MachineApiTest, HeadersAndProofsPerPrimitive) {
    // Routed by POST and by GET.
    const std::string path = "/api/wms/dezi-zidado/sessions/live/signal";
    // `proof` is what the client is given and `proof_sent` what must arrive; no value in
    // `proof_sent` means that the header must be absent, not empty.
    struct Case {
        const char* why;
        std::function<Result<json>(const MachineApi&)> call;
        std::optional<std::string> proof;
        const char* method;
        bool content_type;
        std::optional<std::string> proof_sent;
    };
    // All but the first case hold a proof, so they show which primitive sends it. A proof of
    // blanks counts as none: the request still goes out, without the header.
    const std::vector<Case> cases = {
        {"post_json",
         [&](auto& a) {
             return a.post_json(path, json{{"b", 1}});
         },
         std::nullopt, "POST", true, std::nullopt},
        {"post_json never sends a proof",
         [&](auto& a) {
             return a.post_json(path, json{{"b", 1}});
         },
         "proof-1", "POST", true, std::nullopt},
        {"device-proved post sends the proof",
         [&](auto& a) {
             return a.post_json_device_proved(path, json{{"b", 1}});
         },
         "proof-1", "POST", true, "proof-1"},
        {"device-proved post without a proof sends none",
         [&](auto& a) {
             return a.post_json_device_proved(path, json{{"b", 1}});
         },
         "   ", "POST", true, std::nullopt},
        {"get has no content type and never a proof",
         [&](auto& a) { return a.get_json(path + "?sessionId=s%201&after=3"); }, "proof-1", "GET",
         false, std::nullopt},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.why);
        // A new client for each case keeps one case's proof out of the next.
        const MachineApi a = api().with_device_proof(tc.proof);
        auto r = tc.call(a);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ((*r)["ok"], true);
        // The bare path finds the GET as well, although its call adds a query.
        const FakeRequest req = last(path);
        EXPECT_EQ(req.method, tc.method);
        EXPECT_EQ(req.header("authorization"), std::string("Bearer ") + kKey);
        EXPECT_EQ(req.header("x-hub-id"), kRow);
        // This compares presence, so the GET fails here if it carries a content type at all.
        EXPECT_EQ(req.header("content-type").has_value(), tc.content_type);
        if (tc.content_type) {
            EXPECT_EQ(req.header("content-type"), "application/json");
        }
        // Both sides are optionals, so this one line covers the right value and the absent header.
        EXPECT_EQ(req.header("x-hub-device-proof"), tc.proof_sent);
        EXPECT_EQ(req.header("apikey"), std::nullopt);
    }
}

// Reads and uploads to presigned addresses go out on one kept connection;
// posts open their own, so a connection the server closed meanwhile never
// makes one go out twice.
TEST_F(MachineApiTest, IdempotentRequestsShareAKeptConnectionAndPostsOpenTheirOwn) {
    const std::string path = "/api/wms/dezi-zidado/sessions/live/signal";
    const MachineApi a = api();
    // Counting starts here: three reads and two uploads share 1 connection, then three posts add
    // one each, which gives 4.
    cloud_.reset_traffic();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(a.get_json(path + "?sessionId=s1"));
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(a.put_bytes(fake_.presigned_url("k1.jpg"), "JPEG\xff\xd8", "image/jpeg"));
    EXPECT_EQ(cloud_.traffic().tls_connections, 1U);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(a.post_json(path, json{{"b", i}}));
    EXPECT_EQ(cloud_.traffic().tls_connections, 4U);
    // This client is a new object and the count still stays at 4, so the kept connection is shared
    // between clients and does not belong to one of them.
    ASSERT_TRUE(api().get_json(path + "?sessionId=s2")) << "a client made later keeps using it";
    EXPECT_EQ(cloud_.traffic().tls_connections, 4U);
}
// Bodies are mostly compared as text, which pins the order of the keys and the difference between
// a null member and an absent one.
TEST_F(MachineApiTest, EndpointBodiesAndWhatTheirReceiptsGive) {
    const MachineApi a = api().with_device_proof("p");
    // live_status: only the members given; keys in byte order.
    ASSERT_TRUE(a.live_status("s1", "streaming", std::nullopt, std::nullopt, std::nullopt));
    EXPECT_EQ(last(kLiveStatusPath).body, R"({"sessionId":"s1","status":"streaming"})");
    // The largest unsigned 64-bit number: passing it through a signed integer or a double would
    // change the digits in the body.
    ASSERT_TRUE(a.live_status("s1", "failed", "boom", 18446744073709551615ull, "relay"));
    EXPECT_EQ(
        last(kLiveStatusPath).body,
        R"({"bytesSent":18446744073709551615,"error":"boom","icePath":"relay","sessionId":"s1","status":"failed"})");
    // The client holds the proof "p", yet live_status goes out without it; the vision_live calls
    // below do send it.
    EXPECT_EQ(last(kLiveStatusPath).header("x-hub-device-proof"), std::nullopt);

    // vision_live_list: ids always an array; sessions only when an array.
    struct ListCase {
        const char* why;
        std::vector<std::string> ids;
        FakeResponse reply;
        std::size_t sessions;
    };
    // A `sessions` member that is missing, null or an object gives an empty list and no error. The
    // elements are not checked for shape, so the bare 7 counts and the last case gives 2.
    const std::vector<ListCase> lists = {
        {"no ids, no sessions key", {}, FakeMachineApi::receipt(), 0},
        {"null sessions", {"a"}, FakeMachineApi::receipt({{"sessions", nullptr}}), 0},
        {"sessions an object", {"a"}, FakeMachineApi::receipt({{"sessions", {{"x", 1}}}}), 0},
        {"two sessions of any shape",
         {"a", "b"},
         FakeMachineApi::receipt({{"sessions", json::array({{{"id", "a"}}, 7})}}),
         2},
    };
    for (const auto& tc : lists) {
        SCOPED_TRACE(tc.why);
        // The reply has to be scripted before the call that is to receive it.
        fake_.script(kVisionLiveListPath, {tc.reply});
        auto r = a.vision_live_list(tc.ids);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->size(), tc.sessions);
        const FakeRequest req = last(kVisionLiveListPath);
        // An empty list of ids must arrive as [] and not as null or a missing member.
        EXPECT_EQ(req.json(), (json{{"ids", tc.ids.empty() ? json::array() : json(tc.ids)}}));
        EXPECT_EQ(req.header("x-hub-device-proof"), "p");
    }

    // vision_live_status: the two codes as null when absent, fail_detail only when given.
    ASSERT_TRUE(a.vision_live_status("s2", "ended", std::nullopt, std::nullopt, std::nullopt));
    EXPECT_EQ(last(kVisionLiveStatusPath).body,
              R"({"end_reason":null,"fail_code":null,"outcome":"ended","session_id":"s2"})");
    // The detail is given with "z" before "a" and arrives sorted, as nlohmann's default object
    // keeps its keys in order.
    ASSERT_TRUE(a.vision_live_status("s2", "failed", "E1", "timeout", json{{"z", 1}, {"a", 2}}));
    EXPECT_EQ(
        last(kVisionLiveStatusPath).body,
        R"({"end_reason":"timeout","fail_code":"E1","fail_detail":{"a":2,"z":1},"outcome":"failed","session_id":"s2"})");
    EXPECT_EQ(last(kVisionLiveStatusPath).header("x-hub-device-proof"), "p");

    // sign_keyframe_downloads: the items as records, all or nothing.
    const json item = {
        {"keyframeId", "k1"}, {"objectKey", "o/k1.jpg"}, {"downloadUrl", "https://s/k1"}};
    struct SignCase {
        const char* why;
        FakeResponse reply;
        std::optional<std::size_t> items;  // nothing: fails with the text below
        std::string error;
    };
    // Unlike `sessions` above, missing `items` is an error here, while an empty array is a valid
    // answer. One item without its objectKey discards the complete one before it.
    const std::vector<SignCase> signs = {
        {"an empty items array", FakeMachineApi::receipt({{"items", json::array()}}), 0u, ""},
        {"two items", FakeMachineApi::receipt({{"items", json::array({item, item})}}), 2u, ""},
        {"no items", FakeMachineApi::receipt(), std::nullopt,
         "快照图下载签发响应解析失败：invalid type: null, expected a sequence"},
        {"one bad item fails all",
         FakeMachineApi::receipt({{"items", json::array({item, {{"keyframeId", "k2"}}})}}),
         std::nullopt, "快照图下载签发响应解析失败：missing field `objectKey`"},
        {"a refused receipt is passed on", FakeMachineApi::receipt({{"ok", false}}), std::nullopt,
         "机器通道回执异常："},
    };
    for (const auto& tc : signs) {
        SCOPED_TRACE(tc.why);
        fake_.script(kSignKeyframeDownloadsPath, {tc.reply});
        auto r = a.sign_keyframe_downloads("w 1");
        // The body is checked ahead of the result, so the failing cases cover it too.
        EXPECT_EQ(last(kSignKeyframeDownloadsPath).body, R"({"windowId":"w 1"})");
        if (tc.items) {
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(r->size(), *tc.items);
            continue;
        }
        ASSERT_FALSE(r);
        // Compared as a start, because the message for a refused receipt goes on after the colon.
        EXPECT_TRUE(r.error().starts_with(tc.error)) << r.error();
    }
}

// Each case makes one post to the same route, with the fault deciding what the client gets to see.
// The cases tell apart a bad status, a bad receipt, an unreadable body and no answer in time.
TEST_F(MachineApiTest, ReceiptsOnTheWireAndTheTimeLimit) {
    const std::string path(kSegmentsReconcilePath);
    const std::string route = "POST " + path;
    struct Case {
        const char* why;
        Fault fault;
        std::chrono::milliseconds timeout;
        std::string error;  // "" for success; a start when it ends with "："
    };
    // The late head is held back for 1500 ms against this limit of 1000 ms, so the client gives up
    // half a second before it would come.
    const std::chrono::milliseconds full = kMachineApiTimeout, short_limit{1000};
    // A receipt passes only with the JSON value true: the text "true" and the number 1 are
    // refused. The status is judged first, so a 403 fails even with ok true. Of an error body 200
    // characters are kept: 300 times "e" comes back as 200.
    const std::vector<Case> cases = {
        {"ok true", {}, full, ""},
        {"ok as a text", {.body = R"({"ok":"true"})"}, full, R"(机器通道回执异常：{"ok":"true"})"},
        {"ok as 1", {.body = R"({"ok":1})"}, full, R"(机器通道回执异常：{"ok":1})"},
        {"an empty object", {.body = "{}"}, full, "机器通道回执异常：{}"},
        {"an empty body", {.body = ""}, full, "机器通道响应解析失败："},
        {"403 with ok true",
         {.status = 403, .body = R"({"ok":true})"},
         full,
         R"(机器通道被拒 403 Forbidden：{"ok":true})"},
        {"a 500 body cut to 200 characters",
         {.status = 500, .body = std::string(300, 'e')},
         full,
         "机器通道被拒 500 Internal Server Error：" + std::string(200, 'e')},
        {"no answer", {.drop = true}, full, "机器通道请求失败："},
        {"a head later than the limit",
         {.delay = std::chrono::milliseconds(1500)},
         short_limit,
         "机器通道请求失败："},
        {"a body cut short",
         {.body = R"({"ok":true,"pad":")" + std::string(4000, 'x') + "\"}", .truncate_body = true},
         full,
         "机器通道响应读取失败："},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.why);
        // The fault must be in place before the post and is cleared right after it, so that no
        // case sees the one before.
        cloud_.set_fault(route, tc.fault);
        auto r = api(tc.timeout).post_json(path, json{{"deleted", json::array()}});
        cloud_.clear_faults();
        if (tc.error.empty()) {
            ASSERT_TRUE(r) << r.error();
            continue;
        }
        ASSERT_FALSE(r);
        // The full-width colon at the end marks messages whose remainder comes from the parser or
        // the transport; those are compared by their start, the others in full.
        if (tc.error.ends_with("："))
            EXPECT_TRUE(r.error().starts_with(tc.error)) << r.error();
        else
            EXPECT_EQ(r.error(), tc.error);
        // The message must not contain the key, whichever way the request failed.
        EXPECT_EQ(r.error().find(kKey), std::string::npos);
    }
    // The wrong key or row: the service's 401.
    for (auto [row, key] : {std::pair{kRow, "other-key"}, std::pair{"other-row", kKey}}) {
        auto a = MachineApi::from_cloud(section(row, key), std::nullopt);
        ASSERT_TRUE(a);
        auto r = a->post_json(path, json::object());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), R"(机器通道被拒 401 Unauthorized：{"ok":false})");
    }
}

// A value that cannot stand in a header is reported when a request is made: building the client
// succeeds, and nothing goes out.
TEST_F(MachineApiTest, HeaderValuesItMayNotSendFailUnsent) {
    struct Case {
        const char* why;
        std::string row;
        std::string key;
        std::optional<std::string> proof;
        std::string error;
    };
    // A line break inside a value would end the header and start another one, as the "x-evil" text
    // would. DEL is a control character and is refused like the line breaks. The message names the
    // kind of header but not its value.
    const std::vector<Case> cases = {
        {"a stored row id with a header injection", "row\r\nx-evil: 1", kKey, std::nullopt,
         "机器通道请求失败：Hub 行 id 头非法"},
        {"a key with a line break", kRow, "key\nmore", std::nullopt,
         "机器通道请求失败：通道凭证头非法"},
        {"a key with DEL", kRow, "key\x7f", std::nullopt, "机器通道请求失败：通道凭证头非法"},
        {"a proof with a line break", kRow, kKey, "proof\r\nx: y",
         "机器通道请求失败：设备自证头非法"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.why);
        auto a = MachineApi::from_cloud(section(tc.row, tc.key), std::nullopt);
        ASSERT_TRUE(a);
        const MachineApi with_proof = a->with_device_proof(tc.proof);
        // This primitive sends all three headers, so one call can meet a bad row, key or proof.
        auto posted = with_proof.post_json_device_proved(kKeyframesSignPath, json::object());
        ASSERT_FALSE(posted);
        EXPECT_EQ(posted.error(), tc.error);
        // A bad row or key also stops a plain read, since those two headers go with every
        // primitive; a bad proof stops only the calls that send it.
        if (!tc.proof) {
            auto got = with_proof.get_json(kKeyframesSignPath);
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error(), tc.error);
        } else {
            // A proof that is not sent is not looked at.
            EXPECT_TRUE(with_proof.post_json(kKeyframesSignPath, json::object()));
        }
    }
    // Three cases make two refused calls each and the last makes one, seven in all; the eighth
    // call, the plain post, is the one counted here.
    EXPECT_EQ(fake_.requests().size(), 1u);  // only the call without the proof
}

TEST_F(MachineApiTest, PresignedAddressesTakeNoStationHeader) {
    // Key, row and proof are all set on this client, so any of them that slipped into a storage
    // request would show up below.
    const MachineApi a = api().with_device_proof("p");
    ASSERT_TRUE(a.put_bytes(fake_.presigned_url("k1.jpg"), "JPEG\xff\xd8", "image/jpeg"));
    // The bytes ff d8 are not valid UTF-8, so the content has to pass through as raw bytes in both
    // directions.
    EXPECT_EQ(fake_.presigned("k1.jpg"), "JPEG\xff\xd8");
    EXPECT_EQ(fake_.presigned_content_type("k1.jpg"), "image/jpeg");
    auto got = a.get_presigned_bytes(fake_.presigned_url("k1.jpg"));
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, "JPEG\xff\xd8");
    // The list holds the upload and the download made above, so both are checked.
    for (const auto& r : fake_.presigned_requests()) {
        for (const auto& [name, value] : r.headers) {
            EXPECT_NE(name, "authorization");
            EXPECT_NE(name, "apikey");
            EXPECT_FALSE(name.starts_with("x-hub-")) << name;
        }
    }

    // Failures of the download.
    cloud_.route("GET", "/bounce", [&](const FakeRequest&, const test::RouteParams&) {
        // The redirect leads to an object that exists: a client that followed it would succeed
        // instead of reporting 302.
        return FakeResponse{302, "", "text/plain", {{"Location", fake_.presigned_url("k1.jpg")}}};
    });
    const std::string port = std::to_string(cloud_.port());
    struct GetCase {
        const char* why;
        std::string url;
        Fault fault;
        // The message together with the HTTP status. The status is missing when no answer came,
        // but present when the answer began and its body then broke off, as in the case with 200.
        PresignedGetFailure failure;
    };
    // The plain http address and the one with user information fail with the same text as a broken
    // network, and so does a text that is no address.
    const std::vector<GetCase> gets = {
        {"404", fake_.presigned_url("missing.jpg"), {}, {"快照图拉取被拒（HTTP 404）", 404}},
        {"no answer",
         fake_.presigned_url("k1.jpg"),
         {.drop = true},
         {"快照图拉取请求失败（网络异常）", std::nullopt}},
        {"a body cut short",
         fake_.presigned_url("k1.jpg"),
         {.status = 200, .body = std::string(4000, 'j'), .truncate_body = true},
         {"快照图拉取响应读取失败", 200}},
        {"a redirect is not followed",
         cloud_.base_url() + "/bounce",
         {},
         {"快照图拉取被拒（HTTP 302）", 302}},
        {"plain http to another host",
         "http://store.example/k1.jpg",
         {},
         {"快照图拉取请求失败（网络异常）", std::nullopt}},
        {"user information",
         "https://u:p@127.0.0.1:" + port + "/presigned/k1.jpg",
         {},
         {"快照图拉取请求失败（网络异常）", std::nullopt}},
        {"not an address", "k1.jpg", {}, {"快照图拉取请求失败（网络异常）", std::nullopt}},
    };
    for (const auto& tc : gets) {
        SCOPED_TRACE(tc.why);
        // Taken anew for each case, because some of them do reach the store.
        const auto sent = fake_.presigned_requests().size();
        cloud_.set_fault("GET /presigned/{key}", tc.fault);
        auto r = a.get_presigned_bytes(tc.url);
        cloud_.clear_faults();
        ASSERT_FALSE(r);
        // The whole message is compared, so an address that got into it would fail the case.
        EXPECT_EQ(r.error(), tc.failure);
        // An empty key gives the common start of the store's addresses. The address with user
        // information does not match it, so it too must leave the store untouched, and so must the
        // redirect.
        if (!tc.url.starts_with(fake_.presigned_url(""))) {
            EXPECT_EQ(fake_.presigned_requests().size(), sent);  // nothing reached the store
        }
    }

    // Failures of the upload.
    struct PutCase {
        const char* why;
        std::string url;
        Fault fault;
        std::string error;  // a start when it ends with "："
    };
    // Everything before the "@" in the last address is user information; its host is
    // store.example, not loopback.
    const std::vector<PutCase> puts = {
        {"413 with a long body",
         fake_.presigned_url("k2.jpg"),
         {.status = 413, .body = std::string(300, 'z')},
         "快照直传被拒 413 Payload Too Large：" + std::string(200, 'z')},
        {"no answer", fake_.presigned_url("k2.jpg"), {.drop = true}, "快照直传失败："},
        {"plain http to another host", "http://store.example/k2.jpg", {}, "快照直传失败："},
        {"user information", "https://127.0.0.1@store.example/k2.jpg", {}, "快照直传失败："},
    };
    const auto sent_before = fake_.presigned_requests().size();
    std::size_t reached = 0;
    for (const auto& tc : puts) {
        SCOPED_TRACE(tc.why);
        cloud_.set_fault("PUT /presigned/{key}", tc.fault);
        // The upload is a single byte, as what is tested is the failure and not the content.
        auto r = a.put_bytes(tc.url, "x", "image/jpeg");
        cloud_.clear_faults();
        ASSERT_FALSE(r);
        if (tc.error.ends_with("："))
            EXPECT_TRUE(r.error().starts_with(tc.error)) << r.error();
        else
            EXPECT_EQ(r.error(), tc.error);
        // Counts the cases aimed at the fake cloud, which are the first two.
        if (tc.url.starts_with(cloud_.base_url())) ++reached;
    }
    // Two cases reach the cloud, so the bound is 4 requests. It is an upper limit because an
    // upload that got no answer may be sent a second time on its own.
    EXPECT_LE(fake_.presigned_requests().size() - sent_before, reached * 2);  // a resend at most
}

}  // namespace
}  // namespace plenwarth::cloud
