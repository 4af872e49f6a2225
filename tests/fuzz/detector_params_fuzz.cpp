// Detector parameters the station does not control (an activation's JSON,
// merged over the defaults) and the frames and objects that follow. The
// first byte picks a detector from the table; the input then builds a
// parameter object from the detectors' own keys with values of every JSON
// kind (NaN and infinities included), configures the detector, and runs up to
// 24 ticks: a tick has no frame, a small synthetic frame, or a frame with the
// scripted backend's objects (labels, scores and boxes from the input, or a
// backend error), with a configure again now and then.
// What must hold: nothing crashes or hangs, every observation's event type is
// one of the registration's, and its detail serialises.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "detect/vision_detect.hpp"
#include "detect/vision_detectors_counting.hpp"
#include "detect/vision_detectors_health.hpp"
#include "detect/vision_detectors_ops.hpp"
#include "detect/vision_detectors_pack_count.hpp"
#include "detect/vision_detectors_tracking.hpp"

namespace {

using namespace plenwarth::vision;
using Json = nlohmann::json;

// Aborts by itself rather than through assert, so the checks also hold in builds that define
// NDEBUG.
void check(bool ok) {
    if (!ok) std::abort();
}

// Turns the fuzz input into values, front to back. Past the end byte() keeps returning 0, so
// nothing has to test for exhaustion: counts drawn from it become 0, value() gives null, and
// number() gives NaN, the first entry of its table.
struct Reader {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t pos = 0;
    std::uint8_t byte() { return pos < size ? data[pos++] : 0; }
    // The first byte picks the source: 0 to 23 an entry of the table, 24 to 99 the raw bits of a
    // float (NaN, infinities and denormals included), the rest a number from -1 to 2.999 in steps
    // of 0.001. For example, bits = 1500 gives 0.5. The bound 24 must stay equal to the table's
    // length.
    double number() {
        const auto kind = byte();
        if (kind < 24) {
            const double special[] = {NAN,  INFINITY, -INFINITY, 0.0, -0.0, 1.0,  0.5,  1e30,
                                      -1.0, 0.1,      0.95,      2.0, 30,   3600, 45.5, 1e-9,
                                      0.18, 0.1,      0.05,      0.6, 60,   300,  -5,   7200};
            return special[kind];
        }
        std::uint32_t bits = 0;
        for (int i = 0; i < 4; ++i) bits = (bits << 8) | byte();
        if (kind < 100) {
            float f;
            // Copying the bits avoids the undefined behaviour of reading an integer through a
            // float pointer.
            std::memcpy(&f, &bits, sizeof f);
            return f;
        }
        return double(bits % 4000) / 1000.0 - 1.0;
    }
};

class Scripted final : public ObjectDetectorBackend {
public:
    std::deque<plenwarth::Result<std::vector<DetectedObject>>> script;
    plenwarth::Result<std::vector<DetectedObject>> detect(const FrameImage&) override {
        // An empty queue counts as a successful run that found nothing, so a detector may ask more
        // often than the script has answers.
        if (script.empty()) return std::vector<DetectedObject>{};
        auto next = std::move(script.front());
        script.pop_front();
        return next;
    }
    std::string backend_name() const override { return "scripted"; }
};

using Make = std::unique_ptr<Detector> (*)(std::shared_ptr<ObjectDetectorBackend>);

// For a detector that owns its backend: passes each frame to the shared one.
class Forward final : public ObjectDetectorBackend {
public:
    explicit Forward(std::shared_ptr<ObjectDetectorBackend> to) : to_(std::move(to)) {}
    plenwarth::Result<std::vector<DetectedObject>> detect(const FrameImage& frame) override {
        return to_->detect(frame);
    }
    std::string backend_name() const override { return to_->backend_name(); }

private:
    std::shared_ptr<ObjectDetectorBackend> to_;
};

// The detectors under test; a model-backed one gets the scripted backend.
const std::pair<const char*, Make> kDetectors[] = {
    {"camera_offline", [](auto) { return OfflineDetector::build(); }},
    {"camera_occlusion", [](auto) { return OcclusionDetector::build(); }},
    {"dock_door_open", [](auto) { return DoorDetector::build(); }},
    {"intrusion",
     [](auto b) -> std::unique_ptr<Detector> { return IntrusionDetector::with_backend(b); }},
    {"zone_activity",
     [](auto b) -> std::unique_ptr<Detector> { return ZoneActivityDetector::with_backend(b); }},
    {"vehicle_presence",
     [](auto b) -> std::unique_ptr<Detector> { return VehiclePresenceDetector::with_backend(b); }},
    {"flow_counting",
     [](auto b) -> std::unique_ptr<Detector> { return FlowCountingDetector::with_backend(b); }},
    {"pack_piece_count",
     [](auto b) -> std::unique_ptr<Detector> {
         return PackPieceCountDetector::with_backend(std::make_unique<Forward>(b));
     }},
};

const char* const kKeys[] = {"min_confidence",
                             "zones",
                             "loiter_threshold_s",
                             "loiter_radius",
                             "dwell_threshold_s",
                             "block_threshold_s",
                             "door_ref",
                             "roi",
                             "baseline_blocks",
                             "open_score",
                             "close_score",
                             "threshold_s",
                             "ratio_threshold",
                             "lines",
                             "persist_s",
                             "model_id",
                             "dwell_s",
                             "calibration_version",
                             "reference_signature",
                             "drift_threshold"};
// Both places that draw a label use a fixed % 8, so a change in this list's length has to be
// carried over to them.
const char* const kLabels[] = {"person", "car", "truck", "bus", "bicycle", "motorcycle", "dog", ""};

// Declared ahead because rect() and value() call each other.
Json value(Reader& r, int depth);

Json rect(Reader& r) {
    Json out = Json::object();
    // Each side is left out when its byte is a multiple of 4. Otherwise it is a number or a scalar
    // of any kind; depth 3 keeps value() from building containers here, which ends the recursion.
    for (const char* k : {"x", "y", "w", "h"})
        if (r.byte() % 4) out[k] = r.byte() % 5 ? value(r, 3) : Json(r.number());
    return out;
}

Json value(Reader& r, int depth) {
    // Beyond depth 2 only the six scalar kinds remain, so nesting is bounded whatever the input
    // says.
    switch (r.byte() % (depth > 2 ? 6 : 11)) {
        case 0: return nullptr;
        case 1: return r.byte() % 2 == 0;
        // Signed, from -2000 to 7435. The next case is unsigned because the JSON library stores
        // the two as different number types, and a type check can tell them apart.
        case 2: return std::int64_t(r.byte()) * 37 - 2000;
        case 3: return std::uint64_t(r.byte()) * 40;
        case 4: return r.number();
        case 5: return std::string(kLabels[r.byte() % 8]);
        case 6: return rect(r);
        case 7: {  // zones
            Json zones = Json::array();
            // At most four zones with ids mostly from z0 to z3, so duplicate ids come up often;
            // now and then the id is not a string at all.
            for (int n = r.byte() % 5; n > 0; --n)
                zones.push_back({{"id", r.byte() % 5 ? Json("z" + std::to_string(r.byte() % 4))
                                                     : value(r, depth + 1)},
                                 {"kind", Json::array({"aisle", "restricted", "high_value", "dock",
                                                       "yard", ""})[r.byte() % 6]},
                                 {"roi", rect(r)}});
            return zones;
        }
        case 8: {  // lines
            Json lines = Json::array();
            // At most three lines. The first end is a pair from number(), which may hold NaN,
            // while the second is sometimes a value of any shape.
            for (int n = r.byte() % 4; n > 0; --n)
                lines.push_back(
                    {{"id", "l" + std::to_string(r.byte() % 3)},
                     {"a", {r.number(), r.number()}},
                     {"b", r.byte() % 4 ? Json{r.number(), r.number()} : value(r, depth + 1)}});
            return lines;
        }
        case 9: {  // a baseline, mostly of the right length
            Json blocks = Json::array();
            // Three bytes in four give 48 entries, the others 0 to 59, so short, long and empty
            // baselines occur as well.
            const int n = r.byte() % 4 ? 48 : r.byte() % 60;
            for (int i = 0; i < n; ++i)
                blocks.push_back(r.byte() % 16 ? Json(r.number()) : value(r, 3));
            return blocks;
        }
        default: {
            Json array = Json::array();
            for (int n = r.byte() % 4; n > 0; --n) array.push_back(value(r, depth + 1));
            return array;
        }
    }
}

Json params(Reader& r, const DetectorRegistration& reg) {
    Json p = Json::object();
    // Up to seven draws; a key drawn twice keeps its last value.
    for (int n = r.byte() % 8; n > 0; --n) p[kKeys[r.byte() % std::size(kKeys)]] = value(r, 0);
    // Mostly merged over the defaults, as the runtime does; sometimes raw or not an object.
    switch (r.byte() % 8) {
        case 0: return p;
        case 1: return value(r, 0);
        default: return merged_params(reg, p);
    }
}

FrameImage frame(Reader& r) {
    FrameImage f;
    f.width = 1 + r.byte() % 40;
    f.height = 1 + r.byte() % 30;
    // The buffer always holds width * height * 3 bytes, so the frame's content varies but its size
    // stays consistent.
    f.rgb.assign(std::size_t(f.width) * f.height * 3, char(r.byte()));
    const auto noise = r.byte();
    // A noise byte of 0 leaves the frame one flat value. Otherwise every (1 + noise % 7)th byte is
    // redrawn: noise = 9 gives a step of 3, which changes the first byte of each pixel.
    for (std::size_t i = 0; noise && i < f.rgb.size(); i += 1 + noise % 7)
        f.rgb[i] = char(r.byte());
    return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Needed before data[0] is read and before size - 1 could wrap around.
    if (size == 0) return 0;
    Reader r{data + 1, size - 1};
    // The choice depends on the table's order and length, so adding a detector changes which one a
    // saved input reaches.
    const auto& [code, make] = kDetectors[data[0] % std::size(kDetectors)];
    // Shared, because the loop goes on queueing answers after the detector has been built.
    auto backend = std::make_shared<Scripted>();
    auto detector = make(r.byte() % 8 ? backend : nullptr);
    const auto& reg = detector->registration();
    // Catches a table entry whose name and factory do not belong together.
    check(reg.code == code);
    detector->configure(params(r, reg));
    // A fixed start instead of the clock, so an input replays identically.
    const auto start = UtcTime{} + std::chrono::seconds{1'700'000'000};
    std::int64_t at = 0;
    for (int tick = r.byte() % 25; tick > 0; --tick) {
        // Time moves by one second, or by a jump of 0 to 3315 seconds that can cross the longer
        // thresholds: a byte of 200 gives 2600. A jump of 0 repeats the previous time, but time
        // never runs backwards.
        at += r.byte() % 4 ? 1 : std::int64_t(r.byte()) * 13;
        const auto kind = r.byte() % 10;
        // Reconfigures a detector that already holds state from earlier ticks, before it sees this
        // tick's frame.
        if (kind == 0) detector->configure(params(r, reg));
        std::optional<FrameImage> f;
        if (kind != 1) f = frame(r);
        // One answer is queued on each tick, before observe(). A detector that skips its backend
        // on some ticks leaves answers waiting and later gets them in order, so objects may come
        // from an earlier tick.
        if (kind == 2) {
            backend->script.push_back(std::unexpected(std::string("推理失败：scripted")));
        } else {
            std::vector<DetectedObject> objects;
            for (int n = r.byte() % 6; n > 0; --n) {
                DetectedObject o{kLabels[r.byte() % 8], float(r.number()), {}};
                // Two bytes in three give a coordinate from 0 to 1, the rest any number(), NaN
                // included. Nothing relates the four coordinates to each other.
                for (auto& v : o.bbox)
                    v = r.byte() % 3 ? float(r.byte()) / 255.0f : float(r.number());
                objects.push_back(o);
            }
            backend->script.push_back(std::move(objects));
        }
        // A missing frame is passed as null. The frame lives only until the end of this tick, so a
        // detector must not keep the pointer.
        for (const auto& o :
             detector->observe(f ? &*f : nullptr, start + std::chrono::seconds{at})) {
            bool known = false;
            for (const auto& type : reg.event_types) known = known || type == o.event_type;
            check(known);
            (void)o.detail.dump(-1, ' ', false, Json::error_handler_t::replace);
        }
    }
    return 0;
}
