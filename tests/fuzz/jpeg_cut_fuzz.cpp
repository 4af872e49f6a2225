// The frame pump's stream cutter on any byte stream, read in chunks whose
// sizes come from the input: every image it returns runs from FF D8 to the
// first FF D9 after it, what it keeps holds no start marker or begins with
// one, and the pending buffer never holds more than the cap plus one read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "vision/detect/jpeg_cut.hpp"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

bool well_cut(const std::string& image) {
    if (image.size() < 4 || !image.starts_with("\xFF\xD8") || !image.ends_with("\xFF\xD9"))
        return false;
    // No earlier end marker from offset 2 on.
    return image.find("\xFF\xD9", 2) == image.size() - 2;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    if (in.empty()) return 0;
    // The first byte scales the chunk size; a stream is also fed again and
    // again to reach the cap with small inputs.
    const std::size_t chunk =
        1 + (static_cast<std::uint8_t>(in[0]) * 257u) % plenwarth::kPumpReadChunk;
    const std::size_t repeats = 1 + static_cast<std::uint8_t>(in[0]) % 7u;
    in.remove_prefix(1);

    plenwarth::JpegCutter cutter;
    for (std::size_t r = 0; r < repeats; ++r) {
        for (std::size_t at = 0; at < in.size(); at += chunk) {
            const auto piece = in.substr(at, chunk);
            const std::size_t before = cutter.pending().size();
            const auto images = cutter.push(piece);
            for (const auto& image : images) check(well_cut(image));
            check(cutter.pending().size() <= plenwarth::kPumpPendingCap);
            check(cutter.pending().size() <= before + piece.size());
            // What is left holds no start marker, or begins with one.
            check(cutter.pending().find("\xFF\xD8") == std::string::npos ||
                  cutter.pending().starts_with("\xFF\xD8"));
        }
    }

    // The single-step cutter agrees: what it leaves never starts before a start marker.
    std::string buf(in);
    while (auto image = plenwarth::extract_jpeg(buf)) check(well_cut(*image));
    check(buf.size() < 2 || buf.find("\xFF\xD8") == std::string::npos ||
          buf.starts_with("\xFF\xD8"));
    return 0;
}
