#include "automation/action_client.hpp"

#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <cstring>

#include "base/json_access.hpp"
#include "base/json_io.hpp"
#include "base/text.hpp"
#include "base/url_parts.hpp"
#include "bindings/reconcile.hpp"
#include "logging/logging.hpp"

namespace plenwarth {

namespace {

ActionFailure unreachable(std::string_view why) {
    return {kDeviceUnreachable, fmt::format("设备端不可达：{}", why)};
}

ActionFailure device_error(long status) {
    return {kDeviceError, fmt::format("设备端回非 2xx：{}", status_text(status))};
}

bool is_success(long status) { return status >= 200 && status < 300; }

// Whether a device may be called at `address`: not loopback, link-local,
// multicast or unspecified.
bool action_address_allowed(const boost::asio::ip::address& address) {
    if (address.is_v6()) {
        const auto v6 = address.to_v6();
        if (v6.is_v4_mapped())
            return action_address_allowed(
                boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6));
        return !v6.is_loopback() && !v6.is_link_local() && !v6.is_multicast() &&
               !v6.is_unspecified();
    }
    const auto v4 = address.to_v4();
    // 0.0.0.0/8 ("this network") reaches the station itself.
    return !v4.is_loopback() && !v4.is_multicast() && (v4.to_uint() >> 24) != 0 &&
           (v4.to_uint() >> 16) != 0xA9FE;  // 169.254.0.0/16, link-local
}

}  // namespace

std::string action_url(std::string_view endpoint, std::string_view code) {
    while (endpoint.ends_with('/')) endpoint.remove_suffix(1);
    std::string segment;
    if (code == ".")
        segment = "%2E";
    else if (code == "..")
        segment = "%2E%2E";
    else
        segment = url_encode(code);
    return fmt::format("{}/actions/{}", endpoint, segment);
}

namespace {

constexpr const char* kNotAnEndpoint = "端点不是不带查询的 http(s) 地址";

// The endpoint as the call reads it (libcurl's parse), when it is written as
// "http(s)://authority..." without a query or a fragment: a "?" or "#"
// anywhere starts one (libcurl drops an empty one, the text still has it).
std::expected<HttpUrl, const char*> read_endpoint(std::string_view endpoint) {
    const auto split = split_scheme(endpoint);
    if (!split || authority_of(split->rest).empty() ||
        endpoint.find_first_of("?#") != std::string_view::npos)
        return std::unexpected(kNotAnEndpoint);
    const std::string scheme = to_lower_ascii(split->scheme);
    if (scheme != "http" && scheme != "https") return std::unexpected(kNotAnEndpoint);
    auto url = parse_http_url(endpoint);
    if (!url)
        return std::unexpected(url.error() == HttpUrlFault::BadHost ? "端点主机名不是有效的域名"
                                                                    : kNotAnEndpoint);
    if (url->scheme != scheme) return std::unexpected(kNotAnEndpoint);
    return std::move(*url);
}

// Every address `name` is found at, in the order the lookup gave them.
std::expected<std::vector<boost::asio::ip::address>, std::string> look_up(const std::string& name) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    const int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &res);
    if (rc != 0)
        return std::unexpected(fmt::format("无法解析设备地址 {}：{}", name, ::gai_strerror(rc)));
    std::vector<boost::asio::ip::address> found;
    for (const addrinfo* a = res; a; a = a->ai_next) {
        boost::asio::ip::address address;
        if (a->ai_family == AF_INET) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
            address = boost::asio::ip::address_v4(ntohl(in->sin_addr.s_addr));
        } else if (a->ai_family == AF_INET6) {
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
            boost::asio::ip::address_v6::bytes_type bytes;
            std::memcpy(bytes.data(), in6->sin6_addr.s6_addr, bytes.size());
            address = boost::asio::ip::address_v6(bytes);
        } else {
            continue;
        }
        if (std::find(found.begin(), found.end(), address) == found.end()) found.push_back(address);
    }
    ::freeaddrinfo(res);
    if (found.empty()) return std::unexpected(fmt::format("无法解析设备地址 {}", name));
    return found;
}

}  // namespace

