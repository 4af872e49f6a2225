/*
 * Turns the objects found in one frame into tracks with lasting ids, and turns those tracks into
 * zone stays, line crossings and per-frame observations. Detections are filtered and grouped, a
 * Kalman filter predicts where each known track should be, and a minimum-cost assignment pairs
 * predictions with detections. The zone and line monitors then look only at the centre of each
 * reported track. The two detectors at the end join these parts through a shared tracking state:
 * configure resets it, and observe advances it once per frame before reading zone occupancy.
 * Results depend on earlier frames, so frames must arrive in time order.
 */
#include "detect/vision_detectors_tracking.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace plenwarth::vision {

namespace {

using Mat8 = std::array<std::array<float, 8>, 8>;
using Vec8 = std::array<float, 8>;

// Keeps w / h finite and the height-scaled noise terms above zero when a box has collapsed or is
// inverted.
constexpr float kMinSide = 0.0001f;

// The third state component is the ratio w / h, so the width is recovered as ratio times height.
// Only the returned box is clamped; the state itself may run past the frame edge and come back.
Box box_of(const Vec8& mean) {
    const float w = mean[2] * mean[3], h = mean[3];
    return {clamp_unit(mean[0] - w / 2), clamp_unit(mean[1] - h / 2), clamp_unit(mean[0] + w / 2),
            clamp_unit(mean[1] + h / 2)};
}

// (cx, cy, w / h, h) of a box, sides floored at 0.0001.
std::array<float, 4> measurement(const Box& b) {
    // For the box (0.2, 0.1, 0.4, 0.5) the sides are 0.2 and 0.4, which gives (0.3, 0.3, 0.5,
    // 0.4).
    const float w = std::max(b[2] - b[0], kMinSide), h = std::max(b[3] - b[1], kMinSide);
    return {(b[0] + b[2]) / 2, (b[1] + b[3]) / 2, w / h, h};
}

// Kalman prediction for one step. The last four state components are velocities per update call,
// not per second, so the elapsed time plays no part here.
void predict(TrackInner& t) {
    const float h = std::max(t.mean[3], kMinSide);
    // Noise grows with the height of the object, so near and far objects are treated alike: h =
    // 0.4 gives p = 0.02 and v = 0.0025. The ratio and its velocity use fixed variances because
    // they do not scale with size.
    const float p = 0.05f * h, v = 0.00625f * h;
    const Vec8 q{p * p, p * p, 0.0001f, p * p, v * v, v * v, 1e-10f, v * v};
    // mean <- F mean, F = I with F[i][i+4] = 1.
    for (int i = 0; i < 4; ++i) t.mean[i] += t.mean[i + 4];
    // P <- F P F^T + Q.
    Mat8 fp = t.covariance;
    // F P adds row i + 4 to row i. The lower four rows are unchanged and come from the copy.
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 8; ++j) fp[i][j] = t.covariance[i][j] + t.covariance[i + 4][j];
    Mat8 out = fp;
    // The product with F^T does the same to the columns. Columns 4 to 7 are only read, so the
    // result does not depend on loop order.
    for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 4; ++j) out[i][j] = fp[i][j] + fp[i][j + 4];
    for (int i = 0; i < 8; ++i) out[i][i] += q[i];
    t.covariance = out;
    // Association compares t.bbox, so it has to hold the predicted position before any matching
    // starts.
    t.bbox = box_of(t.mean);
}

// S^-1 by Gauss-Jordan with partial pivoting; false when a pivot is below 1e-9.
bool invert4(std::array<std::array<float, 4>, 4> s, std::array<std::array<float, 4>, 4>& inv) {
    // inv starts as the identity and receives every row operation applied to s, which is a
    // by-value working copy. After a false return inv is half transformed and must not be used.
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) inv[i][j] = i == j ? 1.0f : 0.0f;
    for (int i = 0; i < 4; ++i) {
        int pivot = i;
        for (int r = i + 1; r < 4; ++r)
            if (std::fabs(s[r][i]) > std::fabs(s[pivot][i])) pivot = r;
        // Not "< 1e-9" alone: a NaN pivot skips the update too.
        if (!(std::fabs(s[pivot][i]) >= 1e-9f)) return false;
        // Both matrices swap the same rows, otherwise inv would no longer correspond to s.
        std::swap(s[i], s[pivot]);
        std::swap(inv[i], inv[pivot]);
        const float d = s[i][i];
        for (int j = 0; j < 4; ++j) {
            s[i][j] /= d;
            inv[i][j] /= d;
        }
        // Column i is cleared above and below the pivot, so no back substitution is needed at the
        // end.
        for (int r = 0; r < 4; ++r) {
            if (r == i) continue;
            const float f = s[r][i];
            for (int j = 0; j < 4; ++j) {
                s[r][j] -= f * s[i][j];
                inv[r][j] -= f * inv[i][j];
            }
        }
    }
    return true;
}

// Turns overlap into a cost to minimise: 0 for identical boxes with an area, 1 for boxes that do
// not touch.
float iou_cost(const Box& a, const Box& b) { return 1.0f - box_iou(a, b); }

}  // namespace

