#include "base/clock.hpp"

namespace plenwarth {
namespace {
class SystemClock final : public Clock {
public:
    UtcTime now() const override {
        return std::chrono::time_point_cast<std::chrono::nanoseconds>(
            std::chrono::system_clock::now());
    }
    MonoTime mono() const override { return std::chrono::steady_clock::now(); }
};
}  // namespace

std::shared_ptr<Clock> system_clock() {
    static const auto clock = std::make_shared<SystemClock>();
    return clock;
}

ManualClock::ManualClock(UtcTime start) : wall_(start), mono_(std::chrono::hours{1000}) {}

UtcTime ManualClock::now() const {
    std::lock_guard lock(mutex_);
    return wall_;
}

MonoTime ManualClock::mono() const {
    std::lock_guard lock(mutex_);
    return mono_;
}

void ManualClock::advance(std::chrono::nanoseconds by) {
    std::lock_guard lock(mutex_);
    wall_ += by;
    mono_ += by;
}

void ManualClock::set_now(UtcTime t) {
    std::lock_guard lock(mutex_);
    wall_ = t;
}

}  // namespace plenwarth
