// The update state and settings files: reading, the file form, the settings
// migration and changes under the state lock.
#include "upgrade/update_state.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "config/paths.hpp"
#include "support/core/sandbox.hpp"

namespace plenwarth::upgrade {
namespace {

namespace fs = std::filesystem;
using test::read_all;
using test::write_all;

// Exercises the two JSON files in the sandbox's config directory, the update state and the update
// settings, by putting raw text on disk, loading it and comparing both the record and the bytes
// left behind. The two loads differ: UpdateState::load leaves the file as it is, while
// load_update_settings may rewrite an old or unreadable one in the current form. Changes to the
// state go through save, or through with_state when several threads may write at once. Some tests
// need the config directory to be absent when they start, to show what creates it.
class UpdateFilesTest : public test::SandboxTest {
protected:
    fs::path state_path() const { return config_dir() / "update-state.json"; }
    fs::path settings_path() const { return config_dir() / "update-settings.json"; }
};

TEST_F(UpdateFilesTest, MissingStateFileReadsAsDefaultsAndCreatesNothing) {
    EXPECT_EQ(UpdateState::load(), UpdateState{});
    const UpdateState d;
    EXPECT_FALSE(d.pending_version || d.last_good_version || d.last_install_failure);
    EXPECT_EQ(d.boot_attempts, 0u);
    EXPECT_FALSE(d.pending_auto);
    // Not even the directory may appear, so a mere load leaves no trace on a station that has
    // never updated.
    EXPECT_FALSE(fs::exists(config_dir()));
}

// A state file either reads as a whole or gives the defaults.
TEST_F(UpdateFilesTest, StateFileReadsWholeOrGivesDefaults) {
    struct Case {
        const char* text;
        bool reads;  // false: the default record
    };
    // Unknown keys are skipped at the top and inside last_install_failure, and null suits an
    // optional field. A null for a plain field such as boot_attempts or pending_auto, a wrong
    // type, a repeated key, trailing text, bad UTF-8 or a failure record without its "at" rejects
    // the whole file. The count must fit 32 unsigned bits, so 4294967296, one above the largest
    // value, fails just as -1 does.
    const Case cases[] = {
        {R"({"pending_version": "0.2.33", "boot_attempts": 2})", true},
        {R"({"pending_version": "0.2.33", "boot_attempts": 2, "extra": [1, {"x": null}]})", true},
        {R"({"pending_version": "0.2.33", "boot_attempts": 2, "last_install_failure": null})",
         true},
        {R"({"pending_version": "0.2.33", "boot_attempts": 2,
             "last_install_failure": {"code": "c", "error": "e", "at": "t", "more": 1}})",
         true},
        {"  {\"pending_version\": \"0.2.33\", \"boot_attempts\": 2}\n\n", true},
        {R"({"pending_version": "0.2.33", "boot_attempts": "2"})", false},
        {R"({"pending_version": "0.2.33", "boot_attempts": null})", false},
        {R"({"pending_version": "0.2.33", "boot_attempts": -1})", false},
        {R"({"pending_version": "0.2.33", "boot_attempts": 4294967296})", false},
        {R"({"pending_version": "0.2.33", "boot_attempts": 2, "pending_auto": null})", false},
        {R"({"pending_version": "0.2.33", "boot_attempts": 2, "pending_version": "0.2.34"})",
         false},
        {R"({"pending_version": 33, "boot_attempts": 2})", false},
        {R"({"pending_version": "0.2.33", "last_install_failure": {"version": "0.2.32"}})", false},
        {R"({"pending_version": "0.2.33", "last_install_failure": {"code": "c", "error": "e"}})",
         false},
        {R"({"pending_version": "0.2.33", "boot_attempts": 2} x)", false},
        {R"([null, 2])", false},
        {"{\"pending_version\": \"0.2.\xff\", \"boot_attempts\": 2}", false},
        {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        write_all(state_path(), c.text);
        const UpdateState got = UpdateState::load();
        if (c.reads) {
            EXPECT_EQ(got.pending_version, "0.2.33");
            EXPECT_EQ(got.boot_attempts, 2u);
        } else {
            // Many of the rejected texts hold a good pending_version, so equality with a fresh
            // record proves that no field read before the error is kept.
            EXPECT_EQ(got, UpdateState{});
        }
        EXPECT_EQ(read_all(state_path()), c.text) << "a load leaves the file alone";
    }
}

TEST_F(UpdateFilesTest, SaveWritesEveryKeyInOrderAndDropsUnknownOnes) {
    // The input puts its keys in another order, leaves most of them out and adds one unknown key,
    // so the result below cannot be a plain copy.
    write_all(state_path(),
              R"({"extra": true, "boot_attempts": 1, "pending_auto": true,
                  "last_install_failure": {"code": "E_X", "error": "boom", "at": "T"}})");
    UpdateState::load().save();
    // Absent optionals are written as null and not left out, also for the version inside
    // last_install_failure. The comparison is exact: a new field, another key order, a different
    // indent or a final newline makes it fail.
    EXPECT_EQ(read_all(state_path()), R"({
  "pending_version": null,
  "boot_attempts": 1,
  "last_good_version": null,
  "rolled_back_from": null,
  "cached_rollback_version": null,
  "cached_rollback_url": null,
  "mac_backup_version": null,
  "available_version": null,
  "available_notes": null,
  "available_published_at": null,
  "dismissed_version": null,
  "pending_from": null,
  "pending_since": null,
  "pending_auto": true,
  "pending_command_id": null,
  "pending_origin": null,
  "auto_updated_origin": null,
  "auto_updated_to": null,
  "auto_updated_notes": null,
  "last_install_failure": {
    "version": null,
    "code": "E_X",
    "error": "boom",
    "at": "T"
  },
  "held_back_version": null
})");
}

