// The download lane on a real Asio runtime with a manual clock: downloads are
// test coroutines that record their start and, when gated, wait for the test.
#include "packvideo/cloud/b3_lane.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <condition_variable>
#include <stdexcept>
#include <thread>

#include "base/async_wait.hpp"
#include "base/fmt_format.hpp"
#include "support/core/log_capture.hpp"
#include "support/core/loop_test_util.hpp"

namespace plenwarth {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Sessions differ in their id alone, which is the key the tests use to follow a download through
// started_, gates_, throw_ids_ and reports_.
ClaimedSession claim(std::string id) {
    ClaimedSession s;
    s.session_id = std::move(id);
    s.mode = "download";
    return s;
}

// Coroutines run on thread_, the one thread that runs ctx_, while the test body runs on its own;
// mu_ and cv_ carry the probe's records between the two. The callbacks in work_ capture `this`, so
// no task may still run once members start to be destroyed.
class B3Lane : public ::testing::Test {
protected:
    B3Lane() {
        // The lane has to contain a download's exception itself. One that escapes the worker
        // coroutine arrives in this completion handler and fails the test.
        work_.spawn = [this](asio::awaitable<void> task) {
            asio::co_spawn(ctx_, std::move(task), [](std::exception_ptr e) {
                if (e) ADD_FAILURE() << "a worker threw";
            });
        };
        work_.download_one = [this](ClaimedSession s) -> asio::awaitable<void> {
            const std::string id = s.session_id;
            // A shared copy, so the gate outlives the lock below and any later replacement of its
            // entry in gates_.
            std::shared_ptr<Notify> gate;
            bool throws = false;
            {
                std::lock_guard lock(mu_);
                started_.push_back(id);
                // Raised on entry and lowered after the gate, so a maximum above 1 would prove
                // that two downloads overlapped.
                max_running_ = std::max(max_running_, ++running_);
                if (auto it = gates_.find(id); it != gates_.end()) gate = it->second;
                throws = throw_ids_.contains(id);
            }
            cv_.notify_all();
            // The wait comes after mu_ is released. Held across the suspension, the lock would
            // block gate(), started() and until() on the test thread.
            if (gate) co_await async_wait(*gate);
            {
                std::lock_guard lock(mu_);
                --running_;
                ++finished_;
            }
            cv_.notify_all();
            // finished_ has already been counted, so a throwing download still satisfies a wait on
            // it. The throw skips the unmark below and leaves releasing the id to the lane.
            if (throws) throw std::runtime_error("boom");
            // Runs after finished_ has risen, so a test that saw the count must still wait for
            // lane_idle() before it looks at the active marks.
            handle_->b3_unmark(id);
        };
        // The strings are taken by value because an awaitable's body starts only when awaited,
        // when a referenced argument could be gone.
        work_.report_failed = [this](std::string id, std::string error) -> asio::awaitable<void> {
            {
                std::lock_guard lock(mu_);
                reports_.emplace_back(std::move(id), std::move(error));
            }
            cv_.notify_all();
            co_return;
        };
    }
    ~B3Lane() override {
        guard_.reset();
        // stop() makes run() return even while a download is suspended on its gate, so a test that
        // failed early cannot hang the join. Joining here is required: destroying a joinable
        // std::thread terminates the program.
        ctx_.stop();
        thread_.join();
    }

    // Call it before the hand-over, because a download looks for its gate once, when it starts.
    std::shared_ptr<Notify> gate(const std::string& id) {
        std::lock_guard lock(mu_);
        return gates_[id] = std::make_shared<Notify>();
    }
    // Waits (bounded) until `pred` holds under the probe's lock.
    bool until(const std::function<bool()>& pred) {
        // `pred` runs with mu_ held and reads the members directly; calling started() or gate() in
        // it would lock the same mutex twice. The bound of 20 s is real time, not the manual
        // clock's.
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, 20s, pred);
    }
    std::vector<std::string> started() {
        std::lock_guard lock(mu_);
        return started_;
    }
    // Lets the runtime finish what it is running now.
    void drain() { asio::post(ctx_, asio::use_future).get(); }
    // Blocks the test thread until the coroutine ends on thread_, so calling it from a coroutine
    // on ctx_ would deadlock. The default token can never report a stop.
    bool watchdog(std::stop_token stop = {}) {
        return asio::co_spawn(ctx_, b3_download_watchdog(handle_, work_, std::move(stop)),
                              asio::use_future)
            .get();
    }
    bool lane_idle() {
        return test::eventually([&] {
            return !handle_->b3_download_worker_flag() && handle_->b3_download_queue_len() == 0;
        });
    }

