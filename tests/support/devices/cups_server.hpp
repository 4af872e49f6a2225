#pragma once
// A private CUPS scheduler for tests: its own folders and a Unix socket, run
// as a child (User lp) and stopped by its process id. Point the spooler tools
// at it with ScopedEnv("CUPS_SERVER", server.socket_path()). Its access log
// (dir()/log/access_log) records every request, queries included.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/process.hpp"
#include "base/result.hpp"

namespace plenwarth::test {

class CupsServer {
public:
    // Starts cupsd and waits until it answers. Null, with the reason in
    // `why_not`, when it cannot run here (not installed, not root, …).
    static std::unique_ptr<CupsServer> start(std::string& why_not);
    ~CupsServer();
    CupsServer(const CupsServer&) = delete;
    CupsServer& operator=(const CupsServer&) = delete;

    const std::string& socket_path() const { return socket_; }
    const std::filesystem::path& dir() const { return dir_; }

    // Runs a CUPS tool (lpadmin, cupsdisable, lp, lpstat, …) against this
    // scheduler, whatever CUPS_SERVER holds in the test's environment.
    Result<ProcessResult> tool(std::vector<std::string> argv) const;

    // A raw queue whose device is socket://127.0.0.1:<port>.
    Status add_raw_queue(const std::string& name, std::uint16_t port) const;
    Status disable(const std::string& name) const;  // jobs stay queued
    Status enable(const std::string& name) const;
    Status reject(const std::string& name) const;  // "not accepting"
    // Cancels every job on every queue.
    void cancel_all() const;

private:
    CupsServer() = default;
    std::filesystem::path dir_;
    std::string socket_;
    std::unique_ptr<Child> cupsd_;
};

}  // namespace plenwarth::test