float box_iou(const Box& a, const Box& b) {
    const float iw = std::max(0.0f, std::min(a[2], b[2]) - std::max(a[0], b[0]));
    const float ih = std::max(0.0f, std::min(a[3], b[3]) - std::max(a[1], b[1]));
    const float inter = iw * ih;
    const float area_a = std::max(0.0f, a[2] - a[0]) * std::max(0.0f, a[3] - a[1]);
    const float area_b = std::max(0.0f, b[2] - b[0]) * std::max(0.0f, b[3] - b[1]);
    const float uni = area_a + area_b - inter;
    return uni > 0.0f ? inter / uni : 0.0f;
}

std::vector<TrackInput> to_track_inputs(std::span<const DetectedObject> detections,
                                        float min_confidence, std::span<const std::string> groups) {
    std::vector<TrackInput> out;
    for (const auto& d : detections) {
        // The negated comparison also drops a NaN score, which "score < min_confidence" would let
        // through.
        if (!(d.score >= min_confidence)) continue;
        const auto it = std::find_if(kTrackClassGroups.begin(), kTrackClassGroups.end(),
                                     [&](const auto& row) { return row.first == d.label; });
        // A label without a row in kTrackClassGroups is never tracked, whichever groups the caller
        // asks for.
        if (it == kTrackClassGroups.end()) continue;
        if (std::find(groups.begin(), groups.end(), it->second) == groups.end()) continue;
        // The group becomes the class that association compares, while the label is carried along.
        // An object whose label changes within its group can therefore keep its track.
        out.push_back({std::string(it->second), d.label, d.bbox, d.score});
    }
    return out;
}

// Assigns rows to columns at the lowest total cost and returns the column of each row, or -1. It
// adds one row at a time and may move earlier rows to make room: for costs {{1, 2}, {1, 3}} row 0
// first takes column 0, then yields it to row 1, giving {1, 0} with total 3 instead of 4.
std::vector<std::int32_t> hungarian_assign(const std::vector<std::vector<float>>& cost) {
    const std::size_t n = cost.size();
    if (n == 0) return {};
    const std::size_t m = cost[0].size();
    if (m == 0) return std::vector<std::int32_t>(n, -1);
    // The search below needs a free column for every row, so a matrix with more rows than columns
    // is solved transposed. With three rows and two columns one row ends up with -1. The
    // transposed matrix is wider than tall, so the recursion goes one level deep.
    if (n > m) {
        std::vector<std::vector<float>> t(m, std::vector<float>(n));
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = 0; j < m; ++j) t[j][i] = cost[i][j];
        const auto cols = hungarian_assign(t);
        std::vector<std::int32_t> out(n, -1);
        for (std::size_t j = 0; j < m; ++j)
            if (cols[j] >= 0) out[std::size_t(cols[j])] = std::int32_t(j);
        return out;
    }
    // A cost that is not finite would keep every column from becoming the
    // minimum and the search from ending: it counts as a very high cost.
    auto at = [&](std::size_t i, std::size_t j) {
        const float c = j < cost[i].size() ? cost[i][j] : 0.0f;
        return std::isfinite(c) ? c : 1.0e9f;
    };
    constexpr float inf = std::numeric_limits<float>::infinity();
    // u and v are the row and column potentials. Indices are 1-based so that 0 can mean "none";
    // column 0 is a virtual column that holds the row being placed.
    std::vector<float> u(n + 1, 0.0f), v(m + 1, 0.0f);
    // p[j] is the row that owns column j, with 0 for a free column. way[j] is the column visited
    // before j on the cheapest path found so far.
    std::vector<std::size_t> p(m + 1, 0), way(m + 1, 0);
    for (std::size_t i = 1; i <= n; ++i) {
        p[0] = i;
        std::size_t j0 = 0;
        std::vector<float> minv(m + 1, inf);
        std::vector<bool> used(m + 1, false);
        // Each pass marks one more column used: at most m + 1 passes.
        for (std::size_t pass = 0; pass <= m; ++pass) {
            used[j0] = true;
            const std::size_t i0 = p[j0];
            float delta = inf;
            std::size_t j1 = 0;
            for (std::size_t j = 1; j <= m; ++j) {
                if (used[j]) continue;
                // The cost left after subtracting both potentials; it is zero for pairs already
                // matched.
                const float cur = at(i0 - 1, j - 1) - u[i0] - v[j];
                if (cur < minv[j]) {
                    minv[j] = cur;
                    way[j] = j0;
                }
                if (minv[j] < delta) {
                    delta = minv[j];
                    j1 = j;
                }
            }
            // Shifting the potentials by delta keeps matched pairs at zero reduced cost and brings
            // column j1 to zero as well. minv falls by the same amount, so values found in earlier
            // passes stay valid without being recomputed.
            for (std::size_t j = 0; j <= m; ++j) {
                if (used[j]) {
                    u[p[j]] += delta;
                    v[j] -= delta;
                } else {
                    minv[j] -= delta;
                }
            }
            j0 = j1;
            // A free column ends the search; otherwise the next pass continues from the row that
            // owns j0.
            if (p[j0] == 0) break;
        }
        // Walks the path back to column 0 and hands each column the row of its predecessor. The
        // last step gives the new row, kept in p[0], its column.
        for (std::size_t guard = 0; guard <= m && j0 != 0; ++guard) {
            const std::size_t j1 = way[j0];
            p[j0] = p[j1];
            j0 = j1;
        }
    }
    std::vector<std::int32_t> out(n, -1);
    for (std::size_t j = 1; j <= m; ++j)
        if (p[j] != 0) out[p[j] - 1] = std::int32_t(j - 1);
    return out;
}

