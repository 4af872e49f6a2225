/*
 * Encodes three short clips with ffmpeg on first use and keeps their bytes in memory for the rest
 * of the process.
 */
#include "support/video/pattern_segments.hpp"

#include <gtest/gtest.h>

#include "base/process.hpp"
#include "support/core/temp_dir.hpp"

namespace plenwarth::test {

const std::vector<std::string>& pattern_segments() {
    // The static's initialiser runs once, even when threads race here; later calls return the same
    // vector.
    static const std::vector<std::string> bytes = [] {
        TempDir dir;
        std::vector<std::string> out;
        for (int i = 0; i < 3; ++i) {
            const auto file = dir.path() / ("s" + std::to_string(i) + ".mp4");
            auto run = run_process(
                {.argv = {"/usr/bin/ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-f",
                          "lavfi", "-i", "testsrc2=size=640x360:rate=15:duration=2", "-c:v",
                          "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-y",
                          file.string()},
                 .timeout = std::chrono::seconds{60}});
            EXPECT_TRUE(run && run->success());
            // Read now, because the folder belongs to `dir`, which ends with the lambda.
            out.push_back(read_all(file));
        }
        return out;
    }();
    return bytes;
}

}  // namespace plenwarth::test
