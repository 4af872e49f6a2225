#pragma once
// The ONVIF SOAP client of the vision sources: the four operations the
// station needs (GetDeviceInformation and GetSystemDateAndTime of the device
// service, GetProfiles and GetStreamUri of the media service), the SOAP 1.2
// envelope with a WS-Security UsernameToken (password digest), one HTTP POST
// per request with its error classification, and the readers that pick the
// few values needed out of the answers (base/xml underneath).
//
// Requests block their thread until the answer or the time limit: call them
// from a worker thread. Every request has a client of its own; nothing here
// keeps state, writes log lines or stores credentials. The password enters
// only the digest; the user name only the document sent to the device.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/result.hpp"
#include "config/camera_secrets.hpp"

namespace plenwarth {

// Whole-request limit of one SOAP request.
inline constexpr std::chrono::milliseconds kOnvifRequestTimeout{std::chrono::seconds{10}};
// Profiles taken from one GetProfiles answer (a recorder of 256 channels with
// two streams each); the rest are dropped. Each costs a GetStreamUri request.
inline constexpr std::size_t kOnvifMaxProfiles = 512;
// Service paths appended to a service URL.
inline constexpr std::string_view kOnvifDeviceServicePath = "/onvif/device_service";
inline constexpr std::string_view kOnvifMediaServicePath = "/onvif/media_service";

// The failure of one request.
struct OnvifError {
    enum class Kind : std::uint8_t { Unreachable, AuthRejected, HttpStatus, Other };
    Kind kind = Kind::Other;
    std::uint16_t status = 0;  // HttpStatus only
    std::string text;          // Other only

    static OnvifError unreachable() { return {Kind::Unreachable, 0, {}}; }
    static OnvifError auth_rejected() { return {Kind::AuthRejected, 0, {}}; }
    static OnvifError http_status(std::uint16_t s) { return {Kind::HttpStatus, s, {}}; }
    static OnvifError other(std::string t) { return {Kind::Other, 0, std::move(t)}; }

    // The user-facing sentence of the failure.
    std::string message() const;
    bool operator==(const OnvifError&) const = default;
};

// One media profile of a GetProfiles answer. Absent texts are empty, absent
// sizes 0.
struct OnvifProfile {
    std::string token;
    std::string name;
    std::string encoding;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::string source_token;

    bool operator==(const OnvifProfile&) const = default;
};

// The answer of GetDeviceInformation; absent texts are empty.
struct DeviceInfo {
    std::string manufacturer;
    std::string model;
    std::string firmware_version;
    std::string serial_number;

    bool operator==(const DeviceInfo&) const = default;
};

// ---- documents -------------------------------------------------------------

// The request document: XML declaration, s:Envelope with s:Header (only when
// a header is given) and s:Body, no white space between elements.
std::string soap_envelope(std::string_view body, std::optional<std::string_view> header = {});

// The WS-Security header for `creds`, with a fresh 16-byte nonce and the
// current UTC time of `clock` in whole seconds.
std::string wsse_header(const RtspCredentials& creds, const Clock& clock = *system_clock());
// The same with a given nonce and created text.
std::string wsse_header_with(const RtspCredentials& creds, std::string_view nonce,
                             std::string_view created);

// Base64 of SHA-1(nonce bytes, created text, password): the UsernameToken
// password digest.
std::string wsse_password_digest(std::string_view nonce, std::string_view created,
                                 std::string_view password);

// '&', '<', '>' and '"' written as references; the apostrophe stays.
std::string xml_escape(std::string_view text);

// ---- requests --------------------------------------------------------------

// POSTs `document` to the full service address `url` and classifies the
// answer: no answer head (refused, unreachable, time-out, TLS) is Unreachable;
// a failure after the head (body over kXmlMaxBytes included) is Other
// "ONVIF 响应读取失败：…"; 401/403 is AuthRejected; another status outside
// 200..299 is AuthRejected when body_signals_auth_failure, else HttpStatus;
// a 2xx answer is AuthRejected when body_signals_auth_failure, else its body,
// decoded from the charset of its Content-Type (UTF-8 when absent). Redirects
// are not followed, and no proxy of the environment is used.
std::expected<std::string, OnvifError> post_soap_typed(
    std::string_view url, std::string_view document,
    std::chrono::milliseconds timeout = kOnvifRequestTimeout);
// The same with the error's message.
Result<std::string> post_soap(std::string_view url, std::string_view document,
                              std::chrono::milliseconds timeout = kOnvifRequestTimeout);

// Whether the body holds "NotAuthorized", "FailedAuthentication" or
// "InvalidSecurity" anywhere (case-sensitive).
bool body_signals_auth_failure(std::string_view body);

// GetDeviceInformation of the device service (a header when `creds` is given).
// Fails with Other "端口有应答但不是 ONVIF 设备信息" when the answer names neither
// manufacturer nor model.
std::expected<DeviceInfo, OnvifError> probe_device(
    std::string_view base, const std::optional<RtspCredentials>& creds,
    std::chrono::milliseconds timeout = kOnvifRequestTimeout);

// GetSystemDateAndTime of the device service, never with a header. Fails with
// the request's message, or "ONVIF 设备返回的时间格式看不懂，无法对时".
Result<UtcTime> get_system_date_and_time(std::string_view base,
                                         std::chrono::milliseconds timeout = kOnvifRequestTimeout);

// GetProfiles of the media service; an answer without profiles is an empty list.
std::expected<std::vector<OnvifProfile>, OnvifError> get_profiles_typed(
    std::string_view base, const std::optional<RtspCredentials>& creds,
    std::chrono::milliseconds timeout = kOnvifRequestTimeout);

// GetStreamUri (RTP-Unicast over RTSP) of one profile: the URI without user
// information, or the request's message, or "ONVIF 设备没有返回流地址".
Result<std::string> get_stream_uri(std::string_view base, std::string_view profile_token,
                                   const std::optional<RtspCredentials>& creds,
                                   std::chrono::milliseconds timeout = kOnvifRequestTimeout);

// ---- readers (a body that does not parse has no elements) -----------------

// The first element named `name` (any prefix) with some text, trimmed.
// References are decoded. An element without text is passed over.
std::optional<std::string> tag_text(std::string_view body, std::string_view name);
// tag_text read whole as a decimal signed 64-bit number ('+' or '-' allowed).
std::optional<std::int64_t> tag_int(std::string_view body, std::string_view name);

// The "Profiles" elements with a token attribute, in document order, at most
// kOnvifMaxProfiles of them; each field is the first element of that name
// with some text among the profile's descendants before the next "Profiles"
// element (a profile nested in another is the outer one's end).
std::vector<OnvifProfile> parse_profiles(std::string_view body);
DeviceInfo parse_device_information(std::string_view body);
// Year … Second under the first UTCDateTime element, when they form a valid
// UTC date and time of day (seconds 0 to 59).
std::optional<UtcTime> parse_system_date_and_time(std::string_view body);

// ---- addresses -------------------------------------------------------------

// Trimmed, trailing '/' dropped, "http://" put in front unless it has "://".
std::string base_url_from_host(std::string_view host);
// The URL with any user information of its authority (up to the first '/'
// after "://") removed; unchanged without "://" or without '@' there.
std::string strip_userinfo(std::string_view url);
// Device time minus local time in whole milliseconds, rounded toward zero.
std::int64_t clock_offset_ms(UtcTime device, UtcTime local);

}  // namespace plenwarth
