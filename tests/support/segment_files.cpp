/*
 * Writes a file named like a recorded segment and then sets its times, so a test controls name,
 * contents and age separately.
 */
#include "support/segment_files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <fstream>

namespace plenwarth::test {

std::filesystem::path write_segment_file(const std::filesystem::path& folder, UtcTime start,
                                         std::string_view bytes, UtcTime modified) {
    std::filesystem::create_directories(folder);
    const std::time_t t =
        std::chrono::system_clock::to_time_t(std::chrono::system_clock::time_point{
            std::chrono::floor<std::chrono::seconds>(start).time_since_epoch()});
    std::tm tm{};
    localtime_r(&t, &tm);
    char name[40];
    std::strftime(name, sizeof name, "seg-%Y%m%dT%H%M%S.mp4", &tm);
    const auto p = folder / name;
    // The temporary stream closes at the end of this statement, so no later write can move the
    // times set below.
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
    const auto ns = modified.time_since_epoch().count();
    // Access and modification time, split into seconds and nanoseconds: 1'500'000'000 becomes {1,
    // 500'000'000}.
    const timespec times[2] = {{ns / 1'000'000'000, ns % 1'000'000'000},
                               {ns / 1'000'000'000, ns % 1'000'000'000}};
    EXPECT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
    return p;
}

}  // namespace plenwarth::test
