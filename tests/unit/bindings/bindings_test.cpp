/*
 * Exercises the roster of bindings at three levels. The first tests turn TOML text into a
 * BindingsFile and back, fixing defaults, error texts and the exact layout. The next cover helpers
 * for kinds, new entries, token checks and the overall connection state. The store tests then open
 * a BindingsStore on a folder, change it and compare memory, the returned value and the file on
 * disk. A commit raises roster_epoch by one, even when writing fails, so the tests read the epoch
 * to tell how many commits a call made.
 */
#include "bindings/bindings.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/crypto.hpp"
#include "base/time.hpp"
#include "config/pairing.hpp"
#include "support/core/sandbox.hpp"
#include "support/core/text_enum.hpp"
#include "support/core/utc_at.hpp"

namespace plenwarth {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::at;

// Holds just the six keys an entry cannot do without. Tests derive their variants by replacing
// pieces of this text, so the pieces they search for have to stay spelled as they are here.
constexpr std::string_view kMinimalEntry = R"([[entries]]
local_key = "k1"
origin = "https://app.example"
org_id = "org-1"
kind = "web"
bound_at = "2025-03-01T08:15:30Z"
state = "active"
)";

// ---- file reading ------------------------------------------------------------------

TEST(BindingsFile, EmptyFileIsAnEmptyRosterAndWritesThreeLines) {
    auto f = read_bindings_toml("");
    ASSERT_TRUE(f) << f.error();
    EXPECT_EQ(*f, BindingsFile{});
    // Empty lists are written out as inline arrays, and an absent legacy slot leaves no trace.
    EXPECT_EQ(*write_bindings_toml(*f), "roster_epoch = 0\nentries = []\ndevice_mappings = []\n");
}

TEST(BindingsFile, MinimalEntryTakesDefaultsAndWritesElevenKeys) {
    auto f = read_bindings_toml(kMinimalEntry);
    ASSERT_TRUE(f) << f.error();
    ASSERT_EQ(f->entries.size(), 1u);
    const BindingEntry& e = f->entries[0];
    EXPECT_EQ(e.brand, "");
    EXPECT_EQ(e.org_name, "");
    EXPECT_EQ(e.local_token_hash, "");
    EXPECT_EQ(e.api_base, "");
    // Absent optional fields stay absent and do not become empty texts. The plain text fields
    // above cannot make that difference and read as empty.
    EXPECT_FALSE(e.hub_row_id || e.device_token_hash || e.last_seen_at || e.cloud_missing_note ||
                 e.warehouse_name || e.display_name || e.features);
    EXPECT_TRUE(e.pending_revoke_row_ids.empty());
    EXPECT_EQ(e.state, BindingState::Active);
    // The defaults are written out while absent optional fields are left out: six keys were read
    // and eleven come back. The empty device_mappings array stands before the entry because in
    // TOML a key after a table header would belong to that table.
    EXPECT_EQ(*write_bindings_toml(*f),
              "roster_epoch = 0\n"
              "device_mappings = []\n"
              "\n"
              "[[entries]]\n"
              "local_key = \"k1\"\n"
              "origin = \"https://app.example\"\n"
              "brand = \"\"\n"
              "org_id = \"org-1\"\n"
              "org_name = \"\"\n"
              "local_token_hash = \"\"\n"
              "api_base = \"\"\n"
              "kind = \"web\"\n"
              "bound_at = \"2025-03-01T08:15:30Z\"\n"
              "state = \"active\"\n"
              "pending_revoke_row_ids = []\n");
}

