#pragma once
// A raw label printer on a loopback port (127.0.0.1, ephemeral): it records
// the bytes of every connection and answers "~HS" with a chosen status reply.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace plenwarth::test {

class FakeRawPrinter {
public:
    FakeRawPrinter();
    ~FakeRawPrinter();
    FakeRawPrinter(const FakeRawPrinter&) = delete;
    FakeRawPrinter& operator=(const FakeRawPrinter&) = delete;

    std::uint16_t port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

    // The reply to "~HS\r\n"; with `answer` false the printer keeps silent.
    void set_status_reply(std::string reply, bool answer = true);

    // The bytes of every connection that has closed, in closing order.
    std::vector<std::string> jobs() const;
    // Waits until `n` connections have closed, at most `limit`.
    bool wait_jobs(std::size_t n, std::chrono::milliseconds limit) const;
    // "~HS" requests seen.
    int status_requests() const;
    // Called on the printer's own thread with the bytes of each connection
    // right after it closed (before jobs() lists it); keep it short.
    void on_job(std::function<void(const std::string&)> fn);

    // A reply in the printer's three-frame form with the given flags set.
    static std::string hs_reply(bool paper_out, bool pause, bool head_up, bool ribbon_out);

private:
    void run();

    int listen_fd_ = -1;
    int wake_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    std::thread thread_;
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    std::vector<std::string> jobs_;                   // guarded by mutex_
    std::string reply_;                               // guarded by mutex_
    bool answer_ = true;                              // guarded by mutex_
    int status_requests_ = 0;                         // guarded by mutex_
    std::function<void(const std::string&)> on_job_;  // guarded by mutex_
};

}  // namespace plenwarth::test
