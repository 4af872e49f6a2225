// The data-service client against the fake cloud over HTTPS: addresses and
// headers, filters built by RestQuery, error texts, storage, racing claims,
// and connection reuse.
#include "cloud/sb_client.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/http_client.hpp"
#include "base/utf8.hpp"
#include "fakecloud/fake_cloud.hpp"
#include "support/core/temp_dir.hpp"

namespace plenwarth::cloud {
namespace {

using nlohmann::json;
using test::FakeCloud;
using test::Fault;

// Error texts are searched for this key, so it must not occur in a reply body of the tests.
constexpr const char* kKey = "anon-secret-key-7f3a";

class SbClientTest : public ::testing::Test {
protected:
    SbClientTest() {
        cloud_.set_credentials({.key = kKey});
        // Row d1 serves several tests: it is the target of the upsert and the bodiless patch, and
        // its id makes a plain insert conflict.
        cloud_.put_table("devices",
                         json::array({
                             {{"id", "d1"}, {"hub_id", "hub 1&x=y"}, {"name", "Zebra"}},
                             {{"id", "d2"}, {"hub_id", "hub 1&x=y"}, {"name", "Brother"}},
                             {{"id", "d3"}, {"hub_id", "other"}, {"name", "Zebra"}},
                         }));
    }
    // make() reports a refused address or key as an error instead of returning a client. The check
    // is an EXPECT because an ASSERT cannot be used in a function that returns a value.
    SbClient client(std::string suffix = "") {
        auto c = SbClient::make(cloud_.base_url() + suffix, kKey, "org-1");
        EXPECT_TRUE(c) << c.error();
        return *c;
    }

