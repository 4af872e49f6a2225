#include "base/async_wait.hpp"

#include <atomic>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <memory>
#include <mutex>

#include "base/elastic_pool.hpp"

namespace plenwarth {
namespace asio = boost::asio;

namespace {

enum class Woke { Signal, Cancelled };

// One wait of a coroutine: completed once, by the first of its sources (a
// wake-up, the clock, cancellation), on the coroutine's executor.
struct WaitOp : std::enable_shared_from_this<WaitOp> {
    std::mutex mutex;
    bool done = false;                  // guarded by mutex
    std::function<void(Woke)> handler;  // guarded by mutex

    void finish(Woke how) {
        std::function<void(Woke)> h;
        {
            std::lock_guard lock(mutex);
            if (done) return;
            done = true;
            h = std::move(handler);
        }
        if (h) h(how);
    }
};

// Suspends until `setup`'s sources (or cancellation) finish the op.
template <class Setup>
asio::awaitable<Woke> wait_op(Setup setup) {
    auto op = std::make_shared<WaitOp>();
    std::shared_ptr<void> keep;  // what setup made (clock handles), dropped after the wait
    Woke how = co_await asio::async_initiate<decltype(asio::use_awaitable), void(Woke)>(
        [&](auto handler) {
            auto h = std::make_shared<decltype(handler)>(std::move(handler));
            auto ex = asio::get_associated_executor(*h);
            auto slot = asio::get_associated_cancellation_slot(*h);
            {
                std::lock_guard lock(op->mutex);
                op->handler = [h, ex, slot](Woke w) mutable {
                    asio::post(ex, [h, slot, w]() mutable {
                        if (slot.is_connected()) slot.clear();
                        (*h)(w);
                    });
                };
            }
            if (slot.is_connected()) {
                std::weak_ptr<WaitOp> weak = op;
                slot.assign([weak](asio::cancellation_type) {
                    if (auto o = weak.lock()) o->finish(Woke::Cancelled);
                });
            }
            keep = setup([weak = std::weak_ptr<WaitOp>(op)] {
                if (auto o = weak.lock()) o->finish(Woke::Signal);
            });
        },
        asio::use_awaitable);
    keep.reset();
    co_return how;
}

ElasticPool& blocking_pool() {
    static auto* pool = new ElasticPool(2, 256);  // lives for the process
    return *pool;
}

}  // namespace

namespace detail {

void post_blocking(std::function<void()> job) { blocking_pool().post(std::move(job)); }

asio::awaitable<void> await_signal(std::function<void(std::function<void()>)> start) {
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [&](auto handler) {
            auto h = std::make_shared<decltype(handler)>(std::move(handler));
            auto ex = asio::get_associated_executor(*h);
            start([h, ex] { asio::post(ex, [h]() mutable { (*h)(); }); });
        },
        asio::use_awaitable);
}

}  // namespace detail

asio::awaitable<void> async_sleep(const Clock& clock, std::chrono::nanoseconds span) {
    const auto deadline = clock.mono() + span;
    // Each pass ends at the deadline (or early on a scaled clock's rounding) or on cancellation.
    while (clock.mono() < deadline) {
        auto how = co_await wait_op([&](std::function<void()> fire) -> std::shared_ptr<void> {
            return std::shared_ptr<ClockWait>(clock.at(deadline, std::move(fire)));
        });
        if (how == Woke::Cancelled) co_return;
    }
}

asio::awaitable<bool> async_wait(Notify& n, const Clock& clock, std::chrono::nanoseconds timeout) {
    const auto deadline = clock.mono() + timeout;
    for (;;) {
        if (n.try_take()) co_return true;
        if (clock.mono() >= deadline) co_return false;
        auto how = co_await wait_op([&](std::function<void()> fire) -> std::shared_ptr<void> {
            auto timer = std::shared_ptr<ClockWait>(clock.at(deadline, fire));
            if (!n.arm(fire)) fire();  // a wake-up is already stored
            return timer;
        });
        n.disarm();
        if (how == Woke::Cancelled) co_return false;  // the wake-up stays for the next wait
    }
}

asio::awaitable<bool> async_wait(Notify& n) {
    for (;;) {
        if (n.try_take()) co_return true;
        auto how = co_await wait_op([&](std::function<void()> fire) -> std::shared_ptr<void> {
            if (!n.arm(fire)) fire();
            return nullptr;
        });
        n.disarm();
        if (how == Woke::Cancelled) co_return false;  // the wake-up stays for the next wait
    }
}

}  // namespace plenwarth
