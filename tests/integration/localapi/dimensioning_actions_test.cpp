// "dimensioning.status" answered to a paired page from the station's own
// files beside config.toml, which the answer leaves byte for byte as they were.
#include "localapi/dimensioning_actions.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>

#include "base/atomic_file.hpp"
#include "base/time.hpp"
#include "config/paths.hpp"
#include "support/core/sandbox.hpp"
#include "support/core/test_station.hpp"

namespace plenwarth {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Starts a station on the sandbox home and lets a test put files in the config directory and
// compare snapshots of them. Tests call start() first, since station_ is empty until then.
class DimensioningActions : public test::SandboxTest {
protected:
    void start(HubConfig cfg) {
        test::TestStationOptions opts;
        opts.config = std::move(cfg);
        opts.home = home();
        auto s = test::TestStation::start(std::move(opts));
        ASSERT_TRUE(s) << s.error();
        station_ = std::move(*s);
    }
    // The stream is a temporary, so the file is flushed and closed when the statement ends and can
    // be read right after. Binary mode keeps the newlines exactly as given.
    static void put(const std::string& name, const std::string& text) {
        fs::create_directories(config_dir());
        std::ofstream(config_dir() / name, std::ios::binary) << text;
    }
    // Maps file name to content for names starting with "dimensioning"; other files are left out
    // of the comparison. An unreadable file keeps its entry with a marker, so it still shows up as
    // a difference. The iterator throws if the directory does not exist.
    static std::map<std::string, std::string> files() {
        std::map<std::string, std::string> out;
        for (const auto& e : fs::directory_iterator(config_dir()))
            if (e.path().filename().string().starts_with("dimensioning"))
                out[e.path().filename().string()] = read_file(e.path()).value_or("<unreadable>");
        return out;
    }
    std::unique_ptr<test::TestStation> station_;
};

TEST_F(DimensioningActions, StatusFromTheStationFiles) {
    HubConfig cfg;
    cfg.dimensioning.enabled = true;
    cfg.dimensioning.device_token = "dim-token-123";
    cfg.dimensioning.calibration.scale = 1.0;
    cfg.dimensioning.calibration.calibrated_at =
        format_rfc3339_offset(system_clock()->now() - std::chrono::hours(24));
    cfg.cloud.api_base = "https://api.example";
    start(cfg);
    // Written after the station has started, so the counts below can only come from reading the
    // files later. Of five lines, the two objects count as queued, "not json" and the array [1] as
    // bad, and the blank line as neither.
    put("dimensioning-queue.jsonl",
        "{\"client_ref\":\"a\",\"payload\":{},\"queued_at\":\"t\"}\n\nnot json\n[1]\n"
        "{\"client_ref\":\"b\",\"payload\":{},\"queued_at\":\"t\"}\n");
    // Four lines give a count of 3: the one with only spaces is skipped, while "x" and "y" count
    // although they are not JSON.
    put("dimensioning-deadletter.jsonl", "x\n  \ny\n{}\n");
    put("dimensioning-evidence-queue.jsonl",
        "{\"client_ref\":\"a\",\"queued_at\":\"t\",\"items\":[]}\n");
    put("dimensioning-sync-state.json", R"({"last_flush_at":"f"})");
    put("dimensioning-stats.json", "{broken");
    const auto before = files();

    auto page = station_->page();
    const json answer = page->call("dimensioning.status");
    const json& d = answer["data"];
    EXPECT_EQ(d["enabled"], true);
    EXPECT_EQ(d["queued_uploads"], 2);
    EXPECT_EQ(d["queued_bad_lines"], 2);
    EXPECT_EQ(d["dead_letter_uploads"], 3);
    EXPECT_EQ(d["dead_letter_first_reason"], nullptr);
    EXPECT_EQ(d["evidence_pending_uploads"], 1);
    EXPECT_EQ(d["device_token_set"], true);
    EXPECT_EQ(d["api_base_set"], true);
    EXPECT_EQ(d["calibration_state"], "valid");
    EXPECT_EQ(d["calibration_snapshot"], "valid");
    // The counter file cannot be parsed, so the count falls back to zero and the call still
    // answers.
    EXPECT_EQ(d["monthly_counts"]["measured"], 0);
    EXPECT_EQ(d["queue_counting"], false);
    // Pins the number of fields, so adding or removing one in the answer means changing this too.
    EXPECT_EQ(d.size(), 30u);
    // Searches the whole serialized answer, because the token may be reported only as set or not
    // set.
    EXPECT_EQ(answer.dump().find("dim-token-123"), std::string::npos);

    // Only the corrupt counter file moved aside; every other file unchanged.
    auto after = files();
    auto moved = std::find_if(after.begin(), after.end(), [](const auto& kv) {
        return kv.first.starts_with("dimensioning-stats.json.bad-");
    });
    ASSERT_NE(moved, after.end());
    EXPECT_EQ(moved->second, "{broken");
    after.erase(moved);
    auto expected = before;
    // The broken file is gone under its old name and its renamed copy was erased above, so the two
    // maps match only if no fresh counter file was written.
    expected.erase("dimensioning-stats.json");
    EXPECT_EQ(after, expected);

    // A second answer changes nothing at all.
    const auto settled = files();
    EXPECT_EQ(page->call("dimensioning.status")["data"]["queued_uploads"], 2);
    EXPECT_EQ(files(), settled);

    // Changes the running station's config; a token of two spaces counts as not set on the next
    // call, without a restart.
    station_->state()->config.write([](HubConfig& c) { c.dimensioning.device_token = "  "; });
    EXPECT_EQ(page->call("dimensioning.status")["data"]["device_token_set"], false);
}

}  // namespace
}  // namespace plenwarth
