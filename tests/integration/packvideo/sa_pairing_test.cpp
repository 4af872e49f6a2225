// The standalone pairing code against the fake cloud: the local cache's
// freshness, the stamp onto the hub row and the adoption of a completed
// binding.
#include <gtest/gtest.h>

#include <fstream>

#include "base/crypto.hpp"
#include "base/time.hpp"
#include "packvideo/desk.hpp"
#include "packvideo/pv_standalone/pairing.hpp"
#include "packvideo/pv_standalone/state_files.hpp"
#include "standalone_fixture.hpp"

namespace plenwarth::pv_standalone {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::FakeStandalone;

// Drives the pairing code through its two halves against a fake cloud and checks each side effect
// separately. A code issued into the state folder is stamped onto the hub's row by
// pairing_stamp_step, and adopt_binding then reads that row back and may move its organisation
// into the config. The stamp needs a state on disk, so tests call issue() first unless its absence
// is the point. Results are read from the return values, the requests the fake recorded, the
// in-memory config with its save counter, and the state and audit files.
std::vector<json> audit_lines(const std::filesystem::path& dir) {
    std::vector<json> out;
    std::ifstream in(dir / kAuditFile);
    // A missing audit file gives an empty list, since the first getline fails; that is how a test
    // sees that nothing was audited. A line that is not JSON throws and fails the test.
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
}

class SaPairing : public test::StandaloneCloudTest {
protected:
    std::filesystem::path dir() const { return home() / "standalone"; }
    PairingState issue() {
        auto s = issue_pairing_code(dir(), "K7P2QX", clock_->now());
        EXPECT_TRUE(s) << s.error();
        return *s;
    }
};

TEST_F(SaPairing, TheCacheIsKeptFor600Seconds) {
    const auto first = issue();
    struct Step {
        std::chrono::seconds after;  // since the first issue
        const char* code;
        bool rewritten;
    };
    // The order matters: the step at 600 s rewrites the state and moves issued_at, so the 599 s
    // step has to run against the first issue.
    for (const auto& step : {Step{599s, "K7P2QX", false}, Step{600s, "K7P2QX", true}}) {
        auto r = ensure_pairing_code(dir(), step.code, first.issued_at + step.after);
        ASSERT_TRUE(r) << r.error();
        // Two layers: a failed result is an error, while a successful result holding no value
        // means the cached code was kept.
        EXPECT_EQ(r->has_value(), step.rewritten) << step.after.count();
    }
    // issued_at is now 600 s after the first issue, so the call at 601 s meets a state 1 s old and
    // only the changed code can cause the rewrite.
    EXPECT_EQ(load_pairing_state(dir())->issued_at, first.issued_at + 600s);
    // A new code is written at once, whatever the age.
    auto r = ensure_pairing_code(dir(), "NEW123", first.issued_at + 601s);
    ASSERT_TRUE(r && *r);
    EXPECT_EQ((*r)->pairing_code_hash, sha256_hex("NEW123"));
}

TEST_F(SaPairing, NoRowTwoWarningsAndTheAdoptionStillAsks) {
    issue();
    pairing_stamp_step(client(), dir(), "hub-local-1", port());
    EXPECT_FALSE(adopt_binding(client(), dir(), "hub-local-1", port(), clock_->now()));
    EXPECT_EQ(log_.count(std::string(kNoHubRowWarning)), 1u);
    EXPECT_EQ(log_.count(std::string("warning standalone 配对打点写回失败（下轮重试）：") +
                         std::string(kNoHubRowError)),
              1u);
    // One lookup from the stamp and one from the adoption. The exact list also rules out a write
    // after the empty answer.
    EXPECT_EQ(sa_.table_calls(), (std::vector<std::string>{"GET plenwarths", "GET plenwarths"}));
    EXPECT_TRUE(fake_.table(FakeStandalone::kHubRows).empty()) << "never creates a row";
    EXPECT_FALSE(config().standalone.hub_row_id);
}

TEST_F(SaPairing, AStampedUnboundRowIsKnownInMemoryOnly) {
    sa_.add_hub_row("row-7", "hub-local-1");
    // A second hub's row, to show that the stamp stays within its own hub_local_id.
    sa_.add_hub_row("row-8", "another-hub");
    const auto state = issue();
    pairing_stamp_step(client(), dir(), "hub-local-1", port());
    EXPECT_FALSE(adopt_binding(client(), dir(), "hub-local-1", port(), clock_->now()));

    const auto row = sa_.hub_row("row-7");
    EXPECT_EQ(row["pairing_code_hash"], sha256_hex("K7P2QX"));
    EXPECT_EQ(row["pairing_code_issued_at"], format_rfc3339_offset(state.issued_at));
    EXPECT_FALSE(sa_.hub_row("row-8").contains("pairing_code_hash"));
    const auto sent = sa_.requests_to(FakeStandalone::kHubRows);
    // Lookup by hub_local_id, write by the row id it returned, then the adoption's own read. The
    // assertion guards the indexing below.
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].target, "/rest/v1/plenwarths?hub_local_id=eq.hub-local-1&select=id");
    EXPECT_EQ(sent[1].target, "/rest/v1/plenwarths?id=eq.row-7");
    EXPECT_EQ(sent[2].target,
              "/rest/v1/plenwarths?hub_local_id=eq.hub-local-1&select=id,organization_id,"
              "device_token_hash");
    EXPECT_EQ(config().standalone.hub_row_id, "row-7");
    EXPECT_FALSE(config().standalone.organization_id);
    // The row id was learned without a config save; state and audit stay untouched because the
    // binding is not complete.
    EXPECT_EQ(saves_, 0);
    EXPECT_TRUE(load_pairing_state(dir()));
    EXPECT_TRUE(audit_lines(dir()).empty());
}

