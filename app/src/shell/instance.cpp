/*
 * Lets one process per data directory act as the running instance, and lets a later launch pass
 * its arguments to it. Instance::acquire() settles the role by a file lock and, for the holder,
 * binds an abstract Unix socket whose name both sides derive from the directory. The later process
 * calls hand_over(), which sends one line of JSON and waits for "ok"; the holder's serve() thread
 * reads that line in answer_peer(), calls back and acknowledges. The socket reads and writes of
 * one exchange share a steady-clock deadline.
 */
#include "shell/instance.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <spdlog/spdlog.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/atomic_file.hpp"
#include "base/crypto.hpp"
#include "base/errno_text.hpp"
#include "base/json_access.hpp"
#include "base/panic.hpp"

namespace plenwarth::shell {

namespace {

constexpr std::size_t kMaxRequest = 64 * 1024;
constexpr std::chrono::milliseconds kPeerLimit{2000};
constexpr std::string_view kAck = "ok\n";

// The returned length marks the end of the name: abstract names are compared over their full
// length, so passing sizeof addr would add trailing NULs to it. A 42-character name gives 2 + 1 +
// 42 = 45. Binding and connecting both build the address here.
socklen_t make_address(const std::string& name, sockaddr_un& addr) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    // Abstract namespace: a leading NUL, no file, gone with the process.
    const std::size_t n = std::min(name.size(), sizeof(addr.sun_path) - 1);
    std::memcpy(addr.sun_path + 1, name.data(), n);
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
}

// Waits for `fd` to be ready for `events` until `deadline`.
bool wait_ready(int fd, short events, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // Less than one millisecond left rounds down to 0 and counts as expired. The test also
        // keeps a negative timeout, which would wait without end, away from poll().
        if (left.count() <= 0) return false;
        pollfd p{fd, events, 0};
        const int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r > 0) return true;
        if (r < 0 && errno != EINTR) return false;
    }
}

