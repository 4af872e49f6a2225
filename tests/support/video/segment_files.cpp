/*
 * Makes segment files whose name, content and modification time a test chooses separately, and
 * real MP4 bytes to fill them with. The name comes from the start time alone, while the file time
 * is set explicitly after writing.
 */
#include "support/video/segment_files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <fstream>
#include <string>

#include "base/process.hpp"

namespace plenwarth::test {

std::string segment_file_name(UtcTime start) {
    // Fractions of a second are dropped: a start at 12:00:05.9 is named as 12:00:05.
    const std::time_t t =
        std::chrono::system_clock::to_time_t(std::chrono::system_clock::time_point{
            std::chrono::floor<std::chrono::seconds>(start).time_since_epoch()});
    std::tm tm{};
    // Uses the process's time zone, so the same start gets another name under another TZ. When
    // clocks go back, two starts an hour apart can share a name, and the later write replaces the
    // earlier file.
    localtime_r(&t, &tm);
    char name[40];
    std::strftime(name, sizeof name, "seg-%Y%m%dT%H%M%S.mp4", &tm);
    return name;
}

void set_file_time(const std::filesystem::path& file, UtcTime at) {
    const auto ns = at.time_since_epoch().count();
    // Splits a nanosecond count into seconds and rest: 1'500'000'000 becomes {1, 500'000'000}.
    // Both entries are equal, for access and modification.
    const timespec times[2] = {{ns / 1'000'000'000, ns % 1'000'000'000},
                               {ns / 1'000'000'000, ns % 1'000'000'000}};
    EXPECT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0) << file;
}

std::filesystem::path write_segment_file(const std::filesystem::path& folder, UtcTime start,
                                         std::string_view bytes, UtcTime modified) {
    std::filesystem::create_directories(folder);
    const auto p = folder / segment_file_name(start);
    // The temporary stream closes at the end of this statement, so its flush cannot overwrite the
    // time set next.
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
    set_file_time(p, modified);
    return p;
}

std::string test_pattern_mp4(const std::filesystem::path& scratch_dir, int seconds) {
    const auto file = scratch_dir / "test-pattern.mp4";
    ProcessOptions opts;
    opts.argv = {"ffmpeg",     "-hide_banner",
                 "-loglevel",  "error",
                 "-f",         "lavfi",
                 "-i",         "testsrc2=size=320x180:rate=10",
                 "-t",         std::to_string(seconds),
                 "-c:v",       "libx264",
                 "-preset",    "ultrafast",
                 "-pix_fmt",   "yuv420p",
                 "-f",         "mp4",
                 file.string()};
    opts.timeout = std::chrono::seconds{60};
    auto made = run_process(opts);
    EXPECT_TRUE(made && made->success()) << (made ? made->err : made.error());
    // The expectation above does not end the function, so this return keeps a failed run's partial
    // file from being read.
    if (!made || !made->success()) return {};
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

}  // namespace plenwarth::test
