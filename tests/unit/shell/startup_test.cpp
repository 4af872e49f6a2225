/*
 * Checks the decisions made at start-up, mostly as tables of input and expected answer. Probe
 * attempts and a verdict become the start-up mode record, a recorded version decides whether a
 * refresh is due, and the argument list decides whether the window starts minimized. The brand
 * tests use a sandboxed configuration file, since there the question is also whether the file is
 * written.
 */
#include "shell/startup.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "config/paths.hpp"
#include "localapi/probe.hpp"
#include "shell/post_upgrade.hpp"
#include "shell/startup_mode.hpp"
#include "support/core/sandbox.hpp"

namespace plenwarth::shell {
namespace {

namespace fs = std::filesystem;

// Lets the cases put the optional version last and omit it; ProbeAttempt itself wants it before
// the milliseconds.
ProbeAttempt attempt(ProbeClass c, ProbeReason r, std::uint64_t ms,
                     std::optional<std::string> v = std::nullopt) {
    return ProbeAttempt{c, r, std::move(v), ms};
}

TEST(StartupModeRecord, ItsJsonHasExactlySixKeysInOrder) {
    using K = StartupVerdict::Kind;
    struct Case {
        const char* why;
        std::vector<ProbeAttempt> attempts;
        StartupVerdict verdict;
        std::string json;
    };
    // A takeover keeps the mode "normal" and shows only in port_takeover; only a yield changes the
    // mode. The summary lists the attempts in order as class/reason/time, joined by a comma and a
    // space, and is empty without attempts. In the yield case the earlier uncertain attempt stays
    // in the summary while the class is "family".
    const std::vector<Case> cases{
        {"no attempt",
         {},
         {K::Normal},
         R"({"mode":"normal","class":"no_peer","peer_version":null,"probe_attempts":0,"probe_summary":"","port_takeover":false})"},
        {"three garbled answers: takeover",
         {attempt(ProbeClass::Uncertain, ProbeReason::Garbled, 12),
          attempt(ProbeClass::Uncertain, ProbeReason::Garbled, 9),
          attempt(ProbeClass::Uncertain, ProbeReason::Garbled, 10)},
         {K::Takeover},
         R"({"mode":"normal","class":"uncertain","peer_version":null,"probe_attempts":3,"probe_summary":"uncertain/garbled/12ms, uncertain/garbled/9ms, uncertain/garbled/10ms","port_takeover":true})"},
        {"a newer sibling: yield",
         {attempt(ProbeClass::Uncertain, ProbeReason::ResponseTimeout, 2001),
          attempt(ProbeClass::Family, ProbeReason::Ok, 4, "0.2.40")},
         {K::Yield, ProbeClass::Family},
         R"({"mode":"yielded","class":"family","peer_version":"0.2.40","probe_attempts":2,"probe_summary":"uncertain/response_timeout/2001ms, family/ok/4ms","port_takeover":false})"},
        {"free port",
         {attempt(ProbeClass::NoPeer, ProbeReason::Refused, 0)},
         {K::Normal},
         R"({"mode":"normal","class":"no_peer","peer_version":null,"probe_attempts":1,"probe_summary":"no_peer/refused/0ms","port_takeover":false})"},
    };
    // The dumped text is compared, so a change in key order fails as well as a change in value.
    for (const auto& c : cases)
        EXPECT_EQ(make_startup_mode(c.attempts, c.verdict).to_json().dump(), c.json) << c.why;
}

TEST(StartupDecisions, RefreshIsDueOnAnyVersionChange) {
    struct Case {
        std::optional<std::string> recorded;
        bool due;
    };
    // Only the identical string means no refresh. A newer recorded version counts as a change too,
    // as do a trailing space, a leading "v" and no record at all.
    const std::vector<Case> cases{
        {std::nullopt, true}, {"0.2.31", true}, {"0.2.33", true},  {"0.2.32 ", true},
        {"v0.2.32", true},    {"", true},       {"0.2.32", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(refresh_due(c.recorded, "0.2.32"), c.due) << c.recorded.value_or("(absent)");
}

TEST(StartupDecisions, OnlyAnExactMinimizedFlagCounts) {
    struct Case {
        std::vector<std::string> args;
        bool minimized;
    };
    const std::vector<Case> cases{
        {{"/usr/bin/plenwarth"}, false},
        {{"/usr/bin/plenwarth", "--minimized"}, true},
        {{"--minimized"}, true},  // the program path counts too
        {{"/usr/bin/plenwarth", "--minimized=true"}, false},
        {{"/usr/bin/plenwarth", "--MINIMIZED"}, false},
        {{"/usr/bin/plenwarth", "-minimized"}, false},
        {{"/usr/bin/plenwarth", "--minimized "}, false},
        {{"/usr/bin/plenwarth", "minimized"}, false},
        {{"/usr/bin/plenwarth", "--other", "--minimized"}, true},
    };
    for (const auto& c : cases) {
        // The brackets make a trailing space or an argument boundary visible in a failure message.
        std::string shown;
        for (const auto& a : c.args) shown += "[" + a + "]";
        EXPECT_EQ(minimized_requested(c.args), c.minimized) << shown;
    }
}

class BrandStamp : public test::SandboxTest {};

TEST_F(BrandStamp, SetsTheBuildsBrandOnceOutsideYield) {
    struct Case {
        const char* why;
        std::optional<std::string> brand;
        bool yielded;
        bool written;
    };
    // A write happens only when the brand differs and the start is not yielded; a brand that
    // already matches must not cause a needless save.
    const std::vector<Case> cases{
        {"absent", std::nullopt, false, true},
        {"another brand", "zorvella", false, true},
        {"already ours", "trevolan", false, false},
        {"yield leaves another brand", "zorvella", true, false},
        {"yield leaves none", std::nullopt, true, false},
    };
    EXPECT_EQ(app_brand_id(), "trevolan");
    for (const auto& c : cases) {
        HubConfig cfg;
        cfg.hub.brand = c.brand;
        ASSERT_TRUE(cfg.save());
        const auto before = fs::last_write_time(config_path());
        // Gives the clock time to move on, so that a rewrite gets a different modification time
        // from the save above.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(stamp_brand(cfg, c.yielded, app_brand_id()), c.written) << c.why;
        EXPECT_EQ(fs::last_write_time(config_path()) != before, c.written) << c.why;
        // Loaded only after the times were compared, because loading may itself write the file.
        auto on_disk = HubConfig::load_or_init();
        ASSERT_TRUE(on_disk);
        // Where nothing was written, the file must still hold the brand the case began with, or
        // none.
        EXPECT_EQ(on_disk->hub.brand, c.written ? std::optional<std::string>("trevolan") : c.brand)
            << c.why;
    }
}

TEST_F(BrandStamp, AFailedSaveStillChangesTheRecord) {
    HubConfig cfg;
    ASSERT_TRUE(cfg.save());
    // The file has to go first, since a folder can't be created under a name that is taken.
    fs::remove(config_path());
    fs::create_directory(config_path());  // a folder where the file belongs
    // True here means that the record was changed, not that it reached the disk.
    EXPECT_TRUE(stamp_brand(cfg, false, "trevolan"));
    EXPECT_EQ(cfg.hub.brand, "trevolan");
}

}  // namespace
}  // namespace plenwarth::shell
