#pragma once
// One running station per data directory.
//
// The first process takes an exclusive flock on "instance.lock" in the data
// directory (close-on-exec, so a restart by exec or a child never holds it)
// and answers on an abstract Unix socket named from a hash of that
// directory. A later launch finds the lock taken, connects, sends its
// arguments and working directory, waits at most 5 s for the acknowledgement
// and ends with status 0. Both ends check the other's user id (SO_PEERCRED):
// an abstract name is open to every user of the machine, so a process of
// another user holding it gets nothing and is answered nothing.
//
// The check comes before anything else at start-up: a second launch starts
// no thread, probes nothing and writes no file.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace plenwarth::shell {

// What a second launch hands over.
struct LaunchRequest {
    std::vector<std::string> args;
    std::string cwd;
};

// The socket name (without the leading NUL) for a data directory.
std::string instance_socket_name(const std::filesystem::path& data_dir);

class Instance {
public:
    enum class Role {
        Primary,    // the lock is ours: serve() answers later launches
        Secondary,  // another process holds it: hand over and exit
        Unchecked,  // the lock could not be tried (reported; start-up goes on)
    };

    // Takes the lock (creating the data directory 0700 when missing) and, as
    // primary, binds the socket. Starts no thread.
    static std::unique_ptr<Instance> acquire(const std::filesystem::path& data_dir);
    ~Instance();
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;

    Role role() const { return role_; }
    // Why the lock could not be tried (Unchecked), for standard error.
    const std::string& problem() const { return problem_; }

    // Secondary: sends `request` to a holder of the socket that runs as this
    // user, and waits up to `limit` for the answer. Fails with the reason for
    // standard error when nothing was acknowledged: "已有实例在运行，但 5 秒内未应答唤起请求",
    // or "单实例唤起通道被其他用户（uid {}）占用，未交出启动参数" (nothing sent).
    Status hand_over(const LaunchRequest& request,
                     std::chrono::milliseconds limit = std::chrono::seconds(5)) const;

    // Primary: logs why later launches cannot wake this one, when the socket
    // could not be set up: an error line when its name is taken
    // ("单实例唤起通道的名字已被占用（{}），重复启动无法唤起本实例"), else a warning
    // ("单实例唤起通道建立失败: {}"). Called once logging runs.
    void log_wake_problem() const;

    // Primary: answers launches on a thread of its own; `on_launch` is called
    // on that thread for every accepted request (post it to the main loop).
    // Peers of another user id are dropped unanswered. Accept failures that
    // pass (out of descriptors or memory: a pause of kAcceptPause first; an
    // aborted connection, a signal) never end the thread.
    void serve(std::function<void(LaunchRequest)> on_launch);
    static constexpr std::chrono::milliseconds kAcceptPause{200};

private:
    Instance() = default;
    Role role_ = Role::Unchecked;
    std::string problem_;
    std::filesystem::path data_dir_;
    int lock_fd_ = -1;
    int listen_fd_ = -1;
    int wake_errno_ = 0;  // why the socket could not be set up (primary)
};

}  // namespace plenwarth::shell
