// The machine-API client's pure parts: construction from the cloud section
// (base choice and its lines), proofs, the host for log lines, the receipt
// check and the identity headers.
#include "cloud/machine_api.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "config/api_base.hpp"
#include "config/brand_domains.hpp"
#include "support/core/log_capture.hpp"

namespace plenwarth::cloud {
namespace {

using nlohmann::json;

// The client's decisions before any network traffic are covered here. MachineApi::from_cloud turns
// a cloud section and an optional brand into a client, or into none when an identity value is
// missing, and logs when it has to replace the stored base. The last logged choice outlives the
// single call, so tests that count lines must first bring it to a known state. Answers run through
// machine_receipt, which gives either the JSON object or an error text, and the identity headers
// are refused as a whole if one value cannot be sent.
CloudSection section() {
    CloudSection c;
    c.supabase_url = "https://data.test";
    c.supabase_anon_key = "anon-key";
    c.organization_id = "org-1";
    c.hub_row_id = " row-1 ";  // kept as stored
    // The trailing slash is there on purpose: the expected base has none, which shows that the
    // address is normalised.
    c.api_base = "http://127.0.0.1:8443/";
    return c;
}

// A base that is valid in itself but belongs to another brand than the "trevolan" used in the
// cases, so only the brand comparison can refuse it.
std::string foreign_base() { return "https://wms." + std::string(*brand_domain("slatewing")); }

TEST(MachineApiFromCloud, ClientBaseAndLine) {
    const std::string fallback = *derive_machine_api_base();
    struct Case {
        const char* why;
        // Left empty, the section is used unchanged.
        std::function<void(CloudSection&)> change;
        std::optional<std::string> brand;
        std::optional<std::string> base;  // nothing: no client
        std::string line;                 // a part of the one line written, "" for none
    };
    // Two kinds of blank are told apart. A row id of spaces counts as missing, whereas a key of
    // one space is accepted and only an empty one stops the client. For the base, a missing or
    // blank value is logged at info and a refused or foreign one at warning; the foreign check
    // needs a brand to compare with.
    const std::vector<Case> cases = {
        {"a valid local base is taken, normalised", {}, "trevolan", "http://127.0.0.1:8443", ""},
        {"no row id: no client", [](CloudSection& c) { c.hub_row_id.reset(); }, std::nullopt,
         std::nullopt, ""},
        {"a row id of spaces: no client, although all else is set",
         [](CloudSection& c) { c.hub_row_id = "   "; }, std::nullopt, std::nullopt, ""},
        {"an empty key: no client", [](CloudSection& c) { c.supabase_anon_key.clear(); },
         std::nullopt, std::nullopt, ""},
        {"a key of one space is not empty", [](CloudSection& c) { c.supabase_anon_key = " "; },
         std::nullopt, "http://127.0.0.1:8443", ""},
        {"no api_base: the default, at info", [](CloudSection& c) { c.api_base.reset(); },
         "trevolan", fallback,
         "info dezizidado: 云端未下发 api_base，机器通道启用推导基址 " + fallback +
             "（品牌 trevolan）"},
        {"a blank api_base counts as none, without a brand",
         [](CloudSection& c) { c.api_base = " \t"; }, std::nullopt, fallback,
         "info dezizidado: 云端未下发 api_base，机器通道启用推导基址 " + fallback + "（品牌 -）"},
        {"a refused api_base: the default, naming only the host, lower-cased",
         [](CloudSection& c) { c.api_base = "https://user:pw@EVIL.Example:8443/api"; }, "trevolan",
         fallback,
         "warning dezizidado: 存量 api_base 未过校验（host evil.example），机器通道回落推导基址 " +
             fallback + "（品牌 trevolan）"},
        {"another brand's base: the default and one warning naming the stored host",
         [](CloudSection& c) { c.api_base = foreign_base(); }, "trevolan", fallback,
         "warning dezizidado: 存量 api_base 品牌与本 Hub 不一致（host wms." +
             std::string(*brand_domain("slatewing")) + "），机器通道回落推导基址 " + fallback +
             "（品牌 trevolan）"},
        {"another brand's base is fine without a brand",
         [](CloudSection& c) { c.api_base = foreign_base(); }, std::nullopt, foreign_base(), ""},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.why);
        CloudSection c = section();
        if (tc.change) tc.change(c);
        // Each case starts from another choice, so its own line is due.
        (void)MachineApi::from_cloud(section(), std::nullopt);
        // Capturing starts after the priming call above, so a line written by that call is not
        // counted for the case.
        test::LogCapture log;
        auto api = MachineApi::from_cloud(c, tc.brand);
        // A mismatch ends the test here, which makes the dereference of tc.base below valid
        // whenever there is a client.
        ASSERT_EQ(api.has_value(), tc.base.has_value());
        if (api) {
            EXPECT_EQ(api->base(), *tc.base);
            EXPECT_EQ(api->token(), c.supabase_anon_key);
            // The blanks around " row-1 " are still there: the id is tested for blankness but not
            // trimmed.
            EXPECT_EQ(api->hub_id(), *c.hub_row_id);
            EXPECT_EQ(api->device_proof(), std::nullopt);
            EXPECT_EQ(api->timeout(), kMachineApiTimeout);
        }
        // The front() of an empty list would be invalid, but GoogleTest evaluates the streamed
        // message only when the expectation fails.
        if (tc.line.empty())
            EXPECT_TRUE(log.lines().empty()) << log.lines().front();
        else
            EXPECT_EQ(log.lines(), std::vector<std::string>{tc.line});
    }
}

// Repeated calls with the same refused base must not flood the log, yet a return to an earlier
// problem has to be reported again. The sequence is good, refused five times, other twice, good,
// refused.
TEST(MachineApiFromCloud, ABaseChoiceLineIsWrittenOncePerChange) {
    CloudSection refused = section();
    refused.api_base = "https://evil.example";
    CloudSection other = section();
    other.api_base = "https://other.example";
    CloudSection good = section();
    (void)MachineApi::from_cloud(good, std::nullopt);
    // The good base above has already set the remembered choice, so the first refused call counts
    // as a change.
    test::LogCapture log;
    for (int round = 0; round < 5; ++round) ASSERT_TRUE(MachineApi::from_cloud(refused, {}));
    EXPECT_EQ(log.count("host evil.example"), 1u);
    ASSERT_TRUE(MachineApi::from_cloud(other, {}));  // another text: written
    ASSERT_TRUE(MachineApi::from_cloud(other, {}));
    EXPECT_EQ(log.count("host other.example"), 1u);
    ASSERT_TRUE(MachineApi::from_cloud(good, {}));  // back to a good base, then refused again
    ASSERT_TRUE(MachineApi::from_cloud(refused, {}));
    // The good base in between has replaced the remembered choice, so the same refused text is
    // news again.
    EXPECT_EQ(log.count("host evil.example"), 2u);
    // Two lines for evil.example and one for other.example; going back to the good base wrote
    // nothing.
    EXPECT_EQ(log.lines().size(), 3u);
}

TEST(MachineApi, DeviceProofIsSetOnlyWhenNotBlank) {
    auto api = *MachineApi::from_cloud(section(), std::nullopt);
    // Blankness is judged on the trimmed text, but the proof is kept with its blanks.
    EXPECT_EQ(api.with_device_proof(" proof ").device_proof(), " proof ");
    EXPECT_EQ(api.with_device_proof("  ").device_proof(), std::nullopt);
    EXPECT_EQ(api.with_device_proof(std::nullopt).device_proof(), std::nullopt);
    // An earlier proof is dropped either way.
    EXPECT_EQ(api.with_device_proof("a").with_device_proof("").device_proof(), std::nullopt);
    // The later proof replaces the earlier one instead of being joined to it.
    EXPECT_EQ(api.with_device_proof("a").with_device_proof("b").device_proof(), "b");
}

TEST(MachineApi, HostForLog) {
    // User information, port, path, query and fragment must all stay out of the log. With several
    // @ signs the host starts after the last one, so a@b@Host#frag gives host. For the address
    // with two "://" the first one ends the scheme, and the next colon and slash end the host,
    // leaving h1.example. Without a host a fixed placeholder is returned.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"https://user:pw@WMS.Example.COM:8443/api?x=1", "wms.example.com"},
        {"https:///path", "(无法解析)"},
        {"", "(无法解析)"},
        {"   ", "(无法解析)"},
        {"wms.example.com/x", "wms.example.com"},
        {"https://a@b@Host#frag", "host"},
        {"https://h1.example://h2.example/x", "h1.example"},
        {"http:// spaced.example :80", "spaced.example"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(api_base_host_for_log(in), out) << in;
}

// Builds a successful transfer, whatever the status: a 403 is still an HttpResponse here, and
// HttpError is kept for transport failures.
std::expected<HttpResponse, HttpError> reply(long status, std::string body) {
    HttpResponse r;
    r.status = status;
    r.body = std::move(body);
    return r;
}

TEST(MachineReceipt, OnlyABooleanTrueOkInA2xxObjectPasses) {
    // 19 characters before the padding, 400 of padding and 2 after it make 421, well over the
    // limit of 200.
    const std::string long_body = "{\"ok\":false,\"pad\":\"" + std::string(400, 'x') + "\"}";
    struct Case {
        const char* why;
        std::expected<HttpResponse, HttpError> reply;
        std::string error;  // "" for a receipt
    };
    // The status is judged before the body, so a 403 fails even with ok set to true. The two
    // transport failures get different texts: one carries status 0 because no head arrived, the
    // other 200 because only the body was lost.
    const std::vector<Case> cases = {
        {"ok true", reply(200, R"({"ok":true,"items":[]})"), ""},
        {"ok true with 201", reply(201, R"({"ok":true})"), ""},
        {"ok as a text", reply(200, R"({"ok":"true"})"), "机器通道回执异常：{\"ok\":\"true\"}"},
        {"ok as a number", reply(200, R"({"ok":1})"), "机器通道回执异常：{\"ok\":1}"},
        {"ok false", reply(200, R"({"ok":false})"), "机器通道回执异常：{\"ok\":false}"},
        {"an empty object", reply(200, "{}"), "机器通道回执异常：{}"},
        {"an array", reply(200, "[true]"), "机器通道回执异常：[true]"},
        {"the receipt text is cut at 200 characters", reply(200, long_body),
         "机器通道回执异常：" + long_body.substr(0, 200)},
        {"an empty body", reply(200, ""), "机器通道响应解析失败："},
        {"words", reply(200, "fine"), "机器通道响应解析失败："},
        {"403 with a good receipt", reply(403, R"({"ok":true})"),
         "机器通道被拒 403 Forbidden：{\"ok\":true}"},
        {"no answer", std::unexpected(HttpError{HttpError::Kind::Connect, "Couldn't connect", 0}),
         "机器通道请求失败：Couldn't connect"},
        {"the body failed after the head",
         std::unexpected(HttpError{HttpError::Kind::Timeout, "timed out", 200}),
         "机器通道响应读取失败：timed out"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.why);
        auto r = machine_receipt(tc.reply);
        if (tc.error.empty()) {
            // r.error() is read only when the assertion fails, which is when an error exists.
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ((*r)["ok"], true);
        } else {
            ASSERT_FALSE(r);
            EXPECT_TRUE(r.error().starts_with(tc.error)) << r.error();
            // Expected texts ending in the full-width colon are prefixes, as the parser's own
            // words follow. The others must match completely, which also proves that the cut at
            // 200 characters adds nothing.
            if (!tc.error.ends_with("：")) {
                EXPECT_EQ(r.error(), tc.error);
            }
        }
    }
}

TEST(MachineIdentityHeaders, ValuesAndRefusals) {
    // The proof header is left out altogether when there is no proof, rather than sent empty.
    EXPECT_EQ(*machine_identity_headers("k", "row", std::nullopt),
              (HttpHeaders{{"authorization", "Bearer k"}, {"x-hub-id", "row"}}));
    EXPECT_EQ(machine_identity_headers("k", "row", "p")->back(),
              (HttpHeaders::value_type{"x-hub-device-proof", "p"}));
    EXPECT_EQ(machine_identity_headers("k\n", "row", "p").error(), "通道凭证头非法");
    // With the line break let through, the rest of this id would become a header of its own.
    EXPECT_EQ(machine_identity_headers("k", "row\r\nx-evil: 1", "p").error(), "Hub 行 id 头非法");
    // 0x7f is the DEL control character, which a header value may not contain.
    EXPECT_EQ(machine_identity_headers("k", "row", "p\x7f").error(), "设备自证头非法");
    // A bad proof that is not sent is not looked at.
    EXPECT_TRUE(machine_identity_headers("k", "row", std::nullopt));
}

}  // namespace
}  // namespace plenwarth::cloud
