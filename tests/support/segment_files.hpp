#pragma once
// Segment files with set sizes and times, for tests of the packing-video
// cloud steps.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/clock.hpp"

namespace plenwarth::test {

// A segment file named after its local start time ("seg-%Y%m%dT%H%M%S.mp4"),
// `bytes` long, last written at `modified`. Returns its path.
inline std::filesystem::path write_segment(const std::filesystem::path& folder, UtcTime start,
                                           std::size_t bytes, UtcTime modified) {
    std::filesystem::create_directories(folder);
    const std::time_t t =
        std::chrono::system_clock::to_time_t(std::chrono::system_clock::time_point{
            std::chrono::floor<std::chrono::seconds>(start).time_since_epoch()});
    std::tm tm{};
    localtime_r(&t, &tm);
    char name[40];
    std::strftime(name, sizeof name, "seg-%Y%m%dT%H%M%S.mp4", &tm);
    const std::filesystem::path p = folder / name;
    std::ofstream(p, std::ios::binary) << std::string(bytes, 'v');
    const auto ns = modified.time_since_epoch().count();
    const timespec times[2] = {{ns / 1'000'000'000, ns % 1'000'000'000},
                               {ns / 1'000'000'000, ns % 1'000'000'000}};
    EXPECT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
    return p;
}

}  // namespace plenwarth::test
