#pragma once
// Where this checkout's test fixtures and build folder are. They come from a
// source the build generates (build_paths.cpp.in), never from compile
// definitions: a test source's compile command then names no folder of the
// checkout, so the compiler cache serves it to every other clone.
#include <filesystem>

namespace plenwarth::test {

// tests/fixtures of the source tree.
const std::filesystem::path& fixtures_dir();
// The build folder (the one holding app/plenwarth).
const std::filesystem::path& binary_dir();
// The station program the tests run: PLENWARTH_STATION_PROGRAM when set (the
// one-file program of `make run`, which `make test` checks too), else this
// build's app/plenwarth. Its modules are the ones beside it.
const std::filesystem::path& station_program();

}  // namespace plenwarth::test
