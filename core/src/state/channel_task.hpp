#pragma once
// Handle of a detached cloud task that can be asked to stop and asked
// whether it has ended. Copies share the task; dropping every copy leaves
// the task running to its own end.
#include <atomic>
#include <memory>
#include <stop_token>

namespace plenwarth {

class ChannelTask {
public:
    ChannelTask() : done_(std::make_shared<std::atomic<bool>>(false)) {}

    // Asks the task to stop at its next wait; never blocks.
    void abort() { stop_.request_stop(); }
    bool finished() const { return done_->load(); }

    // For the task itself: its stop token, and the flag it sets at its end.
    std::stop_token token() const { return stop_.get_token(); }
    std::shared_ptr<std::atomic<bool>> done_flag() const { return done_; }

private:
    std::stop_source stop_;
    std::shared_ptr<std::atomic<bool>> done_;
};

}  // namespace plenwarth
