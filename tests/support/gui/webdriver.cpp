/*
 * Drives a browser page by sending JSON requests over HTTP to a driver process that it starts on a
 * free loopback port. Each operation builds a path under the current session and goes through
 * call, which turns transport errors, malformed answers and driver errors into one failure text
 * and otherwise hands back the answer's "value". A session must be opened after start and before
 * any page operation; until then those operations fail without sending anything. The waiting
 * methods are loops over the single-shot ones.
 */
#include "support/gui/webdriver.hpp"

#include <algorithm>
#include <filesystem>
#include <thread>

#include "base/base64.hpp"
#include "base/http_client.hpp"
#include "support/core/loopback_port.hpp"

namespace plenwarth::test {

namespace {

using namespace std::chrono_literals;

// The member name the WebDriver standard uses for an element reference; find reads the reference
// from it.
constexpr const char* kElementKey = "element-6066-11e4-a52e-4f735466cecf";
constexpr const char* kDriver = "/usr/bin/WebKitWebDriver";

}  // namespace

std::unique_ptr<WebDriver> WebDriver::start(int inspector_port, std::string& why_not) {
    if (!std::filesystem::exists(kDriver)) {
        why_not = std::string(kDriver) + " is missing (Debian package webkit2gtk-driver)";
        return nullptr;
    }
    std::unique_ptr<WebDriver> d(new WebDriver());
    const int port = free_loopback_port();
    d->base_ = "http://127.0.0.1:" + std::to_string(port);
    auto child = Child::spawn({.argv = {kDriver, "--port=" + std::to_string(port), "--host=local",
                                        "--target=127.0.0.1:" + std::to_string(inspector_port)},
                               .err = Stdio::Inherit});
    if (!child) {
        why_not = "WebKitWebDriver did not start: " + child.error();
        return nullptr;
    }
    // From here on each failing return also kills the driver, because d's destructor does so.
    d->driver_ = std::make_unique<Child>(std::move(*child));
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
        // A valid answer to /status is enough, whatever its value says. A driver that has already
        // exited ends the wait before the 20 s are up.
        if (auto status = d->call("GET", "/status", nullptr, 2s); status) return d;
        if (!d->driver_->running()) break;
        std::this_thread::sleep_for(100ms);
    }
    why_not = "WebKitWebDriver did not answer on " + d->base_;
    return nullptr;
}

WebDriver::~WebDriver() {
    // The session is ended while the driver still runs to take the request. The result is dropped
    // because the kill follows either way.
    if (!session_.empty()) (void)call("DELETE", "/session/" + session_, nullptr, 10s);
    if (driver_) driver_->kill_and_wait();
}

Result<nlohmann::json> WebDriver::call(const std::string& method, const std::string& path,
                                       const nlohmann::json& body,
                                       std::chrono::milliseconds limit) {
    HttpRequest req;
    req.method = method;
    req.url = base_ + path;
    req.timeout = limit;
    // Connecting gets at most 5 s of the whole limit: the default 30 s gives 5 s, the 2 s of a
    // /status probe stays 2 s.
    req.connect_timeout = std::min<std::chrono::milliseconds>(limit, 5s);
    if (method == "POST") {
        req.headers = {{"Content-Type", "application/json; charset=utf-8"}};
        // A WebDriver POST needs a JSON object as its body, so null is sent as "{}".
        req.body = body.is_null() ? "{}" : body.dump();
    }
    auto res = HttpClient().send(req);
    if (!res) return fail(method + " " + path + ": " + res.error().message);
    // Parsing without exceptions: bad JSON gives a discarded value, which the next check reports
    // with the HTTP status and the first 300 bytes of the body.
    nlohmann::json answer = nlohmann::json::parse(res->body, nullptr, false);
    if (answer.is_discarded() || !answer.is_object() || !answer.contains("value"))
        return fail(method + " " + path + ": HTTP " + std::to_string(res->status) + " " +
                    res->body.substr(0, 300));
    // Checked after the shape, because a driver error also arrives as a "value", holding "error"
    // and "message" that say more than the status code.
    if (!res->ok()) {
        const auto& v = answer["value"];
        return fail(method + " " + path + ": " + v.value("error", std::string("?")) + ": " +
                    v.value("message", std::string()));
    }
    return answer["value"];
}