// Returns (track index, detection index) pairs. Each box span runs parallel to its class span, and
// either side appears at most once in the result.
std::vector<std::pair<std::size_t, std::size_t>> associate(
    std::span<const Box> track_boxes, std::span<const std::string> track_classes,
    std::span<const Box> det_boxes, std::span<const std::string> det_classes, float min_overlap) {
    if (track_boxes.empty() || det_boxes.empty()) return {};
    std::vector<std::vector<float>> cost(track_boxes.size(), std::vector<float>(det_boxes.size()));
    for (std::size_t i = 0; i < track_boxes.size(); ++i)
        for (std::size_t j = 0; j < det_boxes.size(); ++j) {
            // A class mismatch costs 10, far above the 1 of two disjoint boxes, so the solver
            // avoids it where it can.
            float c =
                track_classes[i] != det_classes[j] ? 10.0f : iou_cost(track_boxes[i], det_boxes[j]);
            cost[i][j] = std::isfinite(c) ? c : 10.0f;
        }
    const auto cols = hungarian_assign(cost);
    std::vector<std::pair<std::size_t, std::size_t>> out;
    for (std::size_t i = 0; i < cols.size(); ++i) {
        if (cols[i] < 0) continue;
        const auto j = std::size_t(cols[i]);
        // The solver pairs as many rows as it can, even badly, so unsuitable pairs are removed
        // afterwards. With min_overlap = 0.3 a cost up to 0.7 passes, and a mismatch at 10 does
        // not.
        if (cost[i][j] <= 1.0f - min_overlap) out.emplace_back(i, j);
    }
    return out;
}

// Kalman correction with the matched detection, followed by the bookkeeping of the track. It
// relies on predict having run in the same update, since the mean and covariance are taken as the
// prediction.
void ByteTracker::apply_match(std::size_t index, const TrackInput& input, double now) {
    auto& t = tracks_[index];
    const auto z = measurement(input.bbox);
    // Measurement noise follows the predicted height, not the measured one, so an odd detection
    // cannot set its own weight.
    const float sigma = 0.05f * std::max(t.mean[3], kMinSide);
    std::array<std::array<float, 4>, 4> s{};
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) s[i][j] = t.covariance[i][j];
    // S = H P H^T + R. The first 4 x 4 block of P is H P H^T because only the first four
    // components are measured. The ratio gets the fixed variance 0.01.
    s[0][0] += sigma * sigma;
    s[1][1] += sigma * sigma;
    s[2][2] += 0.01f;
    s[3][3] += sigma * sigma;
    std::array<std::array<float, 4>, 4> inv{};
    // If S cannot be inverted, the state stays at its prediction, but the track still counts as
    // seen in this frame.
    if (invert4(s, inv)) {
        // K = P H^T S^-1 (8 x 4): P's first four columns times S^-1.
        std::array<std::array<float, 4>, 8> k{};
        for (int i = 0; i < 8; ++i)
            for (int j = 0; j < 4; ++j) {
                float acc = 0.0f;
                for (int l = 0; l < 4; ++l) acc += t.covariance[i][l] * inv[l][j];
                k[i][j] = acc;
            }
        std::array<float, 4> y{};
        // The residual is computed once before the mean changes, so all gain columns work on the
        // same prediction.
        for (int j = 0; j < 4; ++j) y[j] = z[j] - t.mean[j];
        // Velocities are never measured; they are corrected here through their covariance with the
        // positions.
        for (int i = 0; i < 8; ++i)
            for (int j = 0; j < 4; ++j) t.mean[i] += k[i][j] * y[j];
        // P <- P - K H P (H P is P's first four rows).
        Mat8 next = t.covariance;
        // Written to a copy because each row still needs the old first four rows of P.
        for (int i = 0; i < 8; ++i)
            for (int j = 0; j < 8; ++j) {
                float acc = 0.0f;
                for (int l = 0; l < 4; ++l) acc += k[i][l] * t.covariance[l][j];
                next[i][j] = t.covariance[i][j] - acc;
            }
        t.covariance = next;
    }
    // The reported box is the filtered one, lying between prediction and detection, not the raw
    // detection.
    t.bbox = box_of(t.mean);
    t.score = input.score;
    t.class_name = input.class_name;
    t.label = input.label;
    t.last_seen = now;
    ++t.hits;
    t.lost_frames = 0;
    // A Lost track was confirmed earlier, so one match restores it. A Tentative one must first
    // collect kMinHits matches, its first detection included.
    if (t.phase == TrackPhase::Lost || (t.phase == TrackPhase::Tentative && t.hits >= kMinHits))
        t.phase = TrackPhase::Tracked;
}

