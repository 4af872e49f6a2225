// A trial start is tied to the station that runs it: a station killed
// outright during its trial start leaves no new release running.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "base/process.hpp"
#include "logging/procutil.hpp"
#include "support/core/file_watch.hpp"
#include "support/core/temp_dir.hpp"
#include "upgrade/release_install.hpp"

namespace plenwarth::upgrade {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kDirEnv = "PLENWARTH_TEST_TRIAL_DIR";

// Run alone, in a process of its own (below): the station's side, a trial
// start of a staged program that writes its id and keeps running.
TEST(DISABLED_TrialStation, RunsATrialStart) {
    const char* dir = std::getenv(kDirEnv);
    ASSERT_NE(dir, nullptr);
    (void)trial_start(fs::path(dir) / "staged", fs::path(dir) / "home", *system_clock(),
                      {.run = 600s, .stop = 5s});
}

TEST(TrialStart, AStationKilledDuringItsTrialStartLeavesNoNewReleaseRunning) {
    test::TempDir dir;
    const auto program = dir.path() / "staged" / "bin" / "plenwarth";
    fs::create_directories(program.parent_path());
    {
        std::ofstream out(program);
        out << "#!/bin/sh\necho $$ > '" << (dir.path() / "trial.pid").string()
            << "'\nexec sleep 600\n";
    }
    fs::permissions(program, fs::perms::owner_all);
    auto station = Child::spawn(
        {.argv = {fs::read_symlink("/proc/self/exe").string(), "--gtest_also_run_disabled_tests",
                  "--gtest_filter=DISABLED_TrialStation.*"},
         .env_set = {{kDirEnv, dir.path().string()}},
         .err = Stdio::Inherit});
    ASSERT_TRUE(station) << station.error();
    ASSERT_TRUE(test::wait_for_text(dir.path() / "trial.pid", "\n", 60s)) << "no trial start";
    pid_t pid = 0;
    std::ifstream(dir.path() / "trial.pid") >> pid;
    auto trial = ProcessRef::open(static_cast<std::uint32_t>(pid));
    ASSERT_TRUE(trial) << "the trial ended early";
    station->kill_and_wait();
    EXPECT_TRUE(trial->wait_gone(10s)) << "the new release outlived its station";
    trial->signal(SIGKILL);
}

}  // namespace
}  // namespace plenwarth::upgrade
