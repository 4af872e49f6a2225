// Stopping a recorder against real processes: a real capture ended through
// the confirmed stop keeps a playable last segment, and a stored id that
// names something else is never signalled.
#include "packvideo/dezizidado/recorder_stop.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "base/atomic_file.hpp"
#include "config/paths.hpp"
#include "logging/logging.hpp"
#include "logging/procutil.hpp"
#include "packvideo/dezizidado/capture_records.hpp"
#include "packvideo/dezizidado/handle.hpp"
#include "support/core/log_capture.hpp"
#include "support/core/sandbox.hpp"
#include "support/video/capture_children.hpp"

namespace plenwarth {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class RecorderStop : public test::SandboxTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(create_dirs(config_dir()));
        dir_ = home() / "pv" / "cam1";
        fs::create_directories(dir_);
        for (auto pid : registered_capture_pids()) unregister_capture_pid(pid);
    }
    void TearDown() override {
        for (auto pid : registered_capture_pids()) unregister_capture_pid(pid);
    }
    // What a recorder does with its capture: registered, in the handle, on record.
    void own(const Child& child) {
        const auto pid = static_cast<std::uint32_t>(child.pid());
        register_capture_pid(pid);
        handle_->set_capture_pid(pid);
        save_capture_pid_record(dir_, {pid, dir_.string(), system_clock()->now()});
    }
    // A recorder task that ends at once when asked (its capture outlives it).
    static StoppableTask obeying_task() {
        return StoppableTask([](std::stop_token stop) {
            for (int i = 0; i < 6000 && !stop.stop_requested(); ++i)
                std::this_thread::sleep_for(10ms);
        });
    }

    std::shared_ptr<DeziZidadoHandle> handle_ = DeziZidadoHandle::create();
    ChainCtx ctx_ = ChainCtx::fresh();
    fs::path dir_;
};

TEST_F(RecorderStop, ARealCaptureEndsGracefullyAndItsLastSegmentPlays) {
    Child capture = test::spawn_lavfi_capture(dir_);
    own(capture);
    const auto pid = static_cast<std::uint32_t>(capture.pid());
    ASSERT_TRUE(test::wait_for_segment_bytes(dir_));

    test::LogCapture logs;
    EXPECT_TRUE(stop_recorder_confirmed(obeying_task(), dir_, "gate_off", handle_, ctx_));

    auto status = capture.wait_for(10s);
    ASSERT_TRUE(status) << "no child left";
    EXPECT_FALSE(status->signal == SIGKILL) << "ended by SIGINT, on its own terms";
    EXPECT_EQ(logs.count(fmt::format("warning dezizidado: 停机确证（gate_off）采集 pid {} "
                                     "未随任务退出，直杀发出＝true，确证死亡＝true",
                                     pid)),
              1U);
    EXPECT_EQ(logs.count("info " + chain_line("camera_release", ctx_, std::nullopt, "ok",
                                              std::nullopt, "停机释放已确证（ctx=gate_off）")),
              1U);
    EXPECT_FALSE(load_capture_pid_record(dir_));
    EXPECT_TRUE(registered_capture_pids().empty());
    EXPECT_EQ(handle_->capture_pid(), std::nullopt);
    EXPECT_FALSE(handle_->release_debt());
    const fs::path last = test::newest_segment(dir_);
    ASSERT_FALSE(last.empty());
    EXPECT_TRUE(test::segment_plays(last)) << last;
}

TEST_F(RecorderStop, ACaptureDeafToSigintIsKilledAfterTheGrace) {
    Child deaf = test::spawn_sigint_deaf((dir_ / "seg-%Y%m%dT%H%M%S.mp4").string());
    ASSERT_TRUE(test::ignores_sigint(deaf.pid()));
    own(deaf);
    EXPECT_TRUE(stop_recorder_confirmed(obeying_task(), dir_, "child_restart", handle_, ctx_));
    auto status = deaf.wait_for(10s);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->signal, SIGKILL);
    EXPECT_FALSE(load_capture_pid_record(dir_));
}

TEST_F(RecorderStop, AnIdNamingAnotherProcessIsNeverSignalled) {
    // The handle's id and the debt name an unrelated process (a reused id, or
    // a capture of another folder): it counts as gone and keeps running.
    auto other = Child::spawn({.argv = {"sleep", "60"}});
    ASSERT_TRUE(other) << other.error();
    Child elsewhere = test::spawn_sigint_deaf((home() / "pv" / "cam10" / "seg-x.mp4").string());
    for (Child* c : {&*other, &elsewhere}) {
        own(*c);
        const auto pid = static_cast<std::uint32_t>(c->pid());
        test::LogCapture logs;
        EXPECT_TRUE(stop_recorder_confirmed(obeying_task(), dir_, "gate_off", handle_, ctx_));
        EXPECT_EQ(logs.count("停机确证（"), 0U) << "no end was tried";
        EXPECT_TRUE(c->running() && !c->try_wait());

        // The retry of a debt naming it settles without a signal.
        handle_->note_release_debt(pid, "kill_unconfirmed");
        register_capture_pid(pid);
        retry_release_debt(handle_, dir_, ctx_);
        EXPECT_FALSE(handle_->release_debt());
        // The debt's id leaves the registry (the test's other child stays
        // listed: every running child is).
        EXPECT_EQ(std::ranges::count(registered_capture_pids(), pid), 0);
        EXPECT_TRUE(c->running() && !c->try_wait());
        c->kill_and_wait();
    }
}

}  // namespace
}  // namespace plenwarth
