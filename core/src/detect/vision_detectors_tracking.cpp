#include "detect/vision_detectors_tracking.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace plenwarth::vision {

namespace {

using Mat8 = std::array<std::array<float, 8>, 8>;
using Vec8 = std::array<float, 8>;

constexpr float kMinSide = 0.0001f;

Box box_of(const Vec8& mean) {
    const float w = mean[2] * mean[3], h = mean[3];
    return {clamp_unit(mean[0] - w / 2), clamp_unit(mean[1] - h / 2), clamp_unit(mean[0] + w / 2),
            clamp_unit(mean[1] + h / 2)};
}

// (cx, cy, w / h, h) of a box, sides floored at 0.0001.
std::array<float, 4> measurement(const Box& b) {
    const float w = std::max(b[2] - b[0], kMinSide), h = std::max(b[3] - b[1], kMinSide);
    return {(b[0] + b[2]) / 2, (b[1] + b[3]) / 2, w / h, h};
}

void predict(TrackInner& t) {
    const float h = std::max(t.mean[3], kMinSide);
    const float p = 0.05f * h, v = 0.00625f * h;
    const Vec8 q{p * p, p * p, 0.0001f, p * p, v * v, v * v, 1e-10f, v * v};
    // mean <- F mean, F = I with F[i][i+4] = 1.
    for (int i = 0; i < 4; ++i) t.mean[i] += t.mean[i + 4];
    // P <- F P F^T + Q.
    Mat8 fp = t.covariance;
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 8; ++j) fp[i][j] = t.covariance[i][j] + t.covariance[i + 4][j];
    Mat8 out = fp;
    for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 4; ++j) out[i][j] = fp[i][j] + fp[i][j + 4];
    for (int i = 0; i < 8; ++i) out[i][i] += q[i];
    t.covariance = out;
    t.bbox = box_of(t.mean);
}

// S^-1 by Gauss-Jordan with partial pivoting; false when a pivot is below 1e-9.
bool invert4(std::array<std::array<float, 4>, 4> s, std::array<std::array<float, 4>, 4>& inv) {
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) inv[i][j] = i == j ? 1.0f : 0.0f;
    for (int i = 0; i < 4; ++i) {
        int pivot = i;
        for (int r = i + 1; r < 4; ++r)
            if (std::fabs(s[r][i]) > std::fabs(s[pivot][i])) pivot = r;
        // Not "< 1e-9" alone: a NaN pivot skips the update too.
        if (!(std::fabs(s[pivot][i]) >= 1e-9f)) return false;
        std::swap(s[i], s[pivot]);
        std::swap(inv[i], inv[pivot]);
        const float d = s[i][i];
        for (int j = 0; j < 4; ++j) {
            s[i][j] /= d;
            inv[i][j] /= d;
        }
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
        if (!(d.score >= min_confidence)) continue;
        const auto it = std::find_if(kTrackClassGroups.begin(), kTrackClassGroups.end(),
                                     [&](const auto& row) { return row.first == d.label; });
        if (it == kTrackClassGroups.end()) continue;
        if (std::find(groups.begin(), groups.end(), it->second) == groups.end()) continue;
        out.push_back({std::string(it->second), d.label, d.bbox, d.score});
    }
    return out;
}

std::vector<std::int32_t> hungarian_assign(const std::vector<std::vector<float>>& cost) {
    const std::size_t n = cost.size();
    if (n == 0) return {};
    const std::size_t m = cost[0].size();
    if (m == 0) return std::vector<std::int32_t>(n, -1);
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
    std::vector<float> u(n + 1, 0.0f), v(m + 1, 0.0f);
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
            for (std::size_t j = 0; j <= m; ++j) {
                if (used[j]) {
                    u[p[j]] += delta;
                    v[j] -= delta;
                } else {
                    minv[j] -= delta;
                }
            }
            j0 = j1;
            if (p[j0] == 0) break;
        }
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

std::vector<std::pair<std::size_t, std::size_t>> associate(
    std::span<const Box> track_boxes, std::span<const std::string> track_classes,
    std::span<const Box> det_boxes, std::span<const std::string> det_classes, float min_overlap) {
    if (track_boxes.empty() || det_boxes.empty()) return {};
    std::vector<std::vector<float>> cost(track_boxes.size(), std::vector<float>(det_boxes.size()));
    for (std::size_t i = 0; i < track_boxes.size(); ++i)
        for (std::size_t j = 0; j < det_boxes.size(); ++j) {
            float c =
                track_classes[i] != det_classes[j] ? 10.0f : iou_cost(track_boxes[i], det_boxes[j]);
            cost[i][j] = std::isfinite(c) ? c : 10.0f;
        }
    const auto cols = hungarian_assign(cost);
    std::vector<std::pair<std::size_t, std::size_t>> out;
    for (std::size_t i = 0; i < cols.size(); ++i) {
        if (cols[i] < 0) continue;
        const auto j = std::size_t(cols[i]);
        if (cost[i][j] <= 1.0f - min_overlap) out.emplace_back(i, j);
    }
    return out;
}

