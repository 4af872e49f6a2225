// Reading the machine API's command lists and the hub manifest, and the
// checks a remote upgrade command must pass before it is handed over.
#include "upgrade/upgrade_poll.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "base/time.hpp"
#include "support/core/log_capture.hpp"
#include "support/core/temp_dir.hpp"
#include "upgrade/update_state.hpp"

namespace plenwarth::upgrade {
namespace {

using nlohmann::json;

// Follows a remote upgrade command from JSON to a decision. parse_commands_response and
// parse_manifest turn replies into records, merge_blocked joins the blocked versions,
// read_local_facts supplies the station's side from its state file, and validate_command weighs
// command, manifest and facts and gives a reason to refuse, or nullopt. Parsing is lenient:
// unusable elements are dropped and bad fields get defaults. The last test runs whole polling
// rounds with stub callbacks to see which fetch failures reach the log.
TEST(UpgradeCommandsResponse, ShapesKeysAndDefaults) {
    struct Case {
        const char* what;
        const char* body;
        std::vector<std::string> ids;
        std::vector<std::string> blocked;
    };
    // For commands, the first key present decides even when its value is useless: an object under
    // "commands" hides the good "data" list, and a null target_version drops b although
    // targetVersion is fine. The blocked list works differently, as a key without an array is
    // passed over for the next. Its elements may be texts or objects with a text version, so "1",
    // {"version":"2"} and "" are kept, while {"version":3} and 4 are dropped.
    const Case cases[] = {
        {"bare array, no blocked list", R"([{"id":"a","target_version":"1"}])", {"a"}, {}},
        {"commands key",
         R"({"commands":[{"id":"a","targetVersion":"1"}],"blocked":["x"]})",
         {"a"},
         {"x"}},
        {"data array", R"({"data":[{"id":"a","targetVersion":"1"}]})", {"a"}, {}},
        {"commands not an array does not lead on to data",
         R"({"commands":{},"data":[{"id":"a","targetVersion":"1"}]})",
         {},
         {}},
        {"first blocked key holding an array wins",
         R"({"blocked_versions":"no","blockedVersions":["1",{"version":"2"},{"version":3},4,""],
             "blocked":["z"],"commands":[]})",
         {},
         {"1", "2", ""}},
        {"elements without a text id or target version are dropped",
         R"([{"id":1,"target_version":"1"},{"target_version":"1"},
             {"id":"b","target_version":null,"targetVersion":"1"},{"id":"c","target_version":""},
             "text",{"id":"d","targetVersion":"2"}])",
         {"d"},
         {}},
        {"not a list at all", R"("commands")", {}, {}},
    };
    for (const auto& c : cases) {
        const CommandsResponse r = parse_commands_response(json::parse(c.body));
        std::vector<std::string> ids;
        for (const auto& cmd : r.commands) ids.push_back(cmd.id);
        EXPECT_EQ(ids, c.ids) << c.what;
        EXPECT_EQ(r.blocked_versions, c.blocked) << c.what;
    }
}

TEST(UpgradeCommandsResponse, FieldDefaultsAndFirstPresentKey) {
    // c2 mixes competing and badly typed values. target_version beats targetVersion, an empty kind
    // stays empty and is not replaced by the default, the number given as origin yields
    // "platform", and "yes" does not count as true for force.
    auto r =
        parse_commands_response(json::parse(R"({"commands":[{"id":"c1","targetVersion":"0.3.0"},
        {"id":"c2","target_version":"0.4.0","targetVersion":"9","kind":"","origin":7,"brand":"b",
         "expiresAt":"2030-01-01T00:00:00Z","expires_at":5,"createdAt":"t","force":"yes"},
        {"id":"c3","target_version":"1","force":true,"origin":"ops"}]})"));
    // Stops the test here if a command was dropped, before the indexing below could run past the
    // end.
    ASSERT_EQ(r.commands.size(), 3u);
    EXPECT_EQ(r.commands[0], (UpgradeCommand{.id = "c1", .target_version = "0.3.0"}));
    const UpgradeCommand& c2 = r.commands[1];
    EXPECT_EQ(c2.target_version, "0.4.0");
    EXPECT_EQ(c2.kind, "");
    EXPECT_EQ(c2.origin, "platform");
    EXPECT_EQ(c2.brand, "b");
    EXPECT_EQ(c2.expires_at, std::nullopt);  // "expires_at" is present, though not a text
    EXPECT_EQ(c2.created_at, "t");
    EXPECT_FALSE(c2.force);
    EXPECT_TRUE(r.commands[2].force);
    EXPECT_EQ(r.commands[2].origin, "ops");
}

