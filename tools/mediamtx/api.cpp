/*
 * Serves an HTTP control interface over blocking sockets. api_start opens the listening socket on
 * the caller's thread, then leaves accepting to a detached thread, which normally gives each
 * connection a thread of its own running serve. serve reads requests one after another and passes
 * method, target and body to handle, which picks a route by comparing text and calls the media
 * functions. The result returns as an Answer, which serve turns into the response. The fault
 * chosen at the start replaces this with a fixed 500 or with silence.
 */
#include "api.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "log.hpp"
#include "media.hpp"

namespace mtx {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Replaces each % followed by two hex digits with one byte, so "cam%2F1" becomes "cam/1".
// Incomplete or non-hex sequences such as "%4" or "%zz" stay as written, and a plus sign is not
// turned into a space.
std::string percent_decode(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Both digits must exist: for "%41", i is 0 and 2 < 3 holds, so 4 * 16 + 1 gives 65, the
        // letter A.
        if (text[i] == '%' && i + 2 < text.size()) {
            const auto hex = [](char c) -> int {
                if (c >= '0' && c <= '9') return c - '0';
                if (c >= 'a' && c <= 'f') return c - 'a' + 10;
                if (c >= 'A' && c <= 'F') return c - 'A' + 10;
                return -1;
            };
            const int hi = hex(text[i + 1]), lo = hex(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

struct Answer {
    http::status status = http::status::ok;
    std::string body;
};

// dump escapes the text, so a message that itself contains quotes still gives valid JSON.
Answer error_answer(http::status status, const std::string& text) {
    return {status, nlohmann::json{{"error", text}}.dump()};
}

// Each route is matched before its method is checked, so a known route with the wrong verb gets
// 405 and an unknown one 404.
Answer handle(http::verb method, std::string target, const std::string& body) {
    if (auto q = target.find('?'); q != std::string::npos) target.resize(q);
    // The prefix is compared before decoding, and everything after it is the name, slashes
    // included.
    const auto rest_after = [&](std::string_view prefix) -> std::optional<std::string> {
        if (!target.starts_with(prefix)) return std::nullopt;
        return percent_decode(target.substr(prefix.size()));
    };
    if (target == "/v3/config/global/get") {
        if (method != http::verb::get)
            return error_answer(http::status::method_not_allowed, "method not allowed");
        return {http::status::ok, media_global_json()};
    }
    if (target == "/v3/paths/list") {
        if (method != http::verb::get)
            return error_answer(http::status::method_not_allowed, "method not allowed");
        return {http::status::ok, media_paths_list_json()};
    }
    if (auto name = rest_after("/v3/paths/get/")) {
        if (method != http::verb::get)
            return error_answer(http::status::method_not_allowed, "method not allowed");
        if (auto json = media_path_json(*name)) return {http::status::ok, *json};
        return error_answer(http::status::not_found, "path not found");
    }
    if (auto name = rest_after("/v3/config/paths/add/")) {
        if (method != http::verb::post)
            return error_answer(http::status::method_not_allowed, "method not allowed");
        auto conf = path_conf_from_json(body);
        if (!conf.conf) return error_answer(http::status::bad_request, conf.error);
        // Each case returns; a result without a case here would fall through to the final 404.
        switch (media_add_path(*name, *conf.conf)) {
            case AddResult::Added: return {http::status::ok, ""};
            case AddResult::Exists:
                return error_answer(http::status::bad_request, "path already exists");
            case AddResult::Invalid:
                return error_answer(http::status::bad_request, "invalid path configuration");
        }
    }
    if (auto name = rest_after("/v3/config/paths/delete/")) {
        if (method != http::verb::delete_)
            return error_answer(http::status::method_not_allowed, "method not allowed");
        if (media_delete_path(*name)) return {http::status::ok, ""};
        return error_answer(http::status::not_found, "path not found");
    }
    return error_answer(http::status::not_found, "not found");
}

void serve(tcp::socket socket, ApiFault fault) {
    // Lives outside the loop because a read may take in bytes of the next request, which the next
    // round must still find.
    beast::flat_buffer buffer;
    for (int served = 0; served < 10000; ++served) {
        http::request<http::string_body> req;
        beast::error_code ec;
        http::read(socket, buffer, req, ec);
        // A client that closes the connection also ends up here, not only a failed read.
        if (ec) return;
        Answer answer = fault == ApiFault::Error
                            ? error_answer(http::status::internal_server_error, "internal error")
                            : handle(req.method(), std::string(req.target()), req.body());
        http::response<http::string_body> res{answer.status, req.version()};
        res.set(http::field::server, "mediamtx");
        if (!answer.body.empty()) res.set(http::field::content_type, "application/json");
        res.body() = std::move(answer.body);
        res.keep_alive(req.keep_alive());
        // Comes after the body is set, since it derives the Content-Length from it.
        res.prepare_payload();
        http::write(socket, res, ec);
        if (ec || !req.keep_alive()) return;
    }
}

// io is declared before acceptor because the acceptor is built from it. The calls made on these
// sockets block, so nothing needs to run the io_context.
struct Listener {
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::mutex held_mu;
    std::vector<std::unique_ptr<tcp::socket>> held;  // Silent: never answered
};

}  // namespace

bool api_start(const Address& address, ApiFault fault) {
    // Static because the detached threads go on using it after this function returns; it is also
    // why the lambdas can name it without capturing it.
    static Listener listener;
    beast::error_code ec;
    // Only numeric addresses parse here; a host name such as "localhost" is not resolved and ends
    // in the error below.
    const auto ip = asio::ip::make_address(address.host.empty() ? "0.0.0.0" : address.host, ec);
    if (ec) {
        log_error("[API] invalid address " + address.host);
        return false;
    }
    tcp::endpoint endpoint(ip, address.port);
    auto& acceptor = listener.acceptor;
    acceptor.open(endpoint.protocol(), ec);
    // Each step runs only if the one before succeeded, so ec keeps the first failure for the log.
    // The reuse option has to be set before bind to have an effect on it.
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        log_error("[API] listen tcp " + address.host + ":" + std::to_string(address.port) + ": " +
                  ec.message());
        return false;
    }
    log_info("[API] listener opened on " + address.host + ":" + std::to_string(address.port));
    std::thread([fault] {
        for (;;) {
            auto socket = std::make_unique<tcp::socket>(listener.io);
            beast::error_code accept_ec;
            listener.acceptor.accept(*socket, accept_ec);
            if (accept_ec) continue;
            if (fault == ApiFault::Silent) {
                std::lock_guard lock(listener.held_mu);
                // Destroying the socket would close the connection, which the client would notice;
                // keeping it leaves the client waiting.
                listener.held.push_back(std::move(socket));
                continue;
            }
            std::thread([s = std::move(socket), fault]() mutable {
                serve(std::move(*s), fault);
            }).detach();
        }
    }).detach();
    return true;
}

}  // namespace mtx