TEST_F(UpdateFilesTest, EveryFieldSurvivesSaveAndLoad) {
    UpdateState s;
    int n = 0;
    // Pointers to members let one loop give each optional text its own value, v1 to v18, so two
    // keys swapped between save and load would show. The quotes, the newline and the Chinese text
    // test escaping and UTF-8. A new optional text field has to be added to this list to be
    // covered.
    for (auto field : {&UpdateState::pending_version, &UpdateState::last_good_version,
                       &UpdateState::rolled_back_from, &UpdateState::cached_rollback_version,
                       &UpdateState::cached_rollback_url, &UpdateState::mac_backup_version,
                       &UpdateState::available_version, &UpdateState::available_notes,
                       &UpdateState::available_published_at, &UpdateState::dismissed_version,
                       &UpdateState::pending_from, &UpdateState::pending_since,
                       &UpdateState::pending_command_id, &UpdateState::pending_origin,
                       &UpdateState::auto_updated_origin, &UpdateState::auto_updated_to,
                       &UpdateState::auto_updated_notes, &UpdateState::held_back_version})
        s.*field = "v" + std::to_string(++n) + " \"quoted\"\n说明";
    // The largest 32-bit count must survive, the counterpart of 4294967296 being refused on load.
    s.boot_attempts = 4294967295u;
    s.pending_auto = true;
    s.last_install_failure = LastInstallFailure{"0.2.33", "VERIFY", "bad", "2026-01-01T00:00:00Z"};
    s.save();
    EXPECT_EQ(UpdateState::load(), s);
    // The saved file is readable and writable by its owner alone; group and others get no rights.
    EXPECT_EQ(fs::status(state_path()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(UpdateFilesTest, SaveCreatesTheMissingDataDirectory) {
    // Without this precondition the test could pass on a directory that something else had made.
    ASSERT_FALSE(fs::exists(config_dir()));
    UpdateState s;
    s.last_good_version = "0.2.32";
    s.save();
    EXPECT_EQ(UpdateState::load().last_good_version, "0.2.32");
}

TEST_F(UpdateFilesTest, StateThatCannotBeSerialisedKeepsTheOldFile) {
    UpdateState good;
    good.last_good_version = "0.2.32";
    good.save();
    UpdateState bad = good;
    // The byte 0xff cannot occur in UTF-8, so the record cannot become JSON text. save still
    // returns normally, and the caller sees the failure only in that the earlier file stays whole.
    bad.available_notes = "not \xff utf-8";
    bad.save();
    EXPECT_EQ(UpdateState::load(), good);
}

TEST_F(UpdateFilesTest, ConcurrentChangesUnderTheLockAreNeverLost) {
    constexpr int kThreads = 4;
    constexpr int kEach = 25;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([] {
            // with_state has to load, change and save as one step under the lock. Were the lock
            // held for the save alone, two threads could both load 7 and both store 8, losing one
            // change. Starting from no file, 4 threads with 25 changes each must end at 100.
            for (int i = 0; i < kEach; ++i) with_state([](UpdateState& s) { ++s.boot_attempts; });
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(UpdateState::load().boot_attempts, static_cast<std::uint32_t>(kThreads * kEach));
    // The change's value comes back, and the record is saved even unchanged.
    fs::remove(state_path());
    // With the file gone the loaded count is 0, hence 0 + 7 = 7.
    EXPECT_EQ(with_state([](UpdateState& s) { return s.boot_attempts + 7; }), 7u);
    EXPECT_TRUE(fs::exists(state_path()));
}

TEST_F(UpdateFilesTest, MissingSettingsFileGivesDefaultsWithoutWriting) {
    const UpdateSettings s = load_update_settings();
    EXPECT_TRUE(s.auto_update);
    EXPECT_FALSE(s.confirm_before_install);
    // The defaults already carry format 2, so a missing file is not taken for an old one that
    // needs migrating.
    EXPECT_EQ(s.settings_v, 2u);
    EXPECT_FALSE(fs::exists(settings_path()));
}

// Builds the exact text a settings save leaves: three keys in this order, a two-space indent,
// settingsV fixed at 2 and no final newline. Both settings tests below compare whole files with
// it.
std::string settings_file(bool auto_update, bool confirm) {
    return std::string("{\n  \"autoUpdate\": ") + (auto_update ? "true" : "false") +
           ",\n  \"confirmBeforeInstall\": " + (confirm ? "true" : "false") +
           ",\n  \"settingsV\": 2\n}";
}

TEST_F(UpdateFilesTest, SettingsLoadMigratesAndRewritesOnlyWithoutTheFormatKey) {
    struct Case {
        const char* text;
        bool auto_update;
        bool confirm;
        bool rewritten;
    };
    // Old settings are converted from autoUpdate and fullAuto. Updates are on if either is true,
    // and confirmation is asked only when updates are on without fullAuto. So false with fullAuto
    // true loads as on without asking, and a stored confirmBeforeInstall is overruled. An empty
    // object counts as autoUpdate on and therefore asks, whereas text that cannot be read gives
    // the defaults, on without asking. With settingsV 1 the same conversion happens in memory, but
    // the file stays, because the key is present.
    const Case cases[] = {
        {R"({"autoUpdate": true})", true, true, true},
        {R"({"autoUpdate": false, "fullAuto": true})", true, false, true},
        {R"({"autoUpdate": false, "fullAuto": false})", false, false, true},
        {R"({"autoUpdate": true, "fullAuto": true, "confirmBeforeInstall": true})", true, false,
         true},
        {R"({})", true, true, true},
        {R"({"autoUpdate": true, "settingsV": 1})", true, true, false},
        {R"({"autoUpdate": false, "confirmBeforeInstall": true, "settingsV": 2})", false, true,
         false},
        {R"({"autoUpdate": false, "confirmBeforeInstall": true, "settingsV": 7})", false, true,
         false},
        {"not json at all", true, false, true},
        {R"({"autoUpdate": true, "autoUpdate": false})", true, false, true},
        {R"({"autoUpdate": "yes"})", true, false, true},
        // Unreadable, but the quoted key is there: defaults in memory, file kept.
        {R"({"autoUpdate": false, "settingsV": "2"})", true, false, false},
        {"", true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        write_all(settings_path(), c.text);
        const UpdateSettings s = load_update_settings();
        EXPECT_EQ(s.auto_update, c.auto_update);
        EXPECT_EQ(s.confirm_before_install, c.confirm);
        EXPECT_GE(s.settings_v, 2u);  // format 2 or later in memory
        // Either the whole file is in the new form or not one byte has changed; a partial rewrite
        // fails here.
        EXPECT_EQ(read_all(settings_path()),
                  c.rewritten ? settings_file(c.auto_update, c.confirm) : std::string(c.text));
    }
}

TEST_F(UpdateFilesTest, SettingsSaveWritesThreeKeysAndReadsBack) {
    // full_auto is set on purpose: it is not among the three keys written, so the record read back
    // has it at its default.
    const UpdateSettings s{.auto_update = false, .confirm_before_install = true, .full_auto = true};
    s.save();
    EXPECT_EQ(read_all(settings_path()), settings_file(false, true));
    EXPECT_EQ(load_update_settings(),
              (UpdateSettings{.auto_update = false, .confirm_before_install = true}));
}

}  // namespace
}  // namespace plenwarth::upgrade
