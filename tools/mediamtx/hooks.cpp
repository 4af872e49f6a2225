/*
 * Runs a path's command as a child process, supervised by one thread per Hook. That thread, in
 * run, splits the command line once, then loops: spawn forks and executes the words, waitpid
 * blocks until the child ends, and the loop either finishes or pauses a second and starts again.
 * The destructor, on another thread, shares stopping_ and child_ with it under mu_; it sets the
 * flag, kills the running process group, wakes the pause and joins.
 */
#include "hooks.hpp"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>

#include "log.hpp"

extern char** environ;

namespace mtx {

std::optional<std::vector<std::string>> split_command(const std::string& line) {
    std::vector<std::string> words;
    std::string word;
    // Tracks that a word has begun even if it has no characters yet, so a pair of empty quotes
    // still yields an empty word.
    bool in_word = false;
    char quote = 0;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quote) {
            if (c == quote) {
                quote = 0;
            } else if (c == '\\' && quote == '"' && i + 1 < line.size() &&
                       (line[i + 1] == '"' || line[i + 1] == '\\')) {
                // Inside double quotes a backslash escapes only a double quote or another
                // backslash; before anything else, and anywhere inside single quotes, it is an
                // ordinary character.
                word += line[++i];
            } else {
                word += c;
            }
            continue;
        }
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            if (in_word) words.push_back(std::move(word));
            word.clear();
            in_word = false;
            continue;
        }
        in_word = true;
        if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '\\' && i + 1 < line.size()) {
            word += line[++i];
        } else {
            word += c;
        }
    }
    if (quote) return std::nullopt;
    if (in_word) words.push_back(std::move(word));
    return words;
}

namespace {

// The program as the command names it, looked up on PATH without a slash.
std::string find_program(const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    // The last entry has no colon after it; end then becomes the size and start goes one past it,
    // which ends the loop.
    while (start <= dirs.size()) {
        auto end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        const std::string dir = dirs.substr(start, end - start);
        if (!dir.empty()) {
            const std::string candidate = dir + "/" + name;
            if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        }
        start = end + 1;
    }
    // With no match the bare name goes back, so a missing program shows up as the execve error in
    // spawn.
    return name;
}

}  // namespace

// The thread starts running inside this constructor, so thread_ must stay the last member
// declared: run uses the others at once.
Hook::Hook(std::string path, std::string command, bool restart, std::vector<std::string> env)
    : path_(std::move(path)),
      command_(std::move(command)),
      restart_(restart),
      env_(std::move(env)),
      thread_([this] { run(); }) {}

Hook::~Hook() {
    {
        // If the child has been forked but not yet recorded, child_ is still -1 and no signal is
        // sent here; run sees stopping_ when it records the pid and kills the group itself.
        std::lock_guard lock(mu_);
        stopping_ = true;
        if (child_ > 0) ::kill(-child_, SIGKILL);
    }
    cv_.notify_all();
    thread_.join();
}

pid_t Hook::spawn(const std::vector<std::string>& words, std::string& error) {
    const std::string program = find_program(words.front());
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
    env_text.insert(env_text.end(), env_.begin(), env_.end());
    // The pointers refer into words and env_text, so both must be complete before this point:
    // growing the vector could move the strings. Building it all before fork also spares the child
    // from allocating memory, which is unsafe after a fork in a threaded process.
    std::vector<char*> argv, envp;
    for (const auto& w : words) argv.push_back(const_cast<char*>(w.c_str()));
    argv.push_back(nullptr);
    for (const auto& e : env_text) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    // Tells a failed exec from a successful one. Success closes the write end through O_CLOEXEC
    // and the parent reads end of file; on failure the child writes its errno.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        error = std::strerror(errno);
        return -1;
    }
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(report[0]);
        ::setpgid(0, 0);
        // The command goes with the server, however the server ends.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the server died before prctl took effect, no death signal would come, so a changed
        // parent pid makes the child quit. Linux ties that signal to the forking thread, so spawn
        // must be called from a thread that outlives the child, as run does by waiting for it.
        if (::getppid() != parent) ::_exit(127);
        ::execve(program.c_str(), argv.data(), envp.data());
        const int err = errno;
        [[maybe_unused]] auto n = ::write(report[1], &err, sizeof err);
        ::_exit(127);
    }
    ::close(report[1]);
    if (pid < 0) {
        error = std::strerror(errno);
        ::close(report[0]);
        return -1;
    }
    int err = 0;
    ssize_t n;
    // Blocks until the child has executed the program or failed. The child sets its process group
    // before that, so the group already exists when spawn returns and can be signalled.
    do {
        n = ::read(report[0], &err, sizeof err);
    } while (n < 0 && errno == EINTR);
    ::close(report[0]);
    // A whole int means the exec failed; the child is reaped here because the caller gets no pid
    // to wait for.
    if (n == static_cast<ssize_t>(sizeof err)) {
        ::waitpid(pid, nullptr, 0);
        error = "fork/exec " + program + ": " + std::strerror(err);
        return -1;
    }
    return pid;
}

void Hook::run() {
    const auto words = split_command(command_);
    const std::string prefix = "[path " + path_ + "] runOnAvailable command ";
    if (!words || words->empty()) {
        log_error(prefix + "failed: the command line cannot be split into words");
        return;
    }
    for (;;) {
        {
            std::lock_guard lock(mu_);
            if (stopping_) return;
        }
        std::string error;
        const pid_t pid = spawn(*words, error);
        if (pid < 0) {
            log_error(prefix + "failed: " + error);
        } else {
            {
                std::lock_guard lock(mu_);
                child_ = pid;
                // Covers a stop that arrived during spawn, when the destructor had no pid to
                // signal; without it waitpid could block for as long as the command runs.
                if (stopping_) ::kill(-pid, SIGKILL);
            }
            log_info(prefix + "started");
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            bool stopped;
            {
                std::lock_guard lock(mu_);
                child_ = -1;
                stopped = stopping_;
            }
            if (stopped) {
                log_info(prefix + "stopped");
                return;
            }
            if (WIFEXITED(status))
                log_info(prefix + "exited (exit status " + std::to_string(WEXITSTATUS(status)) +
                         ")");
            else
                log_info(prefix + "exited (killed by signal " + std::to_string(WTERMSIG(status)) +
                         ")");
        }
        // A command that failed to start also reaches this point, so with restart set it is tried
        // again after the pause.
        if (!restart_) return;
        std::unique_lock lock(mu_);
        // The predicate is checked before sleeping, so a stop signalled before the wait began is
        // not missed.
        if (cv_.wait_for(lock, std::chrono::seconds{1}, [&] { return stopping_; })) return;
    }
}

}  // namespace mtx
