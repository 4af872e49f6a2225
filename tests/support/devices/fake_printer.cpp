/*
 * Plays a raw network printer for tests: one background thread accepts loopback connections,
 * collects what each one sends and files those bytes as a job when the connection ends. The
 * constructor has the socket listening before it starts the thread, and the destructor wakes that
 * thread through a pipe and joins it before closing the descriptors. Test threads and the printer
 * thread share the jobs, status reply, counter and hook under one mutex, while the open
 * connections belong to run() alone.
 */
#include "support/devices/fake_printer.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <stdexcept>

namespace plenwarth::test {

FakeRawPrinter::FakeRawPrinter() {
    reply_ = hs_reply(false, false, false, false);
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port; getsockname() below learns which one.
    a.sin_port = 0;
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listen_fd_, 16) != 0)
        throw std::runtime_error("fake printer: cannot listen");
    socklen_t len = sizeof a;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("fake printer: pipe");
    thread_ = std::thread([this] { run(); });
}

FakeRawPrinter::~FakeRawPrinter() {
    (void)::write(wake_[1], "x", 1);
    thread_.join();
    ::close(listen_fd_);
    ::close(wake_[0]);
    ::close(wake_[1]);
}

void FakeRawPrinter::set_status_reply(std::string reply, bool answer) {
    std::lock_guard lock(mutex_);
    reply_ = std::move(reply);
    answer_ = answer;
}

std::vector<std::string> FakeRawPrinter::jobs() const {
    std::lock_guard lock(mutex_);
    return jobs_;
}

// Counts jobs since construction, so after one job, waiting for another means asking for n = 2.
bool FakeRawPrinter::wait_jobs(std::size_t n, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return jobs_.size() >= n; });
}

int FakeRawPrinter::status_requests() const {
    std::lock_guard lock(mutex_);
    return status_requests_;
}

void FakeRawPrinter::on_job(std::function<void(const std::string&)> fn) {
    std::lock_guard lock(mutex_);
    on_job_ = std::move(fn);
}

std::string FakeRawPrinter::hs_reply(bool paper_out, bool pause, bool head_up, bool ribbon_out) {
    auto f = [](bool b) { return b ? "1" : "0"; };
    // The \x02 has its own literal because a hex escape would swallow the digits after it. With
    // only paper_out set, this frame starts 030,1,0,1245.
    std::string s1 = std::string("\x02") + "030," + f(paper_out) + "," + f(pause) +
                     ",1245,000,0,0,0,000,0,0,0\x03\r\n";
    std::string s2 = std::string("\x02") + "000,0," + f(head_up) + "," + f(ribbon_out) +
                     ",0,2,4,0,00000000,1,000\x03\r\n";
    std::string s3 =
        "\x02"
        "1234,0\x03\r\n";
    return s1 + s2 + s3;
}

void FakeRawPrinter::run() {
    std::map<int, std::string> conns;  // fd -> bytes so far
    // Bounded: the loop ends when the owner writes to the wake pipe.
    while (true) {
        // Rebuilt each round: index 0 is the wake pipe, 1 the listener, 2 onward the connections.
        // One accepted in this round is first polled in the next.
        std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}};
        for (auto& [fd, _] : conns) fds.push_back({fd, POLLIN, 0});
        if (::poll(fds.data(), fds.size(), 1000) < 0) continue;
        if (fds[0].revents) break;
        if (fds[1].revents & POLLIN) {
            int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c >= 0) conns.emplace(c, std::string());
        }
        for (std::size_t i = 2; i < fds.size(); ++i) {
            if (!fds[i].revents) continue;
            int fd = fds[i].fd;
            char buf[65536];
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n > 0) {
                std::string& got = conns[fd];
                got.append(buf, static_cast<std::size_t>(n));
                // Tested on all bytes so far, so a request split over two reads is still seen. It
                // also stays in the recorded job.
                if (got.ends_with("~HS\r\n")) {
                    std::string reply;
                    bool answer;
                    {
                        std::lock_guard lock(mutex_);
                        ++status_requests_;
                        reply = reply_;
                        answer = answer_;
                    }
                    if (answer) (void)::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
                }
                continue;
            }
            // A close or receive error ends the job. The hook is copied out and run without the
            // lock, so it may itself call jobs() or on_job() without deadlock.
            std::function<void(const std::string&)> hook;
            {
                std::lock_guard lock(mutex_);
                hook = on_job_;
            }
            if (hook) hook(conns[fd]);
            {
                std::lock_guard lock(mutex_);
                jobs_.push_back(std::move(conns[fd]));
            }
            cv_.notify_all();
            ::close(fd);
            conns.erase(fd);
        }
    }
    for (auto& [fd, _] : conns) ::close(fd);
}

}  // namespace plenwarth::test