    asio::io_context ctx_;
    // Keeps run() from returning while no task is queued. It must be declared before thread_,
    // which calls run() as soon as it is constructed.
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_{
        asio::make_work_guard(ctx_)};
    // Starts before the members below are constructed, which works because the fixture's
    // constructor only stores callbacks and spawns nothing.
    std::thread thread_{[this] { ctx_.run(); }};
    std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
    // The callbacks read this member when they run, not when they are set up, so WatchdogTable can
    // put in a fresh handle for each row.
    std::shared_ptr<DeziZidadoHandle> handle_ = DeziZidadoHandle::create(clock_);
    B3LaneWork work_;

    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::string> started_;  // guarded by mu_, as below
    int running_ = 0;
    int max_running_ = 0;
    int finished_ = 0;
    std::map<std::string, std::shared_ptr<Notify>> gates_;
    std::set<std::string> throw_ids_;
    std::vector<std::pair<std::string, std::string>> reports_;
};

TEST_F(B3Lane, HandOversRunInOrderOneAtATime) {
    auto a = gate("a");
    b3_hand_over_download(handle_, claim("a"), work_);
    // With "a" held inside its gated call the lane stands still, so the checks below do not race
    // with the worker.
    ASSERT_TRUE(until([&] { return started_.size() == 1; }));
    b3_hand_over_download(handle_, claim("b"), work_);
    b3_hand_over_download(handle_, claim("c"), work_);
    EXPECT_TRUE(b3_download_lane_busy(*handle_));
    EXPECT_EQ(handle_->b3_download_current(), "a");
    EXPECT_TRUE(handle_->b3_is_active("b"));  // queued
    // "b" and "c" have no gate, so this one notify lets all three finish.
    a->notify();
    ASSERT_TRUE(until([&] { return finished_ == 3; }));
    EXPECT_EQ(started(), (std::vector<std::string>{"a", "b", "c"}));
    ASSERT_TRUE(lane_idle());
    EXPECT_FALSE(b3_download_lane_busy(*handle_));
    EXPECT_EQ(handle_->b3_active_count(), 0u);
    EXPECT_EQ(handle_->b3_download_current(), std::nullopt);
    EXPECT_FALSE(handle_->b3_is_active("c"));
    EXPECT_EQ(max_running_, 1);
}

TEST_F(B3Lane, RacingHandOversStartOneWorker) {
    constexpr int kThreads = 8, kEach = 25;
    std::atomic<bool> go{false};
    {
        // The jthreads join at the end of this scope, so all 200 hand-overs (8 threads with 25
        // each) have been made before the wait below.
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                while (!go.load()) std::this_thread::yield();
                for (int i = 0; i < kEach; ++i)
                    b3_hand_over_download(handle_, claim(fmt::format("t{}-{}", t, i)), work_);
            });
        // Releases the spinning threads together, so that many hand-overs meet a lane that has no
        // worker yet.
        go = true;
    }
    ASSERT_TRUE(until([&] { return finished_ == kThreads * kEach; }));
    ASSERT_TRUE(lane_idle());
    auto all = started();
    std::sort(all.begin(), all.end());
    // The ids t0-0 to t7-24 are all different, so equal neighbours after sorting can only mean a
    // repeated run.
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "a download ran twice";
    EXPECT_EQ(all.size(), std::size_t{kThreads * kEach});
    EXPECT_EQ(max_running_, 1);
    EXPECT_EQ(handle_->b3_active_count(), 0u);
}

