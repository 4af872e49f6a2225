// Calibration report items, which are pending, what a reply acknowledges and
// where the acknowledged copies go.
#include "dimensioning/calibration_reports.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "base/atomic_file.hpp"
#include "config/dimensioning_section.hpp"
#include "support/core/temp_dir.hpp"

namespace plenwarth::dimensioning {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

DimensioningSection two_cameras() {
    DimensioningSection s;
    s.device_id = " cam-a ";
    s.device_id_b = "cam-b";
    s.calibration.scale = 1.0;
    s.calibration.calibrated_at = "2025-01-01T08:00:00+08:00";
    s.calibration_b.scale = 1.0;
    s.calibration_b.calibrated_at = "2025-02-01T00:00:00.5Z";
    return s;
}

const json kItemA = json::parse(R"({"device_id":" cam-a ","due_at":"2025-04-01T00:00:00+00:00",
    "last_calibrated_at":"2025-01-01T00:00:00+00:00","report_ref":null,"status":"valid"})");
const json kItemB = json::parse(R"({"device_id":"cam-b","due_at":"2025-05-02T00:00:00.500+00:00",
    "last_calibrated_at":"2025-02-01T00:00:00.500+00:00","report_ref":null,"status":"valid"})");

DimSyncState acked(std::optional<json> a, std::optional<json> b) {
    DimSyncState s;
    if (a) s.calibration_reported_a = nlohmann::ordered_json(*a);
    if (b) s.calibration_reported_b = nlohmann::ordered_json(*b);
    return s;
}

TEST(CalibrationReports, ItemsAndPending) {
    const auto s = two_cameras();
    const std::vector<CalibrationItem> both{{"a", kItemA}, {"b", kItemB}};
    EXPECT_EQ(calibration_report_items(s), both);
    EXPECT_EQ(calibration_report_body(both).dump(),
              "[" + kItemA.dump() + "," + kItemB.dump() + "]");

    struct Row {
        const char* name;
        std::function<void(DimensioningSection&)> edit;
        DimSyncState state;
        std::vector<CalibrationItem> want;
    };
    const Row rows[] = {
        {"nothing acknowledged", [](auto&) {}, {}, both},
        {"both acknowledged", [](auto&) {}, acked(kItemA, kItemB), {}},
        {"stored copy with another key order still equal",
         [](auto&) {},
         [] {
             DimSyncState st = acked(std::nullopt, kItemB);
             st.calibration_reported_a = nlohmann::ordered_json::parse(
                 R"({"status":"valid","report_ref":null,"last_calibrated_at":)"
                 R"("2025-01-01T00:00:00+00:00","due_at":"2025-04-01T00:00:00+00:00",)"
                 R"("device_id":" cam-a "})");
             return st;
         }(),
         {}},
        {"blank camera B id", [](auto& s) { s.device_id_b = "  "; }, {}, {{"a", kItemA}}},
        {"camera A without a readable time",
         [](auto& s) { s.calibration.calibrated_at = "x"; },
         {},
         {{"b", kItemB}}},
        {"only the check error moved",
         [](auto& s) { s.calibration.last_check_err_mm = 9.9; },
         acked(kItemA, kItemB),
         {}},
        {"drift above tolerance",
         [](auto& s) { s.calibration.last_check_err_mm = 10.1; },
         acked(kItemA, kItemB),
         {{"a",
           [] {
               json j = kItemA;
               j["status"] = "invalid";
               return j;
           }()}}},
        {"valid_days changed", [](auto& s) { s.valid_days = 30; }, acked(kItemA, kItemB),
         calibration_report_items([] {
             auto t = two_cameras();
             t.valid_days = 30;
             return t;
         }())},
        {"copies of the wrong camera", [](auto&) {}, acked(kItemB, kItemA), both},
    };
    for (const auto& r : rows) {
        auto t = two_cameras();
        r.edit(t);
        EXPECT_EQ(pending_calibration_items(t, r.state), r.want) << r.name;
    }
}

TEST(CalibrationReports, WhatAReplyAcknowledges) {
    const std::vector<CalibrationItem> both{{"a", kItemA}, {"b", kItemB}};
    const json old_b = json{{"old", true}};
    const DimSyncState state = acked(std::nullopt, old_b);
    struct Row {
        const char* name;
        json data;
        std::optional<json> a, b;
        std::size_t count;
    };
    const Row rows[] = {
        {"A only", json::parse(R"({"results":[{},{"error":null}]})"), kItemA, old_b, 1},
        {"true acknowledges", json::parse(R"({"results":[true,"x"]})"), kItemA, kItemB, 2},
        {"extra results ignored", json::parse(R"({"results":[1,2,3]})"), kItemA, kItemB, 2},
        {"fewer results", json::parse(R"({"results":[{"error":"no"}]})"), std::nullopt, old_b, 0},
        {"empty results", json::parse(R"({"results":[]})"), std::nullopt, old_b, 0},
    };
    for (const auto& r : rows) {
        auto ack = acknowledge_calibration_items(both, r.data, state);
        ASSERT_TRUE(ack) << r.name;
        EXPECT_EQ(ack->reported_a, r.a) << r.name;
        EXPECT_EQ(ack->reported_b, r.b) << r.name;
        EXPECT_EQ(ack->acknowledged, r.count) << r.name;
    }
    // A tag other than "a" lands on camera B.
    auto odd = acknowledge_calibration_items({{"z", kItemA}}, json{{"results", {1}}}, {});
    ASSERT_TRUE(odd);
    EXPECT_EQ(odd->reported_b, kItemA);
    for (const json& bad : {json(nullptr), json{{"results", json::object()}}, json::array(),
                            json{{"result", json::array()}}}) {
        auto r = acknowledge_calibration_items(both, bad, state);
        ASSERT_FALSE(r) << bad.dump();
        EXPECT_EQ(r.error(), "云端回执缺少 results（版本不匹配？）");
    }
}

TEST(CalibrationReports, StoringTheCopies) {
    test::TempDir tmp;
    const fs::path p = tmp.path() / "dimensioning-sync-state.json";
    std::ofstream(p) << R"({"last_upload_success_at":"u","calibration_reported_b":{"old":1}})";
    ASSERT_TRUE(record_calibration_reported_at(p, kItemA, std::nullopt));
    EXPECT_EQ(read_file(p).value(),
              R"({"last_upload_success_at":"u","last_flush_at":null,"calibration_reported_a":)" +
                  kItemA.dump() + R"(,"calibration_reported_b":null})");
    // After an acknowledged pass, unchanged calibrations send nothing.
    auto s = two_cameras();
    s.device_id_b.reset();
    EXPECT_TRUE(pending_calibration_items(s, load_sync_state_at(p)).empty());
}

}  // namespace
}  // namespace plenwarth::dimensioning
