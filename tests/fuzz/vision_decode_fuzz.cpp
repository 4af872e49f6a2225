// Vision inputs the station does not control: camera JPEG bytes, model output
// tensors of any shape, layout and value (NaN and infinities included), and
// the boxes the tracker is fed. The first byte picks the road:
//   0: decode_jpeg - a frame is well formed and within the size limit, or an
//      error that names the decoder;
//   1: every decoder on views whose shapes, strides and buffer sizes come from
//      the input - no read outside the buffer (the sanitizers watch), every box
//      inside 0..1 and every label a COCO name;
//   2: the tracker over frames of boxes and scores - it ends, no two tracks share an id,
//      reported boxes are inside 0..1.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "detect/vision_detect.hpp"
#include "detect/vision_detectors_tracking.hpp"
#include "detect/vision_post.hpp"

namespace {

using namespace plenwarth::vision;

void check(bool ok) {
    if (!ok) std::abort();
}

// Reads the input front to back; zeros once it runs out.
struct Reader {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t pos = 0;
    std::uint8_t byte() { return pos < size ? data[pos++] : 0; }
    float number() {
        const auto kind = byte();
        if (kind < 16) {
            const float special[] = {NAN, INFINITY, -INFINITY, 0.0f, -0.0f, 1.0f, 0.5f, 1e30f};
            return special[kind % 8];
        }
        std::uint32_t bits = 0;
        for (int i = 0; i < 4; ++i) bits = (bits << 8) | byte();
        float f;
        std::memcpy(&f, &bits, sizeof f);
        return kind < 128 ? f : float(bits % 2000) / 1000.0f - 0.5f;
    }
};

void check_objects(const std::vector<DetectedObject>& objects) {
    for (const auto& o : objects) {
        bool known = false;
        for (auto name : kCocoLabels) known = known || name == o.label;
        check(known);
        for (float v : o.bbox) check(v >= 0.0f && v <= 1.0f);
    }
}

// A value of the tensor's element type (integers from finite values only).
template <class T>
T element(float v) {
    if constexpr (std::is_floating_point_v<T>) {
        return v;
    } else {
        if (!std::isfinite(v)) return 0;
        return T(std::fmax(-1.0e9f, std::fmin(v, 1.0e9f)));
    }
}

// A view over a buffer of up to 4096 values, with shape and strides of its own
// (they may disagree with the buffer: the decoders must notice).
template <class T>
TensorView<T> view(Reader& r, std::vector<T>& storage) {
    storage.resize(r.byte() * 16u);
    for (auto& v : storage) v = element<T>(r.number());
    TensorView<T> t{storage.data(), storage.size(), {}, {}};
    const std::size_t rank = r.byte() % 4;
    for (std::size_t i = 0; i < rank; ++i) {
        t.shape.push_back(r.byte() % 130);
        t.strides.push_back(r.byte() % 3 == 0 ? r.byte() : 0);
    }
    if (r.byte() % 2 == 0) {  // mostly row-major, so the decoders get far
        auto c = TensorView<T>::contiguous(storage, t.shape);
        t.strides = c.strides;
    }
    return t;
}

void decoders(Reader& r) {
    std::vector<float> a, b, c, d;
    std::vector<std::int64_t> labels;
    std::vector<std::int32_t> counts;
    const float w = float(r.byte() + 1), h = float(r.byte() + 1), thr = r.number();
    const std::size_t strides[] = {std::size_t(r.byte() % 70), 16, 32, 64};
    const std::size_t reg_max = r.byte() % 9;
    check_objects(ppyoloe_decode(view(r, a), w, h, thr));
    check_objects(nanodet_decode(view(r, a), strides, reg_max, w, h, thr));
    std::vector<std::vector<float>> store(8);
    std::vector<F32View> cls, dist;
    for (int i = 0; i < 4; ++i) cls.push_back(view(r, store[i]));
    for (int i = 0; i < 4; ++i) dist.push_back(view(r, store[4 + i]));
    check_objects(picodet_decode(cls, dist, strides, reg_max, w, h, thr));
    check_objects(rfdetr_decode(view(r, b), view(r, c), thr));
    check_objects(paddle_nms_decode(view(r, d), view(r, counts), w, h, thr));
    check_objects(topk_triples_decode(view(r, labels), view(r, a), view(r, b), r.byte(), w, h,
                                      w * 2, h * 2, thr));
}

void tracker(Reader& r) {
    ByteTracker t;
    const int frames = r.byte() % 40;
    for (int f = 0; f < frames; ++f) {
        std::vector<TrackInput> inputs;
        const int n = r.byte() % 12;
        for (int i = 0; i < n; ++i) {
            TrackInput in;
            in.class_name = r.byte() % 2 ? "person" : "vehicle";
            in.label = in.class_name;
            for (auto& v : in.bbox) v = r.number();
            in.score = r.number();
            inputs.push_back(in);
        }
        for (const auto& track : t.update(inputs, double(f))) {
            for (float v : track.bbox) check(!(v < 0.0f) && !(v > 1.0f));
            check(track.phase == TrackPhase::Tracked);
        }
        std::set<std::uint64_t> ids;
        for (const auto& inner : t.tracks()) check(ids.insert(inner.track_id).second);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    Reader r{data + 1, size - 1};
    switch (data[0] % 3) {
        case 0: {
            auto frame = decode_jpeg(
                std::string_view(reinterpret_cast<const char*>(data + 1), size - 1), UtcTime{});
            if (frame)
                check(frame->well_formed() && frame->rgb.size() <= (std::size_t{512} << 20));
            else
                check(frame.error().starts_with("JPEG 解码失败："));
            break;
        }
        case 1: decoders(r); break;
        default: tracker(r); break;
    }
    return 0;
}
