/*
 * Checks when the tick scheduler starts, skips, collects and abandons its two kinds of background
 * tick, full and retrieval, and when the retrieval tick writes its log line. The scheduler cases
 * pass rounds by hand into the scheduler with fake tick bodies and a manual clock, so periods and
 * waits pass only when a test advances that clock. The bodies run on other threads in real time,
 * so a test polls for their effects before it checks counts or moves on. A body blocks until it is
 * released or obeys a stop, which lets a case hold a tick in flight across many rounds. The last
 * case needs no scheduler and calls the retrieval tick directly.
 */
#include "packvideo/dezizidado/ticks.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "packvideo/cloud/context.hpp"
#include "packvideo/cloud/tick.hpp"
#include "packvideo/dezizidado/handle.hpp"
#include "support/core/log_capture.hpp"
#include "support/core/loop_test_util.hpp"

namespace plenwarth {
namespace {

using namespace std::chrono_literals;
using test::eventually;

// The station's context maker: the round's own cloud section and brand.
std::shared_ptr<const PvCloudContext> make_context(const CloudSection& cloud,
                                                   const std::optional<std::string>& brand) {
    return std::make_shared<const PvCloudContext>(PvCloudContext::create(cloud, brand));
}

// Tick bodies that record their starts and run until the test lets them end
// (or, when they obey, until their stop is requested). Bounded in real time.
// The bodies share the state, so a task let go may outlive the fake.
class FakeTicks {
public:
    // The values double as indexes into State::started, so Full must stay 0 and Retrieval 1, and a
    // third kind needs a larger array.
    enum Kind { Full, Retrieval };

    TickBodies bodies() { return {.full = body(Full), .retrieval = body(Retrieval)}; }
    int started(Kind k) {
        std::lock_guard lock(s_->mutex);
        return s_->started[k];
    }
    int running() {
        std::lock_guard lock(s_->mutex);
        return s_->running;
    }
    std::vector<std::string> orgs() {
        std::lock_guard lock(s_->mutex);
        return s_->orgs;
    }
    // The thread of every start, with its name.
    std::vector<std::pair<std::thread::id, std::string>> threads() {
        std::lock_guard lock(s_->mutex);
        return s_->threads;
    }
    // Ends every body that runs now or later.
    void release() {
        // The flag stays set, so a body that starts after this call returns at once. Cases use
        // that to let later ticks run through without holding them.
        std::lock_guard lock(s_->mutex);
        s_->release = true;
        s_->cv.notify_all();
    }
    void set_obey_stop(bool on) {
        std::lock_guard lock(s_->mutex);
        s_->obey_stop = on;
    }
    void set_throw(bool on) {
        std::lock_guard lock(s_->mutex);
        s_->throw_it = on;
    }
    ~FakeTicks() { release(); }

private:
    // Everything here is guarded by the mutex. Each body holds its own shared_ptr to it, so it
    // stays valid for a body that is still running after the fake is gone.
    struct State {
        std::mutex mutex;
        std::condition_variable cv;
        int started[2] = {0, 0};
        int running = 0;
        bool release = false;
        bool obey_stop = true;
        bool throw_it = false;
        std::vector<std::string> orgs;
        std::vector<std::pair<std::thread::id, std::string>> threads;
    };

    TickBody body(Kind k) {
        return [s = s_, k](const PvCloudContext& sync, const DeziZidadoSection&,
                           const std::shared_ptr<DeziZidadoHandle>&, std::stop_token stop) {
            // The lock is held for the whole body except while waiting on the condition variable,
            // so a reader sees the start count, the running count, the org and the thread of one
            // start together.
            std::unique_lock lock(s->mutex);
            ++s->started[k];
            ++s->running;
            // Joins both ids the body was given, for example "org-1/hub-9", so a test can tell
            // that the context was built from the round's own section.
            s->orgs.push_back(sync.org_id() + "/" + sync.hub_id);
            // Linux limits a thread name to 16 bytes with its terminator, so this buffer holds any
            // name whole.
            char name[16] = {};
            pthread_getname_np(pthread_self(), name, sizeof name);
            s->threads.emplace_back(std::this_thread::get_id(), name);
            // Real time on purpose: the manual clock may stand still, and a body nobody releases
            // must still end after 30 s.
            const auto limit = std::chrono::steady_clock::now() + 30s;
            // A stop request does not notify this condition variable, so the wait is cut into 5 ms
            // slices to notice it. A release wakes the body directly.
            while (!s->release && !(s->obey_stop && stop.stop_requested()) &&
                   std::chrono::steady_clock::now() < limit)
                s->cv.wait_for(lock, 5ms);
            // Falls before the throw, so the count is right for failing bodies too. A count of 0
            // means the body is about to leave, not that the scheduler already sees its task as
            // finished; tests that need the latter keep polling.
            --s->running;
            if (s->throw_it) throw std::runtime_error("boom");
        };
    }

