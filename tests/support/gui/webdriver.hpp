#pragma once
// A W3C WebDriver client for the station's own window: WebKit's driver
// (WebKitWebDriver, Debian package webkit2gtk-driver) on a loopback port,
// attached with --target to a program whose remote inspector listens on
// 127.0.0.1:<port> (WEBKIT_INSPECTOR_SERVER). The driver launches nothing;
// the test starts and stops the program itself. Every request has a time
// limit; the driver is stopped by its process id.
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/process.hpp"
#include "base/result.hpp"

namespace plenwarth::test {

class WebDriver {
public:
    // Starts the driver and waits until it answers. Null, with the reason in
    // `why_not`, when WebKitWebDriver is not installed or does not start.
    static std::unique_ptr<WebDriver> start(int inspector_port, std::string& why_not);
    ~WebDriver();  // ends the session (if any) and stops the driver
    WebDriver(const WebDriver&) = delete;
    WebDriver& operator=(const WebDriver&) = delete;

    // Opens the session on the program's window; fails when the program does
    // not accept one within `limit`.
    Status new_session(std::chrono::milliseconds limit);
    bool has_session() const { return !session_.empty(); }

    // Runs `script` as a function body in the page (arguments as `arguments`)
    // and gives what it returns; an async one may return a promise.
    Result<nlohmann::json> run(const std::string& script,
                               nlohmann::json args = nlohmann::json::array());
    // Polls `script` every 100 ms until it returns true, at most `limit`.
    Status wait_for(const std::string& script, std::chrono::milliseconds limit,
                    nlohmann::json args = nlohmann::json::array());

    // The element reference of the first match of a CSS selector.
    Result<std::string> find(const std::string& css);
    // A click through the driver (scrolls the element into view first).
    Status click(const std::string& css);
    // Clicks `css` until `done` holds, at most `limit` in all. For a click
    // whose repeat is harmless, on a page whose layout may still move under
    // the pointer (cards that appear above the target while it starts).
    Status click_until(const std::string& css, const std::string& done,
                       std::chrono::milliseconds limit);
    Status set_window_size(int width, int height);
    // The visible part of the page as PNG bytes.
    Result<std::string> screenshot();

private:
    WebDriver() = default;
    Result<nlohmann::json> call(const std::string& method, const std::string& path,
                                const nlohmann::json& body,
                                std::chrono::milliseconds limit = std::chrono::seconds(30));
    std::string base_;
    std::string session_;
    std::unique_ptr<Child> driver_;
};

}  // namespace plenwarth::test