TEST(BindingsFile, ReadingRules) {
    // Builds an entry from the required lines, minus those whose key is listed. The space after
    // the key makes the match cover the whole key. With two keys missing, the cases expect the
    // error to name the one that comes first in this order.
    auto entry_without = [](std::initializer_list<std::string_view> keys) {
        std::string out;
        for (auto line :
             {"local_key = \"k1\"", "origin = \"o\"", "org_id = \"g\"", "kind = \"web\"",
              "bound_at = \"2025-03-01T08:15:30Z\"", "state = \"active\""}) {
            std::string_view l(line);
            bool skip = false;
            for (auto k : keys) skip = skip || l.starts_with(std::string(k) + " ");
            if (!skip) out += std::string(l) + "\n";
        }
        return "[[entries]]\n" + out;
    };
    struct Case {
        const char* name;
        std::string text;
        std::string error_part;  // empty: reads
    };
    const std::string minimal(kMinimalEntry);
    // Changes the first occurrence. The searched text must be present, since std::string::replace
    // throws when given the position npos.
    auto replace = [&](std::string_view from, std::string_view to) {
        std::string s = minimal;
        s.replace(s.find(from), from.size(), to);
        return s;
    };
    // The wording of an error depends on what is wrong: an unknown text for a kind lists "`web` or
    // `standalone`", while a value that is no text gives "one of" before the list. The years 9999
    // and 1 are valid dates, but they lie outside what a signed 64-bit count of nanoseconds around
    // 1970 can reach, which spans about 1677 to 2262.
    std::vector<Case> cases = {
        {"missing state names state", entry_without({"state"}), "missing field `state`"},
        {"missing origin and state names origin", entry_without({"origin", "state"}),
         "missing field `origin`"},
        {"missing local_key first", entry_without({"local_key", "state"}),
         "missing field `local_key`"},
        {"capitalised state is not a state", replace("\"active\"", "\"Active\""),
         "unknown variant `Active`, expected one of `pending`, `active`, `revoking`"},
        {"capitalised kind is not a kind", replace("\"web\"", "\"Web\""),
         "unknown variant `Web`, expected `web` or `standalone`"},
        {"a state that is not a text names the texts", replace("\"active\"", "2"),
         "invalid type: integer `2`, expected one of `pending`, `active`, `revoking`"},
        {"a kind that is not a text names the texts", replace("\"web\"", "[\"web\"]"),
         "invalid type: sequence, expected one of `web`, `standalone`"},
        {"lower-case state reads", replace("\"active\"", "\"revoking\""), ""},
        {"unknown keys are skipped", replace("kind = ", "colour = \"blue\"\nkind = "), ""},
        {"unquoted date-time fails", replace("\"2025-03-01T08:15:30Z\"", "2025-03-01T08:15:30Z"),
         "invalid type"},
        {"bad date text fails", replace("2025-03-01T08:15:30Z", "yesterday"), "invalid value"},
        {"date beyond the time range fails",
         replace("2025-03-01T08:15:30Z", "9999-12-31T23:59:59Z"), "invalid value"},
        {"date before the time range fails",
         replace("2025-03-01T08:15:30Z", "0001-01-01T00:00:00Z"), "invalid value"},
        {"negative epoch fails", "roster_epoch = -1\n", "invalid type: integer `-1`"},
        {"epoch as string fails", "roster_epoch = \"1\"\n", "invalid type"},
        {"repeated key fails", "roster_epoch = 1\nroster_epoch = 2\n", "TOML parse error"},
        {"syntax error fails with position", "roster_epoch = \n", "line 1"},
        {"mapping needs all keys",
         "[[device_mappings]]\nphysical_key = \"p\"\nbinding_key = \"b\"\n",
         "missing field `cloud_device_id`"},
        {"slot needs token_hash", "[legacy_slot]\nbrand = \"x\"\n", "missing field `token_hash`"},
        {"entries as inline tables read", "entries = []\ndevice_mappings = []\n", ""},
    };
    for (const auto& c : cases) {
        auto f = read_bindings_toml(c.text);
        if (c.error_part.empty()) {
            EXPECT_TRUE(f) << c.name << ": " << f.error();
        } else {
            // Has to be an assertion that ends the test, because the next check reads error(),
            // which exists only after a failure.
            ASSERT_FALSE(f) << c.name;
            EXPECT_NE(f.error().find(c.error_part), std::string::npos)
                << c.name << ": " << f.error();
        }
    }
}

TEST(BindingsFile, TimestampsAreReadAsUtcAndWrittenWithTheShortestFraction) {
    struct Case {
        const char* in;
        const char* out;
    };
    // An offset is converted, so 10:30 at +02:00 becomes 08:30Z. The fraction is written with 0,
    // 3, 6 or 9 digits, whichever is the fewest that loses nothing: .1234 needs six digits and is
    // written .123400, and .000 disappears.
    for (auto [in, out] : {Case{"2025-03-01T10:30:00+02:00", "2025-03-01T08:30:00Z"},
                           Case{"2025-03-01T08:30:00.123Z", "2025-03-01T08:30:00.123Z"},
                           Case{"2025-03-01T08:30:00.123400Z", "2025-03-01T08:30:00.123400Z"},
                           Case{"2025-03-01T08:30:00.000000001Z", "2025-03-01T08:30:00.000000001Z"},
                           Case{"2025-03-01T08:30:00.000Z", "2025-03-01T08:30:00Z"}}) {
        std::string text(kMinimalEntry);
        // 20 is the length of the timestamp being replaced.
        text.replace(text.find("2025-03-01T08:15:30Z"), 20, in);
        auto f = read_bindings_toml(text);
        ASSERT_TRUE(f) << in << ": " << f.error();
        EXPECT_NE(write_bindings_toml(*f)->find(std::string("bound_at = \"") + out + "\""),
                  std::string::npos)
            << in;
    }
}