Status WebDriver::new_session(std::chrono::milliseconds limit) {
    auto answer = call("POST", "/session",
                       {{"capabilities", {{"alwaysMatch", nlohmann::json::object()}}}}, limit);
    if (!answer) return fail(answer.error());
    if (!answer->contains("sessionId") || !(*answer)["sessionId"].is_string())
        return fail("no session id in " + answer->dump());
    // Set only on success, so after a failed attempt has_session keeps its earlier answer and the
    // caller may try again.
    session_ = (*answer)["sessionId"].get<std::string>();
    return {};
}

Result<nlohmann::json> WebDriver::run(const std::string& script, nlohmann::json args) {
    if (session_.empty()) return fail("no session");
    return call("POST", "/session/" + session_ + "/execute/sync",
                {{"script", script}, {"args", std::move(args)}});
}

// Only a JSON true ends the wait; 1 or "yes" does not. A failed run counts as not yet, so errors
// while a page loads are retried, and the last result or error goes into the failure text. The
// deadline is checked after each run, so the script is tried at least once even with a limit of 0,
// and a slow request can carry the wait past the limit.
Status WebDriver::wait_for(const std::string& script, std::chrono::milliseconds limit,
                           nlohmann::json args) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string last = "never ran";
    for (int round = 0; round < 100000; ++round) {
        auto got = run(script, args);
        if (got && *got == true) return {};
        last = got ? got->dump() : got.error();
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(100ms);
    }
    return fail("not within " + std::to_string(limit.count()) + " ms: " + script + " → " + last);
}

Result<std::string> WebDriver::find(const std::string& css) {
    if (session_.empty()) return fail("no session");
    auto answer = call("POST", "/session/" + session_ + "/element",
                       {{"using", "css selector"}, {"value", css}});
    if (!answer) return fail(answer.error());
    if (!answer->contains(kElementKey)) return fail("no element reference for " + css);
    return (*answer)[kElementKey].get<std::string>();
}

Status WebDriver::click(const std::string& css) {
    // Looked up anew for each click, so a repeated click does not use a reference to an element
    // the page has since replaced.
    auto element = find(css);
    if (!element) return fail(element.error());
    auto answer = call("POST", "/session/" + session_ + "/element/" + *element + "/click",
                       nlohmann::json::object());
    if (!answer) return fail(answer.error());
    return {};
}

// Each click is followed by a wait of up to 3 s for the condition. With a limit of 10 s and a
// condition that stays false, the waits are about 3, 3, 3 and 1 s, so there are four clicks. Ten
// clicks are the ceiling, which ends even a longer limit after roughly 30 s of waiting. A click
// that itself fails ends the loop at once.
Status WebDriver::click_until(const std::string& css, const std::string& done,
                              std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string last;
    for (int clicks = 1; clicks <= 10; ++clicks) {
        if (auto clicked = click(css); !clicked) return clicked;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // The clamp turns a remainder that the click has used up into 0, which still gives the
        // condition one check.
        auto held = wait_for(done, std::clamp(left, 0ms, std::chrono::milliseconds(3s)));
        if (held) return {};
        last = held.error();
        if (std::chrono::steady_clock::now() >= deadline) break;
    }
    return fail("clicked " + css + " in vain: " + last);
}

Status WebDriver::set_window_size(int width, int height) {
    if (session_.empty()) return fail("no session");
    auto answer = call("POST", "/session/" + session_ + "/window/rect",
                       {{"width", width}, {"height", height}});
    if (!answer) return fail(answer.error());
    return {};
}

Result<std::string> WebDriver::screenshot() {
    if (session_.empty()) return fail("no session");
    auto answer = call("GET", "/session/" + session_ + "/screenshot", nullptr);
    if (!answer) return fail(answer.error());
    if (!answer->is_string()) return fail("no picture in the answer");
    return base64_decode(answer->get<std::string>());
}

}  // namespace plenwarth::test
