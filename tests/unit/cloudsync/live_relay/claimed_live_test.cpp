// The rules around a live claim that need no cloud: reading a claimed row,
// grouping rows by camera and running the groups, the effective hub row, the
// device proof and the id lists.
#include "cloudsync/live_relay/claimed_live.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>

#include "config/dezizidado_section.hpp"

namespace plenwarth::cloud::live_relay {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Groups = std::vector<std::vector<std::size_t>>;
using O = std::optional<std::string>;

// Each group holds indices into the rows, not the rows themselves. Groups come in the order their
// camera is first seen and indices rise within a group, so a, b, a and a row without an id give
// {0, 2}, {1}, {3}.
TEST(ClaimRowGroups, RowsOfOneCameraTogetherInOrderOfFirstSight) {
    struct Case {
        json rows;
        Groups groups;
    };
    const std::vector<Case> cases = {
        {json::array(), {}},
        {json::array(
             {{{"camera_id", "a"}}, {{"camera_id", "b"}}, {{"camera_id", "a"}}, json::object()}),
         {{0, 2}, {1}, {3}}},
        // Not a text, not an object: the empty key, one group with the rows
        // that lack a camera id.
        {json::array({{{"camera_id", 7}}, "x", {{"camera_id", "a"}}, {{"camera_id", ""}}}),
         {{0, 1, 3}, {2}}},
        // Keys are exact texts.
        {json::array({{{"camera_id", "A"}}, {{"camera_id", "a"}}, {{"camera_id", "a "}}}),
         {{0}, {1}, {2}}},
    };
    for (const auto& c : cases) {
        // The function takes a vector of rows, so the array is copied element by element, which
        // keeps the positions the expected indices refer to.
        const std::vector<json> rows(c.rows.begin(), c.rows.end());
        EXPECT_EQ(claim_row_groups(rows), c.groups) << c.rows.dump();
    }
}

// A reply of another shape gives an empty list instead of an error: no sessions field, an object
// or text in its place, a bare array at the top, or null.
TEST(ClaimReplyRows, OnlyAnArrayOfSessionsGivesRows) {
    EXPECT_EQ(claim_reply_rows(json{{"ok", true}}).size(), 0u);
    EXPECT_EQ(claim_reply_rows(json{{"ok", true}, {"sessions", json::object()}}).size(), 0u);
    EXPECT_EQ(claim_reply_rows(json{{"ok", true}, {"sessions", "[1]"}}).size(), 0u);
    EXPECT_EQ(claim_reply_rows(json::array({1, 2})).size(), 0u);
    EXPECT_EQ(claim_reply_rows(json(nullptr)).size(), 0u);
    const auto rows = claim_reply_rows(json{{"sessions", json::array({1, json::object(), "x"})}});
    ASSERT_EQ(rows.size(), 3u) << "elements are kept whatever they are; the row reader skips";
    EXPECT_EQ(rows[0], 1);
}

TEST(ClaimedRow, ReadsTheFieldsOfTheRow) {
    const std::string cfg = " https://relay.cfg ";
    auto read = [&](json row) { return ClaimedLiveRow::from_row(row, cfg); };

    // A row needs a text id to be read at all. A number as id, a missing id, a bare text, null and
    // an array wrapped around a good row all give no value.
    for (const json& row : {json{{"id", 5}}, json{{"camera_id", "c"}}, json("s1"), json(nullptr),
                            json::array({json{{"id", "s1"}}})})
        EXPECT_FALSE(read(row)) << row.dump();

    auto r = read({{"id", "s1"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->session_id, "s1");
    EXPECT_EQ(r->camera_source, "");
    EXPECT_EQ(r->camera_id, "");
    EXPECT_EQ(r->hub_token, "");
    EXPECT_EQ(r->relay_base, "https://relay.cfg") << "the configured base, trimmed";
    EXPECT_TRUE(r->has_fork);
    EXPECT_EQ(r->gate, LiveGate::Pass);

    // Only the id is required. A camera_id of the wrong type reads as empty and does not reject
    // the row.
    r = read({{"id", "s1"}, {"relay_base_url", " \t "}, {"hub_token", "t"}, {"camera_id", 3}});
    EXPECT_EQ(r->relay_base, "https://relay.cfg") << "a blank row base is not given";
    EXPECT_EQ(r->hub_token, "t");
    EXPECT_EQ(r->camera_id, "");
    // The row's own base wins over the configured one. Surrounding blanks go, but the trailing
    // slash stays.
    EXPECT_EQ(read({{"id", "s1"}, {"relay_base_url", " https://r.row/ "}})->relay_base,
              "https://r.row/");
    // A refused base does not fall back to the configured one, unlike a blank base: the result is
    // empty although cfg holds a usable address.
    EXPECT_EQ(read({{"id", "s1"}, {"relay_base_url", "http://relay.example"}})->relay_base, "")
        << "plain http to another host would carry the token in clear";
    EXPECT_EQ(ClaimedLiveRow::from_row({{"id", "s1"}}, "")->relay_base, "");

    // The source kind is read for vision rows only; the address for direct_rtsp only.
    struct Source {
        // The fields are the row, the expected usb_hub and nvr_channel flags, and the expected
        // source_ref. A wrong type or a refused scheme only empties source_ref; the row itself is
        // still read.
        json row;
        bool usb, nvr;
        O ref;
    };
    const std::vector<Source> sources = {
        {{{"camera_source", "vision"}}, false, false, {}},
        {{{"camera_source", "vision"}, {"camera_source_type", "usb_hub"}}, true, false, {}},
        {{{"camera_source", "vision"}, {"camera_source_type", "nvr_channel"}}, false, true, {}},
        {{{"camera_source", "pack"}, {"camera_source_type", "usb_hub"}}, false, false, {}},
        {{{"camera_source", "vision"},
          {"camera_source_type", "direct_rtsp"},
          {"camera_source_ref", "rtsp://u:p@10.0.0.9/s"}},
         false,
         false,
         "rtsp://u:p@10.0.0.9/s"},
        {{{"camera_source", "vision"},
          {"camera_source_type", "direct_rtsp"},
          {"camera_source_ref", "RTSPS://10.0.0.9/s"}},
         false,
         false,
         "RTSPS://10.0.0.9/s"},
        {{{"camera_source", "vision"},
          {"camera_source_type", "direct_rtsp"},
          {"camera_source_ref", 42}},
         false,
         false,
         {}},
        // The media server pulls RTSP only.
        {{{"camera_source", "vision"},
          {"camera_source_type", "direct_rtsp"},
          {"camera_source_ref", "http://10.0.0.9/s"}},
         false,
         false,
         {}},
        {{{"camera_source", "vision"},
          {"camera_source_type", "direct_rtsp"},
          {"camera_source_ref", "file:///etc/passwd"}},
         false,
         false,
         {}},
        {{{"camera_source", "vision"},
          {"camera_source_type", "nvr_channel"},
          {"camera_source_ref", "rtsp://10.0.0.9/s"}},
         false,
         true,
         {}},
    };
    for (const auto& s : sources) {
        json row = s.row;
        // The table rows leave out the id, and without it from_row would give nothing to compare.
        row["id"] = "s1";
        const auto got = read(row);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->usb_hub, s.usb) << row.dump();
        EXPECT_EQ(got->nvr_channel, s.nvr) << row.dump();
        EXPECT_EQ(got->source_ref, s.ref) << row.dump();
    }
}

TEST(ClaimedRow, PullSourcesAreRtspOnly) {
    // The scheme is matched without regard to case, but nothing is trimmed, so a leading space is
    // refused. The two slashes are part of the match, which is why "rtsp:" alone fails.
    for (std::string_view ok : {"rtsp://h/x", "rtsps://h/x", "RtSp://h"})
        EXPECT_TRUE(pull_source_allowed(ok)) << ok;
    for (std::string_view bad : {"", "rtsp:", "rtmp://h/x", "http://h", " rtsp://h", "srt://h"})
        EXPECT_FALSE(pull_source_allowed(bad)) << bad;
}

TEST(LiveHubRow, TheRosterRowElseTheSingleSlotNothingTrimmed) {
    struct Case {
        O slot, roster, out;
    };
    // Only an empty or absent id counts as missing. A roster id wins over the slot's, so r1 with
    // r2 gives r2, while an empty roster falls back to r1. A single space is a present id and
    // comes back as it is.
    const std::vector<Case> cases = {
        {"r1", "", "r1"},
        {"r1", std::nullopt, "r1"},
        {std::nullopt, std::nullopt, {}},
        {"r1", "r2", "r2"},
        {"", "", {}},
        {" ", std::nullopt, " "},
        {std::nullopt, " r2", " r2"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(live_effective_hub_row_id(c.slot, c.roster), c.out)
            << c.slot.value_or("<none>") << " / " << c.roster.value_or("<none>");
}

TEST(LiveDeviceProof, RosterProofElseTheSlotsForItsOwnRow) {
    struct Case {
        O roster;
        O slot_row;
        std::string effective;
        O slot_proof, out;
    };
    // A roster proof that is not blank is returned whatever the slot holds. Otherwise the slot's
    // proof counts only if its trimmed row equals the effective row exactly: " r1 " matches "r1",
    // but "r1" does not match " r1". A blank or absent slot proof gives no value.
    const std::vector<Case> cases = {
        {" p1 ", "r1", "r1", "sp", " p1 "},   // returned untrimmed
        {" \t", " r1 ", "r1", "sp", "sp"},    // blank roster; the slot row equals once trimmed
        {std::nullopt, "r1", "r1", " ", {}},  // blank slot proof
        {std::nullopt, "r2", "r1", "sp", {}},
        {"", std::nullopt, "r1", "sp", {}},
        {std::nullopt, "r1", " r1", "sp", {}},  // the effective row is not trimmed
        {std::nullopt, "r1", "r1", std::nullopt, {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(resolve_live_device_proof(c.roster, c.slot_row, c.effective, c.slot_proof), c.out)
            << c.roster.value_or("<none>") << " / " << c.slot_row.value_or("<none>");
}

TEST(LiveIdLists, InputOrderKeptAndOddElementsSkipped) {
    EXPECT_EQ(always_on_camera_ids(json::array(
                  {{{"id", "c2"}}, {{"id", 3}}, "c9", {{"name", "x"}}, {{"id", "c1"}}})),
              (std::vector<std::string>{"c2", "c1"}));
    // The input must be an array; a lone object with a valid id is not taken as a list of one.
    EXPECT_TRUE(always_on_camera_ids(json{{"id", "c1"}}).empty());

    // Entry 1 keeps its default camera id and entry 2 is set to an empty one; both are left out,
    // and b stays ahead of a because nothing is sorted.
    std::vector<LocalCameraEntry> entries(4);
    entries[0].camera_id = "b";
    entries[2].camera_id = "";
    entries[3].camera_id = "a";
    EXPECT_EQ(local_camera_ids(entries), (std::vector<std::string>{"b", "a"}));

    // A session counts only with a text id and a status of active or starting. An ended one, one
    // without a status, a numeric id and a bare text all drop out, leaving s1 and s2.
    const std::vector<json> rows = {{{"id", "s1"}, {"status", "active"}},
                                    {{"id", "s2"}, {"status", "starting"}},
                                    {{"id", "s3"}, {"status", "ended"}},
                                    {{"id", 4}, {"status", "active"}},
                                    {{"id", "s5"}},
                                    "s6"};
    EXPECT_EQ(live_session_ids(rows), (std::set<std::string>{"s1", "s2"}));

    EXPECT_EQ(drive_session_ids({{"c1", {"s1", "https://r", "t", std::nullopt, 0}},
                                 {"c2", {"s2", "https://r", "t", "rtsp://x", 2}}}),
              (std::vector<std::string>{"s1", "s2"}));
}

// What ran when, as the rows see it.
struct Trace {
    // Guards the fields below while rows run on several threads. It is not recursive, so a caller
    // already holding it must not call note or at.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> events;
    std::size_t running = 0;
    std::size_t peak = 0;

    void note(std::string e) {
        {
            std::lock_guard lock(mutex);
            events.push_back(std::move(e));
        }
        changed.notify_all();
    }
    // Takes no lock: the caller must hold the mutex, as the wait predicate does. Locking here
    // would lock it a second time on the same thread.
    bool seen(const std::string& e) {
        return std::find(events.begin(), events.end(), e) != events.end();
    }
    // Takes the lock itself. An event that never happened gives the size of the list, so it sorts
    // after those that did; the tests also check the total count to rule out a missing one.
    std::ptrdiff_t at(const std::string& e) {
        std::lock_guard lock(mutex);
        return std::find(events.begin(), events.end(), e) - events.begin();
    }
};

TEST(ClaimGroups, RowsOfOneCameraInTurnCamerasSideBySide) {
    const std::vector<json> rows = {
        {{"camera_id", "A"}}, {{"camera_id", "B"}}, {{"camera_id", "A"}}};
    Trace t;
    bool b_seen_while_a1_ran = false;
    // The callback uses locals by reference and the checks follow at once, so the call must return
    // only after every row has finished.
    run_claim_groups(claim_row_groups(rows), kMaxCameraGroupsAtOnce, [&](std::size_t i) {
        t.note("start " + std::to_string(i));
        if (i == 0) {
            // Row 1 holds its camera until row 2 (another camera) has started.
            std::unique_lock lock(t.mutex);
            // The predicate is tested before waiting, so a start already noted is not missed. If
            // cameras ran one after another, the wait would end after 20 s and fail the test
            // instead of hanging it.
            b_seen_while_a1_ran = t.changed.wait_for(lock, 20s, [&] { return t.seen("start 1"); });
        }
        t.note("end " + std::to_string(i));
    });
    EXPECT_TRUE(b_seen_while_a1_ran) << "row 2 starts alongside row 1";
    EXPECT_LT(t.at("end 0"), t.at("start 2")) << "row 3 waits for row 1 of its camera";
    EXPECT_LT(t.at("start 0"), t.at("end 0"));
    // Three rows with one start and one end each make six events.
    EXPECT_EQ(t.events.size(), 6u);
}

TEST(ClaimGroups, AtMostEightCamerasStartAtOnce) {
    Groups groups;
    // Group g holds rows 2g and 2g + 1, so group 3 is {6, 7}: twenty cameras and forty rows, more
    // than the limit can run together.
    for (std::size_t g = 0; g < 20; ++g) groups.push_back({2 * g, 2 * g + 1});
    Trace t;
    std::vector<std::size_t> order;
    bool all_reached = true;
    run_claim_groups(groups, kMaxCameraGroupsAtOnce, [&](std::size_t i) {
        // The lock is held for the whole callback except while waiting, so order, running, peak
        // and all_reached change under it, including the decrement after the wait.
        std::unique_lock lock(t.mutex);
        order.push_back(i);
        // The peak never falls. Once it reaches eight, later rows pass the wait below at once,
        // even when fewer than eight are left running at the end.
        t.peak = std::max(t.peak, ++t.running);
        t.changed.notify_all();
        // Each row holds on until eight ran at once (or a bounded wait ends).
        all_reached &= t.changed.wait_for(lock, 20s, [&] { return t.peak >= 8; });
        --t.running;
    });
    EXPECT_TRUE(all_reached);
    // The waits show that eight are reached; this equality also fails if a ninth ever ran
    // alongside them.
    EXPECT_EQ(t.peak, kMaxCameraGroupsAtOnce);
    // Must hold before the order check below, where a second row that never ran would be found at
    // the end and wrongly pass as later.
    ASSERT_EQ(order.size(), 40u);
    for (std::size_t g = 0; g < 20; ++g) {
        const auto first = std::find(order.begin(), order.end(), 2 * g);
        const auto second = std::find(order.begin(), order.end(), 2 * g + 1);
        EXPECT_LT(first, second) << "group " << g << " keeps its order";
    }
}

TEST(ClaimGroups, NoGroupsRunsNothing) {
    bool ran = false;
    // An empty list must return without calling the callback and without waiting for work that
    // will not come.
    run_claim_groups({}, kMaxCameraGroupsAtOnce, [&](std::size_t) { ran = true; });
    EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace plenwarth::cloud::live_relay