TEST(BindingsFile, FullRosterRoundTripsInTheFixedLayout) {
    BindingsFile f;
    f.roster_epoch = 7;
    f.legacy_slot = LegacyAccessSlot{"h", "https://a.example", std::nullopt};
    BindingEntry e;
    e.local_key = "row-1";
    // Present but empty, which must survive as a written key. The second entry resets the field
    // and has to come back without it.
    e.hub_row_id = "";
    e.origin = "https://a.example";
    e.brand = "trevolan";
    e.org_id = "org";
    e.kind = BindingKind::Standalone;
    e.bound_at = at("2025-01-02T03:04:05.5Z");
    e.state = BindingState::Revoking;
    e.pending_revoke_row_ids = {"r1", "r2"};
    // Feature parts are optional one by one. The dimensioning part is present without a station,
    // so it is written as a bare table header.
    e.features = BindingFeatures{DeziZidadoFeature{std::nullopt, {"c1"}}, std::nullopt,
                                 DimensioningFeature{}};
    f.entries.push_back(e);
    BindingEntry e2 = e;
    e2.local_key = "row-2";
    e2.hub_row_id.reset();
    // Present with no part set. It is written as an empty features table, since leaving it out
    // would read back as no features at all.
    e2.features = BindingFeatures{};
    e2.pending_revoke_row_ids = {};
    f.entries.push_back(e2);
    BindingEntry e3 = e2;
    e3.local_key = "row-3";
    e3.features =
        BindingFeatures{std::nullopt, VisionFeature{{"a", "b", "c"}}, DimensioningFeature{"st"}};
    f.entries.push_back(e3);
    f.device_mappings.push_back({"usb:1", "row-1", "dev-9"});

    auto text = write_bindings_toml(f);
    ASSERT_TRUE(text);
    // The layout is compared byte for byte. An array with one element stays on one line, while
    // arrays with two or three put each element on its own line. The half second in bound_at is
    // written as .500.
    EXPECT_EQ(
        *text,
        "roster_epoch = 7\n\n[legacy_slot]\ntoken_hash = \"h\"\nclaimed_origin = "
        "\"https://a.example\"\n"
        "\n[[entries]]\nlocal_key = \"row-1\"\nhub_row_id = \"\"\norigin = \"https://a.example\"\n"
        "brand = \"trevolan\"\norg_id = \"org\"\norg_name = \"\"\nlocal_token_hash = "
        "\"\"\napi_base = \"\"\n"
        "kind = \"standalone\"\nbound_at = \"2025-01-02T03:04:05.500Z\"\nstate = \"revoking\"\n"
        "pending_revoke_row_ids = [\n    \"r1\",\n    \"r2\",\n]\n"
        "\n[entries.features.dezizidado]\ncamera_ids = [\"c1\"]\n"
        "\n[entries.features.dimensioning]\n"
        "\n[[entries]]\nlocal_key = \"row-2\"\norigin = \"https://a.example\"\n"
        "brand = \"trevolan\"\norg_id = \"org\"\norg_name = \"\"\nlocal_token_hash = "
        "\"\"\napi_base = \"\"\n"
        "kind = \"standalone\"\nbound_at = \"2025-01-02T03:04:05.500Z\"\nstate = \"revoking\"\n"
        "pending_revoke_row_ids = []\n"
        "\n[entries.features]\n"
        "\n[[entries]]\nlocal_key = \"row-3\"\norigin = \"https://a.example\"\n"
        "brand = \"trevolan\"\norg_id = \"org\"\norg_name = \"\"\nlocal_token_hash = "
        "\"\"\napi_base = \"\"\n"
        "kind = \"standalone\"\nbound_at = \"2025-01-02T03:04:05.500Z\"\nstate = \"revoking\"\n"
        "pending_revoke_row_ids = []\n"
        "\n[entries.features.vision]\nsource_ids = [\n    \"a\",\n    \"b\",\n    \"c\",\n]\n"
        "\n[entries.features.dimensioning]\nstation_id = \"st\"\n"
        "\n[[device_mappings]]\nphysical_key = \"usb:1\"\nbinding_key = \"row-1\"\ncloud_device_id "
        "= \"dev-9\"\n");
    auto back = read_bindings_toml(*text);
    ASSERT_TRUE(back) << back.error();
    // Reading the text back must restore the same value, including the difference between absent
    // and empty fields.
    EXPECT_EQ(*back, f);
}

TEST(BindingsFile, EpochAboveTheTomlRangeCannotBeWritten) {
    BindingsFile f;
    // TOML integers are handled as signed 64-bit numbers while the epoch is unsigned, so the
    // counter can hold values the file cannot.
    f.roster_epoch = static_cast<std::uint64_t>(INT64_MAX);
    EXPECT_TRUE(write_bindings_toml(f));
    f.roster_epoch += 1;
    EXPECT_FALSE(write_bindings_toml(f));
}

// ---- helpers -----------------------------------------------------------------------

TEST(BindingHelpers, StateAndKindTexts) {
    test::expect_enum_texts_hold<BindingState>("expected one of `pending`, `active`, `revoking`");
    test::expect_enum_texts_hold<BindingKind>("expected `web` or `standalone`");
    EXPECT_EQ(debug_name(BindingState::Pending), "Pending");
    EXPECT_EQ(debug_name(BindingState::Active), "Active");
    EXPECT_EQ(debug_name(BindingState::Revoking), "Revoking");
}

TEST(BindingHelpers, KindParse) {
    // Case and surrounding white space are ignored. There is no failure: a text that is not
    // recognised, the empty one included, gives Web.
    EXPECT_EQ(parse_binding_kind("  StandAlone \t"), BindingKind::Standalone);
    for (auto t : {"", "stand alone", "WEB", "web", "standalones"})
        EXPECT_EQ(parse_binding_kind(t), BindingKind::Web) << t;
}

TEST(BindingHelpers, NewPending) {
    ManualClock clock;
    // An empty row id is treated like none, so the entry gets a temporary key made of "tmp_" and a
    // UUID and no hub_row_id.
    auto a =
        BindingEntry::new_pending("o", "b", "g", "n", std::string(""), BindingKind::Web, clock);
    EXPECT_TRUE(a.local_key.starts_with("tmp_"));
    EXPECT_TRUE(is_uuid_text(a.local_key.substr(4)));
    EXPECT_FALSE(a.hub_row_id);
    EXPECT_EQ(a.state, BindingState::Pending);
    // A manual clock stands still until advanced, so the two times can be compared for equality.
    EXPECT_EQ(a.bound_at, clock.now());
    auto b = BindingEntry::new_pending("o", "b", "g", "n", std::string("row"),
                                       BindingKind::Standalone, clock);
    // A real row id serves as the local key as well, so both fields start out equal.
    EXPECT_EQ(b.local_key, "row");
    EXPECT_EQ(b.hub_row_id, "row");
}