TEST_F(SaPairing, WithoutAStateNothingIsStamped) {
    sa_.add_hub_row("row-7", "hub-local-1");
    pairing_stamp_step(client(), dir(), "hub-local-1", port());
    EXPECT_TRUE(fake_.requests().empty());
}

TEST_F(SaPairing, OnlyACompletedBindingIsAdopted) {
    struct Case {
        const char* why;
        json values;  // merged into the row
        bool adopted;
    };
    // Adoption takes a non-empty organisation together with a non-empty text hash. The adopted
    // case stays last because the checks after the loop read what it left.
    const std::vector<Case> cases = {
        {"organisation still null", {{"organization_id", nullptr}}, false},
        {"organisation and an empty token hash",
         {{"organization_id", "org-9"}, {"device_token_hash", ""}},
         false},
        {"a token hash that is not text",
         {{"organization_id", "org-9"}, {"device_token_hash", 5}},
         false},
        {"an empty organisation", {{"organization_id", ""}, {"device_token_hash", "h"}}, false},
        {"both", {{"organization_id", "org-9"}, {"device_token_hash", "h"}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // Row, config and counter start afresh for each case, but the audit file carries over, so
        // one entry at the end proves the refused cases wrote none.
        fake_.put_table(FakeStandalone::kHubRows, json::array());
        sa_.add_hub_row("row-7", "hub-local-1");
        sa_.update_hub_row("row-7", c.values);
        config_.standalone.organization_id.reset();
        config_.standalone.hub_row_id.reset();
        saves_ = 0;
        issue();
        EXPECT_EQ(adopt_binding(client(), dir(), "hub-local-1", port(), clock_->now()), c.adopted);
        EXPECT_EQ(config().standalone.organization_id.has_value(), c.adopted);
        EXPECT_EQ(saves_, c.adopted ? 1 : 0);
        // Adoption removes the pairing state, which is why issue() runs again in each case; a
        // refusal keeps it.
        EXPECT_EQ(load_pairing_state(dir()).has_value(), !c.adopted);
    }
    EXPECT_EQ(config().standalone.organization_id, "org-9");
    EXPECT_EQ(config().standalone.hub_row_id, "row-7");
    const auto audit = audit_lines(dir());
    ASSERT_EQ(audit.size(), 1u);
    EXPECT_EQ(audit[0]["action"], "pairing_code_cleared");
    EXPECT_EQ(audit[0]["detail"], (json{{"reason", "binding_completed"}}));
    EXPECT_EQ(audit[0]["at"], format_rfc3339_offset(clock_->now()));
}

TEST_F(SaPairing, AFailedReadChangesNothing) {
    // The row already holds a completed binding, so only the failed read can stop the adoption.
    sa_.add_hub_row("row-7", "hub-local-1", "active", "org-9", "h");
    fake_.set_fault(FakeStandalone::kHubRowsGet, {.status = 500, .body = "{}"});
    issue();
    pairing_stamp_step(client(), dir(), "hub-local-1", port());
    EXPECT_FALSE(adopt_binding(client(), dir(), "hub-local-1", port(), clock_->now()));
    EXPECT_EQ(
        log_.count("standalone 配对打点写回失败（下轮重试）：Supabase 500 Internal Server Error"),
        1u);
    EXPECT_FALSE(config().standalone.organization_id);
    EXPECT_TRUE(load_pairing_state(dir()));
}

}  // namespace
}  // namespace plenwarth::pv_standalone
