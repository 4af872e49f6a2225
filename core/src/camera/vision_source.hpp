#pragma once
// Vision cameras: the registered camera record, its check, the adapters that
// turn it into the video tool's input arguments, and the ONVIF adapter's
// stream resolution, channel enumeration and resolved-stream cache.
//
// Adapters are shared between tasks freely: all of them are stateless except
// OnvifAdapter, whose cache sits behind one lock. Nothing here logs a
// credential: addresses are kept and cached without user information, and the
// camera's login is written into a stream address only when the arguments are
// built (callers that log arguments mask them first, see mask_rtsp_url).
//
// The ONVIF work (refresh_resolution_typed, enumerate_all, the listing) sends
// blocking requests one after another: call it from a worker thread.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "base/result.hpp"
#include "camera/onvif.hpp"
#include "config/camera_secrets.hpp"

namespace plenwarth {

// ---- the registered camera ------------------------------------------------

inline constexpr std::string_view kAdapterGenericRtsp = "generic_rtsp";
inline constexpr std::string_view kAdapterGenericOnvifRtsp = "generic_onvif_rtsp";
inline constexpr std::string_view kAdapterHubUvc = "hub_uvc";
inline constexpr std::string_view kAdapterFileReplay = "file_replay";

// One registered vision camera (built from the cloud row and the camera's
// stored login). Owns all its texts.
struct VisionSourceSpec {
    std::string camera_id;                    // key of the resolved-stream cache
    std::string source_type = "direct_rtsp";  // "nvr_channel" for a recorder channel
    std::string adapter_code = std::string(kAdapterGenericOnvifRtsp);
    std::string source_ref;                      // stream address, host, device or file
    std::optional<std::string> nvr_host;         // ONVIF device or recorder address
    std::optional<std::string> stream_sub;       // registered sub-stream address
    std::optional<std::string> stream_main;      // registered main-stream address
    std::optional<RtspCredentials> credentials;  // for RTSP and ONVIF
    std::optional<std::int32_t> channel_no;      // recorder channel, counted from 0

    // Success, or the user-facing reason the camera cannot be opened as
    // registered. `allow_dev_sources` admits the development-only file replay.
    Status validate(bool allow_dev_sources) const;
    // The address to open for a role: the role's registered stream address
    // when it is not blank, else source_ref; trimmed, possibly empty.
    std::string effective_ref(bool main) const;
    // True when no sub-stream address is registered.
    bool is_single_stream() const;

    bool operator==(const VisionSourceSpec&) const = default;
};

// ---- adapters -------------------------------------------------------------

struct AdapterCapabilities {
    bool sub_stream = false;         // tells a sub stream apart from the main stream
    bool main_stream = false;        // yields a main stream
    bool onvif_enumeration = false;  // lists channels over ONVIF

    bool operator==(const AdapterCapabilities&) const = default;
};

class VisionAdapter {
public:
    virtual ~VisionAdapter() = default;
    virtual std::string_view code() const = 0;
    virtual AdapterCapabilities capabilities() const = 0;
    // The video tool's input arguments for the main (true) or sub stream, or
    // a user-facing error text.
    virtual Result<std::vector<std::string>> input_args(const VisionSourceSpec& spec,
                                                        bool main) const = 0;
};

// "generic_rtsp": the registered addresses.
class GenericRtspAdapter final : public VisionAdapter {
public:
    std::string_view code() const override { return kAdapterGenericRtsp; }
    AdapterCapabilities capabilities() const override { return {true, true, false}; }
    Result<std::vector<std::string>> input_args(const VisionSourceSpec& spec,
                                                bool main) const override;
};

// "hub_uvc": the local camera named by source_ref, 1280x720 at 30 frames per
// second; the role is ignored.
class UsbHubAdapter final : public VisionAdapter {
public:
    std::string_view code() const override { return kAdapterHubUvc; }
    AdapterCapabilities capabilities() const override { return {false, true, false}; }
    Result<std::vector<std::string>> input_args(const VisionSourceSpec& spec,
                                                bool main) const override;
};

// "file_replay" (development only): source_ref played in a loop at its own
// pace, local files only; the role is ignored.
class FileReplayAdapter final : public VisionAdapter {
public:
    std::string_view code() const override { return kAdapterFileReplay; }
    AdapterCapabilities capabilities() const override { return {false, true, false}; }
    Result<std::vector<std::string>> input_args(const VisionSourceSpec& spec,
                                                bool main) const override;
};

// ---- ONVIF channels --------------------------------------------------------

// One profile together with its stream URI (without user information).
struct OnvifChannel {
    std::string token;
    std::string name;
    std::string uri;
    std::string encoding;
    std::string source_token;
    std::uint32_t width = 0;
    std::uint32_t height = 0;