    // Declared before cloud_, so the certificate file is named before the fake cloud is built and
    // for as long as it lives.
    test::ScopedEnv ca_{"SSL_CERT_FILE", FakeCloud::ca_file().string()};
    FakeCloud cloud_;
};

TEST_F(SbClientTest, AddressesAndHeadersFollowTheOperation) {
    struct Case {
        const char* name;
        std::function<std::expected<json, std::string>(const SbClient&)> call;
        const char* method;
        const char* target;
        // No value means that the header must be absent from the request.
        std::optional<std::string> prefer;
    };
    // DELETE asks for the rows back even without a body, while PATCH without a body sends no
    // preference, so the default depends on both the method and the body. Keep the two bodiless
    // cases together with that rule.
    std::vector<Case> cases = {
        {"get", [](auto& c) { return c.get("devices", "?select=id"); }, "GET",
         "/rest/v1/devices?select=id", std::nullopt},
        {"leading slashes of the table", [](auto& c) { return c.get("//devices", ""); }, "GET",
         "/rest/v1/devices", std::nullopt},
        {"post",
         [](auto& c) {
             // The order of the cases matters: d9 is inserted here, patched next and then deleted.
             // Without the delete, the next address suffix would insert an id that exists and get
             // a 409.
             return c.post("devices", json{{"id", "d9"}});
         },
         "POST", "/rest/v1/devices", "return=representation"},
        {"patch",
         [](auto& c) {
             return c.patch("devices", "?id=eq.d9", json{{"name", "n"}});
         },
         "PATCH", "/rest/v1/devices?id=eq.d9", "return=representation"},
        {"delete without a body", [](auto& c) { return c.rest("DELETE", "devices", "?id=eq.d9"); },
         "DELETE", "/rest/v1/devices?id=eq.d9", "return=representation"},
        {"upsert",
         [](auto& c) {
             return c.upsert("devices", "id", json{{"id", "d1"}});
         },
         "POST", "/rest/v1/devices?on_conflict=id",
         "resolution=merge-duplicates,return=representation"},
        {"patch without a body", [](auto& c) { return c.rest("PATCH", "devices", "?id=eq.none"); },
         "PATCH", "/rest/v1/devices?id=eq.none", std::nullopt},
    };
    // Three spellings of the address have to lead to identical targets, so slashes at its end must
    // be dropped before the path is added.
    for (const char* suffix : {"", "/", "//"}) {
        SbClient c = client(suffix);
        for (const auto& tc : cases) {
            SCOPED_TRACE(std::string(tc.name) + " base suffix '" + suffix + "'");
            // Leaves only this call's request in the log, so the size of 1 below also rules out a
            // repeated send.
            cloud_.clear_requests();
            auto r = tc.call(c);
            ASSERT_TRUE(r) << r.error();
            auto log = cloud_.requests();
            ASSERT_EQ(log.size(), 1u);
            EXPECT_EQ(log[0].method, tc.method);
            EXPECT_EQ(log[0].target, tc.target);
            EXPECT_EQ(log[0].header("apikey"), kKey);
            EXPECT_EQ(log[0].header("authorization"), std::string("Bearer ") + kKey);
            EXPECT_EQ(log[0].header("content-type"), "application/json");
            EXPECT_EQ(log[0].header("prefer"), tc.prefer);
        }
    }
    // headers() gives the three fixed headers in sending order and with their capitals. Prefer is
    // missing because it belongs to a single operation.
    std::vector<std::string> names;
    for (const auto& h : client().headers()) names.push_back(h.first);
    EXPECT_EQ(names, (std::vector<std::string>{"apikey", "Authorization", "Content-Type"}));
}

TEST_F(SbClientTest, FiltersAreEncodedByOneBuilderAndReadAsOneValue) {
    // The values are chosen to clash with the query syntax: a comma separates list items, "&" and
    // "=" separate parameters, and "#" would end the query. One tag is null and n is a number.
    cloud_.put_table("jobs", json::array({
                                 {{"id", "a"}, {"status", "queued"}, {"n", 1}, {"tag", "x,y"}},
                                 {{"id", "b"}, {"status", "printing"}, {"n", 5}, {"tag", nullptr}},
                                 {{"id", "c"}, {"status", "queued"}, {"n", 10}, {"tag", "a&b=c"}},
                                 {{"id", "d"}, {"status", "done"}, {"n", 7}, {"tag", "é #?"}},
                             }));
    struct Case {
        const char* name;
        RestQuery q;
        std::vector<std::string> ids;
    };
    // With n at 1, 5, 10 and 7, the range from 5 to below 10 gives b and d. This holds for numbers
    // only: compared as text, "5" is not less than "10" and b would drop out. In the list case an
    // unquoted "x,y" would be read as two values and row a would be lost.
    std::vector<Case> cases = {
        {"eq with reserved characters", RestQuery().eq("tag", "a&b=c"), {"c"}},
        {"eq with non-ASCII, space, # and ?", RestQuery().eq("tag", "é #?"), {"d"}},
        {"neq", RestQuery().neq("status", "queued").order("id"), {"b", "d"}},
        {"in with a comma inside a value",
         RestQuery().in("tag", {"x,y", "a&b=c"}).order("id"),
         {"a", "c"}},
        {"is null", RestQuery().is_null("tag"), {"b"}},
        {"not null", RestQuery().not_null("tag").order("id"), {"a", "c", "d"}},
        {"lt and gte numbers", RestQuery().gte("n", "5").lt("n", "10").order("id"), {"b", "d"}},
        {"lte and gt", RestQuery().gt("n", "1").lte("n", "5"), {"b"}},
        {"or of conditions",
         RestQuery()
             .any_of({RestQuery::cond("status", "eq", "done"), RestQuery::cond("tag", "eq", "x,y")})
             .order("id"),
         {"a", "d"}},
        {"order descending and limit", RestQuery().order("n", false).limit(2), {"c", "d"}},
        {"a value that looks like an operator", RestQuery().eq("status", "queued&n=eq.5"), {}},
    };
    SbClient c = client();
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        // The query is copied first, because adding the select changes it and the case itself is
        // const.
        auto rows = c.get("jobs", RestQuery(tc.q).select("id").str());
        ASSERT_TRUE(rows) << rows.error();
        std::vector<std::string> ids;
        for (const auto& r : *rows) {
            EXPECT_EQ(r.size(), 1u) << r.dump();  // select kept only the id
            ids.push_back(r.at("id").get<std::string>());
        }
        // Compared in order, so cases that expect more than one id also ask for an order; without
        // it the sequence of the rows would be left to the service.
        EXPECT_EQ(ids, tc.ids);
    }
}

TEST_F(SbClientTest, ErrorTextsCarryStatusPhraseAndCutByCharacters) {
    const std::string long_ascii(1000, 'a');
    // 400 characters of two bytes each. The first 300 take 600 bytes, while a cut after 300 bytes
    // would leave 150 characters, so the count below shows which unit was used.
    std::string long_wide;
    for (int i = 0; i < 400; ++i) long_wide += "é";
    struct Case {
        const char* name;
        Fault fault;
        std::string expect_prefix;
        // Zero leaves the rest of the text unchecked, as the wording after those prefixes comes
        // from the parser or the transport.
        std::size_t expect_chars_after;  // characters after the prefix
    };
    std::vector<Case> cases = {
        {"404 long body", {.status = 404, .body = long_ascii}, "Supabase 404 Not Found: ", 300},
        {"409 multi-byte body", {.status = 409, .body = long_wide}, "Supabase 409 Conflict: ", 300},
        {"status without a phrase",
         {.status = 599, .body = "x"},
         "Supabase 599 <unknown status code>: ",
         1},
        {"success with words", {.status = 200, .body = "plain words"}, "响应 JSON 解析失败: ", 0},
        {"no answer", {.drop = true}, "HTTP 请求失败: ", 0},
        {"body cut short",
         {.status = 200, .body = std::string(4000, '['), .truncate_body = true},
         "读取响应失败: ",
         0},
    };
    // One client for all the cases, so it also has to get going again after a dropped connection
    // and a body cut short.
    SbClient c = client();
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        // For every attempt: a client may resend once on a kept connection that died.
        cloud_.set_fault("GET /rest/v1/{table}", tc.fault);
        auto r = c.get("devices", "");
        // Cleared before the checks; otherwise the fault would still be active when a failing
        // ASSERT leaves the loop.
        cloud_.clear_faults();
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().starts_with(tc.expect_prefix)) << r.error();
        if (tc.expect_chars_after) {
            // Counts characters and not bytes. For the 409 the answer is 300, although 600 bytes
            // follow the prefix.
            EXPECT_EQ(utf8::count_chars(r.error().substr(tc.expect_prefix.size())),
                      tc.expect_chars_after);
        }
        EXPECT_EQ(r.error().find(kKey), std::string::npos) << "the key leaked: " << r.error();
    }
}