// Advances all tracks by one frame: predict, match strong detections, match weak ones, age what is
// left, then start new tracks. Call it for frames without detections too, or the tracks do not
// age.
std::vector<Track> ByteTracker::update(std::span<const TrackInput> inputs, double now) {
    for (auto& t : tracks_) predict(t);

    // Scores below kLowThresh, and NaN, fall into neither list and are ignored.
    std::vector<std::size_t> high, low;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        const float s = inputs[i].score;
        if (s >= kHighThresh)
            high.push_back(i);
        else if (s >= kLowThresh)
            low.push_back(i);
    }
    auto gather = [&](const std::vector<std::size_t>& idx, std::vector<Box>& boxes,
                      std::vector<std::string>& classes) {
        for (auto i : idx) {
            boxes.push_back(inputs[i].bbox);
            classes.push_back(inputs[i].class_name);
        }
    };

    // matched is indexed by position in tracks_, so nothing may be added to or erased from tracks_
    // until the ageing loop has run.
    std::vector<bool> matched(tracks_.size(), false), high_used(high.size(), false);
    {
        std::vector<Box> tb, db;
        std::vector<std::string> tc, dc;
        for (const auto& t : tracks_) {
            tb.push_back(t.bbox);
            tc.push_back(t.class_name);
        }
        gather(high, db, dc);
        // di counts within high, not within inputs, hence the lookup through high[di].
        for (auto [ti, di] : associate(tb, tc, db, dc, kMatchIou)) {
            apply_match(ti, inputs[high[di]], now);
            matched[ti] = true;
            high_used[di] = true;
        }
    }
    {
        // Weak detections may only continue tracks that were not already lost. They cannot revive
        // a Lost track and, as only high is used further down, cannot start one.
        std::vector<std::size_t> remaining;
        for (std::size_t i = 0; i < tracks_.size(); ++i)
            if (!matched[i] && tracks_[i].phase != TrackPhase::Lost) remaining.push_back(i);
        std::vector<Box> tb, db;
        std::vector<std::string> tc, dc;
        for (auto i : remaining) {
            tb.push_back(tracks_[i].bbox);
            tc.push_back(tracks_[i].class_name);
        }
        gather(low, db, dc);
        for (auto [ri, di] : associate(tb, tc, db, dc, kMatchIou)) {
            apply_match(remaining[ri], inputs[low[di]], now);
            matched[remaining[ri]] = true;
        }
    }
    // A single missed frame turns a Tracked track into Lost, which removes it from the output
    // while its filter keeps predicting.
    for (std::size_t i = 0; i < tracks_.size(); ++i) {
        if (matched[i]) continue;
        auto& t = tracks_[i];
        ++t.lost_frames;
        if (t.phase != TrackPhase::Tentative) t.phase = TrackPhase::Lost;
    }
    std::erase_if(tracks_, [](const TrackInner& t) { return t.lost_frames > kMaxLost; });
    // An unconfirmed track gets no grace: its first miss deletes it, which filters out brief false
    // detections.
    std::erase_if(tracks_, [](const TrackInner& t) {
        return t.phase == TrackPhase::Tentative && t.lost_frames > 0;
    });

    // Only strong detections without a track start a new one, and they need kNewTrackThresh as
    // well. This comes after the ageing loop, so a new track is not aged in its own frame.
    for (std::size_t k = 0; k < high.size(); ++k) {
        if (high_used[k]) continue;
        const auto& in = inputs[high[k]];
        if (!(in.score >= kNewTrackThresh)) continue;
        TrackInner t;
        t.class_name = in.class_name;
        t.label = in.label;
        // Ids only count up, so one tracker does not give the id of a deleted track to a new one.
        t.track_id = next_id_++;
        t.bbox = in.bbox;
        t.first_seen = t.last_seen = now;
        t.score = in.score;
        t.hits = 1;
        const float w = std::max(in.bbox[2] - in.bbox[0], kMinSide);
        const float h = std::max(in.bbox[3] - in.bbox[1], kMinSide);
        t.mean = {
            (in.bbox[0] + in.bbox[2]) / 2, (in.bbox[1] + in.bbox[3]) / 2, w / h, h, 0, 0, 0, 0};
        // The starting velocity is unknown, so its deviation is ten times that of one prediction
        // step. For h = 0.4, p is 0.04 and v is 0.025.
        const float p = 0.1f * h, v = 0.0625f * h;
        const Vec8 diag{p * p, p * p, 0.0001f, p * p, v * v, v * v, 1e-10f, v * v};
        for (int i = 0; i < 8; ++i) t.covariance[i][i] = diag[i];
        tracks_.push_back(std::move(t));
    }

    std::vector<Track> out;
    // Tentative and Lost tracks are held back. The cast copies just the Track part and leaves the
    // filter state behind.
    for (const auto& t : tracks_)
        if (t.phase == TrackPhase::Tracked) out.push_back(static_cast<const Track&>(t));
    return out;
}

// ---- Zone and line monitors ----------------------------------------------------

namespace {

std::pair<float, float> centre_of(const Box& b) {
    return {(b[0] + b[2]) * 0.5f, (b[1] + b[3]) * 0.5f};
}

}  // namespace

// All four edges are inclusive, so a centre on an edge shared by two zones lies in both.
bool zone_contains(const Zone& zone, float cx, float cy) {
    return zone.x <= cx && cx <= zone.x + zone.w && zone.y <= cy && cy <= zone.y + zone.h;
}