    bool operator==(const OnvifChannel&) const = default;
};

// One channel of an enumerated device.
struct DiscoveredChannel {
    std::string name;
    std::string main_uri;
    std::string main_encoding;
    std::string sub_uri;
    std::string sub_encoding;
    std::optional<std::int32_t> channel_no;
    std::uint32_t main_width = 0;
    std::uint32_t main_height = 0;
    std::uint32_t sub_width = 0;
    std::uint32_t sub_height = 0;
    bool ordinal_fallback = false;  // the number was not confirmed by the source tokens

    bool operator==(const DiscoveredChannel&) const = default;
};

// Why a resolution failed, with its user-facing message.
struct RefreshError {
    enum class Kind : std::uint8_t { Request, Auth, Selection };
    Kind kind = Kind::Request;
    std::string message;

    bool operator==(const RefreshError&) const = default;
};

// The listed channels and how many profiles the device listed.
struct ChannelListing {
    std::vector<OnvifChannel> channels;
    std::size_t profile_count = 0;
};

// GetProfiles, then GetStreamUri of each profile in turn. A profile whose
// stream URI cannot be had is skipped with a warning line. Once `stop` is
// requested no further request starts (the listing then fails with Other
// "stopped").
std::expected<ChannelListing, OnvifError> enumerate_channels_typed_counted(
    std::string_view base, const std::optional<RtspCredentials>& creds,
    std::chrono::milliseconds timeout = kOnvifRequestTimeout, std::stop_token stop = {});

// The channels grouped by trimmed source token (blank tokens share one group),
// groups in order of first appearance, members in list order. The pointers
// point into `channels`.
std::vector<std::vector<const OnvifChannel*>> group_profiles(
    const std::vector<OnvifChannel>& channels);

// (main, sub) of the registered channel `channel_no` (0 when absent): the
// group's largest and smallest profile by area, the first of equal areas.
// The error is the user-facing reason the channel cannot be chosen.
Result<std::pair<OnvifChannel, OnvifChannel>> select_channel_profiles_detailed(
    const std::vector<OnvifChannel>& channels, std::optional<std::int32_t> channel_no);

// One DiscoveredChannel per group, numbered by assign_channel_numbers.
std::vector<DiscoveredChannel> map_channel_numbers(const std::vector<OnvifChannel>& channels);

// Each group's number is its position; the flag tells whether the hints
// (trailing numbers of the source tokens) fail to confirm it.
std::vector<std::pair<std::int32_t, bool>> assign_channel_numbers(
    const std::vector<std::optional<std::int64_t>>& hints);

// The run of ASCII digits that ends the trimmed token, as a number
// ("VideoSource_2" gives 2); nothing without one or beyond 64 bits.
std::optional<std::int64_t> source_token_trailing_number(std::string_view token);

// ---- the ONVIF adapter and its resolved-stream cache ---------------------

// The time one stream resolution may take in all, requests included.
inline constexpr std::chrono::milliseconds kOnvifResolveBudget{std::chrono::seconds{30}};

// One resolved stream of a camera and role. Also the cache file's record.
struct ResolvedStream {
    std::string uri;  // without user information
    std::string codec;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint64_t resolved_at_unix = 0;  // when it was stored, seconds since 1970

    bool operator==(const ResolvedStream&) const = default;
};

inline constexpr std::string_view kResolvedCacheFileName = "vision-resolved-cache.json";
inline constexpr std::string_view kResolvedCacheTempName = "vision-resolved-cache.json.tmp";
// An entry younger than this is fresh (the live view's rule).
inline constexpr std::chrono::seconds kResolvedFreshFor{600};

// "generic_onvif_rtsp": the cached resolved address of the camera and role
// (of any age) when there is one, else the registered addresses.
//
// The cache maps "<camera id>|main" and "<camera id>|sub" to a ResolvedStream.
// An adapter made by with_persistence loads it from <config dir>/
// vision-resolved-cache.json (a missing or unreadable file, or one that is
// not exactly the expected object, gives an empty cache, silently) and writes
// the whole cache back, owner-only, after every change; one made otherwise
// starts empty and never writes. A failed write is logged as a warning and
// leaves the in-memory cache changed. One lock guards the cache and is held
// across the file write, so the file always shows one state of the map.
class OnvifAdapter final : public VisionAdapter {
public:
    explicit OnvifAdapter(std::shared_ptr<const Clock> clock = system_clock());
    static std::shared_ptr<OnvifAdapter> with_persistence(
        const std::filesystem::path& config_dir,
        std::shared_ptr<const Clock> clock = system_clock());