TEST_F(SbClientTest, AnswersAreCappedToWhatTheRequestExpects) {
    // Rows and lists are kilobytes: 2 MiB by default; the document reads
    // opt into more. A chunked answer declares no length: it is cut at the
    // cap, and the rest is never read.
    const std::size_t cap = kHttpMaxBody;
    // 3 MiB of padding puts the row above the default cap and, as one case shows, within the
    // larger cap for documents.
    const json big_row = json::array({{{"id", "d1"}, {"pad", std::string(3u << 20, 'p')}}});
    struct Case {
        const char* why;
        Fault fault;
        std::size_t max_body;  // 0: the client's default
        bool ok;
    };
    // The last case adds four bytes of brackets and quotes to its cap - 100 letters, so the body
    // ends 96 bytes under the cap. It shows that the limit does not strike early.
    const std::vector<Case> cases{
        {"a chunked answer of 256 MiB", {.stream_bytes = 256u << 20}, 0, false},
        {"a declared answer past the cap", {.status = 200, .body = big_row.dump()}, 0, false},
        {"chunked past the cap",
         {.status = 200, .body = big_row.dump(), .chunked = true},
         0,
         false},
        {"a document read takes it",
         {.status = 200, .body = big_row.dump(), .chunked = true},
         kDocumentRowsMaxBody,
         true},
        {"just under the cap",
         {.status = 200, .body = json::array({std::string(cap - 100, 'r')}).dump()},
         0,
         true},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.why);
        // Traffic is counted per case, so that the bytes of one answer do not add to the next.
        cloud_.reset_traffic();
        cloud_.set_fault("GET /rest/v1/{table}", tc.fault);
        // The larger limit applies to the client that with_max_body() returns, which is then used
        // for this one read.
        const SbClient c = tc.max_body ? client().with_max_body(tc.max_body) : client();
        auto r = c.get("devices", "");
        cloud_.clear_faults();
        // Only the first 80 characters of an unexpected success are printed, as the rows run to
        // megabytes.
        ASSERT_EQ(r.has_value(), tc.ok) << (r ? r->dump().substr(0, 80) : r.error());
        if (tc.ok) continue;
        // The text is the same whether the length was declared or the answer came in chunks, and
        // it names the limit that was in force.
        EXPECT_EQ(r.error(), fmt::format("读取响应失败: response body exceeds {} bytes", cap));
        // The transfer ended near the cap: what the fake could push into the
        // sockets' buffers, not the whole answer.
        EXPECT_LT(cloud_.traffic().bytes_out, 64u << 20);
    }
}

