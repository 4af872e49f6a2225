// The heuristic recognition engine on inputs that the check plans pass on
// unchecked: the plan's context text and the snapshot's Base64 text. Never a
// crash; always one of the three statuses; an "ok" observation always carries
// the five-member document whose detail is the message.
//
// Input: byte 0 picks the context (0-127: the next byte says how many bytes of
// raw text follow; 128-255: a plan built from the next bytes, a check name
// and an expectation), byte 1 picks the snapshot made of the rest (0: its
// bytes as Base64; 1: the rest as the Base64 text itself; 2: a picture of
// width and height from two bytes, its pixels from the rest, as a JPEG).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "base/base64.hpp"
#include "base/jpeg.hpp"
#include "detect/sim_engine.hpp"

namespace {

using nlohmann::json;

void check(bool ok) {
    if (!ok) std::abort();
}

struct Reader {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t pos = 0;
    std::uint8_t byte() { return pos < size ? data[pos++] : 0; }
    std::string take(std::size_t n) {
        n = std::min(n, size - pos);
        std::string out(reinterpret_cast<const char*>(data + pos), n);
        pos += n;
        return out;
    }
    std::string rest() { return take(size - pos); }
};

std::optional<std::string> context_of(Reader& in) {
    const auto pick = in.byte();
    if (pick < 128) {
        if (pick == 0) return std::nullopt;
        return in.take(in.byte());
    }
    static const char* const kChecks[] = {"count", " Match ", "seal", "LABEL", "anomaly", "weigh"};
    json plan{{"check", kChecks[pick % 6]}};
    const auto shape = in.byte();
    json expected = json::object();
    if (shape & 1) expected["total_qty"] = int(in.byte()) - 8;
    if (shape & 2) {
        json items = json::array();
        for (int i = in.byte() % 4; i > 0; --i) items.push_back({{"qty", double(in.byte()) / 4}});
        expected["items"] = items;
    }
    if (shape & 4) plan["expected"] = expected;
    return plan.dump();
}

std::string snapshot_of(Reader& in) {
    switch (in.byte() % 3) {
        case 0: return plenwarth::base64_encode(in.rest());
        case 1: return in.rest();
        default: {
            const std::uint32_t w = 1 + in.byte() * 3, h = 1 + in.byte();
            std::string rgb = in.rest();
            if (rgb.empty()) rgb = "\x80";
            std::string pixels(std::size_t(w) * h * 3, '\0');
            for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = rgb[i % rgb.size()];
            auto jpeg = plenwarth::encode_jpeg_rgb(pixels, w, h, 75);
            return jpeg ? plenwarth::base64_encode(*jpeg) : std::string();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // One engine for the run, so anomaly checks meet the baselines of earlier inputs.
    static plenwarth::SimEngine engine;
    Reader in{data, size};
    auto context = context_of(in);
    const auto image = snapshot_of(in);
    const auto o = engine.infer({image, context}, {});
    check(o.status == "ok" || o.status == "unavailable" || o.status == "not_configured");
    check(!o.message.empty());
    check(o.raw.has_value() == (o.status == "ok"));
    if (o.raw) {
        const json& raw = *o.raw;
        check(raw.size() == 5);
        check(raw.at("verdict") == "pass" || raw.at("verdict") == "warn");
        const double c = raw.at("confidence").get<double>();
        check(c >= 0.0 && c <= 1.0);
        check(raw.at("detail") == o.message);
        check(raw.at("simulation") == true);
    }
    return 0;
}
