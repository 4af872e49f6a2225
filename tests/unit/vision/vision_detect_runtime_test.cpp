// The detection runtime's own files and views: its folders, the pause keys
// (order, prefixes, malformed files, concurrent writers) and the status
// snapshot.
#include "vision/vision_detect_runtime.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "support/core/temp_dir.hpp"

namespace plenwarth {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Keys = std::vector<std::string>;

class DetectRuntimeFiles : public ::testing::Test {
protected:
    fs::path dir() const { return tmp_.path() / "data" / "vision-detect"; }
    test::TempDir tmp_;
};

TEST_F(DetectRuntimeFiles, CreatesPrivateFolders) {
    DetectRuntime rt(dir(), nullptr);
    for (const auto& d : {dir(), rt.clips_dir()}) {
        struct stat st {};
        ASSERT_EQ(::stat(d.c_str(), &st), 0) << d;
        EXPECT_EQ(st.st_mode & 0777, 0700u) << d;
    }
    EXPECT_EQ(rt.status_snapshot().dump(), R"({"outbox_pending":0,"paused":[],"saturation":{}})");
}

TEST_F(DetectRuntimeFiles, PauseKeysKeepTheirOrderAndTheirCamera) {
    DetectRuntime rt(dir(), nullptr);
    for (const char* k : {"cam1|intrusion", "cam10|intrusion", "cam1|dock_door_open",
                          "cam1|intrusion", "cam2|zone_activity"})
        rt.record_pause(k);
    EXPECT_EQ(test::read_all(rt.paused_path()),
              R"(["cam1|intrusion","cam10|intrusion","cam1|dock_door_open","cam2|zone_activity"])");
    EXPECT_EQ(rt.paused_for("cam1"), (Keys{"cam1|intrusion", "cam1|dock_door_open"}));
    EXPECT_EQ(rt.paused_for("cam10"), (Keys{"cam10|intrusion"}));
    EXPECT_EQ(rt.paused_for("cam"), Keys{});

    rt.clear_paused_for("cam1");
    EXPECT_EQ(rt.load_paused(), (Keys{"cam10|intrusion", "cam2|zone_activity"}));
    EXPECT_FALSE(fs::exists(rt.paused_path().string() + ".new"));
    struct stat st {};
    ASSERT_EQ(::stat(rt.paused_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(DetectRuntimeFiles, MalformedPauseFilesReadAsNoKeys) {
    DetectRuntime rt(dir(), nullptr);
    for (const char* text : {"", "{}", R"(["a|b",1])", R"(["a|b"] x)", "[\"a|b\"", "null"}) {
        SCOPED_TRACE(text);
        test::write_all(rt.paused_path(), text);
        EXPECT_EQ(rt.load_paused(), Keys{});
        rt.record_pause("cam1|intrusion");
        EXPECT_EQ(test::read_all(rt.paused_path()), R"(["cam1|intrusion"])");
    }
}

TEST_F(DetectRuntimeFiles, ConcurrentPausesAreAllKept) {
    // Two runtimes over one folder stand for the workers' sinks and the
    // context's clearing: no update may be lost.
    DetectRuntime a(dir(), nullptr);
    DetectRuntime b(dir(), nullptr);
    {
        std::vector<std::jthread> writers;
        for (int w = 0; w < 4; ++w)
            writers.emplace_back([&, w] {
                for (int i = 0; i < 25; ++i)
                    (w % 2 ? a : b)
                        .record_pause("cam" + std::to_string(w) + "|d" + std::to_string(i));
            });
    }
    EXPECT_EQ(a.load_paused().size(), 100u);
    EXPECT_EQ(b.paused_for("cam3").size(), 25u);
}

TEST_F(DetectRuntimeFiles, StatusCarriesViewsAndKeys) {
    DetectRuntime rt(dir(), nullptr);
    rt.publish_saturation("cam1", {2, saturation_cap(2), false});
    rt.publish_saturation("cam2", {1, saturation_cap(1), false});
    rt.publish_saturation("cam1", {3, saturation_cap(3), true});
    rt.record_pause("cam2|intrusion");
    const auto j = rt.status_snapshot();
    EXPECT_EQ(j["saturation"], json::parse(R"({
        "cam1": {"level":3,"ops_fps_cap":2.0,"pack_check_degrade_advised":true},
        "cam2": {"level":1,"ops_fps_cap":5.0,"pack_check_degrade_advised":false}})"));
    EXPECT_EQ(j["paused"], json::parse(R"(["cam2|intrusion"])"));
}

}  // namespace
}  // namespace plenwarth
