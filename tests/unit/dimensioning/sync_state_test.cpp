// The submission's and the flush's mark of an accepted upload in the sync
// state beside config.toml: the time's text form, the flush mark, and a
// failure that is only logged.
#include "dimensioning/sync_state.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/time.hpp"
#include "config/paths.hpp"
#include "support/core/log_capture.hpp"
#include "support/core/sandbox.hpp"

namespace plenwarth::dimensioning {
namespace {

class SyncMark : public test::SandboxTest {};

TEST_F(SyncMark, MarksWithAndWithoutFlush) {
    test::LogCapture log;
    const UtcTime t1 = *parse_rfc3339("2025-03-01T08:00:00.120Z");
    const UtcTime t2 = *parse_rfc3339("2025-03-02T09:00:00Z");

    // No folder yet: the write fails, the failure is logged and goes no further.
    record_upload_success(false, t1);
    EXPECT_EQ(log.count("error 量方同步状态打点失败：写入量方同步状态失败："), 1u);

    std::filesystem::create_directories(config_dir());
    record_upload_success(true, t1);
    auto s = load_sync_state();
    EXPECT_EQ(s.last_upload_success_at, "2025-03-01T08:00:00.120+00:00");
    EXPECT_EQ(s.last_flush_at, "2025-03-01T08:00:00.120+00:00");
    record_upload_success(false, t2);
    s = load_sync_state();
    EXPECT_EQ(s.last_upload_success_at, "2025-03-02T09:00:00+00:00");
    EXPECT_EQ(s.last_flush_at, "2025-03-01T08:00:00.120+00:00") << "kept without the flush mark";
}

}  // namespace
}  // namespace plenwarth::dimensioning
