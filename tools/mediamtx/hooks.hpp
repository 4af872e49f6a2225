#pragma once
// A path's runOnReady command: split into words (quotes group, a backslash
// escapes; no shell runs it), started when the path becomes ready, restarted
// one second after it exits when the path asks for that, stopped when the
// path stops being ready. Its output goes where the server's goes. The log
// names the path and what happened, never the command line (it may carry a
// token).
#include <sys/types.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace mtx {

// The words of a command line; nothing when a quote is left open.
std::optional<std::vector<std::string>> split_command(const std::string& line);

class Hook {
public:
    // `env` adds NAME=VALUE entries to the inherited environment.
    Hook(std::string path, std::string command, bool restart, std::vector<std::string> env);
    // Stops the command (its process group gets SIGKILL) and waits for the runner.
    ~Hook();
    Hook(const Hook&) = delete;
    Hook& operator=(const Hook&) = delete;

private:
    void run();
    // Starts the words; the child's pid, or the error text.
    pid_t spawn(const std::vector<std::string>& words, std::string& error);

    std::string path_;
    std::string command_;
    bool restart_;
    std::vector<std::string> env_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool stopping_ = false;  // guarded by mu_
    pid_t child_ = -1;       // guarded by mu_
    std::thread thread_;
};

}  // namespace mtx
