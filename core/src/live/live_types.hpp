#pragma once
// The records that the live area's faces and its inner parts share: what the
// station hands the direct-mode manager (direct_mode.hpp), and the relay
// gateway's records (relay_gateway.hpp): the media server's error, the push
// status, the always-on drive, the stream-health mark and the push evidence
// with its class codes.
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/notify.hpp"
#include "config/cloud_section.hpp"
#include "config/dezizidado_section.hpp"

namespace plenwarth::live {

// What one round reads of the configuration: the cloud section (with the
// recorder's remembered organisation and hub row ids already patched in
// when they are known and not empty), the brand and the effective cameras
// of the packing-video section.
struct LiveRoundConfig {
    CloudSection cloud;
    std::optional<std::string> brand;
    std::vector<LocalCameraEntry> cameras;
};

// The peer's diagnostic counters (live/peer_diag.hpp).
struct LivePeerDiag;

// Records the peer's end ("failed" or "closed") with its last snapshot
// (null when none came). Never fails towards the bridge.
using PeerEndReport =
    std::function<void(std::string_view session_id, std::string_view camera_id,
                       std::string_view outcome, std::shared_ptr<const LivePeerDiag> diag)>;

// Writes one warning event of a session: its id, the step, the code and the
// message.
using SessionWarning = std::function<void(const std::string& session_id, std::string_view step,
                                          std::string_view code, std::string message)>;

// What the station gives the manager.
struct DirectLiveStation {
    std::shared_ptr<const Clock> clock;
    // Loads and installs the live knobs (blocking; run on the blocking pool).
    std::function<void()> load_knobs;
    // The signal channel's health flag.
    std::function<bool()> signals_healthy;
    std::function<LiveRoundConfig()> read_round;
    // The recorder's live-claim wake-up.
    std::shared_ptr<Notify> live_claim;
};

}  // namespace plenwarth::live

namespace plenwarth::live_gateway {

enum class MediamtxErrorKind : std::uint8_t {
    ProgramMissing,
    ProgramUnusable,
    ConfigWriteFailed,
    PortInUse,
    SpawnFailed,
    ExitedImmediately,
    HealthTimeout,
};
std::string_view kind_text(MediamtxErrorKind kind);

struct MediamtxError {
    MediamtxErrorKind kind{};
    std::string message;                  // the operator's sentence
    std::optional<std::string> os_error;  // the system's text behind an I/O failure
    std::optional<int> exit_code;         // a child that exited normally

    static MediamtxError make(MediamtxErrorKind kind, std::string message);
    static MediamtxError with_os(MediamtxErrorKind kind, std::string message,
                                 std::string_view os_error);
    // {"exit_code"?, "kind", "os_error"?, "stage": "mediamtx_ensure"}.
    nlohmann::json fail_detail() const;

    bool operator==(const MediamtxError&) const = default;
};

// What a push supervisor reports about its session's push.
struct RelayPushStatus {
    std::optional<std::string_view> last_class;
    std::uint32_t exits = 0;
    bool running = false;
    bool start_failed = false;

    bool operator==(const RelayPushStatus&) const = default;
};

// One cached drive of an always-on camera: enough to start the session's
// picture again without the cloud.
struct AlwaysOnDrive {
    enum Kind : std::uint8_t {
        PackFork = 0,    // the packing recorder's camera fork
        UsbPublish = 1,  // the vision ingest publishes into the media server
        Pulled = 2,      // the media server pulls `source_ref`
    };
    std::string session_id;
    std::string relay_base;
    std::string hub_token;  // a credential: never logged
    std::optional<std::string> source_ref;
    std::uint8_t kind = PackFork;

    bool operator==(const AlwaysOnDrive&) const = default;
};

// A session's last stream-health check.
struct StreamHealthMark {
    std::uint64_t log_offset = 0;
    MonoTime probed_at{};

    bool operator==(const StreamHealthMark&) const = default;
};

// Class and issue codes of relay pushes.
namespace relay_class {
inline constexpr std::string_view kMuxerMissing = "muxer_missing";
inline constexpr std::string_view kHookExecFailed = "hook_exec_failed";
inline constexpr std::string_view kSpawnFailed = "spawn_failed";
inline constexpr std::string_view kDtlsHandshakeFailed = "dtls_handshake_failed";
inline constexpr std::string_view kTlsVerifyFailed = "tls_verify_failed";
inline constexpr std::string_view kWhipPushFailed = "whip_push_failed";
inline constexpr std::string_view kRunOnReadyFailed = "run_on_ready_failed";
inline constexpr std::string_view kPushConnectFailed = "push_connect_failed";
inline constexpr std::string_view kPushError = "push_error";
inline constexpr std::string_view kNoPushEvidence = "no_push_evidence";
}  // namespace relay_class

// One evidence scan of the media-server log, or one supervised push exit.
struct RelayLogScan {
    std::optional<std::string_view> push_class;  // a static class code
    std::uint64_t log_offset = 0;
    std::uint32_t exits = 0;
    bool dtls_handshake_failed = false;
    bool muxer_missing = false;
    bool tls_verify_failed = false;
    bool push_started = false;

    bool operator==(const RelayLogScan&) const = default;
};

// Push evidence gathered over a session's life.
struct RelayEvidenceAcc {
    std::optional<MonoTime> updated_at;
    std::optional<std::string_view> first_class;
    std::uint32_t exits = 0;
    bool dtls_handshake_failed = false;
    bool muxer_missing = false;
    bool tls_verify_failed = false;
    bool push_started = false;

    bool operator==(const RelayEvidenceAcc&) const = default;
};

// The steps a session's push went through; each instant is set once.
struct RelayStepLedger {
    std::optional<MonoTime> push_armed;
    std::optional<MonoTime> push_started;
    std::optional<MonoTime> push_handshake;
    std::optional<std::string_view> push_failed;
    std::uint32_t exits_total = 0;

    bool operator==(const RelayStepLedger&) const = default;
};

}  // namespace plenwarth::live_gateway