// Compares the tracks now inside each zone with the stored stays, and reports the differences as
// Entered and Left. One track may be in several zones at once.
std::vector<ZoneEvent> ZoneMonitor::update(std::span<const Track> tracks, double now) {
    std::vector<ZoneEvent> events;
    std::vector<std::pair<std::uint64_t, std::string>> present;
    for (const auto& t : tracks) {
        const auto [cx, cy] = centre_of(t.bbox);
        for (const auto& z : zones_) {
            // An empty class list admits every class.
            if (!z.classes.empty() &&
                std::find(z.classes.begin(), z.classes.end(), t.class_name) == z.classes.end())
                continue;
            if (!zone_contains(z, cx, cy)) continue;
            auto key = std::make_pair(t.track_id, z.name);
            // emplace leaves an existing stay alone, so entered_at keeps the time of the first
            // frame and Entered is reported once per stay.
            if (stays_.emplace(key, ZoneStay{now}).second)
                events.push_back({ZoneEvent::Kind::Entered, z.name, t.track_id, now, 0.0});
            present.push_back(std::move(key));
        }
    }
    // binary_search below needs sorted input.
    std::sort(present.begin(), present.end());
    // A stay ends when its track left the zone or is absent from this call. There is no grace
    // period: a track missing for one call starts a new stay on its return. Entering at 100 and
    // being gone at 130 gives a dwell of 30.
    for (auto it = stays_.begin(); it != stays_.end();) {
        if (std::binary_search(present.begin(), present.end(), it->first)) {
            ++it;
            continue;
        }
        events.push_back({ZoneEvent::Kind::Left, it->first.second, it->first.first, now,
                          std::max(now - it->second.entered_at, 0.0)});
        it = stays_.erase(it);
    }
    return events;
}

// Empty when the track had no stay in the zone at the last update. The dwell is floored at 0 in
// case now lies before the entry.
std::optional<double> ZoneMonitor::current_dwell(std::uint64_t track_id, std::string_view zone,
                                                 double now) const {
    const auto it = stays_.find(std::make_pair(track_id, std::string(zone)));
    if (it == stays_.end()) return std::nullopt;
    return std::max(now - it->second.entered_at, 0.0);
}

std::vector<std::uint64_t> ZoneMonitor::occupancy(std::string_view zone) const {
    std::vector<std::uint64_t> out;
    for (const auto& [key, stay] : stays_)
        if (key.second == zone) out.push_back(key.first);
    return out;
}

// The earliest entry among the present occupants, not the time since the zone was last empty. If A
// entered at 100 and B at 150, the result moves from 100 to 150 once A leaves.
std::optional<double> ZoneMonitor::occupancy_since(std::string_view zone) const {
    std::optional<double> since;
    for (const auto& [key, stay] : stays_)
        if (key.second == zone && (!since || stay.entered_at < *since)) since = stay.entered_at;
    return since;
}

LineCrossing::LineCrossing(std::string name, float ax, float ay, float bx, float by)
    : name_(std::move(name)), ax_(ax), ay_(ay), bx_(bx), by_(by) {}

// Sign of the cross product of the line direction and the vector to the point. For a line from (0,
// 0.5) to (1, 0.5) a centre at y = 0.7 gives 1 and one at y = 0.3 gives -1. The end points do not
// limit it, so the line acts as if it were endless.
std::int8_t LineCrossing::side_of(float cx, float cy) const {
    const float cross = (bx_ - ax_) * (cy - ay_) - (by_ - ay_) * (cx - ax_);
    if (cross > 0.000001f) return 1;
    if (cross < -0.000001f) return -1;
    return 0;
}

std::vector<Crossing> LineCrossing::update(std::span<const Track> tracks, double now) {
    std::vector<Crossing> out;
    // Every known track is aged first, and those seen in this call are reset below.
    for (auto& [id, remembered] : sides_) ++remembered.missed;
    for (const auto& t : tracks) {
        const auto [cx, cy] = centre_of(t.bbox);
        const auto side = side_of(cx, cy);
        const auto it = sides_.find(t.track_id);
        // Reset before the side check, so a track resting on the line is not forgotten.
        if (it != sides_.end()) it->second.missed = 0;
        // A centre on the line keeps the side remembered before. The sequence -1, 0, 1 thus counts
        // as one crossing and -1, 0, -1 as none.
        if (side == 0) continue;
        // The first clear side is only remembered; a crossing needs two sides to compare.
        if (it == sides_.end()) {
            sides_.emplace(t.track_id, Side{side, 0});
            continue;
        }
        if (it->second.side != side) {
            ++(side > 0 ? count_to_positive_ : count_to_negative_);
            out.push_back({name_, t.track_id, now, side > 0});
        }
        it->second.side = side;
    }
    std::erase_if(sides_,
                  [](const auto& entry) { return entry.second.missed >= kForgetAfterMissed; });
    return out;
}

// ---- Zone activity and vehicle presence ----------------------------------------

namespace {

// A missing key or a value that is not a number gives the fallback. The range is not checked.
float number_or(const nlohmann::json& object, const char* key, float fallback) {
    const auto it = object.find(key);
    return it != object.end() && it->is_number() ? float(it->get<double>()) : fallback;
}

nlohmann::json zone_params_schema_zones(std::string_view title) {
    return schema_plain("array", title);
}

const std::string kPerson = "person";
const std::string kVehicle = "vehicle";

}  // namespace