    std::shared_ptr<State> s_ = std::make_shared<State>();
};

class Ticks : public ::testing::Test {
protected:
    // Tick tasks let go during a case end before the program does.
    void TearDown() override {
        // Must come before the join: a body that ignores its stop could otherwise run for up to 30
        // s, longer than the 20 s allowed below.
        fake_.release();
        EXPECT_TRUE(join_released_tasks(std::chrono::seconds{20}));
    }
    Ticks() {
        // These ids reappear in the expected "org-1/hub-9". The brand stays empty and the handle
        // null in every round.
        cloud_.organization_id = "org-1";
        cloud_.hub_row_id = "hub-9";
    }
    TickRound round(bool ready = true) {
        return TickRound{ready, cloud_, brand_, section_, handle_};
    }
    // Rounds that are not ready only collect; runs them until the tasks of
    // the finished bodies are gone.
    void collect_all(TickScheduler& s) {
        // Callers release the bodies first, so that the tasks can end. Polling is needed because a
        // task may still be finishing just after its body has returned.
        ASSERT_TRUE(eventually([&] {
            s.full_tick_step(round(false));
            s.retrieval_tick_step(round(false));
            return !s.has_full_tick() && !s.has_retrieval_tick();
        }));
    }

    // Cases that loop over several schedulers do not rewind it. That is harmless, since a new
    // scheduler starts a tick in its first ready round whatever the time is.
    std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
    CloudSection cloud_;
    std::optional<std::string> brand_;
    DeziZidadoSection section_;
    std::shared_ptr<DeziZidadoHandle> handle_;  // the fake bodies never touch it
    FakeTicks fake_;
    test::LogCapture log_;
};

// These texts must match the scheduler's messages character for character. In order they say: the
// previous full tick is unfinished, so this round is skipped; a retrieval tick is unfinished, so
// the full tick is skipped; the tick did not exit within 3 seconds at shutdown.
constexpr std::string_view kFullBusy = "上一轮云同步 tick 尚未完成，本轮跳过（不堆积）";
constexpr std::string_view kRetrievalBusy = "取回 tick 尚未完成，本轮全量 tick 跳过（防双领取）";
constexpr std::string_view kSlowAbort = "停机时云同步 tick 3 秒内未退出";

TEST_F(Ticks, FirstReadyRoundStartsAtOnceWithAFreshWorkerOfTheRound) {
    struct Case {
        const char* name;
        bool gate_open;
    };
    for (const auto& c :
         {Case{"gate open: full tick", true}, Case{"gate closed: retrieval", false}}) {
        SCOPED_TRACE(c.name);
        // A fake per case starts its counts at zero. TearDown releases only the fixture's fake, so
        // this one is released at the end of the loop body.
        FakeTicks fake;
        TickScheduler s(clock_, fake.bodies(), make_context);
        if (c.gate_open)
            s.full_tick_step(round());
        else
            s.retrieval_tick_step(round());
        ASSERT_TRUE(eventually([&] { return fake.running() == 1; }));
        EXPECT_EQ(fake.started(FakeTicks::Full), c.gate_open ? 1 : 0);
        EXPECT_EQ(fake.started(FakeTicks::Retrieval), c.gate_open ? 0 : 1);
        EXPECT_EQ(fake.orgs(), std::vector<std::string>{"org-1/hub-9"});
        fake.release();
    }
}

TEST_F(Ticks, NothingStartsWhileNotReady) {
    TickScheduler s(clock_, fake_.bodies(), make_context);
    // Eight rounds 30 s apart cover several periods, so a start that was merely postponed would
    // show as well.
    for (int i = 0; i < 8; ++i) {
        s.full_tick_step(round(false));
        s.retrieval_tick_step(round(false));
        clock_->advance(30s);
    }
    EXPECT_FALSE(s.has_full_tick());
    EXPECT_FALSE(s.has_retrieval_tick());
    EXPECT_EQ(fake_.started(FakeTicks::Full) + fake_.started(FakeTicks::Retrieval), 0);
}

TEST_F(Ticks, ABusyFullTickIsSkippedOncePerPeriodAndNeverDoubled) {
    TickScheduler s(clock_, fake_.bodies(), make_context);
    // Rounds every 5 s for 65 s with the first tick still running.
    for (int t = 0; t <= 65; t += 5) {
        s.full_tick_step(round());
        clock_->advance(5s);
    }
    ASSERT_TRUE(eventually([&] { return fake_.running() == 1; }));
    EXPECT_EQ(fake_.started(FakeTicks::Full), 1);
    // Due at 30 and 60: one skip line each.
    EXPECT_EQ(log_.count(kFullBusy), 2u);
    EXPECT_EQ(log_.count(kRetrievalBusy), 0u);
    fake_.release();
    collect_all(s);
    // The skip at 60 was stamped: the next start comes at 90, not in the next round.
    s.full_tick_step(round());  // at 70
    EXPECT_FALSE(s.has_full_tick());
    clock_->advance(20s);  // at 90
    s.full_tick_step(round());
    ASSERT_TRUE(eventually([&] { return fake_.started(FakeTicks::Full) == 2; }));
}

TEST_F(Ticks, AFullTickWaitsForARunningRetrievalAndIsTriedAPeriodLater) {
    TickScheduler s(clock_, fake_.bodies(), make_context);
    s.retrieval_tick_step(round());  // gate closed at 0
    ASSERT_TRUE(eventually([&] { return fake_.running() == 1; }));
    clock_->advance(5s);
    // The skip counts as this period's attempt: it is stamped at 5, so the next try is due at 5 +
    // 30 = 35, even though the retrieval tick ends long before that.
    s.full_tick_step(round());  // the gate opens at 5: the due full tick is skipped
    EXPECT_EQ(log_.count(kRetrievalBusy), 1u);
    EXPECT_FALSE(s.has_full_tick());
    fake_.release();
    ASSERT_TRUE(eventually([&] { return fake_.running() == 0; }));
    for (int t = 10; t < 35; t += 5) {
        clock_->advance(5s);
        s.full_tick_step(round());  // collects the retrieval tick; not due before 35
        EXPECT_FALSE(s.has_full_tick());
    }
    EXPECT_FALSE(s.has_retrieval_tick());
    clock_->advance(5s);  // at 35
    s.full_tick_step(round());
    ASSERT_TRUE(eventually([&] { return fake_.started(FakeTicks::Full) == 1; }));
    // Still only the first start, as no retrieval step was made after the gate opened.
    EXPECT_EQ(fake_.started(FakeTicks::Retrieval), 1);
}

TEST_F(Ticks, ARetrievalTickIsStampedOnlyWhenItStarts) {
    TickScheduler s(clock_, fake_.bodies(), make_context);
    s.retrieval_tick_step(round());  // starts at 0
    ASSERT_TRUE(eventually([&] { return fake_.running() == 1; }));
    clock_->advance(35s);
    s.retrieval_tick_step(round());  // due but still running: no start, no stamp, no line
    EXPECT_EQ(fake_.started(FakeTicks::Retrieval), 1);
    EXPECT_TRUE(log_.lines().empty());
    fake_.release();
    ASSERT_TRUE(eventually([&] { return fake_.running() == 0; }));
    clock_->advance(5s);  // 40 s after the start: the next one starts at once
    // Repeated because the first round may still find the old task unfinished. Had the skip at 35
    // been stamped, the next start would be due at 65, and with the clock standing at 40 this
    // would never succeed. Extra rounds after the start do nothing, as the next one is due at 70.
    ASSERT_TRUE(eventually([&] {
        s.retrieval_tick_step(round());
        return fake_.started(FakeTicks::Retrieval) == 2;
    }));
    // Once started, the period runs from that start.
    collect_all(s);
    // 40 + 29 = 69 is one second short of the period; the next advance reaches 70 exactly, which
    // already counts as due.
    clock_->advance(29s);
    s.retrieval_tick_step(round());
    EXPECT_FALSE(s.has_retrieval_tick());
    clock_->advance(1s);
    s.retrieval_tick_step(round());
    EXPECT_TRUE(s.has_retrieval_tick());
    ASSERT_TRUE(eventually([&] { return fake_.started(FakeTicks::Retrieval) == 3; }));
}

TEST_F(Ticks, TheGateClosingAbortsARunningFullTick) {
    enum class Body { ObeysStop, EndsWithinTheWait, OutlivesTheWait };
    struct Case {
        const char* name;
        Body body;
    };
    const Case cases[] = {
        {"ends at the stop request", Body::ObeysStop},
        {"ends within the 3 s", Body::EndsWithinTheWait},
        {"outlives the 3 s", Body::OutlivesTheWait},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture log;
        FakeTicks fake;
        fake.set_obey_stop(c.body == Body::ObeysStop);
        TickScheduler s(clock_, fake.bodies(), make_context);
        s.full_tick_step(round());
        ASSERT_TRUE(eventually([&] { return fake.running() == 1; }));
        // Runs on its own thread because the call blocks on the manual clock, which only this
        // thread advances. The scheduler is not touched here until the future is ready.
        auto end = std::async(std::launch::async, [&] { s.full_tick_end(); });
        if (c.body == Body::EndsWithinTheWait) {
            // The wait runs on the clock: 2 s of it do not end the wait.
            EXPECT_EQ(end.wait_for(50ms), std::future_status::timeout);
            clock_->advance(2s);
            EXPECT_EQ(end.wait_for(50ms), std::future_status::timeout);
            fake.release();
        } else if (c.body == Body::OutlivesTheWait) {
            // Second by second until the wait gives up: never before 3 s.
            int seconds = 0;
            // The 20 ms of real time give the waiting thread a chance to notice each advance.
            // Advances made before its wait began do not count towards the 3 s, so the total may
            // exceed 3 but cannot be less. The cap of 100 ends the loop if the wait never gives
            // up.
            while (seconds < 100 && end.wait_for(20ms) != std::future_status::ready) {
                clock_->advance(1s);
                ++seconds;
            }
            EXPECT_GE(seconds, 3);
        }
        ASSERT_EQ(end.wait_for(20s), std::future_status::ready);
        EXPECT_FALSE(s.has_full_tick());
        EXPECT_EQ(log.count(kSlowAbort), c.body == Body::OutlivesTheWait ? 1u : 0u);
        EXPECT_EQ(log.count("tick 任务 panic"), 0u);
        // The gate-off path goes on in the same round: a due retrieval tick
        // starts (beside a full tick that outlived its wait).
        s.retrieval_tick_step(round());
        ASSERT_TRUE(eventually([&] { return fake.started(FakeTicks::Retrieval) == 1; }));
        fake.release();
    }
}

TEST_F(Ticks, AnAbnormalEndIsLoggedWhenCollectedAndTheScheduleGoesOn) {
    fake_.set_throw(true);
    TickScheduler s(clock_, fake_.bodies(), make_context);
    // The full tick goes first: a running retrieval tick would make it skip, while a running full
    // tick does not hold back a retrieval step.
    s.full_tick_step(round());
    s.retrieval_tick_step(round());  // the scheduler does not stop the test from mixing kinds
    ASSERT_TRUE(eventually([&] { return fake_.running() == 2; }));
    fake_.release();
    collect_all(s);
    EXPECT_EQ(log_.count(
                  "error dezizidado: 云同步 tick 任务 panic/被取消（panic: boom），下一轮照常调度"),
              1u);
    EXPECT_EQ(
        log_.count("error dezizidado: 取回 tick 任务 panic/被取消（panic: boom），下一轮照常调度"),
        1u);
    // The bodies still throw, but a failed tick keeps its normal period: the next start comes 30 s
    // after the failed one, neither sooner nor never.
    clock_->advance(30s);
    s.full_tick_step(round());
    ASSERT_TRUE(eventually([&] { return fake_.started(FakeTicks::Full) == 2; }));
}

TEST_F(Ticks, AFinishedFullTickIsDroppedUnreadWhenTheGateCloses) {
    fake_.set_throw(true);
    TickScheduler s(clock_, fake_.bodies(), make_context);
    s.full_tick_step(round());
    ASSERT_TRUE(eventually([&] { return fake_.running() == 1; }));
    fake_.release();
    ASSERT_TRUE(eventually([&] { return fake_.running() == 0; }));
    // Unlike a collecting round, which logs the exception, this call discards the task together
    // with its result, so the "boom" leaves no line.
    s.full_tick_end();
    EXPECT_FALSE(s.has_full_tick());
    EXPECT_EQ(log_.count("tick 任务 panic"), 0u);
}

TEST_F(Ticks, TicksOfSuccessiveTurnsRunOnOneThreadOfTheScheduler) {
    fake_.release();  // every body returns at once
    TickScheduler s(clock_, fake_.bodies(), make_context);
    // Full and retrieval ticks in turn, as the gate opens and closes, each
    // collected before the next one is due.
    for (int turn = 0; turn < 6; ++turn) {
        SCOPED_TRACE(turn);
        // Turns 2 and 5 are retrieval ticks, the others full ones: F F R F F R. With 30 s added
        // per turn, each kind is always due again when its turn comes.
        if (turn % 3 == 2) {
            s.full_tick_end();
            s.retrieval_tick_step(round());
        } else {
            s.full_tick_step(round());
        }
        ASSERT_TRUE(eventually([&] {
            return fake_.started(FakeTicks::Full) + fake_.started(FakeTicks::Retrieval) == turn + 1;
        }));
        // The task must be gone before the next turn, or that turn could be skipped or need a
        // second thread beside the first, as when both kinds run at once.
        collect_all(s);
        clock_->advance(30s);
    }
    const auto threads = fake_.threads();
    ASSERT_EQ(threads.size(), 6u);
    EXPECT_NE(threads[0].first, std::this_thread::get_id());
    EXPECT_EQ(threads[0].second, "pv_cloud_tick");
    // Compares id and name together, so both kinds must have shared the one named thread.
    for (const auto& t : threads) EXPECT_EQ(t, threads[0]);
    EXPECT_EQ(log_.count("tick 任务 panic"), 0u);
}

TEST_F(Ticks, TheSchedulersEndAsksARunningTickToStopWithoutWaitingForIt) {
    struct Case {
        const char* name;
        bool obeys_stop;
    };
    for (const auto& c : {Case{"obeys the stop", true}, Case{"ignores the stop", false}}) {
        SCOPED_TRACE(c.name);
        FakeTicks fake;
        fake.set_obey_stop(c.obeys_stop);
        // Held by pointer so that the destructor can be run at a chosen moment and timed from
        // outside.
        auto s = std::make_unique<TickScheduler>(clock_, fake.bodies(), make_context);
        s->full_tick_step(round());
        ASSERT_TRUE(eventually([&] { return fake.running() == 1; }));
        auto end = std::async(std::launch::async, [&] { s.reset(); });
        // The 10 s stay well below the 30 s after which a body ends by itself, so a destructor
        // that waited for the stubborn body would miss this deadline.
        ASSERT_EQ(end.wait_for(10s), std::future_status::ready);
        if (c.obeys_stop) {
            ASSERT_TRUE(eventually([&] { return fake.running() == 0; }));
        } else {
            // The body is still running after the scheduler is gone, which shows that its end was
            // not waited for.
            EXPECT_EQ(fake.running(), 1);
            fake.release();
        }
        EXPECT_TRUE(join_released_tasks(std::chrono::seconds{20}));
        EXPECT_EQ(fake.running(), 0);
    }
}

TEST(RetrievalTick, TheChainLineOncePerCameraStatusCount) {
    // The last logged count outlives a single call and is not tied to the handle made below, so it
    // is cleared to make the first step log whatever ran before.
    reset_retrieval_line_for_testing();
    test::LogCapture log;
    CloudSection cloud;
    cloud.organization_id = "org-1";
    cloud.hub_row_id = "hub-9";
    const auto sync = PvCloudContext::create(cloud, std::nullopt);
    // The first context was built before this reset and keeps "hub-9"; only the second one lacks
    // the row id.
    cloud.hub_row_id.reset();
    const auto sync_without_row = PvCloudContext::create(cloud, std::nullopt);
    const DeziZidadoSection section;
    auto handle = DeziZidadoHandle::create();
    auto statuses = [&](int n) {
        std::vector<CameraRuntimeStatus> list(n);
        for (int i = 0; i < n; ++i) list[i].local_key = "cam" + std::to_string(i);
        handle->set_camera_statuses(list);
    };
    struct Step {
        int cameras;
        const PvCloudContext* sync;
        const char* line;  // nullptr: no line
    };
    // The line appears when the count differs from the last one logged, not when it is new: the
    // final 2 is logged again because 0 came between. A count of 0 is logged like any other. Four
    // of the seven steps give a line.
    const Step steps[] = {
        {2, &sync, "camera_statuses=2"},
        {2, &sync, nullptr},
        {2, &sync_without_row, nullptr},  // the count alone decides
        {3, &sync_without_row, "camera_statuses=3"},
        {0, &sync, "camera_statuses=0"},
        {0, &sync, nullptr},
        {2, &sync, "camera_statuses=2"},
    };
    std::vector<std::string> expected;
    for (const auto& step : steps) {
        statuses(step.cameras);
        tick_retrieval(*step.sync, section, handle, {});
        // The row id field stays in the line when the context has none, with nothing after the
        // equals sign, as in the step with three cameras.
        if (step.line)
            expected.push_back(
                std::string("info pv-chain step=retrieval_tick org_id=org-1 hub_row_id=") +
                (step.sync == &sync ? "hub-9" : "") + " " + step.line +
                " result=ok reason_code=ok");
    }
    // Comparing the whole list in order also catches a surplus line from a step that should be
    // silent.
    EXPECT_EQ(log.matching("step=retrieval_tick"), expected);
}

}  // namespace
}  // namespace plenwarth
