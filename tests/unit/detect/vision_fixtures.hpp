#pragma once
// Shared pieces of the vision tests: the ONNX models of
// tests/support/video/onnx_models.py (written once per test process), frames made
// by hand and by ffmpeg, and pins.
#include <deque>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "detect/vision_detect.hpp"

namespace plenwarth::test {

// The generated models: folder and file name -> SHA-256 as the script
// printed it. Fails the calling test (and returns an empty map) when the
// script could not run.
struct OnnxModelFiles {
    std::filesystem::path dir;
    std::map<std::string, std::string> digests;
    std::filesystem::path path(const std::string& file) const { return dir / file; }
    std::string bytes(const std::string& file) const;
};
const OnnxModelFiles& onnx_models();

// A frame of one colour.
vision::FrameImage solid_frame(std::uint32_t w, std::uint32_t h, unsigned char r, unsigned char g,
                               unsigned char b);

// An image written by ffmpeg from its lavfi test source: `args` go between the
// input and the output (e.g. {"-pix_fmt", "gray"}); the output's extension
// picks the format. Empty when ffmpeg failed.
std::string ffmpeg_picture(const std::string& file_name, const std::vector<std::string>& args,
                           const std::string& size = "64x48");

// A one-component (grey-scale) JPEG of a 64 x 48 gradient, written by
// ImageMagick (ffmpeg's JPEG encoder always writes colour). Empty on failure.
std::string grey_jpeg();

// A backend that answers each detect with the next scripted result (no
// objects once the script is used up) and counts its calls.
class ScriptedBackend final : public vision::ObjectDetectorBackend {
public:
    using Answer = Result<std::vector<vision::DetectedObject>>;
    void push(Answer answer) { script_.push_back(std::move(answer)); }
    Result<std::vector<vision::DetectedObject>> detect(const vision::FrameImage&) override {
        ++calls;
        if (script_.empty()) return std::vector<vision::DetectedObject>{};
        auto next = std::move(script_.front());
        script_.pop_front();
        return next;
    }
    std::string backend_name() const override { return "scripted"; }
    std::size_t calls = 0;

private:
    std::deque<Answer> script_;
};

// A frame of random-looking pixels that differ with `seed` (so health
// detectors see a new picture each time).
vision::FrameImage textured_frame(std::uint32_t w, std::uint32_t h, unsigned seed);

}  // namespace plenwarth::test
