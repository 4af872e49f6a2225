/*
 * Counts goods going into and out of a packing box by following tracked objects across polygon
 * regions, and gives up the total once anything was unclear. `configure` builds a fresh tracker
 * and counting machine from the parameters. `observe` then judges the picture, compares it with
 * the reference, runs the object backend, filters its detections, hands them to the tracker and
 * passes the tracks to `update`. Both `observe` and `update` append to one growing list of spans,
 * and a cursor remembers how many were already reported. Until `configure` has received three
 * usable polygons, observations carry only a reason.
 */
#include "detect/vision_detectors_pack_count.hpp"

#include <algorithm>
#include <cmath>
#include <set>
#include <utility>

#include "base/base64.hpp"
#include "base/float_text.hpp"
#include "base/fmt_format.hpp"
#include "base/jpeg.hpp"
#include "base/json_access.hpp"
#include "detect/vision_onnx_backend.hpp"

namespace plenwarth::vision {

using nlohmann::json;

// ---- The counting machine ----------------------------------------------------------

std::string_view pack_zone_name(PackZone zone) {
    // The switch has no default, so a value outside the enum also falls through to "outside".
    switch (zone) {
        case PackZone::Box: return "box";
        case PackZone::Table: return "table";
        case PackZone::Consumables: return "consumables";
        case PackZone::Outside: break;
    }
    return "outside";
}

// A skipped element can leave too few points: [[0,0],[1,0],["a",1]] gives two, and `configure`
// then builds no machine.
Polygon parse_polygon(const json& value) {
    Polygon out;
    if (!value.is_array()) return out;
    for (const auto& p : value)
        if (p.is_array() && p.size() >= 2 && p[0].is_number() && p[1].is_number())
            out.push_back({p[0].get<float>(), p[1].get<float>()});
    return out;
}

namespace {

// Counts the edges crossed by a ray going right from the point; an odd number means inside. For
// the unit square and (0.5, 0.5), the left edge crosses at x = 0 and is ignored, the right edge
// crosses at x = 1 and flips `in` once, and the level edges are not crossed.
bool contains(const Polygon& poly, float x, float y) {
    if (poly.size() < 3) return false;
    bool in = false;
    // `j` trails `i` and starts at the last point, so the closing edge is tested too. The size
    // check above keeps the subtraction from wrapping.
    for (std::size_t i = 0, j = poly.size() - 1; i < poly.size(); j = i++) {
        const auto [xi, yi] = poly[i];
        const auto [xj, yj] = poly[j];
        // The first test holds only when the ends lie on different sides of `y`, so `yj - yi` is
        // not zero in the division. Its strict comparison also keeps a corner level with the point
        // from being counted for both of its edges when the outline passes straight through.
        if ((y < yi) != (y < yj) && x < (xj - xi) * ((y - yi) / (yj - yi)) + xi) in = !in;
    }
    return in;
}

// Waits that fall short of the dwell by no more than this still count.
constexpr double kDwellSlack = 0.000001;

}  // namespace

// The order settles overlaps: a consumables region drawn on top of the table wins, so tracks first
// seen there are kept out of the count.
PackZone PackCountZones::zone_of(float x, float y) const {
    if (contains(box, x, y)) return PackZone::Box;
    if (contains(consumables, x, y)) return PackZone::Consumables;
    if (contains(table, x, y)) return PackZone::Table;
    return PackZone::Outside;
}

json CountEvent::to_json(const std::optional<std::string>& evidence) const {
    json out{{"direction", direction},
             {"track_id", track_id},
             {"at_s", at_s},
             {"confidence", confidence},
             {"origin_zone", pack_zone_name(origin_zone)},
             {"class_name", class_name},
             {"bbox", bbox}};
    // One picture serves all events of a frame; an "out" event drops it even when it is passed in.
    if (evidence && direction == "in") out["evidence"] = {{"frame_jpeg_b64", *evidence}};
    return out;
}

json AmbiguitySpan::to_json() const {
    return {{"reason_code", reason_code}, {"at_s", at_s}, {"detail", detail}};
}

// The net is left out when unknown, so a reader cannot take a doubtful total for a result.
json PackConclusion::to_json() const {
    if (counted) return {{"state", "counted"}, {"net", net}};
    return {{"state", "unknown"}, {"reasons", reasons}};
}

PackCountMachine::PackCountMachine(PackCountZones z, double dwell)
    : zones(std::move(z)), dwell_s(std::max(dwell, 0.1)) {}

// One span is enough to make the conclusion unknown for the rest of this machine's life, since
// nothing here removes spans. Only `configure`, which builds a new machine, starts clean.
void PackCountMachine::push_signal(std::string reason_code, std::string detail, double at_s) {
    spans.push_back({std::move(detail), std::move(reason_code), at_s});
}

PackConclusion PackCountMachine::conclusion() const {
    PackConclusion out;
    if (spans.empty()) {
        // Each change of `inside` goes with one step of a counter, so the net equals the number of
        // states that have `inside` set. Code that changes the flag must keep the counters in
        // step.
        out.net = std::int64_t(in_count) - std::int64_t(out_count);
        return out;
    }
    out.counted = false;
    // The search keeps the first occurrence only: bunch_ambiguous, image_quality, bunch_ambiguous
    // gives two reasons in that order.
    for (const auto& s : spans)
        if (std::find(out.reasons.begin(), out.reasons.end(), s.reason_code) == out.reasons.end())
            out.reasons.push_back(s.reason_code);
    return out;
}

// Works in passes whose order matters: find new and bunched tracks over the whole frame, advance
// each present track, settle the vanished ones, watch for an empty scene, then forget old states.
// Waits are differences of `now`, so time must not run backwards between calls.
std::vector<CountEvent> PackCountMachine::update(std::span<const Track> frame, double now) {
    std::vector<CountEvent> events;
    // Returning before `started_` is set means that poor frames at the beginning do not use up the
    // session start; the first good frame still counts as it.
    if (!quality_ok) return events;
    const bool was_started = std::exchange(started_, true);

    // A box of {0.2, 0.1, 0.4, 0.5} is placed at (0.3, 0.5), the middle of its lower edge.
    const auto position = [](const Track& t) {
        return std::pair{(t.bbox[0] + t.bbox[2]) * 0.5f, t.bbox[3]};
    };
    const auto zone_of_track = [&](const Track& t) {
        const auto [x, y] = position(t);
        return zones.zone_of(x, y);
    };

    // New ids are gathered before any state is created, because `try_emplace` further down makes
    // every id of the frame known.
    std::set<std::uint64_t> present, fresh;
    for (const auto& t : frame) {
        present.insert(t.track_id);
        if (!tracks.contains(t.track_id)) fresh.insert(t.track_id);
    }

    // Box-zone candidates and the bunched among them.
    std::vector<const Track*> candidates;
    for (const auto& t : frame) {
        if (zone_of_track(t) != PackZone::Box) continue;
        const auto it = tracks.find(t.track_id);
        // Items already counted or given up do not make a newcomer bunched, so a filled box does
        // not block later entries. Tracks from the consumables stay candidates and can.
        if (it != tracks.end() && (it->second.inside || it->second.ambiguous)) continue;
        candidates.push_back(&t);
    }
    const auto first_with_id = [&](std::uint64_t id) {
        return &*std::find_if(frame.begin(), frame.end(),
                              [&](const Track& t) { return t.track_id == id; });
    };
    std::set<std::uint64_t> bunched;
    for (std::size_t i = 0; i < candidates.size(); ++i)
        for (std::size_t j = i + 1; j < candidates.size(); ++j) {
            const Track* a = first_with_id(candidates[i]->track_id);
            const Track* b = first_with_id(candidates[j]->track_id);
            // A slight overlap suffices. With intersection over union, two squares of side 0.2
            // shifted sideways by 0.18 share 0.004 of 0.076, about 0.053, and are bunched.
            if (box_iou(a->bbox, b->bbox) >= kBunchIou) {
                bunched.insert(a->track_id);
                bunched.insert(b->track_id);
            }
        }

    std::vector<AmbiguitySpan> recorded;
    // The box and confidence come from the state, so an event for a vanished track carries its
    // last seen box but the time of the current frame.
    const auto emit = [&](std::uint64_t id, const PackTrackState& s, const char* direction,
                          PackZone origin) {
        events.push_back({s.class_name, direction, id, now, s.bbox, s.confidence, origin});
    };
    for (const auto& t : frame) {
        const PackZone zone = zone_of_track(t);
        auto [it, created] = tracks.try_emplace(t.track_id);
        PackTrackState& s = it->second;
        // Label, origin and the consumables mark are fixed at first sight. A track that starts on
        // the table and merely passes over the consumables can still be counted.
        if (created) {
            s.class_name = t.label;
            s.from_consumables = zone == PackZone::Consumables;
            s.origin_zone = s.last_zone = zone;
        }
        s.last_seen = now;
        s.bbox = t.bbox;
        s.confidence = t.score;
        if (fresh.contains(t.track_id) && zone == PackZone::Box) {
            // Nobody saw this item enter, so it is neither an entry nor, later, an exit. The mark
            // is not cleared again and keeps the state from being forgotten.
            s.ambiguous = true;
            const auto id = std::to_string(t.track_id);
            if (was_started)
                recorded.push_back(
                    {"track " + id + " first observed inside box zone", "entry_unobserved", now});
            else
                recorded.push_back({"track " + id + " already inside box zone at session start",
                                    "residual_suspected", now});
            s.last_zone = PackZone::Box;
        } else if (s.ambiguous || s.from_consumables) {
            // No wait is started for these tracks; only their position is kept, which the empty
            // scene check reads.
            s.last_zone = zone;
        } else if (zone != PackZone::Box) {
            // Leaving the box cancels a running entry wait, so short visits do not add up to a
            // full dwell.
            s.enter_since.reset();
            if (s.inside) {
                // The wait starts at the first frame outside. With a dwell of 1.0, an item out at
                // 10 and still out at 11 counts at 11; the slack keeps rounding from delaying that
                // by a frame. As the dwell is at least 0.1, the starting frame cannot complete it.
                if (!s.exit_since) s.exit_since = now;
                if (now - *s.exit_since >= dwell_s - kDwellSlack) {
                    s.exit_since.reset();
                    s.inside = false;
                    ++out_count;
                    emit(t.track_id, s, "out", PackZone::Box);
                }
            }
            s.last_zone = zone;
        } else {
            // Coming back before the dwell is over cancels the exit, and the item simply stays
            // counted.
            s.exit_since.reset();
            if (!s.inside) {
                // Tested on each frame of the wait, so an overlap that appears halfway through
                // also ends the chance of being counted.
                if (bunched.contains(t.track_id)) {
                    if (!s.bunch_reported) {
                        s.bunch_reported = true;
                        recorded.push_back({"track " + std::to_string(t.track_id) +
                                                " entered box bunched with another track",
                                            "bunch_ambiguous", now});
                    }
                    s.ambiguous = true;
                    s.enter_since.reset();
                } else {
                    if (!s.enter_since) s.enter_since = now;
                    if (now - *s.enter_since >= dwell_s - kDwellSlack) {
                        s.enter_since.reset();
                        s.inside = true;
                        ++in_count;
                        // Reports where the track was first seen, not the region it came from
                        // last.
                        emit(t.track_id, s, "in", s.origin_zone);
                    }
                }
            }
            s.last_zone = PackZone::Box;
        }
    }
    for (auto& span : recorded)
        push_signal(std::move(span.reason_code), std::move(span.detail), span.at_s);

    // Tracks gone in the middle of a wait complete it at once.
    for (auto& [id, s] : tracks) {
        // A counted item that disappears without an exit wait stays counted, as when something is
        // laid on top of it.
        if (present.contains(id) || s.ambiguous || s.from_consumables) continue;
        // With a dwell of 1.0, an item that left the box at 20 and is gone at 20.5 counts as out
        // at 20.5, since no later frame could finish the wait.
        if (s.inside && s.exit_since) {
            s.exit_since.reset();
            s.inside = false;
            ++out_count;
            emit(id, s, "out", PackZone::Box);
        } else if (!s.inside && s.enter_since && s.last_zone == PackZone::Box) {
            // An item dropped in and covered at once is counted here. From then on it is inside
            // and exempt from forgetting.
            s.enter_since.reset();
            s.inside = true;
            ++in_count;
            emit(id, s, "in", s.origin_zone);
        }
    }

    // Everything vanished mid-action and stayed away.
    if (!frame.empty()) {
        idle_since_.reset();
        mid_action_ = false;
        occluded_reported_ = false;
    } else {
        // Decided once, on the first empty frame, while `last_track_count_` still holds the
        // previous frame's number. More than one track then is enough; a track from the
        // consumables last seen in the box also qualifies.
        if (!idle_since_) {
            idle_since_ = now;
            mid_action_ = last_track_count_ > 1 ||
                          std::any_of(tracks.begin(), tracks.end(), [](const auto& entry) {
                              const auto& s = entry.second;
                              return s.enter_since || s.exit_since ||
                                     (s.last_zone == PackZone::Box && !s.inside && !s.ambiguous);
                          });
        }
        // Empty from 100 on, the span is recorded at 110 and not again until a frame with tracks
        // rearms it.
        if (mid_action_ && now - *idle_since_ >= kOccludedSpanS && !occluded_reported_) {
            occluded_reported_ = true;
            push_signal("occluded_span",
                        "tracks vanished mid-action around the box for a long span", now);
        }
    }
    // Must follow the empty scene check, which needs the count of the frame before.
    last_track_count_ = frame.size();

    // Counted states stay so that their exit can still be recorded, and ambiguous ones so that the
    // same id is not taken for new. An id that returns after being forgotten is new again, and if
    // it shows up in the box it records a span.
    std::erase_if(tracks, [&](const auto& entry) {
        const auto& s = entry.second;
        return !s.inside && !s.ambiguous && s.last_seen < now - kForgetAfterS;
    });
    return events;
}

// ---- The detector ---------------------------------------------------------------------

namespace {

constexpr std::uint32_t kEvidenceMaxWidth = 960;
constexpr std::size_t kEvidenceMaxBytes = 400000;

DetectorRegistration make_registration() {
    DetectorRegistration r;
    r.code = "pack_piece_count";
    r.display_name = "装箱件数检测（放入/取出计数）";
    r.group = "ops";
    r.event_types = {"pack_piece_count"};
    r.version = "1.0.0";
    r.runtime = "vision-core";
    r.min_runtime_version = "1.2.0";
    r.model = "yolox_s";
    r.model_licence = "检测模型（Apache-2.0，见注册表） / OpenCV DNN (Apache-2.0)";
    r.target_fps = 2.0f;
    const json zone_props{{"box", {{"type", "array"}, {"title", "箱内区"}}},
                          {"table", {{"type", "array"}, {"title", "台面待放区"}}},
                          {"consumables", {{"type", "array"}, {"title", "耗材区"}}}};
    r.params_schema = {
        {"type", "object"},
        {"properties",
         {{"model_id",
           {{"type", "string"},
            {"default", "yolox_s"},
            {"title", "检测模型档（可换任一在册通用检测件；缺失按 YOLOX-S→Nano 降级）"}}},
          {"min_confidence", schema_number(0.1, 0.95, 0.5, "置信度阈值")},
          {"dwell_s",
           schema_number(0.2, 10.0, 1.0, "收口停留阈值（秒）：进/出箱持续达此时长才收口计数")},
          {"calibration_version",
           {{"type", "string"}, {"title", "ROI 标定版本（与云端台位配置对账）"}}},
          {"zones",
           {{"type", "object"},
            {"title", "ROI 三区（归一化多边形，三区缺一不启动计数）"},
            {"properties", zone_props}}},
          {"reference_signature",
           {{"type", "array"}, {"title", "标定参考帧签名（8×8 块平均亮度，画面偏移侦测用）"}}},
          {"drift_threshold",
           schema_number(5.0, 120.0, 40.0,
                         "标定漂移阈值（签名平均绝对差，持续超限判标定失效）")}}}};
    // These defaults appear again in the schema above and as fallbacks in `configure`, so change
    // them together. The empty zones mean that a detector on defaults reports
    // `zones_not_configured`.
    r.default_params = {
        {"model_id", "yolox_s"},
        {"min_confidence", 0.5},
        {"dwell_s", 1.0},
        {"zones",
         {{"box", json::array()}, {"table", json::array()}, {"consumables", json::array()}}},
        {"persistence_s", 5u},
        {"recovery_hold_s", 10u},
        {"aggregation_window_s", 1800u}};
    return r;
}

using json_access::member;

Observation pack_observation(json detail) {
    return Observation{"pack_piece_count", "", std::nullopt, std::move(detail), false};
}

Observation not_ready(const char* reason) { return pack_observation({{"reason", reason}}); }

// Brightness over at most 8191 sampled bytes: good within [8, 247].
bool image_quality_ok(const std::string& rgb) {
    const std::size_t n = rgb.size();
    if (n == 0) return false;
    // Spreads the samples over the whole buffer: 921600 bytes give a step of 225 and 4096 samples,
    // while small buffers are read byte by byte.
    const std::size_t step = std::max<std::size_t>(n / 4096, 1);
    std::uint64_t sum = 0, count = 0;
    for (std::size_t i = 0; i < n; i += step, ++count) sum += static_cast<unsigned char>(rgb[i]);
    const double mean = double(sum) / double(count);
    return mean >= 8.0 && mean <= 247.0;
}

// Bilinear resampling of an RGB buffer (pixel centres aligned).
std::string scale_bilinear(const std::string& rgb, std::uint32_t w, std::uint32_t h,
                           std::uint32_t nw, std::uint32_t nh) {
    std::string out(std::size_t(nw) * nh * 3, '\0');
    const auto* src = reinterpret_cast<const unsigned char*>(rgb.data());
    // Gives the two source pixels and the weight of the second. From 1920 to 960, target 0 maps to
    // 0.5 and mixes pixels 0 and 1 equally. Clamping holds the borders inside the image; `from`
    // must be at least 1 or `from - 1` wraps.
    const auto coord = [](std::uint32_t i, std::uint32_t from, std::uint32_t to) {
        const double s = (double(i) + 0.5) * double(from) / double(to) - 0.5;
        const double c = std::clamp(s, 0.0, double(from - 1));
        const auto lo = std::uint32_t(c);
        return std::tuple{lo, std::min(lo + 1, from - 1), c - lo};
    };
    // The horizontal positions are the same for each row, so they are worked out once.
    std::vector<std::tuple<std::uint32_t, std::uint32_t, double>> cols(nw);
    for (std::uint32_t x = 0; x < nw; ++x) cols[x] = coord(x, w, nw);
    for (std::uint32_t y = 0; y < nh; ++y) {
        const auto [y0, y1, fy] = coord(y, h, nh);
        const auto* r0 = src + std::size_t(y0) * w * 3;
        const auto* r1 = src + std::size_t(y1) * w * 3;
        for (std::uint32_t x = 0; x < nw; ++x) {
            const auto [x0, x1, fx] = cols[x];
            for (int c = 0; c < 3; ++c) {
                const double top = r0[x0 * 3 + c] * (1 - fx) + r0[x1 * 3 + c] * fx;
                const double bottom = r1[x0 * 3 + c] * (1 - fx) + r1[x1 * 3 + c] * fx;
                // A weighted mean of bytes stays within 0 to 255, so the rounded value fits one
                // byte.
                out[(std::size_t(y) * nw + x) * 3 + c] =
                    static_cast<char>(std::lround(top * (1 - fy) + bottom * fy));
            }
        }
    }
    return out;
}

// The first that loads of: the ONNX backend of `model`, its YOLOX backend,
// YOLOX-S, YOLOX-Nano (each tried once).
}  // namespace

std::array<std::uint8_t, 64> frame_signature(const FrameImage& frame) {
    std::array<std::uint8_t, 64> out{};
    const std::uint64_t w = frame.width, h = frame.height;
    if (w == 0 || h == 0 || frame.rgb.size() < w * h * 3) return out;
    const auto* rgb = reinterpret_cast<const unsigned char*>(frame.rgb.data());
    for (std::uint64_t r = 0; r < 8; ++r) {
        const std::uint64_t y0 = h * r / 8;
        // Frames smaller than 8 still give each cell a pixel: with a height of 5, row 0 covers 0
        // to 1 and row 7 covers 4 to 5.
        const std::uint64_t y1 = std::min(std::max(h * (r + 1) / 8, y0 + 1), h);
        for (std::uint64_t c = 0; c < 8; ++c) {
            const std::uint64_t x0 = w * c / 8;
            const std::uint64_t x1 = std::min(std::max(w * (c + 1) / 8, x0 + 1), w);
            std::uint64_t sum = 0, n = 0;
            for (std::uint64_t y = y0; y < y1; y += 4)
                for (std::uint64_t x = x0; x < x1; x += 4, ++n) sum += rgb[(y * w + x) * 3];
            out[r * 8 + c] = n ? std::uint8_t(sum / n) : 0;
        }
    }
    return out;
}

std::optional<std::string> evidence_picture(const FrameImage& frame) {
    const std::uint64_t w = frame.width, h = frame.height;
    if (w == 0 || h == 0 || w * 3 * h > frame.rgb.size()) return std::nullopt;
    Result<std::string> jpeg = std::unexpected(std::string());
    if (w > kEvidenceMaxWidth) {
        // Keeps the aspect ratio, 1920 x 1080 becoming 960 x 540. A very flat picture such as
        // 10000 x 4 would round to height 0 and is held at 1.
        const auto nh = std::uint32_t(
            std::max<double>(1.0, std::round(double(h) * kEvidenceMaxWidth / double(w))));
        const auto scaled =
            scale_bilinear(frame.rgb, frame.width, frame.height, kEvidenceMaxWidth, nh);
        jpeg = encode_jpeg_rgb(scaled, kEvidenceMaxWidth, nh, 80);
    } else {
        // Bytes beyond the picture are cut off, so the encoder gets exactly the size it is told.
        jpeg = encode_jpeg_rgb(std::string_view(frame.rgb).substr(0, w * h * 3), frame.width,
                               frame.height, 80);
    }
    // An oversized picture is dropped, not compressed harder; the event is still counted and goes
    // out without evidence.
    if (!jpeg || jpeg->size() > kEvidenceMaxBytes) return std::nullopt;
    return base64_encode(*jpeg);
}

PackPieceCountDetector::PackPieceCountDetector(std::unique_ptr<ObjectDetectorBackend> backend)
    : backend_(std::move(backend)) {}

std::unique_ptr<PackPieceCountDetector> PackPieceCountDetector::with_backend(
    std::unique_ptr<ObjectDetectorBackend> backend) {
    // The constructor is private, which `make_unique` cannot reach.
    return std::unique_ptr<PackPieceCountDetector>(new PackPieceCountDetector(std::move(backend)));
}

std::unique_ptr<Detector> PackPieceCountDetector::build(std::string_view code) {
    if (code != "pack_piece_count") return nullptr;
    // The same id as the initial `model_id_`, so a later `configure` naming it does not load the
    // model again.
    return with_backend(detection_chain_for("yolox_s"));
}

const DetectorRegistration& PackPieceCountDetector::reg() {
    static const DetectorRegistration registration = make_registration();
    return registration;
}

// Restarts the session: counts, spans and tracks are lost even if the parameters are unchanged.
// Only the backend and `model_id_` can survive.
void PackPieceCountDetector::configure(const json& params) {
    min_confidence_ = float(clamped_number(params, "min_confidence", 0.1, 0.95, 0.5));
    dwell_s_ = clamped_number(params, "dwell_s", 0.2, 10.0, 1.0);
    const json* version = member(params, "calibration_version");
    calibration_version_ =
        version && version->is_string() ? version->get<std::string>() : std::string();
    drift_threshold_ = clamped_number(params, "drift_threshold", 5.0, 120.0, 40.0);
    // A missing, empty or unchanged id keeps the loaded backend.
    if (const json* model = member(params, "model_id");
        model && model->is_string() && !model->get_ref<const std::string&>().empty() &&
        model->get_ref<const std::string&>() != model_id_) {
        model_id_ = model->get<std::string>();
        // Released first, so that two models are not held in memory at once.
        backend_.reset();
        backend_ = detection_chain_for(model_id_);
    }
    // Anything but 64 non-negative integers leaves no reference, and the drift watch is then off.
    reference_signature_.reset();
    if (const json* sig = member(params, "reference_signature");
        sig && sig->is_array() && sig->size() == 64 &&
        std::all_of(sig->begin(), sig->end(), [](const json& v) {
            return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
        })) {
        std::array<std::uint8_t, 64> cells{};
        for (std::size_t i = 0; i < 64; ++i)
            cells[i] = std::uint8_t((*sig)[i].get<std::uint64_t>());
        reference_signature_ = cells;
    }
    zones_ = {};
    if (const json* zones = member(params, "zones")) {
        const auto polygon = [&](const char* key) {
            const json* p = member(*zones, key);
            return p ? parse_polygon(*p) : Polygon{};
        };
        zones_ = {polygon("box"), polygon("table"), polygon("consumables")};
    }
    // Tracker and machine are replaced together because the machine's states are keyed by the
    // tracker's ids.
    tracker_ = ByteTracker();
    machine_.reset();
    if (zones_.box.size() >= 3 && zones_.table.size() >= 3 && zones_.consumables.size() >= 3)
        machine_.emplace(zones_, dwell_s_);
    // The cursor indexes the machine's spans and must return to 0 with the new, empty list.
    reported_spans_ = 0;
    drift_frames_ = 0;
    drift_reported_ = false;
}

std::vector<Observation> PackPieceCountDetector::observe(const FrameImage* frame, UtcTime at) {
    if (!frame) return {not_ready("no_frame")};
    if (!backend_) return {not_ready("backend_unavailable")};
    if (!machine_) return {not_ready("zones_not_configured")};
    // The worker's time of this observation, as every detector takes it.
    const double now = whole_seconds(at);
    PackCountMachine& machine = *machine_;

    const bool good = image_quality_ok(frame->rgb);
    // Acts on changes only, so a dark stretch gives one span however long it lasts. Detection and
    // tracking go on meanwhile; only `update` stands still.
    if (good != machine.quality_ok) {
        machine.quality_ok = good;
        if (!good) {
            // Time in which nothing could be judged must not count as dwell: a wait begun at 5 and
            // interrupted by darkness starts over at the next good frame.
            for (auto& [id, state] : machine.tracks) {
                state.enter_since.reset();
                state.exit_since.reset();
            }
            machine.push_signal("image_quality", "image quality abnormal; counting paused", now);
        }
    }

    if (reference_signature_) {
        const auto signature = frame_signature(*frame);
        std::uint64_t sum = 0;
        for (std::size_t i = 0; i < 64; ++i)
            sum += std::uint64_t(std::abs(int(signature[i]) - int((*reference_signature_)[i])));
        // The mean difference per cell: if all 64 cells are 50 brighter, the sum is 3200 and the
        // drift 50, above the default of 40.
        const double drift = double(sum) * (1.0 / 64.0);
        if (drift > drift_threshold_) {
            ++drift_frames_;
            if (drift_frames_ >= kDriftFrames && !drift_reported_) {
                drift_reported_ = true;
                machine.push_signal("calibration_invalid",
                                    fmt::format("frame drift {:.1f} above threshold {} sustained",
                                                drift, shortest_f64_fixed(drift_threshold_)),
                                    now);
            }
        } else {
            // The frames must be consecutive; a single one at or below the threshold starts the
            // count over.
            drift_frames_ = 0;
        }
    }

    auto detections = backend_->detect(*frame);
    // Leaves before the tracker, the machine and the cursor are touched, so spans recorded earlier
    // in this call go out with the next successful frame.
    if (!detections)
        return {pack_observation({{"reason", "backend_error"}, {"error", detections.error()}})};

    std::vector<TrackInput> inputs;
    for (const auto& d : *detections)
        if (d.score >= min_confidence_ && d.label != "person")
            inputs.push_back({d.label, d.label, d.bbox, d.score});
    const auto tracks = tracker_.update(inputs, now);
    const auto events = machine.update(tracks, now);

    json spans = json::array();
    // Starts at the cursor, so a span is listed in one observation only.
    for (std::size_t i = reported_spans_; i < machine.spans.size(); ++i)
        spans.push_back(machine.spans[i].to_json());
    reported_spans_ = machine.spans.size();

    // Encoding is costly, so it happens at most once per frame and only when something went in.
    std::optional<std::string> evidence;
    if (std::any_of(events.begin(), events.end(),
                    [](const CountEvent& e) { return e.direction == "in"; }))
        evidence = evidence_picture(*frame);
    json event_list = json::array();
    for (const auto& e : events) event_list.push_back(e.to_json(evidence));

    // Events and spans cover what is new, while the counts are running totals. They show a net
    // even when the conclusion is unknown, so only the conclusion tells whether it can be relied
    // on.
    return {pack_observation(
        {{"backend", backend_->backend_name()},
         {"model_id", model_id_},
         {"calibration_version", calibration_version_},
         {"image_quality_ok", good},
         {"events", std::move(event_list)},
         {"spans", std::move(spans)},
         {"counts",
          {{"in", machine.in_count},
           {"out", machine.out_count},
           {"net", std::int64_t(machine.in_count) - std::int64_t(machine.out_count)}}},
         {"conclusion", machine.conclusion().to_json()},
         {"tracks_active", tracks.size()}})};
}

}  // namespace plenwarth::vision
