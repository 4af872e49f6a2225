#pragma once
// A loopback HTTP stand-in in a child process of the benchmark, so that its
// books are not in the benchmark's memory (and its work not in its time).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <string>

#include "support/core/tiny_http.hpp"

namespace plenwarth::bench {

// Forks a child serving `handler(request, base_url)` on 127.0.0.1; it keeps
// no request bodies. `base` is its base URL, empty when it did not start. The
// child is killed when this goes.
struct ChildServer {
    pid_t pid = -1;
    std::string base;

    template <class Handler>
    explicit ChildServer(Handler handler) {
        int out[2];
        if (::pipe(out) != 0) return;
        pid = ::fork();
        if (pid == 0) {
            ::close(out[0]);
            std::string url;
            test::TinyHttpServer* self = nullptr;
            test::TinyHttpServer server([&](const test::TinyRequest& r) {
                if (self) self->clear_requests();
                return handler(r, url);
            });
            url = server.base_url();
            self = &server;
            (void)!::write(out[1], url.data(), url.size());
            ::close(out[1]);
            for (;;) ::pause();
        }
        ::close(out[1]);
        char buf[128];
        const auto n = ::read(out[0], buf, sizeof buf);
        if (n > 0) base.assign(buf, static_cast<std::size_t>(n));
        ::close(out[0]);
    }
    ~ChildServer() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    ChildServer(const ChildServer&) = delete;
    ChildServer& operator=(const ChildServer&) = delete;
};

}  // namespace plenwarth::bench