TEST_F(SbClientTest, EmptySuccessBodiesAreNull) {
    SbClient c = client();
    // With times set to 1 the fault is used up by the first request, so the patch below gets the
    // service's normal answer.
    cloud_.set_fault("GET /rest/v1/{table}", {.status = 200, .body = "   ", .times = 1});
    auto blank = c.get("devices", "");
    ASSERT_TRUE(blank) << blank.error();
    EXPECT_TRUE(blank->is_null());
    // PATCH without return=representation: 204 and no body.
    auto patched = c.rest("PATCH", "devices", "?id=eq.d1");
    ASSERT_TRUE(patched) << patched.error();
    EXPECT_TRUE(patched->is_null());
}

// The refusal comes from make() itself, so there is no client that could send anything.
TEST_F(SbClientTest, RefusedBasesAndKeysSendNothing) {
    // Refused are a scheme other than https, user-info, a query in the base, and an address
    // without a host.
    for (const char* base : {"http://data.test", "https://user@127.0.0.1", "https://data.test?x=1",
                             "ftp://data.test", "", "https://", "http://127.1:1"}) {
        auto c = SbClient::make(base, kKey, "o");
        ASSERT_FALSE(c) << base;
        EXPECT_EQ(c.error(), "Supabase 地址无效");
    }
    // Line breaks would split the header that carries the key, and DEL is a control character. The
    // base address is a good one here, so the key alone causes the error.
    for (const char* key : {"a\nb", "a\rb", "a\x7f"}) {
        auto c = SbClient::make(cloud_.base_url(), key, "o");
        ASSERT_FALSE(c);
        EXPECT_EQ(c.error(), "Supabase 密钥非法");
    }
    EXPECT_TRUE(cloud_.requests().empty());
}

// The filter on the status turns the patch into a compare-and-set. The first request to arrive
// finds "queued" and changes it; the others then match no row and succeed with an empty array.
TEST_F(SbClientTest, ConditionalPatchClaimsARowOnce) {
    cloud_.put_table("print_jobs", json::array({{{"id", "j1"}, {"status", "queued"}}}));
    SbClient c = client();
    constexpr int kRacers = 6;
    // Shared by the threads, hence atomic. The threads only count; the checks are made after the
    // join, on the test's own thread.
    std::atomic<int> won{0}, empty{0};
    std::vector<std::thread> racers;
    for (int i = 0; i < kRacers; ++i)
        racers.emplace_back([&, i, mine = c.clone()] {
            auto r =
                mine.patch("print_jobs", RestQuery().eq("id", "j1").eq("status", "queued").str(),
                           json{{"status", "claimed"}, {"by", i}});
            if (r && r->is_array() && r->size() == 1) ++won;
            if (r && r->is_array() && r->empty()) ++empty;
        });
    for (auto& t : racers) t.join();
    EXPECT_EQ(won.load(), 1);
    // One winner and five empty answers make up all six racers. A request that failed adds to
    // neither counter, so it would show here as a number that is too small.
    EXPECT_EQ(empty.load(), kRacers - 1);
    EXPECT_EQ(cloud_.table("print_jobs")[0]["status"], "claimed");
}

TEST_F(SbClientTest, UpsertMergesOnTheConflictColumns) {
    cloud_.put_table("cams", json::array());
    SbClient c = client();
    // Both columns together form the key: the two rows share a hub and differ in the serial, so
    // matching on hub_id alone would mix them up.
    auto first = c.upsert("cams", "hub_id,serial",
                          json::array({{{"hub_id", "h"}, {"serial", "s1"}, {"name", "a"}},
                                       {{"hub_id", "h"}, {"serial", "s2"}, {"name", "b"}}}));
    ASSERT_TRUE(first) << first.error();
    // A single object is accepted as well as an array. It meets the first row on (h, s1), and the
    // answer lists that row alone.
    auto again = c.upsert("cams", "hub_id,serial",
                          json{{"hub_id", "h"}, {"serial", "s1"}, {"name", "renamed"}});
    ASSERT_TRUE(again) << again.error();
    ASSERT_EQ(again->size(), 1u);
    EXPECT_EQ((*again)[0]["name"], "renamed");
    auto rows = cloud_.table("cams");
    ASSERT_EQ(rows.size(), 2u);
    // The row was changed in place: there are still two rows, and the renamed one keeps its
    // position.
    EXPECT_EQ(rows[0]["name"], "renamed");
    // A plain insert of an existing id is a conflict.
    auto dup = c.post("devices", json{{"id", "d1"}});
    ASSERT_FALSE(dup);
    EXPECT_TRUE(dup.error().starts_with("Supabase 409 Conflict: ")) << dup.error();
}