// Reads the "zones" array leniently: an element without a non-empty text "id" is skipped, and the
// others are still used.
std::vector<KindedZone> parse_zones(const nlohmann::json& params) {
    std::vector<KindedZone> out;
    if (!params.is_object()) return out;
    const auto zones = params.find("zones");
    if (zones == params.end() || !zones->is_array()) return out;
    for (const auto& element : *zones) {
        if (!element.is_object()) continue;
        const auto id = element.find("id");
        if (id == element.end() || !id->is_string() || id->get_ref<const std::string&>().empty())
            continue;
        std::string kind = "generic";
        if (const auto k = element.find("kind");
            k != element.end() && k->is_string() && !k->get_ref<const std::string&>().empty())
            kind = k->get<std::string>();
        // Without a "roi" the zone covers the whole unit frame, and each missing key falls back by
        // itself. The empty class list lets the monitor accept any tracked class.
        Zone zone{id->get<std::string>(), {}, 0.0f, 0.0f, 1.0f, 1.0f};
        if (const auto roi = element.find("roi"); roi != element.end() && roi->is_object()) {
            zone.x = number_or(*roi, "x", 0.0f);
            zone.y = number_or(*roi, "y", 0.0f);
            zone.w = number_or(*roi, "w", 1.0f);
            zone.h = number_or(*roi, "h", 1.0f);
        }
        out.push_back({std::move(zone), std::move(kind)});
    }
    return out;
}

// Monitor and tracker are replaced together, because stays are keyed by track ids and the new
// tracker numbers its tracks afresh.
void ZoneTracking::restart(const nlohmann::json& params) {
    zones = parse_zones(params);
    std::vector<Zone> plain;
    for (const auto& z : zones) plain.push_back(z.zone);
    monitor = ZoneMonitor(std::move(plain));
    tracker = ByteTracker{};
}

std::vector<Track> ZoneTracking::advance(std::span<const DetectedObject> objects,
                                         float min_confidence, std::span<const std::string> groups,
                                         double t) {
    auto tracks = tracker.update(to_track_inputs(objects, min_confidence, groups), t);
    // The returned events are not used here; the detectors read the stays through occupancy and
    // dwell queries instead.
    monitor.update(tracks, t);
    return tracks;
}

// Tries the requested model, then yolox_s, then yolox_nano, and returns the first backend
// available, or null if there is none.
std::shared_ptr<ObjectDetectorBackend> yolox_chain_for(std::string_view model) {
    for (std::string_view name :
         {model, std::string_view("yolox_s"), std::string_view("yolox_nano")})
        if (auto backend = yolox_backend_for(name)) return backend;
    return nullptr;
}

// Returns true only when objects has been filled. On false, out already holds the inactive
// observations and the caller returns it unchanged; the tracker is not advanced, so tracks and
// stays remain as they were after the last good frame.
bool detect_or_report(const DetectorRegistration& registration, ObjectDetectorBackend* backend,
                      const FrameImage* frame, std::vector<DetectedObject>& objects,
                      std::vector<Observation>& out) {
    if (!frame) {
        out = inactive_all(registration, reason_detail("no_frame"));
        return false;
    }
    if (!backend) {
        out = inactive_all(registration, reason_detail("backend_unavailable"));
        return false;
    }
    auto detected = backend->detect(*frame);
    if (!detected) {
        out = inactive_all(registration, backend_error_detail(detected.error()));
        return false;
    }
    objects = std::move(*detected);
    return true;
}

namespace {

// The zone detectors' "model_id": a text other than "" and "yolox_s" swaps
// the backend for that model's chain; anything else keeps the current one.
void apply_model_id(const nlohmann::json& params, std::shared_ptr<ObjectDetectorBackend>& backend) {
    if (!params.is_object()) return;
    const auto it = params.find("model_id");
    if (it == params.end() || !it->is_string()) return;
    const auto& model = it->get_ref<const std::string&>();
    if (model.empty() || model == "yolox_s") return;
    // This may leave backend null, in which case observe reports "backend_unavailable".
    backend = yolox_chain_for(model);
}

nlohmann::json id_list(const std::vector<std::uint64_t>& ids) {
    // Starts as an array so that an empty list is written as [] and not as null.
    auto out = nlohmann::json::array();
    for (auto id : ids) out.push_back(id);
    return out;
}

}  // namespace

ZoneActivityDetector::ZoneActivityDetector(std::shared_ptr<ObjectDetectorBackend> backend)
    : backend_(std::move(backend)) {}

std::unique_ptr<Detector> ZoneActivityDetector::build() {
    return with_backend(yolox_chain_for("yolox_s"));
}

const DetectorRegistration& ZoneActivityDetector::registration_ref() {
    // Built on the first call and shared afterwards. The zones have no default, so no zone is
    // watched until configure supplies them. configure does not read persistence_s,
    // recovery_hold_s or aggregation_window_s.
    static const DetectorRegistration reg{
        .code = "zone_activity",
        .display_name = "人员区域活动检测（安保/通道组）",
        .group = "security",
        .event_types = {"sec_1", "sec_2", "sec_3", "thf_1", "ops_1"},
        .version = "1.0.0",
        .runtime = "vision-core",
        .min_runtime_version = "1.2.0",
        .model = "yolox_s",
        .model_licence = std::string(kYoloxSLicence),
        .target_fps = 2.0f,
        .params_schema = params_schema({
            {"model_id", schema_plain("string", "检测模型档（缺失按 S→Nano 降级）", "yolox_s")},
            {"min_confidence", schema_number(0.1, 0.95, 0.5, "置信度阈值")},
            {"zones", zone_params_schema_zones(
                          "区域集：{id, kind(restricted|high_value|aisle|generic), roi}")},
            {"loiter_threshold_s", schema_integer(30, 3600, 300, "徘徊判定时长（秒）")},
            {"loiter_radius", schema_number(0.01, 0.5, 0.08, "徘徊位移半径（归一化）")},
            {"dwell_threshold_s", schema_integer(10, 3600, 120, "高价值区逗留阈值（秒）")},
            {"block_threshold_s", schema_integer(10, 3600, 60, "通道堵塞占用阈值（秒）")},
        }),
        .default_params = {{"model_id", "yolox_s"},
                           {"min_confidence", 0.5},
                           {"loiter_threshold_s", 300u},
                           {"loiter_radius", 0.08},
                           {"dwell_threshold_s", 120u},
                           {"block_threshold_s", 60u},
                           {"persistence_s", 5u},
                           {"recovery_hold_s", 10u},
                           {"aggregation_window_s", 1800u}},
    };
    return reg;
}