bool action_endpoint_ok(std::string_view endpoint) { return read_endpoint(endpoint).has_value(); }

std::expected<ActionTarget, std::string> resolve_action_endpoint(std::string_view endpoint) {
    // One reading of the endpoint, libcurl's: the host and port checked
    // here are the ones the call goes to, and the call is sent the address
    // as that parser writes it again.
    auto url = read_endpoint(endpoint);
    if (!url) return std::unexpected(url.error());
    ActionTarget target;
    target.port = url->port;
    if (url->port_given && target.port == 0) return std::unexpected("端点端口无效");
    target.endpoint = url->url;
    std::vector<boost::asio::ip::address> found;
    boost::system::error_code bad;
    if (url->ipv6) {
        const auto v6 = boost::asio::ip::make_address_v6(url->host, bad);
        if (bad || !url->zone.empty()) return std::unexpected("端点主机无效");
        found.emplace_back(v6);
    } else if (const auto v4 = boost::asio::ip::make_address_v4(url->host, bad); !bad) {
        // libcurl writes every IPv4 form it takes as an address dotted; a
        // host that does not read as one here is a name to libcurl too.
        found.emplace_back(v4);
    } else {
        // The name checked is the one sent: an international name (which
        // libcurl would otherwise turn into its ASCII form and look up
        // itself) is converted first, and the call goes out under it.
        auto ascii = domain_to_ascii(url->host);
        if (!ascii || ascii->empty()) return std::unexpected("端点主机名不是有效的域名");
        target.host = std::move(*ascii);
        auto called = http_url_with_host(url->url, target.host);
        if (!called) return std::unexpected("端点主机名不是有效的域名");
        target.endpoint = std::move(*called);
        auto addresses = look_up(target.host);
        if (!addresses) return std::unexpected(addresses.error());
        found = std::move(*addresses);
    }
    // Every address the name gives must pass: a name that also points at
    // the station itself is refused whole.
    for (const auto& address : found) {
        if (!action_address_allowed(address))
            return std::unexpected(fmt::format(
                "端点地址 {} 不允许（回环、链路本地、组播或未指定地址）", address.to_string()));
        target.addresses.push_back(address.to_string());
    }
    return target;
}

HttpRequest action_request(const ActionTarget& target, std::string_view code,
                           const nlohmann::json& body) {
    HttpRequest req;
    req.method = "POST";
    req.url = action_url(target.endpoint, code);
    // An address literal is pinned too: whatever libcurl would make of the
    // text, the connection goes to the address checked.
    if (!target.addresses.empty()) req.connect_to = target.addresses.front();
    req.headers = {{"content-type", "application/json"}};
    req.body = json_access::compact_text(body);
    req.timeout = kActionTimeout;
    req.connect_timeout = kActionTimeout;
    req.max_body = kActionMaxReply;
    req.follow_redirects = false;
    req.no_proxy = true;
    return req;
}

ActionOutcome HttpActionClient::execute(std::string_view endpoint, std::string_view code,
                                        const nlohmann::json& body) const {
    // Checked before anything is sent, and the connection goes to the
    // address checked: a name cannot point elsewhere by the time curl
    // connects, whatever form of it curl uses.
    auto target = resolve_action_endpoint(endpoint);
    if (!target) return std::unexpected(unreachable(target.error()));
    const HttpRequest req = action_request(*target, code, body);
    auto resp = client_.send(req);
    if (!resp) {
        // A failure after the head arrived is judged by its status: a 2xx
        // whose body was cut or too long reads as unreadable, any other is
        // the device's error.
        const long status = resp.error().status;
        if (status == 0) return std::unexpected(unreachable(mask_secrets(resp.error().message)));
        if (!is_success(status)) return std::unexpected(device_error(status));
        return nlohmann::json::object();
    }
    if (!is_success(resp->status)) return std::unexpected(device_error(resp->status));
    auto value = rec::parse_json_value(resp->body);
    if (!value) return nlohmann::json::object();
    return std::move(*value);
}

}  // namespace plenwarth