TEST_F(SbClientTest, StorageUploadsEncodeSegmentsAndReportFailures) {
    SbClient c = client();
    // Each segment is encoded by itself: the space, "#" and "?" become %20, %23 and %3F, while the
    // slashes between the segments stay. The object is then found under its plain name.
    auto ok = c.storage_upload("org 1/cam#2/shot?.jpg", "JPEGDATA", "image/jpeg");
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(cloud_.requests().back().target,
              "/storage/v1/object/dezi-zidado/org%201/cam%232/shot%3F.jpg");
    EXPECT_EQ(cloud_.requests().back().header("x-upsert"), "true");
    EXPECT_EQ(cloud_.storage_object("dezi-zidado/org 1/cam#2/shot?.jpg"), "JPEGDATA");
    EXPECT_EQ(cloud_.storage_content_type("dezi-zidado/org 1/cam#2/shot?.jpg"), "image/jpeg");

    // A content type with a line break does not fail the upload. The value is dropped, and the
    // object is stored with the fallback application/json.
    ASSERT_TRUE(c.storage_upload("a/b.bin", "x", "image/jpeg\r\nX-Evil: 1"));
    EXPECT_EQ(cloud_.storage_content_type("dezi-zidado/a/b.bin"), "application/json");

    // The log already holds the two uploads above, so the count before the loop is compared with
    // the count after it, not with zero.
    const auto before = cloud_.requests().size();
    // Dot segments, empty segments, an empty path and a slash at the end are refused before a
    // request is made.
    for (const char* bad : {"../secret", "a/../b", "a//b", "", "a/./b", "a/"}) {
        auto r = c.storage_upload(bad, "x", "text/plain");
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error(), "上传失败：对象路径非法");
    }
    EXPECT_EQ(cloud_.requests().size(), before);

    cloud_.set_fault("POST /storage/v1/object/{path}",
                     {.status = 413, .body = std::string(500, 'z'), .times = 1});
    auto big = c.storage_upload("a/c.bin", "x", "text/plain");
    ASSERT_FALSE(big);
    // Uploads quote at most 200 characters of the body, fewer than the 300 of the table requests,
    // and put the status in full-width brackets.
    EXPECT_EQ(big.error(), "上传失败（413 Payload Too Large）：" + std::string(200, 'z'));

    // No count is given, so the drop applies to a resend as well and lasts until the faults are
    // cleared.
    cloud_.set_fault("POST /storage/v1/object/{path}", {.drop = true});
    auto lost = c.storage_upload("a/c.bin", "x", "text/plain");
    cloud_.clear_faults();
    ASSERT_FALSE(lost);
    EXPECT_TRUE(lost.error().starts_with("上传失败：")) << lost.error();
    EXPECT_EQ(lost.error().find(kKey), std::string::npos);
}

// Clones share the connection of the client they came from. The requests run one after another, so
// a single kept connection can serve them all.
TEST_F(SbClientTest, AClientAndItsClonesShareOneConnection) {
    SbClient c = client();
    // Reset after the client is made, so that the numbers cover the nine reads and whatever
    // connections they open.
    cloud_.reset_traffic();
    std::vector<SbClient> clones = {c.clone(), c.clone()};
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(c.get("devices", ""));
        for (const auto& k : clones) ASSERT_TRUE(k.get("devices", ""));
    }
    auto t = cloud_.traffic();
    // Three rounds of one client and two clones make nine requests. An exact count also shows that
    // none of them was resent.
    EXPECT_EQ(t.rest_requests, 9u);
    EXPECT_EQ(t.tls_connections, 1u);

    // Clients made separately open their own.
    cloud_.reset_traffic();
    // Each temporary client comes from its own make() and lives for one statement, so nothing is
    // left open for the next one to share.
    ASSERT_TRUE(client().get("devices", ""));
    ASSERT_TRUE(client().get("devices", ""));
    EXPECT_EQ(cloud_.traffic().tls_connections, 2u);
}

}  // namespace
}  // namespace plenwarth::cloud