TEST(BindingHelpers, TokenChecks) {
    BindingEntry e;
    // An empty stored hash means that no token was issued. It must not match even an empty token,
    // or an entry without a token would accept a caller that sends none.
    EXPECT_FALSE(local_token_matches(e, "salt", ""));  // no local token: nothing matches
    EXPECT_FALSE(local_token_matches(e, "salt", "tok"));
    e.local_token_hash = hash_token("salt", "tok");
    EXPECT_TRUE(local_token_matches(e, "salt", "tok"));
    EXPECT_FALSE(local_token_matches(e, "salt", "tok2"));
    EXPECT_FALSE(device_token_matches(e, "dev"));
    // Device tokens are compared through a plain SHA-256, whereas the local token hash above also
    // takes a salt.
    e.device_token_hash = sha256_hex("dev");
    EXPECT_TRUE(device_token_matches(e, "dev"));
    EXPECT_FALSE(device_token_matches(e, "dew"));
}

BindingEntry with_state(BindingState s, bool note = false) {
    BindingEntry e;
    e.state = s;
    if (note) e.cloud_missing_note = "gone";
    return e;
}

TEST(BindingHelpers, IdentityConnStateAndPaired) {
    using S = BindingState;
    struct Case {
        const char* name;
        std::vector<BindingEntry> entries;
        bool legacy;
        const char* state;
        bool paired;
    };
    // An active entry with a note gives "error". A roster made up solely of revoking entries gives
    // "revoking" and is not paired, even with a legacy slot. Pending entries do not connect by
    // themselves, so the state is "unbound" unless a legacy slot exists, yet they already count as
    // paired. The two functions therefore disagree on purpose in the row with a single pending
    // entry and no slot.
    std::vector<Case> cases = {
        {"active with note is error", {with_state(S::Active, true)}, false, "error", true},
        {"all revoking",
         {with_state(S::Revoking), with_state(S::Revoking)},
         true,
         "revoking",
         false},
        {"pending only, no legacy", {with_state(S::Pending)}, false, "unbound", true},
        {"pending only, legacy", {with_state(S::Pending)}, true, "connected", true},
        {"none, legacy", {}, true, "connected", true},
        {"none, no legacy", {}, false, "unbound", false},
        {"revoking and pending",
         {with_state(S::Revoking), with_state(S::Pending)},
         false,
         "unbound",
         true},
        {"active", {with_state(S::Pending), with_state(S::Active)}, false, "connected", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(identity_conn_state(c.entries, c.legacy), c.state) << c.name;
        EXPECT_EQ(roster_paired(c.entries, c.legacy), c.paired) << c.name;
    }
}

// ---- store ---------------------------------------------------------------------------

class BindingsStoreTest : public ::testing::Test {
protected:
    test::TempDir tmp;
    // A subfolder that does not exist yet, so tests can see whether opening or committing creates
    // it. Tests that prepare a file first have to create it themselves.
    fs::path dir = tmp.path() / "data";
    ManualClock clock;

    // Without a row id the entry gets a new random "tmp_" key on every call, so a test that needs
    // the key must take it from the entry or from the store.
    BindingEntry entry(std::string origin, std::string org,
                       std::optional<std::string> row = std::nullopt) {
        return BindingEntry::new_pending(std::move(origin), "trevolan", std::move(org), "Org",
                                         std::move(row), BindingKind::Web, clock);
    }
    BindingsStore open() {
        auto s = BindingsStore::open(dir);
        EXPECT_TRUE(s) << s.error();
        return std::move(*s);
    }
    // Parses the file afresh and not through the store, so a change that stayed in memory shows up
    // as a difference.
    BindingsFile on_disk() { return *read_bindings_toml(test::read_all(dir / "bindings.toml")); }
};

TEST_F(BindingsStoreTest, MissingFileOpensEmptyAndFirstCommitWritesOwnerOnly) {
    auto s = open();
    EXPECT_EQ(s.roster_epoch(), 0u);
    // Opening reads and creates nothing. The folder appears with the first commit.
    EXPECT_FALSE(fs::exists(dir));
    ASSERT_TRUE(s.upsert(entry("https://a", "g1")));
    EXPECT_EQ(on_disk().roster_epoch, 1u);
    EXPECT_EQ(on_disk().entries.size(), 1u);
    struct stat st {};
    ASSERT_EQ(::stat((dir / "bindings.toml").c_str(), &st), 0);
    // Permission bits are masked out of the file mode; read and write for the owner is all that
    // may be left.
    EXPECT_EQ(st.st_mode & 0777, 0600);
    // The file is written to a temporary sibling and then moved into place, and that sibling must
    // not be left behind.
    for (const auto& f : fs::directory_iterator(dir))
        EXPECT_EQ(f.path().filename(), "bindings.toml");
    ASSERT_TRUE(s.set_state(s.entries()[0].local_key, BindingState::Active));
    EXPECT_EQ(on_disk().roster_epoch, 2u);
    // Reopening serves what was written.
    auto again = open();
    EXPECT_EQ(again.file(), s.file());
}

TEST_F(BindingsStoreTest, UpsertMergeRules) {
    auto s = open();
    // Sets fields from both groups: those a later upsert keeps when the new entry lacks them, and
    // those it overwrites even with nothing.
    auto first = entry("https://a", "g1");
    first.warehouse_name = "WH";
    first.display_name = "Desk 1";
    first.features = BindingFeatures{std::nullopt, VisionFeature{{"s"}}, std::nullopt};
    first.cloud_missing_note = "missing";
    first.device_token_hash = sha256_hex("t");
    first.pending_revoke_row_ids = {"old"};
    auto stored = s.upsert(first);
    ASSERT_TRUE(stored);
    EXPECT_TRUE(stored->local_key.starts_with("tmp_"));
    std::string tmp_key = stored->local_key;

    // Gives the second entry a different bound_at, so the check below can tell that the stored
    // time was kept.
    clock.advance(1h);
    auto second = entry("https://a", "g1", std::string("row-1"));
    second.state = BindingState::Pending;
    // Origin and organisation are the same as before, so this merges into the stored entry and
    // does not append.
    auto merged = s.upsert(second);
    ASSERT_TRUE(merged);
    ASSERT_EQ(s.entries().size(), 1u);
    EXPECT_EQ(merged->bound_at, first.bound_at);
    // The hub's row id takes the place of the temporary key, and from then on the old key finds
    // nothing.
    EXPECT_EQ(merged->local_key, "row-1");
    EXPECT_EQ(merged->warehouse_name, "WH");
    EXPECT_EQ(merged->display_name, "Desk 1");
    EXPECT_EQ(merged->features, first.features);
    EXPECT_EQ(merged->pending_revoke_row_ids, std::vector<std::string>{"old"});
    EXPECT_FALSE(merged->cloud_missing_note);  // the new value wins, also when absent
    EXPECT_FALSE(merged->device_token_hash);
    // The lookup returns a pointer into the store's own list, so addresses are compared and not
    // just contents.
    EXPECT_EQ(s.find_by_key("row-1"), &s.entries()[0]);
    EXPECT_EQ(s.find_by_key(tmp_key), nullptr);

    // Active survives a pending upsert only with the same row id.
    ASSERT_TRUE(s.set_state("row-1", BindingState::Active));
    EXPECT_EQ(s.upsert(entry("https://a", "g1", std::string("row-1")))->state,
              BindingState::Active);
    // A different row id stands for a new registration, so the entry goes back to pending. The
    // same happens below when the new entry has no row id at all.
    EXPECT_EQ(s.upsert(entry("https://a", "g1", std::string("row-2")))->state,
              BindingState::Pending);
    ASSERT_TRUE(s.set_state("row-2", BindingState::Active));
    EXPECT_EQ(s.upsert(entry("https://a", "g1"))->state, BindingState::Pending);
    EXPECT_EQ(s.entries()[0].local_key, "row-2");  // no new row id: the stored key stays

    // Another origin or organisation appends.
    ASSERT_TRUE(s.upsert(entry("https://b", "g1")));
    ASSERT_TRUE(s.upsert(entry("https://a", "g2", std::string("row-9"))));
    ASSERT_EQ(s.entries().size(), 3u);
    EXPECT_EQ(s.entries()[2].local_key, "row-9");
    EXPECT_EQ(s.find_by_row_id("row-9"), &s.entries()[2]);
    // This entry has a temporary local key and no row id. Looking up that key as a row id must not
    // find it.
    EXPECT_EQ(s.find_by_row_id(s.entries()[1].local_key), nullptr);
    EXPECT_EQ(s.entries_by_origin("https://a").size(), 2u);
}

TEST_F(BindingsStoreTest, RemoveTakesEveryMatchAndItsMappings) {
    fs::create_directories(dir);
    // Key "x" matches the first entry by its local key and the second by its row id, so one
    // removal has to take both. Key "z" appears in a mapping alone and belongs to no entry.
    test::write_all(
        dir / "bindings.toml",
        "roster_epoch = 3\n"
        "[[entries]]\nlocal_key = \"x\"\norigin = \"o1\"\norg_id = \"g\"\nkind = \"web\"\n"
        "bound_at = \"2025-01-01T00:00:00Z\"\nstate = \"active\"\n"
        "[[entries]]\nlocal_key = \"tmp_1\"\nhub_row_id = \"x\"\norigin = \"o2\"\norg_id = \"g\"\n"
        "kind = \"web\"\nbound_at = \"2025-01-01T00:00:00Z\"\nstate = \"active\"\n"
        "[[entries]]\nlocal_key = \"y\"\norigin = \"o3\"\norg_id = \"g\"\nkind = \"web\"\n"
        "bound_at = \"2025-01-01T00:00:00Z\"\nstate = \"pending\"\n"
        "[[device_mappings]]\nphysical_key = \"p\"\nbinding_key = \"x\"\ncloud_device_id = \"d\"\n"
        "[[device_mappings]]\nphysical_key = \"p\"\nbinding_key = \"z\"\ncloud_device_id = "
        "\"d\"\n");
    auto s = open();
    EXPECT_EQ(s.roster_epoch(), 3u);
    std::string before = test::read_all(dir / "bindings.toml");
    EXPECT_EQ(*s.remove("z"), false);  // no binding: nothing written, mapping gone in memory
    EXPECT_EQ(test::read_all(dir / "bindings.toml"), before);
    // The mapping to "z" is gone from memory while the file still has it. It leaves the file with
    // the next commit, which is the removal of "x".
    EXPECT_EQ(s.device_mappings().size(), 1u);
    EXPECT_EQ(*s.remove("x"), true);
    ASSERT_EQ(s.entries().size(), 1u);
    EXPECT_EQ(s.entries()[0].local_key, "y");
    EXPECT_TRUE(on_disk().device_mappings.empty());
    // Two entries and a mapping went in a single commit, from epoch 3 to 4.
    EXPECT_EQ(on_disk().roster_epoch, 4u);
}

TEST_F(BindingsStoreTest, SingleFieldChangesAndLookups) {
    auto s = open();
    ASSERT_TRUE(s.upsert(entry("https://a", "g1", std::string("r1"))));
    // An unknown key is reported as false, not as an error, and causes no commit.
    EXPECT_EQ(*s.set_state("nope", BindingState::Active), false);
    EXPECT_EQ(s.roster_epoch(), 1u);
    EXPECT_TRUE(*s.touch_last_seen("r1", at("2025-05-05T00:00:00Z")));
    EXPECT_EQ(on_disk().entries[0].last_seen_at, at("2025-05-05T00:00:00Z"));
    EXPECT_TRUE(*s.set_cloud_missing_note("r1", "gone"));
    EXPECT_EQ(on_disk().entries[0].cloud_missing_note, "gone");
    // An absent note clears the stored one. This differs from the name snapshots below, where an
    // absent warehouse name means no change.
    EXPECT_TRUE(*s.set_cloud_missing_note("r1", std::nullopt));
    EXPECT_FALSE(on_disk().entries[0].cloud_missing_note);

    // Name snapshots commit only on a change.
    auto epoch = s.roster_epoch();
    EXPECT_FALSE(*s.update_name_snapshots("r1", std::nullopt, DisplayNameUpdate::leave()));
    EXPECT_TRUE(*s.update_name_snapshots("r1", "WH", DisplayNameUpdate::set("D")));
    EXPECT_FALSE(*s.update_name_snapshots("r1", "WH", DisplayNameUpdate::set("D")));
    EXPECT_FALSE(*s.update_name_snapshots("r1", std::nullopt, DisplayNameUpdate::leave()));
    EXPECT_TRUE(*s.update_name_snapshots("r1", std::nullopt, DisplayNameUpdate::clear()));
    EXPECT_FALSE(*s.update_name_snapshots("r1", std::nullopt, DisplayNameUpdate::clear()));
    // Of the six calls above, the two that changed a value committed: setting both names and
    // clearing the display name.
    EXPECT_EQ(s.roster_epoch(), epoch + 2);
    EXPECT_EQ(s.entries()[0].warehouse_name, "WH");
    EXPECT_FALSE(s.entries()[0].display_name);

    // Revoke row ids.
    EXPECT_EQ(*s.pop_pending_revoke_row_id("nope", "a"), std::nullopt);
    ASSERT_TRUE(*s.set_pending_revoke_row_ids("r1", {"a", "a"}));
    epoch = s.roster_epoch();
    EXPECT_EQ(*s.pop_pending_revoke_row_id("r1", "a"), std::optional<bool>(true));
    ASSERT_TRUE(*s.set_pending_revoke_row_ids("r1", {"b"}));
    EXPECT_EQ(*s.pop_pending_revoke_row_id("r1", "a"), std::optional<bool>(false));
    // Two pops and one replacement of the list make three commits.
    EXPECT_EQ(s.roster_epoch(), epoch + 3);  // a pop commits even when nothing was removed
}

TEST_F(BindingsStoreTest, StampsOfSeveralBindingsGoToDiskInOneCommit) {
    const auto t1 = at("2025-05-05T00:00:00Z"), t2 = at("2025-05-05T00:00:09Z");
    struct Case {
        const char* name;
        std::vector<SeenStamp> stamps;
        std::size_t matched;
        // The expected times follow from an entry having no last_seen_at until it is stamped, so a
        // skipped binding shows nullopt.
        std::optional<UtcTime> r1, r2;  // on disk after the call
    };
    const Case cases[] = {
        {"two bindings, each its own time", {{"r1", t1}, {"r2", t2}}, 2, t1, t2},
        {"an unknown key is skipped", {{"nope", t1}, {"r2", t1}}, 1, std::nullopt, t1},
        {"only unknown keys: nothing written", {{"nope", t1}}, 0, std::nullopt, std::nullopt},
        {"no stamps: nothing written", {}, 0, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty folder, otherwise stamps of the case before would still
        // be on disk.
        fs::remove_all(dir);
        auto s = open();
        ASSERT_TRUE(s.upsert(entry("https://a", "g1", std::string("r1"))));
        ASSERT_TRUE(s.upsert(entry("https://b", "g2", std::string("r2"))));
        const auto epoch = s.roster_epoch();
        // Taken after the setup commits, so that a call without a match can be shown to leave the
        // file unchanged to the byte.
        const auto before = test::read_all(dir / "bindings.toml");
        auto r = s.touch_last_seen(c.stamps);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(*r, c.matched);
        const auto disk = on_disk();
        // The epoch goes up by one however many bindings matched, and stays as it is when none
        // did.
        EXPECT_EQ(disk.roster_epoch, epoch + (c.matched > 0 ? 1 : 0));
        if (c.matched == 0) EXPECT_EQ(test::read_all(dir / "bindings.toml"), before);
        ASSERT_EQ(disk.entries.size(), 2u);
        EXPECT_EQ(disk.entries[0].last_seen_at, c.r1);
        EXPECT_EQ(disk.entries[1].last_seen_at, c.r2);
        EXPECT_EQ(disk, s.file());
    }
}

TEST_F(BindingsStoreTest, LegacySlotAndBrandBackfill) {
    fs::create_directories(dir);
    // A slot needs just the token hash, so this one has neither an origin nor a brand and is free
    // to be claimed.
    test::write_all(dir / "bindings.toml", "[legacy_slot]\ntoken_hash = \"h\"\n");
    auto s = open();
    EXPECT_TRUE(*s.claim_legacy_slot("https://a", "trevolan"));
    EXPECT_EQ(s.legacy_slot()->claimed_origin, "https://a");
    EXPECT_EQ(s.legacy_slot()->brand, "trevolan");
    // The slot belongs to the first origin that claimed it. That origin may claim again and gets
    // true, but the brand recorded by the first claim stays.
    EXPECT_FALSE(*s.claim_legacy_slot("https://b", "zorvella"));
    EXPECT_TRUE(*s.claim_legacy_slot("https://a", "zorvella"));
    EXPECT_EQ(s.legacy_slot()->brand, "trevolan");
    EXPECT_EQ(on_disk().legacy_slot, s.legacy_slot());

    // Without a legacy slot there is nothing to claim, so the answer is false and not an error.
    auto none = BindingsStore::open(tmp.path() / "other");
    EXPECT_FALSE(*none->claim_legacy_slot("https://a", std::nullopt));

    auto a = entry("https://a", "g1");
    // The backfill looks for this exact text. The second entry differs by one capital and must
    // keep its brand, and a repeated call finds nothing left to change.
    a.brand = "legacy";
    auto b = entry("https://a", "g2");
    b.brand = "Legacy";
    ASSERT_TRUE(s.upsert(a));
    ASSERT_TRUE(s.upsert(b));
    EXPECT_TRUE(*s.backfill_legacy_brand("https://a", "zorvella"));
    EXPECT_EQ(s.entries()[0].brand, "zorvella");
    EXPECT_EQ(s.entries()[1].brand, "Legacy");
    EXPECT_FALSE(*s.backfill_legacy_brand("https://a", "zorvella"));
}

TEST_F(BindingsStoreTest, ExpiredPendingKeys) {
    auto s = open();
    auto p = entry("https://a", "g1");
    ASSERT_TRUE(s.upsert(p));
    auto active = entry("https://b", "g1", std::string("r"));
    ASSERT_TRUE(s.upsert(active));
    ASSERT_TRUE(s.set_state("r", BindingState::Active));
    // The limit is inclusive: an entry exactly ten minutes old has expired, and one nanosecond
    // earlier it has not. The active entry is never listed, whatever its age.
    UtcTime exact = p.bound_at + 10min;
    EXPECT_EQ(s.expired_pending_keys(exact, 10min), std::vector<std::string>{p.local_key});
    EXPECT_TRUE(s.expired_pending_keys(exact - 1ns, 10min).empty());
    EXPECT_TRUE(s.expired_pending_keys(p.bound_at - 1h, -2h).size() == 1);  // elapsed -1h >= -2h
    // Times far apart do not overflow the elapsed time.
    EXPECT_EQ(s.expired_pending_keys(at("2261-01-01T00:00:00Z"), 10min).size(), 1u);
    auto old_entry = entry("https://c", "g1");
    // From 1678 to 2261 is 583 years, about twice what a signed 64-bit nanosecond count can hold.
    // Both pending entries must still count as expired at the later time. Seen from 1678 the old
    // entry has an elapsed time of zero, and neither is listed.
    old_entry.bound_at = at("1678-01-01T00:00:00Z");
    ASSERT_TRUE(s.upsert(old_entry));
    EXPECT_EQ(s.expired_pending_keys(at("2261-01-01T00:00:00Z"), 10min).size(), 2u);
    EXPECT_EQ(s.expired_pending_keys(at("1678-01-01T00:00:00Z"), 10min).size(), 0u);
}

TEST_F(BindingsStoreTest, FailedCommitKeepsTheChangeInMemoryAndRaisesEpoch) {
    auto s = open();
    ASSERT_TRUE(s.upsert(entry("https://a", "g1")));
    // A non-empty folder in the file's place makes the replacement fail
    // whatever the privileges of the test.
    fs::remove(dir / "bindings.toml");
    fs::create_directories(dir / "bindings.toml" / "keep");
    auto r = s.upsert(entry("https://b", "g1"));
    ASSERT_FALSE(r);
    // The prefix names the step that failed and the rest is the system's text for it. It differs
    // from the error further below, where the temporary file could not be written.
    EXPECT_EQ(r.error(), "名册原子替换失败: Is a directory") << "the failed step is named";
    EXPECT_TRUE(fs::is_directory(dir / "bindings.toml" / "keep"));
    // Epoch and entry stay changed although nothing reached the disk, so a later commit can still
    // write them.
    EXPECT_EQ(s.roster_epoch(), 2u);
    EXPECT_EQ(s.entries().size(), 2u);
    // The temporary file has to be removed after a failed replacement as well, leaving just the
    // folder that blocks the name.
    for (const auto& f : fs::directory_iterator(dir))
        EXPECT_EQ(f.path().filename(), "bindings.toml");
    fs::remove_all(dir / "bindings.toml");

    // The temporary sibling cannot be written: the write step fails, the roster is untouched.
    fs::create_directories(dir / "bindings.toml.new" / "keep");
    auto w = s.commit();
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error(), "写入名册失败: Is a directory");
    EXPECT_FALSE(fs::exists(dir / "bindings.toml"));
    fs::remove_all(dir / "bindings.toml.new");

    // With both obstacles gone, the entry from the failed upsert is written at last. The epoch is
    // 4 because the first upsert, the two failed commits and this one raised it by one each.
    ASSERT_TRUE(s.commit());
    EXPECT_EQ(on_disk().entries.size(), 2u);
    EXPECT_EQ(on_disk().roster_epoch, 4u);
}

TEST_F(BindingsStoreTest, EpochSaturatesAndFailsAtTheSerialisingStep) {
    fs::create_directories(dir);
    // The largest value a signed 64-bit integer holds, which is still readable.
    test::write_all(dir / "bindings.toml", "roster_epoch = 9223372036854775807\n");
    auto s = open();
    auto r = s.commit();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("序列化名册失败: ")) << r.error();
    // The counter is raised before the text is made, so it stands one above the readable limit
    // while the file keeps the old value.
    EXPECT_EQ(s.roster_epoch(), 9223372036854775808ull);
}

