/*
 * Builds test images and ONNX models, either pixel by pixel in memory or by running python3,
 * ffmpeg or convert as a child process. The child processes write into function-static temporary
 * directories that last until the test process ends, and the pictures are read back as bytes. A
 * failed picture run gives an empty string; a failed model run records a test failure and leaves
 * the digest map empty.
 */
#include "vision_fixtures.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/atomic_file.hpp"
#include "base/process.hpp"
#include "support/core/stand_in.hpp"
#include "support/core/temp_dir.hpp"

namespace plenwarth::test {

std::string OnnxModelFiles::bytes(const std::string& file) const {
    auto b = read_file(path(file));
    return b ? *b : std::string{};
}

const OnnxModelFiles& onnx_models() {
    // Declared before files because the initializer below writes into it. That initializer runs on
    // the first call, and later calls get the same object without starting the script again.
    static TempDir dir;
    static const OnnxModelFiles files = [] {
        OnnxModelFiles f{dir.path() / "models", {}};
        ProcessOptions opts;
        opts.argv = {"/usr/bin/python3", (support_dir() / "video/onnx_models.py").string(),
                     f.dir.string()};
        opts.timeout = std::chrono::seconds{120};
        auto run = run_process(opts);
        if (!run || !run->success()) {
            ADD_FAILURE() << "onnx_models.py failed: " << (run ? run->err : run.error());
            return f;
        }
        std::istringstream lines(run->out);
        // The script's output is read as whitespace-separated pairs, so a file name must not
        // contain spaces.
        std::string name, digest;
        while (lines >> name >> digest) f.digests[name] = digest;
        return f;
    }();
    return files;
}

vision::FrameImage textured_frame(std::uint32_t w, std::uint32_t h, unsigned seed) {
    vision::FrameImage f;
    f.width = w;
    f.height = h;
    f.rgb.resize(std::size_t(w) * h * 3);
    // A linear congruential generator on wrapping 32-bit arithmetic: the same seed gives the same
    // picture. The top byte is taken because the low bits of such a generator repeat after short
    // periods.
    std::uint32_t state = seed * 2654435761u + 12345u;
    for (auto& byte : f.rgb) {
        state = state * 1664525u + 1013904223u;
        byte = char(state >> 24);
    }
    return f;
}

vision::FrameImage solid_frame(std::uint32_t w, std::uint32_t h, unsigned char r, unsigned char g,
                               unsigned char b) {
    vision::FrameImage f;
    f.width = w;
    f.height = h;
    f.rgb.resize(std::size_t(w) * h * 3);
    for (std::size_t i = 0; i < f.rgb.size(); i += 3) {
        f.rgb[i] = char(r);
        f.rgb[i + 1] = char(g);
        f.rgb[i + 2] = char(b);
    }
    return f;
}

std::string ffmpeg_picture(const std::string& file_name, const std::vector<std::string>& args,
                           const std::string& size) {
    static TempDir dir;
    const auto out = dir.path() / file_name;
    ProcessOptions opts;
    // The directory is shared between calls, so -y lets a repeated file name be overwritten
    // without a prompt.
    opts.argv = {"ffmpeg",    "-nostdin", "-loglevel",
                 "error",     "-y",       "-f",
                 "lavfi",     "-i",       "testsrc=size=" + size + ":rate=1",
                 "-frames:v", "1"};
    opts.argv.insert(opts.argv.end(), args.begin(), args.end());
    opts.argv.push_back(out.string());
    opts.timeout = std::chrono::seconds{60};
    auto run = run_process(opts);
    if (!run || !run->success()) return {};
    auto bytes = read_file(out);
    return bytes ? *bytes : std::string{};
}

std::string grey_jpeg() {
    static TempDir dir;
    const auto out = dir.path() / "grey.jpg";
    ProcessOptions opts;
    opts.argv = {"convert", "-size",     "64x48",     "gradient:black-white", "-colorspace", "Gray",
                 "-type",   "Grayscale", out.string()};
    opts.timeout = std::chrono::seconds{60};
    auto run = run_process(opts);
    if (!run || !run->success()) return {};
    auto bytes = read_file(out);
    return bytes ? *bytes : std::string{};
}

}  // namespace plenwarth::test