TEST(UpgradeManifestInfo, KeptKeys) {
    // An empty version is kept as present, which is not the same as none; a number or a null
    // counts as none.
    EXPECT_EQ(parse_manifest(
                  json::parse(R"({"version":"","brand":"b","version_blocks":[{"version":"1"}]})")),
              (ManifestInfo{.blocked_versions = {"1"}, .version = "", .brand = "b"}));
    EXPECT_EQ(parse_manifest(json::parse(R"({"version":1,"brand":null})")), ManifestInfo{});
    EXPECT_EQ(parse_manifest(json::parse("[1]")), ManifestInfo{});
    // The manifest's own entries keep their place and only new ones are appended in order: b and a
    // are already there, so c and d follow.
    EXPECT_EQ(
        merge_blocked({.blocked_versions = {"a", "b"}}, {"b", "c", "a", "d"}).blocked_versions,
        (std::vector<std::string>{"a", "b", "c", "d"}));
}

TEST(UpgradeCommandCheck, ReasonsInOrder) {
    // Nine fraction digits let two cases lie a nanosecond apart. An expiry equal to now has
    // expired already, while .12345679 means 123456790 nanoseconds, one more than now, and still
    // passes.
    const UtcTime now = *parse_rfc3339("2026-01-01T00:00:00.123456789Z");
    const LocalUpgradeFacts base{.current_version = "0.2.32",
                                 .brand = std::nullopt,
                                 .rolled_back_from = std::nullopt,
                                 .last_good_version = "0.2.31",
                                 .now = now};
    const ManifestInfo manifest{.version = "0.3.0"};
    struct Case {
        const char* what;
        UpgradeCommand command;
        ManifestInfo manifest;
        LocalUpgradeFacts facts;
        std::optional<std::string> reason;
    };
    auto up = [](std::string v) { return UpgradeCommand{.id = "c", .target_version = v}; };
    // The command is taken by value, so each edit touches only its own case.
    auto with = [](UpgradeCommand c, auto f) {
        f(c);
        return c;
    };
    // Works on a copy of base, so a changed fact does not leak into the other cases.
    auto facts = [&](auto f) {
        LocalUpgradeFacts x = base;
        f(x);
        return x;
    };
    auto branded = facts([](LocalUpgradeFacts& f) { f.brand = "trevolan"; });
    auto rolled = facts([](LocalUpgradeFacts& f) { f.rolled_back_from = "0.3.0"; });
    // Versions, kinds and brands are compared as exact text, so "v0.3.0", "Upgrade" and "trevolan
    // " do not match, though a blank command brand counts as none. An upgrade must name the
    // version the manifest offers; a rollback must name last_good_version and passes even with an
    // empty manifest. A version once rolled back from is refused unless force is set and the
    // origin is "platform", which is the default origin and so is not spelled out in that case.
    const Case cases[] = {
        {"valid upgrade", up("0.3.0"), manifest, base, std::nullopt},
        {"expiry equal to now to the nanosecond",
         with(up("0.3.0"), [](auto& c) { c.expires_at = "2026-01-01T00:00:00.123456789Z"; }),
         manifest, base, "expired"},
        {"expiry a nanosecond later",
         with(up("0.3.0"), [](auto& c) { c.expires_at = "2026-01-01T00:00:00.12345679Z"; }),
         manifest, base, std::nullopt},
        {"expiry not RFC 3339 is ignored",
         with(up("0.3.0"), [](auto& c) { c.expires_at = "yesterday"; }), manifest, base,
         std::nullopt},
        {"no station brand: any brand passes",
         with(up("0.3.0"), [](auto& c) { c.brand = "other"; }),
         ManifestInfo{.version = "0.3.0", .brand = "x"}, base, std::nullopt},
        {"blank command brand ignored", with(up("0.3.0"), [](auto& c) { c.brand = "   "; }),
         manifest, branded, std::nullopt},
        {"trailing space is a mismatch", with(up("0.3.0"), [](auto& c) { c.brand = "trevolan "; }),
         manifest, branded, "brand_mismatch"},
        {"manifest brand differs", up("0.3.0"),
         ManifestInfo{.version = "0.3.0", .brand = "zorvella"}, branded, "brand_mismatch"},
        {"same brand", with(up("0.3.0"), [](auto& c) { c.brand = "trevolan"; }),
         ManifestInfo{.version = "0.3.0", .brand = "trevolan"}, branded, std::nullopt},
        {"running version before manifest", up("0.2.32"), ManifestInfo{.version = "0.2.32"}, base,
         "already_current"},
        {"manifest offers another", up("0.3.1"), manifest, base, "manifest_moved"},
        {"no manifest", up("0.3.0"), ManifestInfo{}, base, "manifest_moved"},
        {"leading v differs", up("v0.3.0"), manifest, base, "manifest_moved"},
        {"blocked by the list", up("0.3.0"),
         ManifestInfo{.blocked_versions = {"0.3.0"}, .version = "0.3.0"}, base, "version_blocked"},
        {"rolled back from", up("0.3.0"), manifest, rolled, "rolled_back_version"},
        {"forced by another origin",
         with(up("0.3.0"), [](auto& c) { c.force = true, c.origin = "ops"; }), manifest, rolled,
         "rolled_back_version"},
        {"forced by the platform", with(up("0.3.0"), [](auto& c) { c.force = true; }), manifest,
         rolled, std::nullopt},
        {"rollback to last good", with(up("0.2.31"), [](auto& c) { c.kind = "rollback"; }),
         ManifestInfo{}, base, std::nullopt},
        {"rollback elsewhere", with(up("0.2.30"), [](auto& c) { c.kind = "rollback"; }), manifest,
         base, "rollback_target_mismatch"},
        {"rollback without last good", with(up("0.2.31"), [](auto& c) { c.kind = "rollback"; }),
         manifest, facts([](auto& f) { f.last_good_version.reset(); }), "rollback_target_mismatch"},
        {"empty kind", with(up("0.3.0"), [](auto& c) { c.kind = ""; }), manifest, base,
         "unsupported_kind"},
        {"capital kind", with(up("0.3.0"), [](auto& c) { c.kind = "Upgrade"; }), manifest, base,
         "unsupported_kind"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(validate_command(c.command, c.manifest, c.facts), c.reason) << c.what;
}

TEST(UpgradeLocalFacts, FromTheStateFile) {
    test::TempDir dir;
    const UtcTime now = *parse_rfc3339("2026-01-01T00:00:00Z");
    // Without a state file the version, brand and time are still filled in; only the facts taken
    // from the file are missing.
    const auto none = read_local_facts(dir.path(), "b", now);
    EXPECT_EQ(none.current_version, current_version());
    EXPECT_EQ(none.brand, "b");
    EXPECT_EQ(none.now, now);
    EXPECT_FALSE(none.rolled_back_from || none.last_good_version);

    // The numeric pending_version would make UpdateState::load reject this file, but here the keys
    // are read one by one, so rolled_back_from still arrives. An empty last_good_version counts as
    // none; otherwise a rollback to an empty version could match it.
    std::ofstream(dir.path() / kStateFileName)
        << R"({"rolled_back_from":"0.3.0","last_good_version":"","pending_version":5})";
    const auto f = read_local_facts(dir.path(), std::nullopt, now);
    EXPECT_EQ(f.rolled_back_from, "0.3.0");
    EXPECT_EQ(f.last_good_version, std::nullopt);

    // Opening the stream again cuts the file to nothing first, so the broken text replaces the
    // earlier record and the facts come back empty.
    std::ofstream(dir.path() / kStateFileName) << "{not json";
    EXPECT_FALSE(read_local_facts(dir.path(), std::nullopt, now).rolled_back_from);
}

// Two bindings whose service has no command route fail every 30 s round: each
// one's failure is told when it starts and ends, not every round.
TEST(UpgradePollRound, AFailureThatRepeatsIsToldWhenItStartsAndEnds) {
    UpgradeTarget a, b;
    a.api_base = "https://a.example";
    a.hub_row_id = "row-a";
    b.api_base = "https://b.example";
    b.hub_row_id = "row-b";
    // fetch captures this by reference, so changing it between rounds makes binding a fail or
    // recover without rebuilding the round.
    bool a_down = true;
    PollRound round;
    round.targets = {a, b};
    round.flush_target = [](const UpgradeTarget&) {};
    round.flush_all = [] {};
    round.enqueue = [](const std::string&, const std::string&, json, std::optional<std::string>) {};
    round.fetch = [&](const UpgradeTarget& t) -> Result<CommandsResponse> {
        // Binding a succeeds with an empty command list once it is up; b goes on failing through
        // all the rounds.
        if (t.hub_row_id == "row-a" && !a_down) return CommandsResponse{};
        return std::unexpected("HTTP 404 from " + t.api_base);
    };
    // Counts matching lines since the capture began. The log is not cleared between steps, so the
    // expected numbers below are running totals.
    auto count = [](const test::LogCapture& log, std::string_view part) {
        int n = 0;
        for (const auto& l : log.lines()) n += l.find(part) != std::string::npos;
        return n;
    };
    test::LogCapture log;
    // Five rounds with two failing bindings make ten failures, of which only the first of each
    // binding may be logged.
    for (int i = 0; i < 5; ++i) run_poll_round(round);
    EXPECT_EQ(count(log, "远程升级指令拉取失败"), 2) << "one line per binding, not per round";
    a_down = false;
    for (int i = 0; i < 3; ++i) run_poll_round(round);
    EXPECT_EQ(count(log, "远程升级指令拉取已恢复"), 1) << "the end is told once";
    EXPECT_EQ(count(log, "远程升级指令拉取失败"), 2)
        << "the other binding's failure goes on unsaid";
    // After its recovery a counts as new again, raising the total from 2 to 3; b, still failing,
    // adds nothing.
    a_down = true;
    run_poll_round(round);
    EXPECT_EQ(count(log, "远程升级指令拉取失败"), 3) << "a new failure is told again";
}

}  // namespace
}  // namespace plenwarth::upgrade