void ZoneActivityDetector::configure(const nlohmann::json& params) {
    // The limits and fallbacks repeat those in params_schema and have to change together with
    // them.
    min_confidence_ = float(clamped_number(params, "min_confidence", 0.1, 0.95, 0.5));
    loiter_threshold_s_ = clamped_number(params, "loiter_threshold_s", 30, 3600, 300);
    loiter_radius_ = float(clamped_number(params, "loiter_radius", 0.01, 0.5, 0.08));
    dwell_threshold_s_ = clamped_number(params, "dwell_threshold_s", 10, 3600, 120);
    block_threshold_s_ = clamped_number(params, "block_threshold_s", 10, 3600, 60);
    apply_model_id(params, backend_);
    zt_.restart(params);
    // The history is keyed by track id. Since restart numbers tracks afresh, old sightings would
    // otherwise be added to unrelated new tracks.
    history_.clear();
}

std::vector<Observation> ZoneActivityDetector::observe(const FrameImage* frame, UtcTime now) {
    std::vector<Observation> out;
    std::vector<DetectedObject> objects;
    if (!detect_or_report(registration(), backend_.get(), frame, objects, out)) return out;
    const double t = whole_seconds(now);
    static const std::vector<std::string> groups{kPerson, kVehicle};
    const auto tracks = zt_.advance(objects, min_confidence_, groups, t);
    const std::string name = backend_->backend_name();

    std::vector<const Track*> persons;
    std::vector<std::uint64_t> person_ids;
    std::optional<float> best;
    for (const auto& tr : tracks) {
        if (tr.class_name != kPerson) continue;
        persons.push_back(&tr);
        person_ids.push_back(tr.track_id);
        // NaN is skipped because, once stored as best, no later comparison could replace it.
        if (!std::isnan(tr.score) && (!best || tr.score > *best)) best = tr.score;
    }
    // Sent for every analysed frame, active or not; the confidence stays empty when no person is
    // tracked.
    out.push_back({"sec_1",
                   "",
                   best,
                   {{"backend", name}, {"person_tracks", id_list(person_ids)}},
                   !persons.empty()});

    // Zones of kind "generic", or of a kind not named below, give no observation of their own.
    for (const auto& [zone, kind] : zt_.zones) {
        const auto occupants = zt_.monitor.occupancy(zone.name);
        // Occupancy also includes vehicles, so the occupants are narrowed to the persons tracked
        // in this frame.
        std::vector<std::uint64_t> person_occupants;
        for (auto id : occupants)
            if (std::find(person_ids.begin(), person_ids.end(), id) != person_ids.end())
                person_occupants.push_back(id);
        if (kind == "aisle") {
            // An aisle can be blocked by persons and vehicles alike. With an entry at 100 and a
            // threshold of 60 it becomes active at 160.
            const auto since = zt_.monitor.occupancy_since(zone.name);
            const double occupied_for = since ? std::max(t - *since, 0.0) : 0.0;
            out.push_back({"ops_1",
                           zone.name,
                           {},
                           {{"backend", name},
                            {"person_tracks", id_list(person_occupants)},
                            {"occupant_tracks", id_list(occupants)},
                            {"occupied_for_s", occupied_for},
                            {"threshold_s", block_threshold_s_}},
                           occupied_for >= block_threshold_s_ && !occupants.empty()});
        } else if (kind == "restricted") {
            out.push_back({"sec_2",
                           zone.name,
                           {},
                           {{"backend", name}, {"person_tracks", id_list(person_occupants)}},
                           !person_occupants.empty()});
        } else if (kind == "high_value") {
            // The longest single dwell decides, not the sum. Without persons it stays 0, below the
            // threshold.
            double max_dwell = 0.0;
            for (auto id : person_occupants)
                if (const auto d = zt_.monitor.current_dwell(id, zone.name, t); d && *d > max_dwell)
                    max_dwell = *d;
            out.push_back({"thf_1",
                           zone.name,
                           {},
                           {{"backend", name},
                            {"person_tracks", id_list(person_occupants)},
                            {"max_dwell_s", max_dwell},
                            {"threshold_s", dwell_threshold_s_}},
                           max_dwell >= dwell_threshold_s_});
        }
    }

    // Loitering means being watched for the whole threshold time while staying within a small
    // radius. Each tracked person gets an observation, active or not.
    for (const Track* p : persons) {
        const auto [cx, cy] = centre_of(p->bbox);
        auto& seen = history_[p->track_id];
        seen.push_back({t, cx, cy});
        // The extra second keeps a sighting just older than the threshold. At t = 1000 with a
        // threshold of 300, sightings at 699 and 701 give a span of 301; cutting at 700 would
        // leave 299, too short to trigger.
        const double cutoff = t - loiter_threshold_s_ - 1.0;
        std::erase_if(seen, [&](const Sighting& s) { return s.at < cutoff; });
        // Measured from the present centre to each kept sighting, so someone who walked away and
        // has just stopped still shows a large displacement.
        float max_displacement = 0.0f;
        for (const auto& s : seen) {
            const float d = std::hypot(s.cx - cx, s.cy - cy);
            if (d > max_displacement) max_displacement = d;
        }
        // Sightings are appended in time order, so the front is the oldest. A person seen for the
        // first time has a span of 0.
        const double span = seen.empty() ? 0.0 : t - seen.front().at;
        out.push_back({"sec_3",
                       "track:" + std::to_string(p->track_id),
                       p->score,
                       {{"backend", name},
                        {"track_id", p->track_id},
                        {"observed_span_s", span},
                        {"max_displacement", max_displacement},
                        {"threshold_s", loiter_threshold_s_}},
                       span >= loiter_threshold_s_ && loiter_radius_ >= max_displacement});
    }
    // Drops the history of tracks not reported in this frame, which bounds its size. A person lost
    // for a frame therefore starts a new span.
    std::erase_if(history_, [&](const auto& entry) {
        return std::none_of(tracks.begin(), tracks.end(),
                            [&](const Track& tr) { return tr.track_id == entry.first; });
    });
    return out;
}