bool write_all(int fd, std::string_view data, std::chrono::steady_clock::time_point deadline) {
    while (!data.empty()) {
        if (!wait_ready(fd, POLLOUT, deadline)) return false;
        // MSG_NOSIGNAL turns a closed peer into an error here; otherwise SIGPIPE would by default
        // end the process. After a short send the loop goes on with the rest.
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Reads up to the first line break (not included), at most `limit` bytes.
std::optional<std::string> read_line(int fd, std::size_t limit,
                                     std::chrono::steady_clock::time_point deadline) {
    std::string out;
    char buf[4096];
    // The limit is tested before the search, against everything received. With a limit of 16,
    // "ok\n" yields "ok", but 17 bytes yield nothing even when a line break is among them. Bytes
    // after the break are dropped.
    while (out.size() <= limit) {
        if (auto nl = out.find('\n'); nl != std::string::npos) return out.substr(0, nl);
        if (!wait_ready(fd, POLLIN, deadline)) return std::nullopt;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return std::nullopt;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return std::nullopt;
}

// The user id of the process at the other end of a connected Unix socket.
std::optional<uid_t> peer_uid(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
    return cred.uid;
}

// Accept failures that pass: the connection went away or a signal came
// (retry at once), or the process ran out of descriptors or memory for a
// moment (retry after a pause).
enum class AcceptFailure { Retry, Pause, Fatal };
AcceptFailure classify_accept_failure(int err) {
    switch (err) {
        case EINTR:
        case ECONNABORTED:
        case EPROTO: return AcceptFailure::Retry;
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM: return AcceptFailure::Pause;
        default: return AcceptFailure::Fatal;
    }
}

// The user id is checked before a byte is read, and the acknowledgement goes out only after
// on_launch has returned. A request that is late, too long or not the expected JSON gets no
// answer, which the sender reports as a failure. The caller closes fd.
void answer_peer(int fd, const std::function<void(LaunchRequest)>& on_launch) {
    if (const auto uid = peer_uid(fd); !uid || *uid != ::getuid()) {
        spdlog::warn("单实例：拒绝其他用户的唤起请求（uid {}）",
                     uid ? std::to_string(*uid) : std::string("?"));
        return;
    }
    const auto deadline = std::chrono::steady_clock::now() + kPeerLimit;
    auto line = read_line(fd, kMaxRequest, deadline);
    if (!line) return;
    LaunchRequest req;
    try {
        auto j = nlohmann::json::parse(*line);
        for (const auto& a : j.at("args")) req.args.push_back(a.get<std::string>());
        req.cwd = j.at("cwd").get<std::string>();
    } catch (const std::exception&) {
        return;
    }
    // Time spent in on_launch counts against the same deadline, so a callback that takes more than
    // two seconds leaves the sender without its acknowledgement.
    on_launch(std::move(req));
    write_all(fd, kAck, deadline);
}

}  // namespace

// The path is normalised as text only: "/a/./b/" and "/a/b" give one name, but a symlink and its
// target give two. Both sides must therefore pass the same spelling of the directory.
std::string instance_socket_name(const std::filesystem::path& data_dir) {
    auto dir = data_dir.lexically_normal();
    if (dir.has_parent_path() && dir.filename().empty()) dir = dir.parent_path();  // "a/" is "a"
    return "plenwarth-" + sha256_hex(dir.string()).substr(0, 32);
}

// Returns an object in every case; the role tells how far it got. Failures before the lock is
// tried, and lock errors other than "already held", leave Unchecked and a text in problem_. A
// socket that cannot be set up does not change the role Primary.
std::unique_ptr<Instance> Instance::acquire(const std::filesystem::path& data_dir) {
    std::unique_ptr<Instance> inst(new Instance());
    inst->data_dir_ = data_dir;
    if (auto made = create_dirs(data_dir, 0700); !made) {
        inst->problem_ = "数据目录建不出来 " + data_dir.string() + ": " + made.error();
        return inst;
    }
    const auto lock_path = data_dir / "instance.lock";
    inst->lock_fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (inst->lock_fd_ < 0) {
        inst->problem_ = "打不开 " + lock_path.string() + ": " + errno_text(errno);
        return inst;
    }
    int rc;
    while ((rc = ::flock(inst->lock_fd_, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (rc != 0) {
        if (errno == EWOULDBLOCK) {
            inst->role_ = Role::Secondary;
        } else {
            inst->problem_ = "锁不上 " + lock_path.string() + ": " + errno_text(errno);
        }
        return inst;
    }
    inst->role_ = Role::Primary;
    inst->listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr;
    const socklen_t alen = make_address(instance_socket_name(data_dir), addr);
    if (inst->listen_fd_ < 0 ||
        ::bind(inst->listen_fd_, reinterpret_cast<sockaddr*>(&addr), alen) != 0 ||
        ::listen(inst->listen_fd_, 8) != 0) {
        // The lock still keeps a second launch out; it just cannot wake us.
        // Logged by log_wake_problem() once the log is open.
        inst->wake_errno_ = errno;
        // errno was stored first because close() may change it. With listen_fd_ at -1, serve()
        // does nothing.
        if (inst->listen_fd_ >= 0) ::close(inst->listen_fd_);
        inst->listen_fd_ = -1;
    }
    return inst;
}

// Holding the lock while the name is in use means that the name was bound without this lock, so
// EADDRINUSE gets its own, more severe message.
void Instance::log_wake_problem() const {
    if (role_ != Role::Primary || wake_errno_ == 0) return;
    if (wake_errno_ == EADDRINUSE)
        spdlog::error("单实例唤起通道的名字已被占用（{}），重复启动无法唤起本实例",
                      instance_socket_name(data_dir_));
    else
        spdlog::warn("单实例唤起通道建立失败: {}", errno_text(wake_errno_));
}

Instance::~Instance() {
    // serve() owns the listening socket once it runs; the lock stays for the
    // life of the process.
}

// Only failed connects are retried: 100 attempts, 50 ms apart, make the same 5 s as the default
// limit. Once connected there is a single try, and its answer must come before the deadline set on
// entry.
Status Instance::hand_over(const LaunchRequest& request, std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    nlohmann::json j;
    j["args"] = request.args;
    j["cwd"] = request.cwd;
    const std::string line = json_access::compact_text(j) + "\n";
    sockaddr_un addr;
    const socklen_t alen = make_address(instance_socket_name(data_dir_), addr);
    // The holder binds right after taking the lock: retry briefly while it is
    // between the two.
    const std::string no_answer = "已有实例在运行，但 5 秒内未应答唤起请求";
    for (int attempt = 0; attempt < 100 && std::chrono::steady_clock::now() < deadline; ++attempt) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return fail(no_answer);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), alen) != 0) {
            ::close(fd);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        // The arguments and the working directory go only to this user.
        if (const auto uid = peer_uid(fd); !uid || *uid != ::getuid()) {
            ::close(fd);
            return fail(fmt::format("单实例唤起通道被其他用户（uid {}）占用，未交出启动参数",
                                    uid ? std::to_string(*uid) : std::string("?")));
        }
        bool acked = false;
        if (write_all(fd, line, deadline)) {
            auto reply = read_line(fd, 16, deadline);
            acked = reply && *reply + "\n" == kAck;
        }
        ::close(fd);
        if (!acked) return fail(no_answer);
        return {};
    }
    return fail(no_answer);
}

// Works once: the descriptor moves to the thread, so a second call finds -1 and returns. The
// detached thread captures the descriptor and the callback but not this object; whatever on_launch
// refers to must outlive the thread. Peers are answered one after another.
void Instance::serve(std::function<void(LaunchRequest)> on_launch) {
    if (role_ != Role::Primary || listen_fd_ < 0) return;
    const int fd = std::exchange(listen_fd_, -1);
    std::thread([fd, on_launch = std::move(on_launch)] {
        guard_thread([&] {
            bool pausing = false;  // one line per run of failures
            for (;;) {
                const int peer = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (peer < 0) {
                    const int err = errno;
                    switch (classify_accept_failure(err)) {
                        case AcceptFailure::Retry: continue;
                        case AcceptFailure::Pause:
                            if (!std::exchange(pausing, true))
                                spdlog::warn("单实例唤起通道暂时无法接受连接（{}），稍后重试",
                                             errno_text(err));
                            std::this_thread::sleep_for(kAcceptPause);
                            continue;
                        case AcceptFailure::Fatal:
                            spdlog::warn("单实例唤起通道停止: {}", errno_text(err));
                            return;
                    }
                }
                // A successful accept ends the run, so the next shortage is logged again.
                pausing = false;
                guard_thread([&] { answer_peer(peer, on_launch); });
                ::close(peer);
            }
        });
    }).detach();
}

}  // namespace plenwarth::shell
