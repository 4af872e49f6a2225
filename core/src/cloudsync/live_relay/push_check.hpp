#pragma once
// The push-tool self-check, once per process in the background: which
// candidate video tool has the WHIP output, and does the relay's certificate
// pass with it. The outcome goes to the gateway (the push program of every
// later push start); a missing tool or a rejected certificate raises one
// error event.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "cloudsync/live_relay/live_receipts.hpp"

namespace plenwarth::cloud::live_relay {

enum class RelayTlsClass : std::uint8_t {
    Reached = 0,
    CertificateRejected = 1,
    Inconclusive = 2,
    NotProbed = 255,
};

// What the check runs, so tests can give scripts and verdicts of their own.
struct PushCheckTools {
    std::function<std::optional<std::filesystem::path>()> find_program;
    std::function<std::optional<bool>(const std::filesystem::path&, std::string_view)> probe_tls;
    static PushCheckTools station();
};

struct PushCheckOutcome {
    std::optional<std::string> program;
    RelayTlsClass tls = RelayTlsClass::NotProbed;
};

// Runs the check and stores its outcome (stream_ffmpeg_check_finish). The
// caller got true from stream_ffmpeg_check_begin.
PushCheckOutcome push_tool_self_check(const std::string& relay_base, const DiagRecorder& record,
                                      const PushCheckTools& tools = PushCheckTools::station());

}  // namespace plenwarth::cloud::live_relay
