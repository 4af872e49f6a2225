// The live knobs at run time: the numeric table, the process-wide set, and
// the resolution of file, snapshot and environment.
#include "config/live_debug.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>

#include "base/toml_io.hpp"
#include "support/core/log_capture.hpp"
#include "support/core/sandbox.hpp"

namespace plenwarth {
namespace {

// The check is an EXPECT because ASSERT cannot be used in a function that returns a value. If the
// text does not parse, the test is marked failed and an empty table stands in, so the failed
// result is not dereferenced.
LiveDebugFileState parsed(std::string_view toml) {
    auto root = rec::parse_toml(toml);
    EXPECT_TRUE(root) << (root ? "" : root.error());
    return {LiveDebugFileState::Kind::Parsed, root ? *root : rec::Node::table(), ""};
}

std::string_view source_of(const ResolvedLiveDebug& r, std::string_view name) {
    for (const auto& p : r.provenance)
        if (p.name == name) return p.source;
    // The tests expect "default", "file", "env" or "snapshot", so a knob missing from the
    // provenance fails the comparison instead of passing by accident.
    return "?";
}

TEST(LiveKnobs, TableFollowsTheRecordAndDefaultsLieInRange) {
    const LiveDebugParams d{};
    std::vector<std::string_view> order;
    // Each row carries its own accessors, default and range, so a row copied from another and only
    // half edited is caught here. The default must agree with the one in the record and lie within
    // min and max, both ends included.
    for (const auto& s : NUM_SPECS) {
        order.push_back(s.name);
        EXPECT_EQ(s.get(d), s.default_value) << s.name;
        EXPECT_LE(s.min, s.default_value) << s.name;
        EXPECT_LE(s.default_value, s.max) << s.name;
        // A fresh record is used so that the maximum can only be read back if set wrote to the
        // field that get reads.
        LiveDebugParams p;
        s.set(p, s.max);
        EXPECT_EQ(s.get(p), s.max) << s.name << ": get and set address the same field";
    }
    EXPECT_EQ(order.front(), "claim_poll_interval_secs");
    // live_log_level is the second field of the record but is not numeric, so the table goes
    // straight on to peer_offer_wait_secs.
    EXPECT_EQ(order[1], "peer_offer_wait_secs");
    EXPECT_EQ(order.back(), "sync_fallback_interval_secs");
    auto tmpl = live_debug_template();
    // The line count, the last line and the byte size together pin the text, so an edit to the
    // template means updating these numbers. The size counts UTF-8 bytes, in which a full-width
    // mark takes three. The template ends on another knob than the table does, so the two need not
    // share one order.
    EXPECT_EQ(std::count(tmpl.begin(), tmpl.end(), '\n'), 69);
    EXPECT_TRUE(tmpl.ends_with("# log_pull_process_timeout_secs = 300\n"));
    // The whole text, byte for byte: full-width punctuation stays full-width,
    // and the level line quotes its value with plain double quotes.
    EXPECT_EQ(tmpl.size(), 3653U);
    EXPECT_NE(tmpl.find("\n# live_log_level = \"info\"\n"), std::string_view::npos);
    EXPECT_EQ(tmpl.find('\\'), std::string_view::npos);
}

TEST(LiveKnobs, InstalledSetIsWhatReadersCopy) {
    LiveDebugParams p;
    p.claim_poll_interval_secs = 9;
    init_live_debug_params(p);
    EXPECT_EQ(live_debug_params().claim_poll_interval_secs, 9u);
    p.claim_poll_interval_secs = 7;
    p.live_log_level = "debug";
    // A second call replaces the whole set; the first one does not stick.
    init_live_debug_params(p);
    EXPECT_EQ(live_debug_params(), p);
    // The set belongs to the process, so the defaults are put back for tests that run later in the
    // same binary.
    init_live_debug_params(LiveDebugParams{});
}

TEST(LiveKnobs, FileValuesAreCheckedAgainstTheirRanges) {
    struct Case {
        const char* toml;
        std::string_view knob;
        std::uint64_t value;
        std::string_view source;
        std::optional<std::string> note;
    };
    // Both ends of a range are allowed: 100 and 2000 are taken for signal_poll_interval_ms. A
    // value outside falls back to the default and is not moved to the nearest end, so 99 gives
    // 500, not 100. 5.0 is refused although it is a whole number. In the last case the quoted
    // "false" is a string, not a boolean, so it does not hide the group and 12 is still taken.
    std::vector<Case> cases = {
        {"", "claim_poll_interval_secs", 5, "default", std::nullopt},
        {"signal_poll_interval_ms = 100", "signal_poll_interval_ms", 100, "file", std::nullopt},
        {"signal_poll_interval_ms = 2000", "signal_poll_interval_ms", 2000, "file", std::nullopt},
        {"stream_health_recheck_secs = 86400", "stream_health_recheck_secs", 86400, "file",
         std::nullopt},
        {"signal_poll_interval_ms = 99", "signal_poll_interval_ms", 500, "default",
         "live-debug: 旋钮 signal_poll_interval_ms 原值 99 越界/非法（安全范围 "
         "100–2000），回落默认 500"},
        {"claim_poll_interval_secs = 0", "claim_poll_interval_secs", 5, "default",
         "live-debug: 旋钮 claim_poll_interval_secs 原值 0 越界/非法（安全范围 1–15），回落默认 5"},
        {"peer_offer_wait_secs = \"90\"", "peer_offer_wait_secs", 90, "default",
         "live-debug: 旋钮 peer_offer_wait_secs 原值 \"90\" 越界/非法（安全范围 10–300），回落默认 "
         "90"},
        {"claim_poll_interval_secs = 5.0", "claim_poll_interval_secs", 5, "default",
         "live-debug: 旋钮 claim_poll_interval_secs 原值 5.0 越界/非法（安全范围 1–15），回落默认 "
         "5"},
        {"verdict_deadline_secs = -1", "verdict_deadline_secs", 120, "default",
         "live-debug: 旋钮 verdict_deadline_secs 原值 -1 越界/非法（安全范围 30–600），回落默认 "
         "120"},
        {"debug_params_visible = \"false\"\nclaim_poll_interval_secs = 12",
         "claim_poll_interval_secs", 12, "file", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.toml);
        auto r = resolve_live_debug(parsed(c.toml), std::nullopt, std::nullopt, std::nullopt);
        // The pointer stays null if a case names a knob that is not in the table, and the ASSERT
        // below then stops before it is used.
        const NumSpec* spec = nullptr;
        for (const auto& s : NUM_SPECS)
            if (s.name == c.knob) spec = &s;
        ASSERT_TRUE(spec);
        EXPECT_EQ(spec->get(r.effective), c.value);
        EXPECT_EQ(source_of(r, c.knob), c.source);
        // The whole list is compared, so an extra note fails the case as well as a wrong one.
        if (c.note)
            EXPECT_EQ(r.notes, std::vector<std::string>{*c.note});
        else
            EXPECT_TRUE(r.notes.empty()) << r.notes[0];
        // With a readable, visible file the snapshot to store equals the effective set, including
        // any fallbacks to defaults.
        ASSERT_TRUE(r.snapshot);
        EXPECT_EQ(*r.snapshot, r.effective);
        // One entry for each of the 25 numeric knobs and one for live_log_level.
        EXPECT_EQ(r.provenance.size(), 26u);
    }
}

TEST(LiveKnobs, LevelsFromFileAndEnvironment) {
    struct Case {
        const char* toml;
        std::optional<std::string> env;
        std::string level;
        std::string_view source;
        std::size_t notes;
    };
    // Levels are trimmed and matched without regard to case, so " Debug " becomes "debug". A valid
    // environment value beats the file; an invalid one adds a note and leaves the level already
    // resolved, here "error" from the file.
    std::vector<Case> cases = {
        {"live_log_level = \" Debug \"", std::nullopt, "debug", "file", 0},
        {"live_log_level = \"verbose\"", std::nullopt, "info", "default", 1},
        {"live_log_level = 3", std::nullopt, "info", "default", 1},
        {"", std::string("WARN"), "warn", "env", 0},
        {"live_log_level = \"error\"", std::string("loud"), "error", "file", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.toml);
        auto r = resolve_live_debug(parsed(c.toml), std::nullopt, std::nullopt, c.env);
        EXPECT_EQ(r.effective.live_log_level, c.level);
        EXPECT_EQ(source_of(r, "live_log_level"), c.source);
        EXPECT_EQ(r.notes.size(), c.notes);
    }
    // The raw value is escaped inside the note, so a quote or line break in it cannot split the
    // log line.
    auto r = resolve_live_debug(parsed(""), std::nullopt, std::nullopt, std::string("lou\"d\n"));
    ASSERT_EQ(r.notes.size(), 1u);
    EXPECT_EQ(r.notes[0],
              "live-debug: env PLENWARTH_LIVE_LOG_LEVEL 原值 \"lou\\\"d\\n\" 非法（许 "
              "trace/debug/info/warn/error），忽略 env、保留已解析值 info");
}

TEST(LiveKnobs, ClaimPollEnvironmentOverride) {
    struct Case {
        std::string env;
        std::uint64_t value;
        bool taken;
    };
    // A leading plus and surrounding spaces are accepted. 0 and 16 lie just outside the range
    // 1–15, and an empty variable counts as a bad value, not as an unset one.
    std::vector<Case> cases = {{"+7", 7, true},    {" 12 ", 12, true}, {"0", 10, false},
                               {"16", 10, false},  {"-3", 10, false},  {"1.5", 10, false},
                               {"abc", 10, false}, {"", 10, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.env);
        // The file sets 10 rather than the default 5, so the test can tell that a refused override
        // keeps the file's value and does not fall back to the default.
        auto r = resolve_live_debug(parsed("claim_poll_interval_secs = 10"), std::nullopt, c.env,
                                    std::nullopt);
        EXPECT_EQ(r.effective.claim_poll_interval_secs, c.value);
        EXPECT_EQ(source_of(r, "claim_poll_interval_secs"), c.taken ? "env" : "file");
        if (!c.taken) {
            ASSERT_EQ(r.notes.size(), 1u);
            EXPECT_TRUE(r.notes[0].ends_with("忽略 env、保留已解析值 10")) << r.notes[0];
        }
    }
    auto both =
        resolve_live_debug(parsed(""), std::nullopt, std::string("3"), std::string("trace"));
    // The state line comes last and lists the overridden knobs with commas and no spaces.
    EXPECT_EQ(both.startup_summary_lines().back(),
              "live-debug: state debug_params_hidden=false restore_factory_applied=false "
              "env_overridden_knobs=[claim_poll_interval_secs,live_log_level]");
}

TEST(LiveKnobs, SwitchesMissingAndBrokenFiles) {
    LiveDebugParams stored;
    stored.claim_poll_interval_secs = 11;
    stored.live_log_level = "debug";
    stored.verdict_deadline_secs = 5000;  // past its range: clamped where it is used

    // Factory reset wins over hiding and ignores bad values; env still applies.
    auto reset =
        resolve_live_debug(parsed("restore_factory_defaults = true\ndebug_params_visible = false\n"
                                  "claim_poll_interval_secs = 99"),
                           stored, std::string("9"), std::nullopt);
    // The order shows in the result: the reset discards the file's 99 and the stored 11, then the
    // environment's 9 is applied on top. That is why the second note warns that the knob was not
    // really reset.
    EXPECT_EQ(reset.effective.claim_poll_interval_secs, 9u);
    EXPECT_EQ(reset.effective.verdict_deadline_secs, 120u);
    ASSERT_EQ(reset.notes.size(), 2u);
    EXPECT_EQ(reset.notes[1],
              "live-debug: restore_factory_defaults 只清文件侧，以下旋钮仍被 env 覆盖、其 env "
              "生效值继续生效（未被恢复出厂清除）：claim_poll_interval_secs=9");
    EXPECT_EQ(reset.startup_summary_lines().back(),
              "live-debug: state debug_params_hidden=false restore_factory_applied=true "
              "env_overridden_knobs=[claim_poll_interval_secs]");

    // Hidden: the snapshot as stored (in range), nothing recorded without an env
    // override.
    auto hidden =
        resolve_live_debug(parsed("debug_params_visible = false\nclaim_poll_interval_secs = 3"),
                           stored, std::nullopt, std::nullopt);
    // While hidden, the file's 3 is ignored and the stored 11 stays in force; only the 5000
    // changes, to the upper limit of 600.
    LiveDebugParams used = stored;
    used.verdict_deadline_secs = 600;
    EXPECT_EQ(hidden.effective, used);
    EXPECT_EQ(source_of(hidden, "verdict_deadline_secs"), "snapshot");
    // An empty snapshot means there is nothing to store, so the 600 used here does not replace the
    // stored 5000.
    EXPECT_FALSE(hidden.snapshot);
    EXPECT_TRUE(hidden.debug_params_hidden);
    // A stored snapshot out of range is clamped when used.
    LiveDebugParams wild = stored;
    // Stored values are treated differently from file values: they move to the nearest limit
    // instead of falling back to the default. So 0 becomes 1 for the claim poll, where the default
    // would be 5.
    wild.claim_poll_interval_secs = 0;
    wild.signal_poll_interval_ms = 0;
    wild.verdict_deadline_secs = std::numeric_limits<std::uint64_t>::max();
    auto clamped = resolve_live_debug(parsed("debug_params_visible = false"), wild, std::nullopt,
                                      std::nullopt);
    EXPECT_EQ(clamped.effective.claim_poll_interval_secs, 1u);
    EXPECT_EQ(clamped.effective.signal_poll_interval_ms, 100u);
    EXPECT_EQ(clamped.effective.verdict_deadline_secs, 600u);
    EXPECT_EQ(clamped.effective.peer_offer_wait_secs, stored.peer_offer_wait_secs);
    auto hidden_bare = resolve_live_debug(parsed("debug_params_visible = false"), std::nullopt,
                                          std::nullopt, std::string("error"));
    // The note shows info although the environment sets error, because it describes the values
    // before the override. With no stored snapshot, those are the defaults.
    EXPECT_EQ(hidden_bare.notes[0],
              "live-debug: "
              "debug_params_visible=false，调试参数组已收起（仅可见性）；运行时继续用最后生效参数 "
              "claim_poll_interval_secs=5 live_log_level=info（不回落默认）");
    ASSERT_TRUE(hidden_bare.snapshot) << "an env override is recorded";
    EXPECT_EQ(hidden_bare.snapshot->live_log_level, "error");

    // A missing file does not bring the stored snapshot back: the claim poll is 5, not the stored
    // 11.
    auto missing = resolve_live_debug({LiveDebugFileState::Kind::Missing, {}, ""}, stored,
                                      std::nullopt, std::nullopt);
    EXPECT_EQ(
        missing.notes,
        std::vector<std::string>{
            "live-debug: 配置文件 live-debug.toml 缺失，全旋钮取默认（已生成模板文件供调参）"});
    auto lines = missing.startup_summary_lines();
    // 26 knob lines in the order of the record, then the state line.
    ASSERT_EQ(lines.size(), 27u);
    EXPECT_EQ(lines[0], "live-debug: effective claim_poll_interval_secs=5 source=default");
    EXPECT_EQ(lines[1], "live-debug: effective live_log_level=info source=default");
    EXPECT_EQ(lines[26],
              "live-debug: state debug_params_hidden=false restore_factory_applied=false "
              "env_overridden_knobs=[]");
}

class LiveKnobsFiles : public test::SandboxTest {};

TEST_F(LiveKnobsFiles, LoadingWritesTheTemplateReadsTheFileAndRecordsTheSnapshot) {
    test::TempDir dir;
    // Missing: the template is written and changes nothing when read back.
    auto first = load_live_debug(std::nullopt, dir.path() / "cfg");
    EXPECT_EQ(first.notes.size(), 1u);
    ASSERT_TRUE(std::filesystem::exists(dir.path() / "cfg" / "live-debug.toml"));
    auto again = load_live_debug(std::nullopt, dir.path() / "cfg");
    EXPECT_TRUE(again.notes.empty()) << again.notes[0];
    // The template only shows its settings as comments, so reading it back yields plain defaults.
    EXPECT_EQ(again.effective, LiveDebugParams{});

    // Broken: only the broken-file note.
    {
        // The temporary stream closes at the end of the statement, so the file is complete before
        // it is loaded. The 0 would cause a range note if values ahead of the syntax error were
        // used; a single note shows that they are not.
        std::ofstream(dir.path() / "cfg" / "live-debug.toml")
            << "claim_poll_interval_secs = 0\n[[[";
    }
    auto broken = load_live_debug(std::nullopt, dir.path() / "cfg");
    ASSERT_EQ(broken.notes.size(), 1u);
    EXPECT_TRUE(
        broken.notes[0].starts_with("live-debug: 配置文件 live-debug.toml 损坏（TOML 解析失败: "))
        << broken.notes[0];

    // The driver records a changed snapshot and installs the set.
    { std::ofstream(dir.path() / "cfg" / "live-debug.toml") << "claim_poll_interval_secs = 13\n"; }
    Locked<HubConfig> config{HubConfig{}};
    // The capture has to exist before the first load, since the summary lines are logged only
    // then.
    test::LogCapture log;
    ensure_live_debug_loaded(config, dir.path() / "cfg");
    EXPECT_EQ(live_debug_params().claim_poll_interval_secs, 13u);
    // Loaded again (start-up does so from more than one part): the knobs are
    // listed once.
    ensure_live_debug_loaded(config, dir.path() / "cfg");
    EXPECT_EQ(log.count("info live-debug: state debug_params_hidden="), 1u);
    // The trailing space keeps the search from matching a longer number such as 130.
    EXPECT_EQ(log.count("info live-debug: effective claim_poll_interval_secs=13 "), 1u);
    // The lambda returns a copy, so the snapshot can be examined after the read has ended.
    auto stored = config.read([](const HubConfig& c) { return c.live_debug_last_effective; });
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->claim_poll_interval_secs, 13u);
    init_live_debug_params(LiveDebugParams{});
}

}  // namespace
}  // namespace plenwarth
