#pragma once
// Waits for a text to appear in a file that another process writes (a
// station's log), or for any condition on a folder's files, woken by inotify
// on the folder: no polling.
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>

namespace plenwarth::test {

// True once `done` holds, at most `limit` from now; it is checked again on
// every change inside `folder` (created, written, moved in). The folder may
// not exist yet: its nearest existing parent is watched until it does.
inline bool wait_in_folder(const std::filesystem::path& folder, const std::function<bool()>& done,
                           std::chrono::milliseconds limit) {
    namespace fs = std::filesystem;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (fd < 0) return false;
    int watch = -1;
    fs::path watched;
    bool found = false;
    for (;;) {
        // Watch the folder, or the nearest parent that exists.
        fs::path target = folder;
        std::error_code ec;
        while (!fs::exists(target, ec) && target.has_parent_path() && target != target.root_path())
            target = target.parent_path();
        if (target != watched) {
            if (watch >= 0) ::inotify_rm_watch(fd, watch);
            watch = ::inotify_add_watch(fd, target.c_str(),
                                        IN_CREATE | IN_MODIFY | IN_MOVED_TO | IN_CLOSE_WRITE);
            watched = target;
        }
        if ((found = done())) break;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) > 0) {
            char events[4096];
            while (::read(fd, events, sizeof events) > 0) {
            }
        }
    }
    ::close(fd);
    return found;
}

// True once `file` holds `text`, at most `limit` from now. The folder may not
// exist yet: its nearest existing parent is watched until it does.
inline bool wait_for_text(const std::filesystem::path& file, std::string_view text,
                          std::chrono::milliseconds limit) {
    return wait_in_folder(
        file.parent_path(),
        [&] {
            std::ifstream in(file, std::ios::binary);
            std::ostringstream all;
            all << in.rdbuf();
            return all.str().find(text) != std::string::npos;
        },
        limit);
}

}  // namespace plenwarth::test
