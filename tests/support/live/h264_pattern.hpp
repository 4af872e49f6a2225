#pragma once
// H.264 access units for live-video tests, made by ffmpeg's x264 from its
// test pattern.
#include <cstdint>
#include <vector>

namespace plenwarth::test {

// `frames` access units of 320x240 at 30 frames a second, a key frame every
// `gop` frames, no B-frames, in Annex B form with 4-byte start codes and no
// delimiters (as the camera's frame ring holds them). Empty when ffmpeg fails.
std::vector<std::vector<std::uint8_t>> h264_pattern_units(int frames, int gop);

}  // namespace plenwarth::test