TEST_F(B3Lane, ARecordAlreadyActiveIsDroppedSilently) {
    ASSERT_TRUE(handle_->b3_try_mark("dup"));  // a stream session holds it
    b3_hand_over_download(handle_, claim("dup"), work_);
    // Serves as a marker: the lane keeps its order, so once "next" has finished, a "dup" queued
    // ahead of it would already stand in started_.
    b3_hand_over_download(handle_, claim("next"), work_);
    ASSERT_TRUE(until([&] { return finished_ == 1; }));
    EXPECT_EQ(started(), std::vector<std::string>{"next"});
    // Dropping the hand-over must not release the mark, which belongs to the other session.
    EXPECT_TRUE(handle_->b3_is_active("dup"));
    EXPECT_TRUE(reports_.empty());
}

TEST_F(B3Lane, WaitsForASlotInThreeSecondSteps) {
    // Six marks held elsewhere leave no slot. Releasing x0 further down is enough to let "d"
    // start.
    for (int i = 0; i < 6; ++i) handle_->b3_try_mark(fmt::format("x{}", i));
    b3_hand_over_download(handle_, claim("d"), work_);
    // The clock may move only once the worker sleeps on it; a sleep begun after the advance would
    // count its 3 s from the new time.
    ASSERT_TRUE(test::parked(*clock_));
    EXPECT_EQ(clock_->next_deadline(), clock_->mono() + 3s);
    clock_->advance(3s);
    ASSERT_TRUE(test::parked(*clock_));
    EXPECT_TRUE(started().empty());
    // Waiting for a slot keeps the stamp fresh: no stall however long.
    for (int i = 0; i < 400; ++i) {
        clock_->advance(3s);
        ASSERT_TRUE(test::parked(*clock_));
    }
    // By now 401 steps of 3 s, or 1203 s, have passed, well over the 900 s after which an
    // untouched stamp counts as stalled.
    EXPECT_FALSE(watchdog());
    handle_->b3_unmark("x0");
    // The freed slot is noticed at the end of the current step, so the clock has to move once
    // more.
    clock_->advance(3s);
    ASSERT_TRUE(until([&] { return finished_ == 1; }));
    EXPECT_EQ(started(), std::vector<std::string>{"d"});
}

TEST_F(B3Lane, AThrowingDownloadIsIsolated) {
    test::LogCapture log;
    throw_ids_.insert("t");
    b3_hand_over_download(handle_, claim("t"), work_);
    b3_hand_over_download(handle_, claim("n"), work_);
    ASSERT_TRUE(until([&] { return finished_ == 2; }));
    ASSERT_TRUE(lane_idle());
    EXPECT_EQ(started(), (std::vector<std::string>{"t", "n"}));
    // The report carries the lane's fixed text, not the exception's "boom".
    EXPECT_EQ(
        reports_,
        (std::vector<std::pair<std::string, std::string>>{{"t", std::string(kB3LaneGaveUp)}}));
    EXPECT_FALSE(handle_->b3_is_active("t"));
    EXPECT_EQ(
        log.count(
            "dezizidado: download 组包任务 panic 已隔离（session t），按失败收口、worker 继续"),
        1u);
}

