#pragma once
// Real recorded segments for tests: 2 s of the video tool's 640x360 test
// pattern per segment (H.264, 15 fps), made once per process.
#include <string>
#include <vector>

namespace plenwarth::test {

// The bytes of three such segments (different encodes of the same pattern).
const std::vector<std::string>& pattern_segments();

}  // namespace plenwarth::test
