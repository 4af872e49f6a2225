/*
 * Tests the two figures shown before a printer's paper size changes: queued cloud jobs the new
 * paper does not fit, and lines waiting in a CUPS queue. The fixture fills a fake HTTPS cloud with
 * device and job rows and points a config store at it; each test then alters the store, the cloud
 * or the lpstat program on PATH and calls paper_change_impact with a printer id, width and height.
 * Both figures are optional, so the checks keep an absent figure apart from a zero. The same
 * question is also put through the command row, run inline, to check its JSON answer and its size
 * limits.
 */
#include "commands/paper_impact.hpp"

#include <gtest/gtest.h>

#include "base/http_client_testing.hpp"
#include "fakecloud/fake_cloud.hpp"
#include "support/core/fake_tool.hpp"
#include "support/core/sandbox.hpp"
#include "support/devices/printer_entry.hpp"
#include "unit/commands/inline_executor.hpp"

namespace plenwarth::commands {
namespace {

using nlohmann::json;

using test::InlineExecutor;

class PaperImpactTest : public test::SandboxTest {
protected:
    PaperImpactTest() {
        cloud_.set_credentials({.key = "anon-key"});
        store_->write([&](HubConfig& c) {
            c.cloud.enabled = true;
            // The added slash checks the joining of address and path: the targets expected below
            // start with one slash.
            c.cloud.supabase_url = cloud_.base_url() + "/";
            c.cloud.supabase_anon_key = "anon-key";
            c.cloud.organization_id = "org-1";
            // The slash in the row id has to be percent-encoded in the query, which the first test
            // reads back as hub%2F1.
            c.cloud.hub_row_id = "hub/1";
            c.printers.push_back(test::printer_entry("net:z", "Zebra", "network", "127.0.0.1:9"));
            c.printers.push_back(test::printer_entry("cups:Q", "Queue", "cups", "Q"));
        });
        // Devices are looked up by printer name and hub row. Two rows match "net:z", and the jobs
        // of the first are the ones asked for; its id holds a space and an ampersand, which would
        // break the query if sent raw. The third row has the right name under another hub, and the
        // last has a number as its id.
        cloud_.put_table("devices", json::array({
                                        {{"id", "dev 1&x"}, {"name", "Zebra"}, {"hub_id", "hub/1"}},
                                        {{"id", "dev-2"}, {"name", "Zebra"}, {"hub_id", "hub/1"}},
                                        {{"id", "dev-3"}, {"name", "Zebra"}, {"hub_id", "other"}},
                                        {{"id", 7}, {"name", "Queue"}, {"hub_id", "hub/1"}},
                                    }));
        // New paper 4 x 6: 4.01 x 6 fits, 4.03 x 6 and 6 x 4 do not; rows
        // without both sizes, other printers and other states never count.
        cloud_.put_table(
            "print_jobs",
            json::array({
                {{"id", "j1"},
                 {"device_id", "dev 1&x"},
                 {"status", "queued"},
                 {"paper_w_in", 4.01},
                 {"paper_h_in", 6}},
                {{"id", "j2"},
                 {"device_id", "dev 1&x"},
                 {"status", "queued"},
                 {"paper_w_in", 4.03},
                 {"paper_h_in", 6}},
                {{"id", "j3"},
                 {"device_id", "dev 1&x"},
                 {"status", "queued"},
                 {"paper_w_in", 6},
                 {"paper_h_in", 4}},
                {{"id", "j4"}, {"device_id", "dev 1&x"}, {"status", "queued"}, {"paper_w_in", 8}},
                {{"id", "j5"},
                 {"device_id", "dev 1&x"},
                 {"status", "printed"},
                 {"paper_w_in", 8},
                 {"paper_h_in", 8}},
                {{"id", "j6"},
                 {"device_id", "dev-2"},
                 {"status", "queued"},
                 {"paper_w_in", 8},
                 {"paper_h_in", 8}},
            }));
        // The deps share this store, so a test's later writes through store_ are seen by the next
        // call.
        deps_.store = store_;
    }