// The watchdog's decision over the lane state, one fresh handle per row.
TEST_F(B3Lane, WatchdogTable) {
    struct Case {
        const char* why;
        bool flag;
        bool queued;
        bool current;
        // None means the lane was never stamped, which differs from an old stamp.
        std::optional<std::chrono::seconds> stamp_age;
        bool fires;
        bool stopped = false;  // the round's stop requested: no report
    };
    // A hit needs the worker flag, something queued or current, and a stamp that is missing or
    // older than 900 s: an age of exactly 900 s passes and 901 s fires. A requested stop
    // suppresses the report, not the takeover.
    const Case cases[] = {
        {"flag clear", false, true, true, std::nullopt, false},
        {"flag set, nothing to do, old stamp", true, false, false, 100000s, false},
        {"current download, 900 s", true, false, true, 900s, false},
        {"current download, 901 s", true, false, true, 901s, true},
        {"current download, 901 s, the round stopped", true, false, true, 901s, true, true},
        {"queued, no stamp yet", true, true, false, std::nullopt, true},
        {"queued, fresh stamp", true, true, false, 5s, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        handle_ = DeziZidadoHandle::create(clock_);
        {
            std::lock_guard lock(mu_);
            started_.clear();
            reports_.clear();
            finished_ = 0;
        }
        // The state is set by hand and no worker is spawned, so the lane looks like one whose
        // worker never comes back.
        if (c.flag) handle_->b3_download_raise_worker();
        if (c.queued) {
            handle_->b3_queue_mark("q");
            handle_->b3_push_download(claim("q"));
        }
        if (c.current) {
            handle_->b3_try_mark("cur");
            handle_->b3_download_set_current("cur");
        }
        if (c.stamp_age) {
            handle_->b3_download_stamp();
            clock_->advance(*c.stamp_age);
        }
        const auto gen = handle_->b3_lane_generation();
        test::LogCapture log;
        std::stop_source stop;
        if (c.stopped) stop.request_stop();
        EXPECT_EQ(watchdog(stop.get_token()), c.fires);
        EXPECT_EQ(log.count("dezizidado: download 组包通道假死看门狗命中"), c.fires ? 1u : 0u);
        // A round without a hit must change nothing. The row ends here because a flag raised by
        // hand has no worker to lower it, so lane_idle() would not come true.
        if (!c.fires) {
            EXPECT_EQ(handle_->b3_lane_generation(), gen);
            EXPECT_EQ(handle_->b3_download_worker_flag(), c.flag);
            continue;
        }
        EXPECT_EQ(handle_->b3_lane_generation(), gen + 1);
        if (c.current) {
            if (c.stopped)
                EXPECT_TRUE(reports_.empty());
            else
                EXPECT_EQ(reports_, (std::vector<std::pair<std::string, std::string>>{
                                        {"cur", std::string(kB3LaneGaveUp)}}));
            // The mark is released even when the stop suppressed the report; otherwise the id
            // would stay active for good.
            EXPECT_FALSE(handle_->b3_is_active("cur"));
        }
        if (c.queued) {
            // A new worker took the queue over.
            ASSERT_TRUE(until([&] { return finished_ == 1; }));
            EXPECT_EQ(started(), std::vector<std::string>{"q"});
        }
        ASSERT_TRUE(lane_idle());
        EXPECT_EQ(handle_->b3_download_current(), std::nullopt);
        // Holds for the row that began without a stamp too, so the takeover leaves one behind.
        ASSERT_TRUE(handle_->b3_download_stamped_at());
    }
}

// A worker replaced by the watchdog ends after the call it was in: it takes
// nothing more from the queue and leaves the new worker's current download.
TEST_F(B3Lane, AReplacedWorkerLeavesTheLaneToItsSuccessor) {
    auto a = gate("a");
    // "a" plays the stalled call, and this second gate holds the successor in place while the old
    // worker ends.
    auto b = gate("b");
    b3_hand_over_download(handle_, claim("a"), work_);
    b3_hand_over_download(handle_, claim("b"), work_);
    b3_hand_over_download(handle_, claim("c"), work_);
    ASSERT_TRUE(until([&] { return started_.size() == 1; }));
    clock_->advance(901s);
    EXPECT_TRUE(watchdog());
    ASSERT_TRUE(until([&] { return started_.size() == 2; }));  // the successor runs b
    EXPECT_EQ(
        reports_,
        (std::vector<std::pair<std::string, std::string>>{{"a", std::string(kB3LaneGaveUp)}}));
    a->notify();  // the stalled call returns at last
    ASSERT_TRUE(until([&] { return finished_ == 1; }));
    // finished_ rises while the old worker's coroutine is still running. The posted task runs
    // behind it on the same thread, so a wrongly taken "c" would show in the next check.
    drain();
    EXPECT_EQ(started(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(handle_->b3_download_current(), "b");
    EXPECT_TRUE(handle_->b3_download_worker_flag());
    b->notify();
    ASSERT_TRUE(until([&] { return finished_ == 3; }));
    EXPECT_EQ(started(), (std::vector<std::string>{"a", "b", "c"}));
    ASSERT_TRUE(lane_idle());
    EXPECT_EQ(handle_->b3_active_count(), 0u);
}

}  // namespace
}  // namespace plenwarth
