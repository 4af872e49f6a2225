/*
 * Asks ONVIF cameras for their identity, time, media profiles and stream address over SOAP, and
 * reads the few needed values out of the answers. A request function builds a body that declares
 * its own prefix, wraps it in an envelope, with a WS-Security header when credentials are given,
 * and posts it through post_soap_typed, where HTTP and SOAP failures become one OnvifError. The
 * answer, already decoded to UTF-8, then goes to a reader that parses it afresh and matches
 * elements by local name. Device addresses are expected in the form base_url_from_host gives. No
 * state passes between calls, so a profile token from get_profiles_typed has to be handed to
 * get_stream_uri by the caller.
 */
#include "camera/onvif.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "base/base64.hpp"
#include "base/charset.hpp"
#include "base/crypto.hpp"
#include "base/http_client.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "base/xml.hpp"

namespace plenwarth {

namespace {

// Namespace names are compared character by character and are not fetched, so these must stay
// exactly as the standards spell them.
constexpr std::string_view kNsSoap = "http://www.w3.org/2003/05/soap-envelope";
constexpr std::string_view kNsDevice = "http://www.onvif.org/ver10/device/wsdl";
constexpr std::string_view kNsMedia = "http://www.onvif.org/ver10/media/wsdl";
constexpr std::string_view kNsSchema = "http://www.onvif.org/ver10/schema";
constexpr std::string_view kNsWsse =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd";
constexpr std::string_view kNsWsu =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd";
constexpr std::string_view kPasswordDigestType =
    "http://docs.oasis-open.org/wss/2004/01/"
    "oasis-200401-wss-username-token-profile-1.0#PasswordDigest";
constexpr std::string_view kBase64BinaryType =
    "http://docs.oasis-open.org/wss/2004/01/"
    "oasis-200401-wss-soap-message-security-1.0#Base64Binary";

// Counted in raw bytes; the Nonce element carries them as 24 Base64 characters.
constexpr std::size_t kNonceBytes = 16;

std::string service_url(std::string_view base, std::string_view path) {
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    return std::string(base) + std::string(path);
}

// Called anew for every authenticated request, so no two share a nonce. Without credentials there
// is no header at all, rather than an empty one.
std::optional<std::string> header_for(const std::optional<RtspCredentials>& creds) {
    if (!creds) return std::nullopt;
    return wsse_header(*creds);
}

std::string envelope_for(std::string_view body, const std::optional<std::string>& header) {
    if (header) return soap_envelope(body, std::string_view(*header));
    return soap_envelope(body);
}

// A body that is not XML becomes a document without elements, which gives the readers one path for
// "broken" and "value absent". Their callers cannot tell the two apart.
XmlDocument parse_or_empty(std::string_view body) {
    auto doc = parse_xml(body);
    return doc ? std::move(*doc) : XmlDocument{};
}

// from_chars takes a leading '-' but not '+', so the plus is removed by hand.
std::optional<std::int64_t> parse_i64(std::string_view t) {
    if (!t.empty() && t.front() == '+') {
        t.remove_prefix(1);
        // A digit must follow the plus; otherwise "+-5" would lose its plus and be read as -5.
        if (t.empty() || t.front() < '0' || t.front() > '9') return std::nullopt;
    }
    std::int64_t v = 0;
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    // Requiring the end of the text refuses "12px", and a number beyond 64 bits arrives here as an
    // error code.
    if (ec != std::errc{} || end != t.data() + t.size()) return std::nullopt;
    return v;
}

// The first element with text decides: when that text is not a number, no later element of the
// same name is tried.
std::optional<std::int64_t> first_int(std::span<const XmlElement> range, std::string_view name) {
    auto t = first_text(range, name);
    if (!t) return std::nullopt;
    return parse_i64(*t);
}

// An absent value also gives 0. 4294967295 is kept, while 4294967296 becomes 0 instead of
// wrapping.
std::uint32_t as_u32(std::optional<std::int64_t> v) {
    // Sizes beyond 32 bits (or negative) cannot be a picture size: unknown.
    if (!v || *v < 0 || *v > std::int64_t{UINT32_MAX}) return 0;
    return static_cast<std::uint32_t>(*v);
}

}  // namespace

std::string OnvifError::message() const {
    switch (kind) {
        case Kind::Unreachable: return "ONVIF 请求失败（设备可能不在线）";
        case Kind::AuthRejected: return "ONVIF 设备拒绝了凭证（认证失败）——请核对账号密码";
        case Kind::HttpStatus:
            return fmt::format(
                "ONVIF 设备返回了错误（HTTP {}）——请检查设备地址、账号密码与 ONVIF 是否已开启",
                status);
        case Kind::Other: return text;
    }
    // Reached only when kind holds none of the listed values; it keeps every path returning a
    // string.
    return text;
}

// ---- documents -------------------------------------------------------------

std::string soap_envelope(std::string_view body, std::optional<std::string_view> header) {
    // Body and header go in verbatim. They must be well-formed XML that declares its own prefixes,
    // since only "s" is declared here, and values inside must already be escaped.
    std::string out =
        fmt::format(R"(<?xml version="1.0" encoding="UTF-8"?><s:Envelope xmlns:s="{}">)", kNsSoap);
    if (header) out += fmt::format("<s:Header>{}</s:Header>", *header);
    out += fmt::format("<s:Body>{}</s:Body></s:Envelope>", body);
    return out;
}

// The nonce is the raw bytes, not the Base64 text that is sent, and created must be exactly the
// text of the Created element; otherwise the device computes another digest. SHA-1 gives 20 bytes,
// hence 28 characters of Base64.
std::string wsse_password_digest(std::string_view nonce, std::string_view created,
                                 std::string_view password) {
    std::string input;
    input.reserve(nonce.size() + created.size() + password.size());
    input.append(nonce).append(created).append(password);
    const auto digest = sha1(input);
    return base64_encode(
        std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

// The same nonce and created text feed both the digest and the visible elements, so the device can
// repeat the calculation. The user name is free text and needs escaping; digest and nonce are
// Base64 and do not. The created text is inserted as it is.
std::string wsse_header_with(const RtspCredentials& creds, std::string_view nonce,
                             std::string_view created) {
    return fmt::format(
        R"(<wsse:Security xmlns:wsse="{}"><wsse:UsernameToken><wsse:Username>{}</wsse:Username>)"
        R"(<wsse:Password Type="{}">{}</wsse:Password>)"
        R"(<wsse:Nonce EncodingType="{}">{}</wsse:Nonce>)"
        R"(<wsu:Created xmlns:wsu="{}">{}</wsu:Created></wsse:UsernameToken></wsse:Security>)",
        kNsWsse, xml_escape(creds.username), kPasswordDigestType,
        wsse_password_digest(nonce, created, creds.password), kBase64BinaryType,
        base64_encode(nonce), kNsWsu, created);
}

std::string wsse_header(const RtspCredentials& creds, const Clock& clock) {
    const auto nonce = secure_random_bytes(kNonceBytes);
    // A view into nonce's bytes, so nonce must stay alive until the header is built.
    const std::string_view nonce_text(reinterpret_cast<const char*>(nonce.data()), nonce.size());
    return wsse_header_with(creds, nonce_text, format_rfc3339_secs(clock.now()));
}

// Apply it once per value: text that is already escaped is escaped again, "&amp;" becoming
// "&amp;amp;". Because the apostrophe stays, the result does not fit an attribute in single
// quotes.
std::string xml_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

// ---- requests --------------------------------------------------------------

bool body_signals_auth_failure(std::string_view body) {
    // A plain text search without parsing, so it finds a prefixed fault code such as
    // "ter:NotAuthorized" and also works on a body that is not valid XML.
    for (std::string_view word : {"NotAuthorized", "FailedAuthentication", "InvalidSecurity"})
        if (body.find(word) != std::string_view::npos) return true;
    return false;
}

std::expected<std::string, OnvifError> post_soap_typed(std::string_view url,
                                                       std::string_view document,
                                                       std::chrono::milliseconds timeout) {
    HttpRequest req;
    req.method = "POST";
    req.url = std::string(url);
    req.headers = {{"Content-Type", "application/soap+xml; charset=utf-8"}};
    req.body = std::string(document);
    req.timeout = timeout;
    // Connecting may not take longer than the whole request: a shorter timeout lowers the connect
    // limit, a longer one leaves the default.
    req.connect_timeout = std::min(timeout, req.connect_timeout);
    req.max_body = kXmlMaxBytes;
    // A 3xx answer therefore comes back as an ordinary response and is classified by its status
    // below, and the document is not sent on to another address.
    req.follow_redirects = false;
    // The digest header goes to the device itself, never to a proxy.
    req.no_proxy = true;
    // A client of its own: nothing is shared with another request.
    const HttpClient client;
    auto resp = client.send(req);
    if (!resp) {
        const auto& e = resp.error();
        // A status other than 0 means the answer's head had arrived before the failure, so the
        // device is reachable. An oversized body is tested by its kind and counts the same way.
        if (e.status != 0 || e.kind == HttpError::Kind::TooLarge)
            return std::unexpected(OnvifError::other("ONVIF 响应读取失败：" + e.message));
        return std::unexpected(OnvifError::unreachable());
    }
    const auto content_type = resp->header("content-type");
    const auto charset = content_type ? content_type_charset(*content_type) : std::nullopt;
    // Decoding comes before the word search, because in a UTF-16 body the ASCII words would not
    // match byte for byte.
    std::string body = decode_to_utf8(resp->body, charset.value_or(""));
    const long status = resp->status;
    // These two statuses settle the matter whatever the body says.
    if (status == 401 || status == 403) return std::unexpected(OnvifError::auth_rejected());
    if (status < 200 || status > 299) {
        // A refusal can also come as a SOAP fault under another status: a 400 naming
        // "NotAuthorized" is AuthRejected, while a 404 without such a word stays HttpStatus 404.
        if (body_signals_auth_failure(body)) return std::unexpected(OnvifError::auth_rejected());
        return std::unexpected(OnvifError::http_status(static_cast<std::uint16_t>(status)));
    }
    // A fault delivered with a 2xx status would otherwise pass as a successful answer and read as
    // one with no values.
    if (body_signals_auth_failure(body)) return std::unexpected(OnvifError::auth_rejected());
    return body;
}

// Only the sentence survives here; callers that must tell a refused password from an unreachable
// device need post_soap_typed.
Result<std::string> post_soap(std::string_view url, std::string_view document,
                              std::chrono::milliseconds timeout) {
    auto r = post_soap_typed(url, document, timeout);
    if (!r) return fail(r.error().message());
    return std::move(*r);
}

std::expected<DeviceInfo, OnvifError> probe_device(std::string_view base,
                                                   const std::optional<RtspCredentials>& creds,
                                                   std::chrono::milliseconds timeout) {
    const std::string body =
        fmt::format(R"(<tds:GetDeviceInformation xmlns:tds="{}"/>)", kNsDevice);
    auto resp = post_soap_typed(service_url(base, kOnvifDeviceServicePath),
                                envelope_for(body, header_for(creds)), timeout);
    if (!resp) return std::unexpected(std::move(resp.error()));
    DeviceInfo info = parse_device_information(*resp);
    // Any web server may answer this path with 2xx. Its page yields empty fields, so one of the
    // two names is required as proof; firmware or serial number alone do not count.
    if (info.manufacturer.empty() && info.model.empty())
        return std::unexpected(OnvifError::other("端口有应答但不是 ONVIF 设备信息"));
    return info;
}

Result<UtcTime> get_system_date_and_time(std::string_view base, std::chrono::milliseconds timeout) {
    const std::string body =
        fmt::format(R"(<tds:GetSystemDateAndTime xmlns:tds="{}"/>)", kNsDevice);
    // Sent without credentials, so the answer does not hinge on the local time that wsse_header
    // would put into a header.
    auto resp = post_soap(service_url(base, kOnvifDeviceServicePath), soap_envelope(body), timeout);
    if (!resp) return fail(std::move(resp.error()));
    auto t = parse_system_date_and_time(*resp);
    if (!t) return fail("ONVIF 设备返回的时间格式看不懂，无法对时");
    return *t;
}

std::expected<std::vector<OnvifProfile>, OnvifError> get_profiles_typed(
    std::string_view base, const std::optional<RtspCredentials>& creds,
    std::chrono::milliseconds timeout) {
    const std::string body = fmt::format(R"(<trt:GetProfiles xmlns:trt="{}"/>)", kNsMedia);
    auto resp = post_soap_typed(service_url(base, kOnvifMediaServicePath),
                                envelope_for(body, header_for(creds)), timeout);
    if (!resp) return std::unexpected(std::move(resp.error()));
    // A 2xx answer that is not XML also ends as an empty list, not as an error.
    return parse_profiles(*resp);
}

Result<std::string> get_stream_uri(std::string_view base, std::string_view profile_token,
                                   const std::optional<RtspCredentials>& creds,
                                   std::chrono::milliseconds timeout) {
    // The two "tt" elements are siblings, so each declares the prefix itself. The token was
    // decoded when the profiles were read and must be escaped again: "a&b" goes out as "a&amp;b".
    const std::string body = fmt::format(
        R"(<trt:GetStreamUri xmlns:trt="{0}"><trt:StreamSetup>)"
        R"(<tt:Stream xmlns:tt="{1}">RTP-Unicast</tt:Stream>)"
        R"(<tt:Transport xmlns:tt="{1}"><tt:Protocol>RTSP</tt:Protocol></tt:Transport>)"
        R"(</trt:StreamSetup><trt:ProfileToken>{2}</trt:ProfileToken></trt:GetStreamUri>)",
        kNsMedia, kNsSchema, xml_escape(profile_token));
    auto resp = post_soap(service_url(base, kOnvifMediaServicePath),
                          envelope_for(body, header_for(creds)), timeout);
    if (!resp) return fail(std::move(resp.error()));
    // References are decoded by the reader, so "&amp;" between query parameters is already a plain
    // '&'.
    auto uri = tag_text(*resp, "Uri");
    if (!uri) return fail("ONVIF 设备没有返回流地址");
    // Some devices put a login into the address they return; it is cut out before the address
    // reaches the caller.
    return strip_userinfo(*uri);
}

// ---- readers ---------------------------------------------------------------

std::optional<std::string> tag_text(std::string_view body, std::string_view name) {
    const XmlDocument doc = parse_or_empty(body);
    return first_text(doc.elements(), name);
}

std::optional<std::int64_t> tag_int(std::string_view body, std::string_view name) {
    auto t = tag_text(body, name);
    if (!t) return std::nullopt;
    return parse_i64(*t);
}

std::vector<OnvifProfile> parse_profiles(std::string_view body) {
    const XmlDocument doc = parse_or_empty(body);
    const auto all = doc.elements();
    // Collected first, because the end of one profile depends on where the next one starts.
    std::vector<std::size_t> blocks;  // where the "Profiles" elements stand
    for (std::size_t i = 0; i < all.size(); ++i)
        if (all[i].local_name() == "Profiles") blocks.push_back(i);
    std::vector<OnvifProfile> out;
    // The limit applies to profiles kept, so blocks without a token do not use it up.
    for (std::size_t k = 0; k < blocks.size() && out.size() < kOnvifMaxProfiles; ++k) {
        const std::size_t i = blocks[k];
        const auto token = all[i].attribute("token");
        // GetStreamUri needs the token, so such a block is of no use. It still ends the range of
        // the profile before it.
        if (!token) continue;
        // The profile's own fields: its descendants up to the next profile, so
        // nested profiles are each read once.
        const std::size_t end =
            std::min(all[i].end, k + 1 < blocks.size() ? blocks[k + 1] : all.size());
        // Elements lie in document order, descendants right after their parent. With a profile at
        // 3 whose end is 20 and the next "Profiles" at 9, the range is 4 to 8.
        const auto inner = all.subspan(i + 1, end - (i + 1));
        OnvifProfile p;
        p.token = std::string(*token);
        // The search covers every depth, so a profile without a Name text of its own takes the
        // first one found in its configurations.
        p.name = first_text(inner, "Name").value_or("");
        p.encoding = first_text(inner, "Encoding").value_or("");
        p.width = as_u32(first_int(inner, "Width"));
        p.height = as_u32(first_int(inner, "Height"));
        p.source_token = first_text(inner, "SourceToken").value_or("");
        out.push_back(std::move(p));
    }
    return out;
}

DeviceInfo parse_device_information(std::string_view body) {
    const XmlDocument doc = parse_or_empty(body);
    const auto all = doc.elements();
    // The values are matched to DeviceInfo's fields by position. All four are strings, so a
    // changed order in either place would still compile and mix them up.
    return DeviceInfo{
        first_text(all, "Manufacturer").value_or(""),
        first_text(all, "Model").value_or(""),
        first_text(all, "FirmwareVersion").value_or(""),
        first_text(all, "SerialNumber").value_or(""),
    };
}

std::optional<UtcTime> parse_system_date_and_time(std::string_view body) {
    const XmlDocument doc = parse_or_empty(body);
    const auto all = doc.elements();
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (all[i].local_name() != "UTCDateTime") continue;
        // Reading is confined to this element because LocalDateTime in the same answer has Year,
        // Month and the rest under the same names.
        const auto inner = doc.descendants(i);
        const auto year = first_int(inner, "Year");
        const auto month = first_int(inner, "Month");
        const auto day = first_int(inner, "Day");
        const auto hour = first_int(inner, "Hour");
        const auto minute = first_int(inner, "Minute");
        const auto second = first_int(inner, "Second");
        // The first UTCDateTime decides: an incomplete or invalid one ends the search instead of
        // moving on to another.
        if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
        // The span a nanosecond time can hold.
        if (*year < 1678 || *year > 2261 || *month < 1 || *month > 12 || *day < 1 || *day > 31)
            return std::nullopt;
        // A leap second, written as 60, is refused too.
        if (*hour < 0 || *hour > 23 || *minute < 0 || *minute > 59 || *second < 0 || *second > 59)
            return std::nullopt;
        const std::chrono::year_month_day ymd{std::chrono::year{static_cast<int>(*year)},
                                              std::chrono::month{static_cast<unsigned>(*month)},
                                              std::chrono::day{static_cast<unsigned>(*day)}};
        // Days up to 31 passed the check above for any month; this one refuses 31 April, or 29
        // February 2023.
        if (!ymd.ok()) return std::nullopt;
        // The year limits keep the sum representable, as 64-bit nanoseconds around 1970 run from
        // September 1677 to April 2262.
        return UtcTime{std::chrono::sys_days{ymd} + std::chrono::hours{*hour} +
                       std::chrono::minutes{*minute} + std::chrono::seconds{*second}};
    }
    return std::nullopt;
}

// ---- addresses -------------------------------------------------------------

std::string base_url_from_host(std::string_view host) {
    std::string_view h = trim(host);
    while (!h.empty() && h.back() == '/') h.remove_suffix(1);
    if (h.find("://") != std::string_view::npos) return std::string(h);
    return "http://" + std::string(h);
}

std::string strip_userinfo(std::string_view url) {
    const auto sep = url.find("://");
    if (sep == std::string_view::npos) return std::string(url);
    const std::size_t start = sep + 3;
    // The search starts behind "://" so that its own slashes are not taken for the start of the
    // path.
    const auto slash = url.find('/', start);
    const std::string_view authority =
        url.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    const auto at = authority.rfind('@');
    if (at == std::string_view::npos) return std::string(url);
    std::string out(url.substr(0, start));
    out += authority.substr(at + 1);
    if (slash != std::string_view::npos) out += url.substr(slash);
    return out;
}

// Positive when the device is ahead: 12:00:05 against a local 12:00:03.500 gives 1500.
std::int64_t clock_offset_ms(UtcTime device, UtcTime local) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(device - local).count();
}

}  // namespace plenwarth
