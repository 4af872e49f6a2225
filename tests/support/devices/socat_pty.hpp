#pragma once
// A virtual serial cable: socat joins two pseudo-terminals, linked as
// <dir>/ttyStation (the station's end) and <dir>/ttyScale (the device's end).
// The far end is driven by the test through FarEnd. socat is stopped by its
// process id when the pair is destroyed (or unplug() is called).
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace plenwarth::test {

class SocatPty {
public:
    explicit SocatPty(const std::filesystem::path& dir);
    ~SocatPty();
    SocatPty(const SocatPty&) = delete;
    SocatPty& operator=(const SocatPty&) = delete;

    // Both ends exist (socat started and made its links).
    bool ready() const { return ready_; }
    std::string station_path() const { return (dir_ / "ttyStation").string(); }
    std::string scale_path() const { return (dir_ / "ttyScale").string(); }
    // Stops socat: both ends hang up, as when a cable is pulled.
    void unplug();

private:
    std::filesystem::path dir_;
    pid_t pid_ = -1;
    bool ready_ = false;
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
