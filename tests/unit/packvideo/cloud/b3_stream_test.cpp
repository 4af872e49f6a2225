#include "packvideo/cloud/b3_stream.hpp"

#include <gtest/gtest.h>

#include "base/time.hpp"
#include "support/core/temp_dir.hpp"
#include "support/core/utc_at.hpp"

namespace plenwarth {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::at;

SegmentFile seg(const char* start, std::uint64_t size, const char* modified, std::string name) {
    return SegmentFile{name, fs::path("/nowhere") / name, size, at(start), at(modified)};
}

TEST(StreamSegmentEntriesTest, DurationsFollowTheNextStartTheWriteTimeAndTheCap) {
    const std::vector<SegmentFile> segments = {
        seg("2024-03-05T01:00:00Z", 10, "2024-03-05T01:01:00Z", "a"),
        // followed by a gap of 5 minutes: at most two segment lengths
        seg("2024-03-05T01:01:00.5Z", 20, "2024-03-05T01:02:00Z", "b"),
        seg("2024-03-05T01:06:00Z", 30, "2024-03-05T01:06:20Z", "c"),  // still written
    };
    const auto entries = stream_segment_entries(segments, 60);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0]["duration_sec"], 60.5);
    EXPECT_EQ(entries[1]["duration_sec"], 120.0);
    EXPECT_EQ(entries[2]["duration_sec"], 20.0);
    EXPECT_EQ(entries[1]["start_at"], "2024-03-05T01:01:00.500+00:00");
    EXPECT_EQ(entries[2]["bytes"], 30);
    EXPECT_EQ(entries[2]["file_name"], "c");
    // A last segment modified long after its length: start plus the length.
    const auto last =
        stream_segment_entries({seg("2024-03-05T01:00:00Z", 1, "2024-03-05T03:00:00Z", "d")}, 60);
    EXPECT_EQ(last[0]["duration_sec"], 60.0);
}

TEST(ReadVirtualTest, ReadsAcrossSegmentsAndStopsAtTheEnd) {
    test::TempDir dir;
    std::vector<SegmentFile> segments;
    const std::vector<std::string> contents = {"abc", "", "defgh", "ij"};
    for (std::size_t i = 0; i < contents.size(); ++i) {
        const auto p = dir.path() / ("s" + std::to_string(i));
        test::write_all(p, contents[i]);
        segments.push_back(SegmentFile{p.filename().string(), p, contents[i].size(), {}, {}});
    }
    struct Case {
        std::uint64_t position;
        std::size_t cap;
        std::string want;
    };
    const std::vector<Case> cases = {
        {0, 4, "abcd"},  // spans the empty segment
        {2, 3, "cde"},         {3, 100, "defghij"}, {8, 100, "ij"},
        {9, 100, "j"},         {10, 100, ""},  // at the end
        {1000, 100, ""},                       // past it
        {0, 10, "abcdefghij"},
    };
    for (const auto& c : cases) {
        std::string buf(c.cap, '\0');
        const auto n = read_virtual(segments, c.position, buf.data(), buf.size());
        EXPECT_EQ(buf.substr(0, n), c.want) << c.position;
    }
    // A file that cannot be read gives no data at all, not part of a chunk.
    segments[2].path = dir.path() / "gone";
    std::string buf(10, '\0');
    EXPECT_EQ(read_virtual(segments, 0, buf.data(), buf.size()), 0u);
}

}  // namespace
}  // namespace plenwarth