    std::string_view code() const override { return kAdapterGenericOnvifRtsp; }
    AdapterCapabilities capabilities() const override { return {true, true, true}; }
    Result<std::vector<std::string>> input_args(const VisionSourceSpec& spec,
                                                bool main) const override;

    // The ONVIF service URL of a registered camera: base_url_from_host of a
    // non-blank nvr_host, else "http://" and the host and port of source_ref,
    // else nothing.
    static std::optional<std::string> service_base(const VisionSourceSpec& spec);

    // Lists the camera's profiles, picks the registered channel's main and
    // sub profiles, asks the stream URI of those two only (a profile that
    // gives none is dropped and the pick made again) and stores both in the
    // cache. Returns the listed profiles (the URI filled for those asked).
    // All requests share `budget`; once it is spent the resolution fails
    // with Request "ONVIF 解析超出总时限". A failure leaves the cache as it
    // was.
    std::expected<std::vector<OnvifChannel>, RefreshError> refresh_resolution_typed(
        const VisionSourceSpec& spec,
        std::chrono::milliseconds request_timeout = kOnvifRequestTimeout,
        std::chrono::milliseconds budget = kOnvifResolveBudget);

    // Every channel of a device, numbered; writes no cache. A device that
    // listed profiles but gave no stream URI fails with Other "no_stream_uri".
    static std::expected<std::vector<DiscoveredChannel>, OnvifError> enumerate_all(
        std::string_view base, const std::optional<RtspCredentials>& creds,
        std::chrono::milliseconds request_timeout = kOnvifRequestTimeout,
        std::stop_token stop = {});

    // Stores an entry (user information stripped from `uri`, stamped now).
    void set_resolved(std::string_view camera_id, bool main, std::string_view uri,
                      std::string_view codec, std::uint32_t width, std::uint32_t height);
    // A copy of the entry, of any age.
    std::optional<ResolvedStream> resolved_entry(std::string_view camera_id, bool main) const;
    // A copy of the entry when it is younger than kResolvedFreshFor, or
    // stamped in the future.
    std::optional<ResolvedStream> resolved_entry_fresh(std::string_view camera_id, bool main) const;
    // Removes both entries of the camera (and writes the file even when there
    // were none).
    void invalidate_resolved(std::string_view camera_id);

    // The cache key of a camera and role.
    static std::string cache_key(std::string_view camera_id, bool main);

private:
    using Map = std::map<std::string, ResolvedStream, std::less<>>;
    void persist_locked(const Map& map) const;  // REQUIRES: mutex_ held
    std::uint64_t now_unix() const;

    std::optional<std::filesystem::path> persist_path_;
    std::shared_ptr<const Clock> clock_;
    mutable std::mutex mutex_;
    Map resolved_;  // guarded by mutex_
};

// The cache file's text for `map` (two-space indented JSON), and its strict
// reading (nothing for anything but an object of complete entries).
std::string resolved_cache_text(const std::map<std::string, ResolvedStream, std::less<>>& map);
std::optional<std::map<std::string, ResolvedStream, std::less<>>> parse_resolved_cache(
    std::string_view text);

// ---- lookup ----------------------------------------------------------------

// The supported codes: generic_rtsp, generic_onvif_rtsp, hub_uvc, then
// file_replay only when `allow_dev_sources`.
std::vector<std::string_view> vision_adapter_codes(bool allow_dev_sources);

// The adapter for a code (trimmed, exact); an ONVIF adapter comes without
// persistence and empty. Nothing for an unknown code, or for file_replay
// without `allow_dev_sources`.
std::unique_ptr<VisionAdapter> vision_adapter_by_code(std::string_view code,
                                                      bool allow_dev_sources);

// "-rtsp_transport", "tcp", the protocol allow-list, "-i" and the stream
// address: `resolved` trimmed when it is given and not blank, else the
// source's own address for the role, with its login written in
// (build_rtsp_url).
Result<std::vector<std::string>> rtsp_input_args(const VisionSourceSpec& spec, bool main,
                                                 std::optional<std::string_view> resolved);

}  // namespace plenwarth