void ByteTracker::apply_match(std::size_t index, const TrackInput& input, double now) {
    auto& t = tracks_[index];
    const auto z = measurement(input.bbox);
    const float sigma = 0.05f * std::max(t.mean[3], kMinSide);
    std::array<std::array<float, 4>, 4> s{};
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) s[i][j] = t.covariance[i][j];
    s[0][0] += sigma * sigma;
    s[1][1] += sigma * sigma;
    s[2][2] += 0.01f;
    s[3][3] += sigma * sigma;
    std::array<std::array<float, 4>, 4> inv{};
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
        for (int j = 0; j < 4; ++j) y[j] = z[j] - t.mean[j];
        for (int i = 0; i < 8; ++i)
            for (int j = 0; j < 4; ++j) t.mean[i] += k[i][j] * y[j];
        // P <- P - K H P (H P is P's first four rows).
        Mat8 next = t.covariance;
        for (int i = 0; i < 8; ++i)
            for (int j = 0; j < 8; ++j) {
                float acc = 0.0f;
                for (int l = 0; l < 4; ++l) acc += k[i][l] * t.covariance[l][j];
                next[i][j] = t.covariance[i][j] - acc;
            }
        t.covariance = next;
    }
    t.bbox = box_of(t.mean);
    t.score = input.score;
    t.class_name = input.class_name;
    t.label = input.label;
    t.last_seen = now;
    ++t.hits;
    t.lost_frames = 0;
    if (t.phase == TrackPhase::Lost || (t.phase == TrackPhase::Tentative && t.hits >= kMinHits))
        t.phase = TrackPhase::Tracked;
}

std::vector<Track> ByteTracker::update(std::span<const TrackInput> inputs, double now) {
    for (auto& t : tracks_) predict(t);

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

    std::vector<bool> matched(tracks_.size(), false), high_used(high.size(), false);
    {
        std::vector<Box> tb, db;
        std::vector<std::string> tc, dc;
        for (const auto& t : tracks_) {
            tb.push_back(t.bbox);
            tc.push_back(t.class_name);
        }
        gather(high, db, dc);
        for (auto [ti, di] : associate(tb, tc, db, dc, kMatchIou)) {
            apply_match(ti, inputs[high[di]], now);
            matched[ti] = true;
            high_used[di] = true;
        }
    }
    {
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
    for (std::size_t i = 0; i < tracks_.size(); ++i) {
        if (matched[i]) continue;
        auto& t = tracks_[i];
        ++t.lost_frames;
        if (t.phase != TrackPhase::Tentative) t.phase = TrackPhase::Lost;
    }
    std::erase_if(tracks_, [](const TrackInner& t) { return t.lost_frames > kMaxLost; });
    std::erase_if(tracks_, [](const TrackInner& t) {
        return t.phase == TrackPhase::Tentative && t.lost_frames > 0;
    });

    for (std::size_t k = 0; k < high.size(); ++k) {
        if (high_used[k]) continue;
        const auto& in = inputs[high[k]];
        if (!(in.score >= kNewTrackThresh)) continue;
        TrackInner t;
        t.class_name = in.class_name;
        t.label = in.label;
        t.track_id = next_id_++;
        t.bbox = in.bbox;
        t.first_seen = t.last_seen = now;
        t.score = in.score;
        t.hits = 1;
        const float w = std::max(in.bbox[2] - in.bbox[0], kMinSide);
        const float h = std::max(in.bbox[3] - in.bbox[1], kMinSide);
        t.mean = {
            (in.bbox[0] + in.bbox[2]) / 2, (in.bbox[1] + in.bbox[3]) / 2, w / h, h, 0, 0, 0, 0};
        const float p = 0.1f * h, v = 0.0625f * h;
        const Vec8 diag{p * p, p * p, 0.0001f, p * p, v * v, v * v, 1e-10f, v * v};
        for (int i = 0; i < 8; ++i) t.covariance[i][i] = diag[i];
        tracks_.push_back(std::move(t));
    }

    std::vector<Track> out;
    for (const auto& t : tracks_)
        if (t.phase == TrackPhase::Tracked)
            out.push_back({t.class_name, t.label, t.track_id, t.bbox, t.first_seen, t.last_seen,
                           t.score, t.hits, t.phase});
    return out;
}

}  // namespace plenwarth::vision
