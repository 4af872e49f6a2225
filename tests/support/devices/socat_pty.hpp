#pragma once
// A virtual serial cable: socat joins two pseudo-terminals, linked as
// <dir>/ttyStation (the station's end) and <dir>/ttyScale (the device's end).
// The far end is driven by the test through FarEnd. The pair is ready once
// socat has said it is in its transfer loop (its "-d -d" notice), not when
// the links appear: socat 1.7.4 was seen to catch a SIGTERM that came while
// it was still starting and never act on it.
// socat is stopped when the pair is destroyed (or unplug() is called): a
// SIGTERM, a short wait, then SIGKILL; it is always reaped.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "base/process.hpp"

namespace plenwarth::test {

class SocatPty {
public:
    // Starts socat and waits up to `limit` for its transfer loop.
    explicit SocatPty(const std::filesystem::path& dir,
                      std::chrono::milliseconds limit = std::chrono::seconds{20});
    ~SocatPty();
    SocatPty(const SocatPty&) = delete;
    SocatPty& operator=(const SocatPty&) = delete;

    // Both ends exist and socat moves bytes between them.
    bool ready() const { return ready_; }
    // Why the pair is not ready: what was waited for and what socat said.
    const std::string& error() const { return error_; }
    std::string station_path() const { return (dir_ / "ttyStation").string(); }
    std::string scale_path() const { return (dir_ / "ttyScale").string(); }
    // socat's process id (-1 once it is stopped, or when it did not start).
    pid_t pid() const { return socat_ ? socat_->pid() : -1; }
    // Stops socat: both ends hang up, as when a cable is pulled. Gives false
    // when socat outlived the SIGTERM's grace and was killed (or was never
    // started), true when it ended by itself.
    bool unplug();

private:
    std::filesystem::path dir_;
    std::optional<Child> socat_;
    bool ready_ = false;
    std::string error_;
};

// The device's end of a pair, opened raw.
class FarEnd {
public:
    explicit FarEnd(const std::string& path);
    ~FarEnd();
    FarEnd(const FarEnd&) = delete;
    FarEnd& operator=(const FarEnd&) = delete;

    bool ok() const { return fd_ >= 0; }
    // Writes all bytes; false on failure.
    bool write(std::string_view bytes);
    // Reads until `terminator` arrives; nothing when `limit` passes first.
    std::optional<std::string> read_until(char terminator, std::chrono::milliseconds limit);

private:
    int fd_ = -1;
    std::string pending_;
};

}  // namespace plenwarth::test
