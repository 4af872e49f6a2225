#pragma once
// A stand-in server of ours run as a child process for a test: a program (a
// script under tests/support) that binds a loopback address, prints
// "ready <port>" on its standard output and serves until it is stopped. The
// child leads its own process group, which is killed and reaped when the
// StandIn is destroyed.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/process.hpp"

namespace plenwarth::test {

// The folder of the test support scripts (tests/support in the source tree).
std::filesystem::path support_dir();

class StandIn {
public:
    // Starts argv and waits up to `limit` for its ready line. ok() tells
    // whether it came; error() then says why not. The child's standard error
    // is dropped unless `show_errors` passes it to the test's own.
    explicit StandIn(std::vector<std::string> argv,
                     std::chrono::milliseconds limit = std::chrono::seconds{20},
                     bool show_errors = false);
    ~StandIn();
    StandIn(const StandIn&) = delete;
    StandIn& operator=(const StandIn&) = delete;

    bool ok() const { return port_ != 0; }
    const std::string& error() const { return error_; }
    unsigned short port() const { return port_; }
    // The child's process id (-1 when it did not start).
    pid_t pid() const { return child_ ? child_->pid() : -1; }
    // Sends `sig` to the child's process group; false when there is none.
    bool signal_group(int sig) { return child_ && child_->running() && child_->signal_group(sig); }
    // Kills the process group and reaps the child now (nothing when it is gone).
    void kill() {
        if (child_ && child_->running()) child_->kill_and_wait();
    }
    // "http://127.0.0.1:<port>".
    std::string http_base() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    std::optional<Child> child_;
    unsigned short port_ = 0;
    std::string error_;
};

}  // namespace plenwarth::test
