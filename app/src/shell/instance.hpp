#pragma once
// One running station per data directory.
//
// The first process takes an exclusive flock on "instance.lock" in the data
// directory (close-on-exec, so a restart by exec or a child never holds it)
// and answers on an abstract Unix socket named from a hash of that
// directory. A later launch finds the lock taken, connects, sends its
// arguments and working directory, waits at most 5 s for the acknowledgement
// and ends with status 0. The first process only accepts peers of its own
// user id (SO_PEERCRED).
//
// The check comes before anything else at start-up: a second launch starts
// no thread, probes nothing and writes no file.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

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

    // Secondary: sends `request` and waits up to `limit` for the answer.
    // True when the primary acknowledged.
    bool hand_over(const LaunchRequest& request,
                   std::chrono::milliseconds limit = std::chrono::seconds(5)) const;

    // Primary: answers launches on a thread of its own; `on_launch` is called
    // on that thread for every accepted request (post it to the main loop).
    // Peers of another user id are dropped unanswered.
    void serve(std::function<void(LaunchRequest)> on_launch);

private:
    Instance() = default;
    Role role_ = Role::Unchecked;
    std::string problem_;
    std::filesystem::path data_dir_;
    int lock_fd_ = -1;
    int listen_fd_ = -1;
};

}  // namespace plenwarth::shell
