#pragma once
// The test models of tests/support/video/onnx_models.py, written for a benchmark.
#include <chrono>
#include <filesystem>
#include <string>

#include "base/process.hpp"

namespace plenwarth::bench {

// Writes the models into `dir` (created by the script); false when the
// script could not run or failed.
inline bool write_test_models(const std::filesystem::path& dir) {
    ProcessOptions py;
    py.argv = {"/usr/bin/python3", PLENWARTH_SOURCE_DIR "/tests/support/video/onnx_models.py",
               dir.string()};
    py.timeout = std::chrono::seconds{120};
    const auto run = run_process(py);
    return run && run->success();
}

}  // namespace plenwarth::bench