TEST_F(BindingsStoreTest, UnreadableRosterIsSetAsideBeforeTheFirstCommit) {
    fs::create_directories(dir);
    // The capital in "Active" is not an accepted state and several required keys are missing, so
    // the text is valid TOML but not a valid roster.
    const std::string broken =
        "roster_epoch = 5\n[[entries]]\nlocal_key = \"k\"\nstate = \"Active\"\n";
    test::write_all(dir / "bindings.toml", broken);
    auto failed = BindingsStore::open(dir);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("解析名册失败: ")) << failed.error();

    // The set-aside file takes its name from this clock in compact UTC form, so a fixed time makes
    // the name predictable.
    auto clock_ptr = std::make_shared<ManualClock>(at("2026-12-16T03:04:05Z"));
    auto s = BindingsStore::empty_after_failed_open(dir, clock_ptr);
    EXPECT_EQ(test::read_all(dir / "bindings.toml"), broken);  // nothing moves before a change
    ASSERT_TRUE(s.upsert(entry("https://a", "g1")));
    EXPECT_EQ(test::read_all(dir / "bindings.toml.bad-20261216T030405Z"), broken);
    EXPECT_EQ(on_disk().entries.size(), 1u);
    // The clock has not moved, so setting aside again would use the same name and overwrite the
    // broken text with the new roster. The check below would notice.
    ASSERT_TRUE(s.upsert(entry("https://b", "g1")));  // only the first commit sets aside
    EXPECT_EQ(test::read_all(dir / "bindings.toml.bad-20261216T030405Z"), broken);
}

