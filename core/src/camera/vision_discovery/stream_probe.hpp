#pragma once
// Stream probing of a recorder's channels: each stream address the recorder
// reported is pinned to a checked address on one of the station's own
// networks, given the job's login, and shown to ffprobe, which names the
// codec, picture size and frame rate of the first stream; the sub stream's
// and the main stream's answers become one probe code for the channel.
//
// Every call here blocks its thread (ffprobe runs, name lookups): run them on
// worker threads. ffprobe runs through run_process: at its time limit it is
// killed with its process group and reaped, and each of its outputs is kept
// only up to kFfprobeMaxOutput. Nothing here writes log lines; outcomes,
// facts and channel probes never hold an address, a login or ffprobe's text.
#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "camera/vision_discovery/records.hpp"
#include "camera/vision_source.hpp"
#include "config/camera_secrets.hpp"

namespace plenwarth::vision_discovery {

// Budget of one channel, both streams and the pinning together.
inline constexpr std::chrono::milliseconds kChannelProbeBudget{std::chrono::seconds{10}};
// Bytes of each ffprobe output stream that are kept.
inline constexpr std::size_t kFfprobeMaxOutput = std::size_t{1} << 20;

// What probing one stream gave.
struct ProbeOutcome {
    enum class Kind : std::uint8_t { Stream, Unauthorized, NoUsableStream, TimedOut };
    Kind kind = Kind::NoUsableStream;
    std::optional<StreamFact> fact;  // Stream only

    static ProbeOutcome stream(StreamFact f) { return {Kind::Stream, std::move(f)}; }
    static ProbeOutcome unauthorized() { return {Kind::Unauthorized, std::nullopt}; }
    static ProbeOutcome no_usable_stream() { return {Kind::NoUsableStream, std::nullopt}; }
    static ProbeOutcome timed_out() { return {Kind::TimedOut, std::nullopt}; }

    bool operator==(const ProbeOutcome&) const = default;
};

// The seam between the channel probe and the tool that looks at a stream.
// One prober serves every channel of a job at once: implementations keep no
// state between calls.
class StreamProber {
public:
    virtual ~StreamProber() = default;
    // Probes the stream at `url` (it carries the login) for at most `limit`.
    // Blocking. `stop` asks the call to give up early; a caller that asked
    // no longer reads the outcome.
    virtual ProbeOutcome probe(const std::string& url, std::chrono::milliseconds limit,
                               std::stop_token stop) const = 0;
};

// ffprobe beside the verified video tool (same folder, file name "ffprobe").
// The tool is verified again on every call, outside the limit.
class FfprobeProber final : public StreamProber {
public:
    ProbeOutcome probe(const std::string& url, std::chrono::milliseconds limit,
                       std::stop_token stop) const override;
};

// ffprobe's arguments for one stream, the program left out; the URL is last.
std::vector<std::string> ffprobe_args(std::string_view url);

// The outcome of an ended ffprobe run. On success the answer is read
// (parse_ffprobe_stream_fact); on failure standard error is masked
// (sanitize_ffmpeg_output), lower-cased and searched: "401", "unauthorized"
// or "403 forbidden" give Unauthorized, then "timed out" or "timeout" give
// TimedOut, anything else NoUsableStream.
ProbeOutcome classify_ffprobe_result(bool success, std::string_view out, std::string_view err);

// The first stream of ffprobe's JSON answer: nothing unless "streams" is a
// non-empty array whose first element has a non-empty "codec_name". Width
// and height are the low 32 bits of a non-negative integer, else 0; fps is
// a/b of an "a/b" avg_frame_rate whose halves are both finite numbers
// above 0, else absent.
std::optional<StreamFact> parse_ffprobe_stream_fact(std::string_view out);

// The channel's facts and code from the two outcomes: "ok" when the sub
// stream answered, "ok_main_only" when only the main did, else auth_failed
// before timeout before no_stream over the outcomes present.
std::tuple<std::optional<StreamFact>, std::optional<StreamFact>, ProbeCode> merge_probe_outcomes(
    const std::optional<ProbeOutcome>& sub, const std::optional<ProbeOutcome>& main);

// The reported URI rewritten onto its first checked address: scheme, "://",
// the address (IPv6 in brackets), the port when it had one, the path (with
// query and fragment) as it was. The user information is dropped. Nothing
// when the URI has no "://" or no host, or the host is out of scope or does
// not resolve (resolve_and_check_scope).
std::optional<std::string> pin_stream_uri_host(std::string_view uri,
                                               const std::vector<LanSubnet>& subnets);

// Probes one channel: the sub stream, then the main stream (once when the
// two URIs are one), all within `budget` from the start, pinning included.
// A stream whose URI cannot be pinned, or is not rtsp or rtsps
// (build_rtsp_url), is not probed.
ChannelProbe probe_one_channel(const DiscoveredChannel& channel,
                               const std::optional<RtspCredentials>& credentials,
                               const std::vector<LanSubnet>& subnets, const StreamProber& prober,
                               std::stop_token stop,
                               std::chrono::milliseconds budget = kChannelProbeBudget);

}  // namespace plenwarth::vision_discovery
