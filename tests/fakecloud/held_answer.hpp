#pragma once
// One answer of the fake cloud held back until the test lets it go: the
// station is then known to wait inside that request.
//
//   test::HeldAnswer held;
//   cloud.set_fault("POST /api/dim/measurements", held.fault());
//   auto call = std::async(std::launch::async, [&] { return flush_pass(...); });
//   ASSERT_TRUE(held.wait_entered());
//   ... // the station is inside its request
//   held.release();
#include <chrono>
#include <future>

#include "fakecloud/fake_cloud.hpp"

namespace plenwarth::test {

class HeldAnswer {
public:
    HeldAnswer() : released_(release_.get_future().share()) {}
    ~HeldAnswer() { release(); }
    HeldAnswer(const HeldAnswer&) = delete;
    HeldAnswer& operator=(const HeldAnswer&) = delete;

    // A fault for the next request of a route: it tells it arrived, then
    // holds its answer until release() (at most `limit`).
    Fault fault(std::chrono::milliseconds limit = std::chrono::seconds{20}) {
        Fault f;
        f.times = 1;
        f.before_answer = [this, released = released_, limit] {
            entered_.set_value();
            released.wait_for(limit);
        };
        return f;
    }

    // The same, but only that answer waits: the fake cloud serves other
    // connections meanwhile (the station may send more while it waits).
    Fault fault_serving_others(std::chrono::milliseconds limit = std::chrono::seconds{20}) {
        Fault f;
        f.times = 1;
        f.before_answer = [this] { entered_.set_value(); };
        f.hold = released_;
        f.hold_limit = limit;
        return f;
    }

    // Whether the held request arrived within `limit`.
    bool wait_entered(std::chrono::milliseconds limit = std::chrono::seconds{20}) {
        return entered_future_.wait_for(limit) == std::future_status::ready;
    }

    void release() {
        if (!released_once_) {
            released_once_ = true;
            release_.set_value();
        }
    }

private:
    std::promise<void> entered_;
    std::future<void> entered_future_ = entered_.get_future();
    std::promise<void> release_;
    std::shared_future<void> released_;
    bool released_once_ = false;
};

}  // namespace plenwarth::test
