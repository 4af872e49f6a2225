// The tracker as frame sequences, and its assignment against brute force.
#include "detect/vision_detectors_tracking.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numeric>
#include <optional>
#include <random>

namespace plenwarth::vision {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The first field is the group that matching compares, the second a finer label carried along with
// the track. The default score of 0.9 is high enough to start a track.
TrackInput person(Box b, float score = 0.9f) { return {"person", "person", b, score}; }
TrackInput vehicle(Box b, float score = 0.9f) { return {"vehicle", "car", b, score}; }

const Box kA{0.1f, 0.1f, 0.3f, 0.5f};
const Box kB{0.6f, 0.2f, 0.8f, 0.6f};

std::vector<std::uint64_t> ids(const std::vector<Track>& tracks) {
    std::vector<std::uint64_t> out;
    for (const auto& t : tracks) out.push_back(t.track_id);
    return out;
}

TEST(ByteTracker, ConfirmationOnTheSecondMatchIdsInFirstFrameOrder) {
    ByteTracker t;
    EXPECT_TRUE(t.update(std::vector{person(kA), vehicle(kB)}, 1.0).empty()) << "tentative";
    // The second frame lists the vehicle first, so ids 1 and 2 with the person in front show that
    // neither numbering nor result order follows the latest input.
    const auto second = t.update(std::vector{vehicle(kB), person(kA)}, 2.0);
    EXPECT_EQ(ids(second), (std::vector<std::uint64_t>{1, 2}));
    EXPECT_EQ(second[0].class_name, "person");
    EXPECT_EQ(second[1].label, "car");
    EXPECT_EQ(second[0].first_seen, 1.0);
    EXPECT_EQ(second[0].last_seen, 2.0);
    EXPECT_EQ(second[0].hits, 2u);
}

// The Kalman filter against values worked out apart from the code: the
// output of this numpy script (float64), pasted as
// tests/support/video/vision_worked_values.py printed it.
//
//   start:   w, h = box sides; m = (cx, cy, w/h, h, 0, 0, 0, 0)
//            P = diag((.1h)^2, (.1h)^2, 1e-4, (.1h)^2, (.0625h)^2, (.0625h)^2, 1e-10, (.0625h)^2)
//   predict: h' = m[3]; Q = diag((.05h')^2, (.05h')^2, 1e-4, (.05h')^2,
//                               (.00625h')^2, (.00625h')^2, 1e-10, (.00625h')^2)
//            F = I8 with F[0:4, 4:8] = I4; m = F m; P = F P F^T + Q
//   update:  s = .05 m[3]; S = H P H^T + diag(s^2, s^2, .01, s^2); K = P H^T S^-1
//            m += K (z - H m); P -= K H P
//   box:     (cx - a h / 2, cy - h / 2, cx + a h / 2, cy + h / 2)
// Frames 1, 2 and 4 match a box, frame 3 has none (the track is predicted only).
TEST(ByteTracker, TheKalmanFilterAgainstWorkedValues) {
    const std::optional<Box> seen[] = {
        Box{0.20f, 0.30f, 0.40f, 0.60f}, Box{0.22f, 0.31f, 0.42f, 0.61f},
        Box{0.25f, 0.33f, 0.45f, 0.63f}, std::nullopt, Box{0.31f, 0.36f, 0.51f, 0.66f}};
    // Left edge of row 1 by hand: h = 0.3, so the predicted variance of cx is 0.0009 +
    // 0.0003515625 + 0.000225 = 0.0014765625, and the measurement adds 0.000225. The gain is
    // 0.0014765625 / 0.0017015625 = 0.86777; the box moved by 0.02, giving 0.2 + 0.02 * 0.86777 =
    // 0.217355. Row 3 has no box to correct it, so it is row 2 shifted by the estimated velocity.
    const std::array<double, 4> want[] = {
        {0.20000000000000004, 0.29999999999999993, 0.4, 0.6},
        {0.21735537190082646, 0.3086776859504132, 0.4173553719008265, 0.6086776859504132},
        {0.2437145947792422, 0.3257550741552563, 0.44371459477924224, 0.6257550741552563},
        {0.2570354977369125, 0.33402687238463946, 0.45703549773691254, 0.6340268723846394},
        {0.3052141056284396, 0.35786304235332356, 0.5052141056284396, 0.6578630423533236},
    };
    ByteTracker t;
    for (std::size_t f = 0; f < std::size(seen); ++f) {
        std::vector<TrackInput> in;
        if (seen[f]) in.push_back(person(*seen[f]));
        // The result is ignored because tentative and lost tracks are not in it; tracks() holds
        // them too, so frames 0 and 3 can be checked as well.
        t.update(in, double(f));
        ASSERT_EQ(t.tracks().size(), 1u) << f;
        EXPECT_EQ(t.tracks()[0].track_id, 1u) << f;
        for (std::size_t k = 0; k < 4; ++k)
            EXPECT_NEAR(t.tracks()[0].bbox[k], want[f][k], 2e-6) << "frame " << f << " value " << k;
    }
}

TEST(ByteTracker, AnEmptyUpdateLosesTrackedAndDropsTentative) {
    ByteTracker t;
    t.update(std::vector{person(kA)}, 1.0);
    t.update(std::vector{person(kA)}, 2.0);   // confirmed
    t.update(std::vector{vehicle(kB)}, 3.0);  // a new tentative vehicle; the person is missed
    // The person is missed at 3.0 and again here, which makes lost_frames 2. The vehicle was seen
    // once, so its first miss removes it instead of making it lost.
    EXPECT_TRUE(t.update({}, 4.0).empty());
    ASSERT_EQ(t.tracks().size(), 1u) << "the tentative vehicle is gone";
    EXPECT_EQ(t.tracks()[0].phase, TrackPhase::Lost);
    EXPECT_EQ(t.tracks()[0].lost_frames, 2u);
}

TEST(ByteTracker, ScoreBands) {
    struct Row {
        const char* why;
        float first, second;
        std::size_t reported;  // tracks in the second update's result
    };
    // Each row gives a fresh tracker the same box twice. A count of 1 means the first score
    // started a track and the second confirmed it. In the 0.55 row the later 0.9 is the first
    // sighting that counts, so its track is still tentative and nothing is reported.
    const Row rows[] = {
        {"0.6 starts a track", 0.6f, 0.6f, 1},
        {"0.55 never starts one", 0.55f, 0.9f, 0},
        {"0.5 is high: it confirms", 0.9f, 0.5f, 1},
        {"0.1 is low: it confirms in the second stage", 0.9f, 0.1f, 1},
        {"below 0.1 is ignored", 0.9f, 0.0999f, 0},
    };
    for (const auto& row : rows) {
        ByteTracker t;
        t.update(std::vector{person(kA, row.first)}, 1.0);
        EXPECT_EQ(t.update(std::vector{person(kA, row.second)}, 2.0).size(), row.reported)
            << row.why;
    }
}

TEST(ByteTracker, LostForThirtyUpdatesKeepsTheIdThirtyOneLosesIt) {
    // Expiry counts updates, not time: after 30 misses the last timestamp is 31.0 and the box
    // returns at 100.0, yet the id survives. One more miss and the same box starts track 2, which
    // is reported only after another match at 101.0.
    for (std::uint32_t misses : {30u, 31u}) {
        ByteTracker t;
        t.update(std::vector{person(kA)}, 0.0);
        t.update(std::vector{person(kA)}, 1.0);
        for (std::uint32_t i = 0; i < misses; ++i) t.update({}, 2.0 + i);
        const auto back = t.update(std::vector{person(kA)}, 100.0);
        if (misses == 30) {
            EXPECT_EQ(ids(back), std::vector<std::uint64_t>{1});
        } else {
            EXPECT_TRUE(back.empty()) << "a new, tentative track";
            EXPECT_EQ(ids(t.update(std::vector{person(kA)}, 101.0)), std::vector<std::uint64_t>{2});
        }
    }
}

TEST(ByteTracker, ClassesNeverMatchAndNaNBoxesNeverMatch) {
    ByteTracker t;
    t.update(std::vector{vehicle(kA)}, 1.0);
    t.update(std::vector{vehicle(kA)}, 2.0);
    // The vehicle goes unmatched but stays in tracks() beside the new tentative person, hence two
    // tracks and an empty result.
    const auto after = t.update(std::vector{person(kA)}, 3.0);
    EXPECT_TRUE(after.empty()) << "the person starts its own track";
    EXPECT_EQ(t.tracks().size(), 2u);

    ByteTracker n;
    n.update(std::vector{person(kA)}, 1.0);
    n.update(std::vector{person(kA)}, 2.0);
    const Box nan_box{kNaN, 0.1f, 0.3f, kNaN};
    // The NaN box is listed first, so the expected id also shows that input order does not let it
    // take the track from the real box.
    const auto out = n.update(std::vector{person(nan_box), person(kA)}, 3.0);
    EXPECT_EQ(ids(out), std::vector<std::uint64_t>{1}) << "the real box keeps the track";
    EXPECT_TRUE(n.update(std::vector{person(nan_box)}, 4.0).empty());
}

TEST(Associate, OverlapThresholdTiesAndDegenerateBoxes) {
    const std::vector<std::string> p1{"person"}, p2{"person", "person"}, v1{"vehicle"};
    struct Row {
        const char* why;
        std::vector<Box> tracks;
        std::vector<std::string> track_classes;
        std::vector<Box> dets;
        std::vector<std::string> det_classes;
        std::vector<std::pair<std::size_t, std::size_t>> pairs;
    };
    // Overlap is intersection over union. In the first row the boxes share 0.5 * 0.5 = 0.25 and
    // cover 1 + 0.5 - 0.25 = 1.25, which gives 0.2; with a height of 0.4 it is 0.2 / 1.2, about
    // 0.167. Expected pairs are (track index, detection index), so {1, 0} means the second track
    // took the detection. Two zero-area boxes have a union of 0, and the outcome must be no match.
    const std::vector<Row> rows = {
        {"overlap exactly 0.2 matches", {{0, 0, 1, 1}}, p1, {{0.5f, 0, 1.5f, 0.5f}}, p1, {{0, 0}}},
        {"overlap below 0.2 does not", {{0, 0, 1, 1}}, p1, {{0.5f, 0, 1.5f, 0.4f}}, p1, {}},
        {"a person never matches a vehicle", {kA}, v1, {kA}, p1, {}},
        {"lower cost wins", {kB, kA}, p2, {kA}, p1, {{1, 0}}},
        {"equal cost: the lower row", {kA, kA}, p2, {kA}, p1, {{0, 0}}},
        {"zero width overlaps nothing", {kA}, p1, {{0.2f, 0.1f, 0.2f, 0.5f}}, p1, {}},
        {"both degenerate: cost 1",
         {{0.2f, 0.2f, 0.2f, 0.2f}},
         p1,
         {{0.2f, 0.2f, 0.2f, 0.2f}},
         p1,
         {}},
        {"a NaN box never matches", {{kNaN, 0, 1, 1}}, p1, {{0, 0, 1, 1}}, p1, {}},
        {"no detections", {kA}, p1, {}, {}, {}},
    };
    for (const auto& row : rows)
        EXPECT_EQ(associate(row.tracks, row.track_classes, row.dets, row.det_classes, 0.2f),
                  row.pairs)
            << row.why;
}

// The least total cost over every one-to-one assignment of min(n, m) pairs.
float brute_force(const std::vector<std::vector<float>>& cost) {
    // Needs at least one row, since the width is read from cost[0]. The test draws both sides from
    // 1 to 6, which keeps each loop to at most 6! = 720 orders.
    const std::size_t n = cost.size(), m = cost[0].size();
    std::vector<std::size_t> cols(m);
    std::iota(cols.begin(), cols.end(), 0);
    float best = std::numeric_limits<float>::infinity();
    do {
        float total = 0.0f;
        // With n <= m, row i takes the i-th permuted column and surplus columns stay unused. With
        // more rows than columns nothing is summed here: continue in a do-while goes to the loop
        // condition, so the permutations still run out and best stays infinite until the loop over
        // rows below.
        if (n <= m) {
            for (std::size_t i = 0; i < n; ++i) total += cost[i][cols[i]];
        } else {
            // m columns each take a distinct row: permute rows instead.
            continue;
        }
        best = std::min(best, total);
    } while (std::next_permutation(cols.begin(), cols.end()));
    if (n > m) {
        std::vector<std::size_t> rows(n);
        std::iota(rows.begin(), rows.end(), 0);
        do {
            float total = 0.0f;
            for (std::size_t j = 0; j < m; ++j) total += cost[rows[j]][j];
            best = std::min(best, total);
        } while (std::next_permutation(rows.begin(), rows.end()));
    }
    return best;
}

TEST(HungarianAssign, OptimalAgainstBruteForceOnRandomMatrices) {
    std::mt19937 rng(20240611);
    std::uniform_int_distribution<int> side(1, 6), small(0, 3);
    std::uniform_real_distribution<float> real(0.0f, 1.0f);
    for (int round = 0; round < 400; ++round) {
        const std::size_t n = std::size_t(side(rng)), m = std::size_t(side(rng));
        const bool ties = round % 2 == 0;  // small integers: many equal costs
        std::vector<std::vector<float>> cost(n, std::vector<float>(m));
        for (auto& row : cost)
            for (auto& c : row) c = ties ? float(small(rng)) : real(rng);
        const auto cols = hungarian_assign(cost);
        ASSERT_EQ(cols.size(), n);
        std::vector<bool> taken(m, false);
        float total = 0.0f;
        std::size_t assigned = 0;
        for (std::size_t i = 0; i < n; ++i) {
            // A negative entry marks a row without a column. With 4 rows and 2 columns, two rows
            // stay negative and assigned must still reach 2.
            if (cols[i] < 0) continue;
            ASSERT_LT(std::size_t(cols[i]), m);
            ASSERT_FALSE(taken[std::size_t(cols[i])]) << "a column assigned twice";
            taken[std::size_t(cols[i])] = true;
            total += cost[i][std::size_t(cols[i])];
            ++assigned;
        }
        ASSERT_EQ(assigned, std::min(n, m)) << "round " << round;
        // Totals are compared rather than columns, because equal costs allow several optimal
        // assignments. The tolerance covers float sums added in a different order.
        EXPECT_NEAR(total, brute_force(cost), 1e-4) << "round " << round << ", " << n << "x" << m;
    }
}

TEST(HungarianAssign, EmptySidesAndNonFiniteCostsEnd) {
    EXPECT_TRUE(hungarian_assign({}).empty());
    EXPECT_EQ(hungarian_assign({{}, {}}), (std::vector<std::int32_t>{-1, -1}));
    // Each row has one finite cost, so the one assignment that avoids NaN is row 0 to column 1 and
    // row 1 to column 0.
    const auto cols = hungarian_assign({{kNaN, 0.5f}, {0.2f, kNaN}});
    EXPECT_EQ(cols, (std::vector<std::int32_t>{1, 0}));
}

TEST(ToTrackInputs, LabelsScoresAndGroups) {
    const std::vector<DetectedObject> dets = {
        {"person", 0.5f, kA}, {"car", 0.9f, kB}, {"dog", 0.99f, kA},
        {"truck", 0.49f, kB}, {"bus", kNaN, kB}, {"Person", 0.9f, kA},
    };
    const std::vector<std::string> both{"person", "vehicle"}, vehicles{"vehicle"};
    // Two of the six remain: the person at exactly 0.5, because the bound is inclusive, and the
    // car, whose group is vehicle. The dog has no group, the truck is under the bound, the NaN
    // score is dropped, and "Person" fails because case matters.
    const auto all = to_track_inputs(dets, 0.5f, both);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].class_name, "person");
    EXPECT_EQ(all[1].class_name, "vehicle");
    EXPECT_EQ(all[1].label, "car");
    EXPECT_EQ(to_track_inputs(dets, 0.5f, vehicles).size(), 1u);
}

}  // namespace
}  // namespace plenwarth::vision