    // Declared before the cloud and the store, so the CA path is in the environment before they
    // are built and until they are destroyed.
    test::ScopedEnv ca_{"SSL_CERT_FILE", test::FakeCloud::ca_file().string()};
    test::FakeCloud cloud_;
    std::shared_ptr<LockedConfigStore> store_ = std::make_shared<LockedConfigStore>(HubConfig{});
    PaperImpactDeps deps_;
};

TEST_F(PaperImpactTest, CountsQueuedCloudJobsTheNewPaperDoesNotFit) {
    auto got = paper_change_impact(deps_, "net:z", 4, 6);
    // The two are j2, 0.03 too wide, and j3, which would fit only if turned. Losing the status or
    // the device filter would let in j5 or j6 and raise the count.
    EXPECT_EQ(got.cloud_unfit, 2U);
    // This tests presence, not value: an optional holding 0 would fail here.
    EXPECT_FALSE(got.spool_pending) << "not a spooler queue";

    // The order matters: the first answer supplies the device id that the second request filters
    // by.
    auto reqs = cloud_.requests();
    ASSERT_EQ(reqs.size(), 2U);
    EXPECT_EQ(reqs[0].target, "/rest/v1/devices?hub_id=eq.hub%2F1&select=id,name");
    EXPECT_EQ(
        reqs[1].target,
        "/rest/v1/"
        "print_jobs?device_id=eq.dev%201%26x&status=eq.queued&select=id,paper_w_in,paper_h_in");
    EXPECT_EQ(reqs[1].header("apikey"), "anon-key");
    EXPECT_EQ(reqs[1].header("authorization"), "Bearer anon-key");
    // On 8 x 8 paper j1, j2 and j3 all fit, so the figure is a present 0, not an absent one.
    EXPECT_EQ(paper_change_impact(deps_, "net:z", 8, 8).cloud_unfit, 0U);
}

TEST_F(PaperImpactTest, AbsentFigures) {
    struct Case {
        const char* what;
        std::function<void()> arrange;
    };
    const Case cases[] = {
        {"cloud slot off", [&] { store_->write([](HubConfig& c) { c.cloud.enabled = false; }); }},
        {"no hub row", [&] { store_->write([](HubConfig& c) { c.cloud.hub_row_id.reset(); }); }},
        {"plain http to a host that is not local",
         [&] {
             store_->write([&](HubConfig& c) {
                 c.cloud.supabase_url = "http://data.test:" + std::to_string(cloud_.port());
             });
         }},
        {"user information in the address",
         [&] {
             store_->write([&](HubConfig& c) {
                 c.cloud.supabase_url = "https://k@127.0.0.1:" + std::to_string(cloud_.port());
             });
         }},
        {"wrong key", [&] { cloud_.set_credentials({.key = "other"}); }},
        {"no device row by that name",
         [&] { store_->write([](HubConfig& c) { c.printers[0].name = "Nobody"; }); }},
        {"device failure",
         [&] { cloud_.set_fault("GET /rest/v1/{table}", {.status = 500, .times = 1}); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The undisturbed fixture gives 2 for this call, so a missing figure comes from the case's
        // own change. Config, key and faults are put back after each round, or a later case could
        // pass because of an earlier one.
        auto saved = store_->snapshot();
        c.arrange();
        EXPECT_FALSE(paper_change_impact(deps_, "net:z", 4, 6).cloud_unfit);
        store_->write([&](HubConfig& cfg) { cfg = saved; });
        cloud_.set_credentials({.key = "anon-key"});
        cloud_.clear_faults();
    }
    // A device row whose id is not a text stops the search.
    EXPECT_FALSE(paper_change_impact(deps_, "cups:Q", 4, 6).cloud_unfit);

    cloud_.clear_requests();
    // Ids match by exact case: "net:Z" is an unknown printer, which gives neither figure and sends
    // no request. The log is cleared first because the cases above left requests in it.
    auto none = paper_change_impact(deps_, "net:Z", 4, 6);
    EXPECT_FALSE(none.cloud_unfit);
    EXPECT_FALSE(none.spool_pending);
    EXPECT_TRUE(cloud_.requests().empty());
}

TEST_F(PaperImpactTest, SpoolerQueueLinesAndCommand) {
    auto bin = home() / "bin";
    std::filesystem::create_directories(bin);
    test::make_fake_tool(bin, "lpstat",
                         "[ \"$1\" = -oQ ] && [ $# = 1 ] && [ \"$LC_ALL\" = C ] || exit 3\n"
                         "printf 'Q-1 root 1024 Mon\\r\\n\\n   \\nQ-2 root 2048 Mon\\n'\n");
    test::ScopedEnv path("PATH", bin.string() + ":" + std::getenv("PATH"));
    EXPECT_EQ(paper_change_impact(deps_, "cups:Q", 4, 6).spool_pending, 2U);

    auto row = paper_impact_command(deps_);
    EXPECT_EQ(row.name, "cmd_get_paper_change_impact");
    EXPECT_EQ(row.kind, CommandKind::Async);
    InlineExecutor exec;
    auto r = row.async(exec, {{"deviceId", "net:z"}, {"wIn", 4}, {"hIn", 6}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->dump(), R"({"cloud_unfit":2,"spool_pending":null})");
    // Zero is outside the range and 48 inside it: 48.5 is refused here, while 48 x 48 passes
    // below.
    for (double bad : {0.0, -1.0, 48.5}) {
        auto refused = row.async(exec, {{"deviceId", "net:z"}, {"wIn", bad}, {"hIn", 6}});
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), "纸张尺寸不对：宽和高都要在 0 到 48 英寸之间。");
    }
    EXPECT_TRUE(row.async(exec, {{"deviceId", "net:z"}, {"wIn", 48}, {"hIn", 48}}));

    // A queue name that looks like an option stays a queue name: "-p" is not
    // read as the printer listing, whose lines would count as jobs.
    test::make_fake_tool(bin, "lpstat",
                         "[ \"$1\" = -o-p ] && [ $# = 1 ] && exit 0\n"
                         "printf 'printer Q is idle.\\nprinter R is idle.\\n'\n");
    store_->write([](HubConfig& c) {
        c.printers.push_back(test::printer_entry("cups:-p", "Dash", "cups", "-p"));
    });
    // Zero proves the joined argument "-o-p" was passed: any other call prints two printer lines,
    // which would count as 2.
    EXPECT_EQ(paper_change_impact(deps_, "cups:-p", 4, 6).spool_pending, 0U);

    // A failing lpstat gives no figure, while one that succeeds and prints nothing gives 0.
    test::make_fake_tool(bin, "lpstat", "exit 1\n");
    EXPECT_FALSE(paper_change_impact(deps_, "cups:Q", 4, 6).spool_pending);
    test::make_fake_tool(bin, "lpstat", "exit 0\n");
    EXPECT_EQ(paper_change_impact(deps_, "cups:Q", 4, 6).spool_pending, 0U);
}

TEST_F(PaperImpactTest, HostedDataServiceOutsideTheMakersDomainsIsAsked) {
    // The data service lives under its own name, not one of the maker's
    // domains: over https it still gives the cloud figure.
    const std::string port = std::to_string(cloud_.port());
    set_http_resolve_overrides_for_testing({"data.test:" + port + ":127.0.0.1"});
    // Clears the override when the test scope ends, however it ends, so that data.test does not
    // stay redirected for later tests.
    struct ResetResolve {
        ~ResetResolve() { set_http_resolve_overrides_for_testing({}); }
    } reset;
    store_->write([&](HubConfig& c) { c.cloud.supabase_url = "https://data.test:" + port + "/"; });
    EXPECT_EQ(paper_change_impact(deps_, "net:z", 4, 6).cloud_unfit, 2U);
    EXPECT_EQ(cloud_.requests().size(), 2U);
}

}  // namespace
}  // namespace plenwarth::commands