VehiclePresenceDetector::VehiclePresenceDetector(std::shared_ptr<ObjectDetectorBackend> backend)
    : backend_(std::move(backend)) {}

std::unique_ptr<Detector> VehiclePresenceDetector::build() {
    return with_backend(yolox_chain_for("yolox_s"));
}

const DetectorRegistration& VehiclePresenceDetector::registration_ref() {
    static const DetectorRegistration reg{
        .code = "vehicle_presence",
        .display_name = "车辆在位检测（月台组）",
        .group = "ops",
        .event_types = {"ops_6", "ops_3", "ops_4"},
        .version = "1.0.0",
        .runtime = "vision-core",
        .min_runtime_version = "1.2.0",
        .model = "yolox_s",
        .model_licence = std::string(kYoloxSLicence),
        .target_fps = 1.0f,
        .params_schema = params_schema({
            {"model_id", schema_plain("string", "检测模型档（缺失按 S→Nano 降级）", "yolox_s")},
            {"min_confidence", schema_number(0.1, 0.95, 0.5, "置信度阈值")},
            {"zones", zone_params_schema_zones("区域集：{id, kind(dock|yard), roi}")},
        }),
        .default_params = {{"model_id", "yolox_s"},
                           {"min_confidence", 0.5},
                           {"persistence_s", 5u},
                           {"recovery_hold_s", 15u},
                           {"aggregation_window_s", 1800u}},
    };
    return reg;
}

void VehiclePresenceDetector::configure(const nlohmann::json& params) {
    min_confidence_ = float(clamped_number(params, "min_confidence", 0.1, 0.95, 0.5));
    apply_model_id(params, backend_);
    zt_.restart(params);
    // With the memory cleared, a zone that is still occupied reports "arrived" again after a new
    // configuration.
    zone_state_.clear();
}

std::vector<Observation> VehiclePresenceDetector::observe(const FrameImage* frame, UtcTime now) {
    std::vector<Observation> out;
    std::vector<DetectedObject> objects;
    if (!detect_or_report(registration(), backend_.get(), frame, objects, out)) return out;
    const double t = whole_seconds(now);
    // Only vehicles are tracked here, so zone occupancy needs no further filtering by class.
    static const std::vector<std::string> groups{kVehicle};
    const auto tracks = zt_.advance(objects, min_confidence_, groups, t);
    const std::string name = backend_->backend_name();
    for (const auto& [zone, kind] : zt_.zones) {
        const auto occupants = zt_.monitor.occupancy(zone.name);
        const bool present = !occupants.empty();
        // A zone without a stored state counts as empty: its first frame gives "arrived" with a
        // vehicle inside and "none" without.
        const auto previous = zone_state_.find(zone.name);
        const bool was_present = previous != zone_state_.end() && previous->second;
        const char* transition = present == was_present ? "none" : present ? "arrived" : "departed";
        // Stored after the comparison, so each change is reported in one frame only. Frames that
        // could not be analysed do not get here and cause no false departure.
        zone_state_[zone.name] = present;
        const auto since = zt_.monitor.occupancy_since(zone.name);
        // occupied_since_s is the entry time in seconds, not a duration, and is null for an empty
        // zone.
        const nlohmann::json detail{{"backend", name},
                                    {"vehicle_tracks", id_list(occupants)},
                                    {"occupied_since_s", since ? nlohmann::json(*since) : nullptr},
                                    {"transition", transition}};
        // Every zone gives an ops_6 observation; a dock or yard repeats the same detail under its
        // own event type.
        out.push_back({"ops_6", zone.name, {}, detail, present});
        if (kind == "dock") out.push_back({"ops_3", zone.name, {}, detail, present});
        if (kind == "yard") out.push_back({"ops_4", zone.name, {}, detail, present});
    }
    return out;
}

}  // namespace plenwarth::vision
