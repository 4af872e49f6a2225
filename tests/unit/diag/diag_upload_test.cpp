// The upload body, the bundle-request reader, the bundle text and the
// upload context's identity step, on plain values and real log files.
#include "diag/diag_upload.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "config/brand_domains.hpp"
#include "support/core/temp_dir.hpp"

namespace plenwarth::diag_report {
namespace {

using nlohmann::json;

StoredDiagEvent event(std::uint64_t seq) {
    StoredDiagEvent e;
    e.seq = seq;
    e.occurred_at = "2026-12-15T04:11:06.123Z";
    e.level = "error";
    e.step = "print";
    e.message = "m";
    e.hub_version = "0.1.0";
    e.brand = "old";
    e.os = "linux";
    return e;
}

TEST(UploadBody, SortedKeysCamelCaseEventsAndTheirOwnVersion) {
    auto full = event(7);
    full.error_code = "E1";
    full.device_id = "usb:1";
    full.job_id = "j";
    full.session_id = "s";
    full.printer = PrinterSnapshot{"P", std::string("M"), std::nullopt};
    const json body = build_upload_body("org", std::string("row"), "hub", "9.9.9", "trevolan",
                                        "linux", {full, event(8)}, {{"2026-12-14", "usb:1", 3, 1}});
    EXPECT_EQ(body.dump(), json::parse(R"({
        "brand":"trevolan","hub_local_id":"hub","hub_row_id":"row","hub_version":"9.9.9",
        "organization_id":"org","os":"linux",
        "events":[
          {"deviceSeq":7,"occurredAt":"2026-12-15T04:11:06.123Z","level":"error","step":"print",
           "message":"m","hub_version":"0.1.0","brand":"old","os":"linux","errorCode":"E1",
           "deviceKey":"usb:1","jobId":"j",
           "payload":{"session_id":"s","hub_row_id":"row","hub_local_id":"hub"},
           "printer":{"name":"P","model":"M"}},
          {"deviceSeq":8,"occurredAt":"2026-12-15T04:11:06.123Z","level":"error","step":"print",
           "message":"m","hub_version":"0.1.0","brand":"old","os":"linux",
           "payload":{"hub_row_id":"row","hub_local_id":"hub"}}],
        "rollups":[{"kind":"daily_rollup","date":"2026-12-14","device_id":"usb:1","ok":3,"failed":1}]
      })")
                               .dump());
    // An empty hub row id leaves the key out everywhere.
    const json bare =
        build_upload_body("org", std::string(), "hub", "1", "b", "linux", {event(1)}, {});
    EXPECT_FALSE(bare.contains("hub_row_id"));
    EXPECT_EQ(bare["events"][0]["payload"], (json{{"hub_local_id", "hub"}}));
}

TEST(BundleRequests, ReplyShapesAndFieldFallbacks) {
    struct Case {
        const char* why;
        const char* reply;
        std::vector<BundleRequest> want;
    };
    const std::vector<Case> cases{
        {"array with request_id only", R"([{"request_id":"r1"}])", {{"r1", 24, {}, {}}}},
        {"id not a string skips even with request_id", R"([{"id":5,"request_id":"r"}])", {}},
        {"requests wins over bundle_requests",
         R"({"requests":[{"id":"a","hours":72,"note":"n","requestedAt":"t"}],"bundle_requests":[{"id":"b"}]})",
         {{"a", 72, "n", "t"}}},
        {"bundle_requests",
         R"({"bundle_requests":[{"id":"b","hours":-1,"requested_at":3,"requestedAt":"x"}]})",
         {{"b", 24, {}, {}}}},
        {"empty bundle_requests", R"({"bundle_requests":[]})", {}},
        {"non-objects skipped", R"([1,"x",{"id":"c","hours":2.5}])", {{"c", 24, {}, {}}}},
        {"neither key", R"({"x":[{"id":"d"}]})", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_bundle_requests(json::parse(c.reply)), c.want) << c.why;
}

TEST(BundleText, TheCapKeepsTheFrontOnACharacterBoundary) {
    EXPECT_EQ(sanitize_and_truncate(std::string(kBundleCap, 'a')).size(), kBundleCap);
    const std::string over = sanitize_and_truncate(std::string(kBundleCap + 1, 'a'));
    EXPECT_EQ(over, std::string(kBundleCap, 'a') + "\n[truncated]");
    // A three-byte character straddling the cap is dropped whole.
    const std::string straddle = sanitize_and_truncate(std::string(kBundleCap - 1, 'a') + "日x");
    EXPECT_EQ(straddle, std::string(kBundleCap - 1, 'a') + "\n[truncated]");
    // Every line is sanitised, CRs dropped.
    EXPECT_EQ(sanitize_and_truncate("code 123456\r\nok"), "code ***\nok");
}

class BundleFiles : public ::testing::Test {
protected:
    void write(const std::string& name, const std::string& text) {
        std::ofstream(dir_.path() / name, std::ios::binary) << text;
    }
    test::TempDir dir_;
};

TEST_F(BundleFiles, OldestToNewestSelectionWithTheNewest2000Kept) {
    write("hub.log.2", "old ERROR a\nskip\n");
    std::string one;
    for (int i = 0; i < 1000; ++i) one += "WARN one " + std::to_string(i) + "\n";
    write("hub.log.1", one);
    write("hub.log.3", "ERROR good\n\xff bad byte\n");  // invalid UTF-8: nothing from it
    std::string cur = "Diagnostics up\r\nerror lower only\nWARNING x\n";
    for (int i = 0; i < 1498; ++i) cur += "ERROR cur " + std::to_string(i) + "\n";
    write("hub.log", cur);

    const std::string seg = extract_diag_segment_in(dir_.path(), 72);
    const std::string header =
        "[diag segment: last 72h requested; extracted diag/ERROR/WARN lines, newest 2000 max]\n";
    ASSERT_TRUE(seg.starts_with(header));
    std::vector<std::string> lines;
    std::string body = seg.substr(header.size());
    for (std::size_t p = 0, n; p <= body.size(); p = n + 1) {
        n = body.find('\n', p);
        if (n == std::string::npos) n = body.size();
        lines.push_back(body.substr(p, n - p));
    }
    ASSERT_EQ(lines.size(), 2000u);
    EXPECT_EQ(lines.front(), "WARN one 500");  // the last 500 of the numbered file
    EXPECT_EQ(lines[500], "Diagnostics up");   // no carriage return
    EXPECT_EQ(lines[501], "WARNING x");
    EXPECT_EQ(lines.back(), "ERROR cur 1497");
    EXPECT_EQ(seg.find("good"), std::string::npos);

    test::TempDir empty;
    EXPECT_EQ(extract_diag_segment_in(empty.path(), 24),
              "[diag segment: last 24h requested; extracted diag/ERROR/WARN lines, newest 2000 "
              "max]\n");
}

TEST(Identity, RosterPathLegacyFallbackAndBrandCheck) {
    HubConfig cfg;
    cfg.hub.hub_id = "hub-1";
    cfg.cloud.enabled = true;
    cfg.cloud.supabase_anon_key = "legacy-key";
    cfg.cloud.organization_id = "org-legacy";
    cfg.cloud.api_base = "http://127.0.0.1:9/";
    cloud::CloudCfg snap;
    snap.organization_id = " org-a ";
    snap.anon_key = "k";
    snap.hub_row_id = " row-a ";
    BindingEntry b;
    b.org_id = "org-a";
    b.state = BindingState::Active;
    b.api_base = "http://127.0.0.1:7";
    b.brand = " ";

    auto ctx = identity_from(cfg, std::pair{snap, true}, {b});
    ASSERT_TRUE(ctx);
    EXPECT_EQ(*ctx, (FlushCtx{"http://127.0.0.1:7", "k", "org-a", "hub-1", "trevolan", "row-a"}));

    // A blank hub row id in the snapshot, or a snapshot of the legacy slot:
    // the legacy slot, with its base normalised and its row id as stored.
    auto blank = snap;
    blank.hub_row_id = "  ";
    const FlushCtx legacy{"http://127.0.0.1:9", "legacy-key", "org-legacy", "hub-1",
                          "trevolan",           std::nullopt};
    EXPECT_EQ(identity_from(cfg, std::pair{blank, true}, {b}), legacy);
    EXPECT_EQ(identity_from(cfg, std::pair{snap, false}, {b}), legacy);

    // No active binding of the organisation: the snapshot's own base is tried.
    b.state = BindingState::Pending;
    snap.api_base = "http://localhost:3";
    EXPECT_EQ(identity_from(cfg, std::pair{snap, true}, {b})->api_base, "http://localhost:3");

    // A binding base of another brand's domain fails the brand check; of its
    // own brand it derives the "app." base.
    b.state = BindingState::Active;
    b.api_base = "https://wms." + std::string(*brand_domain("zorvella"));
    b.brand = "trevolan";
    snap.api_base.reset();
    EXPECT_EQ(identity_from(cfg, std::pair{snap, true}, {b}), legacy);
    b.brand = "zorvella";
    EXPECT_EQ(identity_from(cfg, std::pair{snap, true}, {b})->api_base,
              "https://app." + std::string(*brand_domain("zorvella")));

    cfg.cloud.enabled = false;
    EXPECT_FALSE(identity_from(cfg, std::nullopt, {}));
}

TEST(Headers, BearerHubIdAndRefusedValues) {
    FlushCtx ctx{"b", "tok", "o", "hub", "br", std::string()};
    auto h = diag_headers(ctx);
    ASSERT_TRUE(h);
    EXPECT_EQ(*h, (HttpHeaders{{"Authorization", "Bearer tok"},
                               {"Content-Type", "application/json"},
                               {"x-hub-id", "hub"}}));
    ctx.hub_row_id = "row\n";
    EXPECT_EQ(diag_headers(ctx)->size(), 2u);  // x-hub-id left out
    ctx.token = "t\r\nX: y";
    EXPECT_EQ(diag_headers(ctx).error(), "通道凭证头非法");
}

}  // namespace
}  // namespace plenwarth::diag_report