TEST_F(BindingsStoreTest, StartUpRecoversFromAnUnreadableRosterWithoutLosingIt) {
    fs::create_directories(dir);
    test::write_all(dir / "bindings.toml", "roster_epoch = [\n");
    auto clock_ptr = std::make_shared<ManualClock>(at("2026-01-02T00:00:00Z"));
    auto s = BindingsStore::open_or_recover(dir, clock_ptr);
    EXPECT_TRUE(s.entries().empty());
    // The epoch starts again at zero, because nothing could be read from the old file.
    EXPECT_EQ(s.roster_epoch(), 0u);
    ASSERT_TRUE(s.upsert(entry("https://a", "g1")));
    EXPECT_EQ(test::read_all(dir / "bindings.toml.bad-20260102T000000Z"), "roster_epoch = [\n");
    EXPECT_EQ(on_disk().roster_epoch, 1u);

    // A readable roster opens as it is, and a later commit moves nothing aside.
    auto again = BindingsStore::open_or_recover(dir, clock_ptr);
    EXPECT_EQ(again.entries().size(), 1u);
    // Moves the clock so that a second set-aside file would get a name of its own, which the last
    // check then looks for.
    clock_ptr->advance(std::chrono::hours{1});
    ASSERT_TRUE(again.commit());
    EXPECT_FALSE(fs::exists(dir / "bindings.toml.bad-20260102T010000Z"));
}

TEST_F(BindingsStoreTest, AnyReadErrorOtherThanNotFoundIsUnreadable) {
    // Reading a folder fails with something other than "not found". It has to be reported, because
    // treating it as a missing file would present an empty roster as the real one.
    fs::create_directories(dir / "bindings.toml");  // a folder where the file should be
    auto s = BindingsStore::open(dir);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().starts_with("读取名册失败: ")) << s.error();
}

}  // namespace
}  // namespace plenwarth
