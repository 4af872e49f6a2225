#pragma once
// The main window: one top-level window labelled "main", titled by the
// build's edition ("Trevolan Plenwarth"), holding the web view that shows the
// front end.
//
// - Created hidden; only the window actions (WindowControl) show it. A close
//   request goes to `on_close` (app_events.hpp decides); without one it hides
//   the window and the program keeps running.
// - The front end is served as plenwarth://app/<path> from the files of
//   ui_assets.hpp; the scheme counts as secure (secure context, local
//   storage), and web storage lives in `data_dir`.
// - Page contract: a script in the top frame defines
//     window.plenwarth.invoke(cmd, args)  -> Promise of the command's answer
//     window.plenwarth.listen(name, cb)   -> cb(payload) per event; returns an unsubscribe
//   invoke() posts {cmd, args} to the message handler "invoke"; the window
//   answers each call with exactly one JSON text, {"ok": value} or
//   {"err": text}, which the script resolves with value or rejects with text.
//   An event is window.dispatchEvent(new CustomEvent("plenwarth:" + name,
//   {detail: payload})); name and payload reach the page as arguments of a
//   fixed function, never as script text.
// - Navigation to anything but plenwarth://app/ and every new window are
//   refused, so no other page can reach the commands.
// - A download the page starts (a link with a download name) is saved as a
//   file in the download folder, never over an existing file.
// - Automation (a WebDriver session through WebKit's own driver) is allowed
//   only under the test switch (test_automation_requested()): then the view is
//   made as controlled by automation and each session that starts is handed
//   this window's view, page and bridge as they are.
//
// Everything here runs on the GTK main thread, except events().emit(), which
// any thread may call: it only queues the event for the main loop.
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commands/event_sink.hpp"
#include "shell/ui_assets.hpp"
#include "shell/window_control.hpp"

namespace plenwarth::shell {

// Answers one page call with its JSON text, {"ok": value} or {"err": text}
// (ok_reply()/err_reply() of shell/dispatcher.hpp). Call it once, from any
// thread; the answer reaches the page on the main thread. Dropping it
// unanswered answers an error.
using PageReply = std::function<void(std::string reply_text)>;

// Receives each page call (main thread): the command name, the argument
// object ({} when the page sent none) and the window's event sink.
using PageInvoker =
    std::function<void(const std::string& cmd, const nlohmann::json& args,
                       std::shared_ptr<commands::EventSink> events, PageReply reply)>;

// The page's preferred languages (navigator.language first) from the
// system's locale names, most preferred first, as the C library orders them
// ("ja_JP.UTF-8", "ja_JP", "ja", "C"): names with a code set or a modifier,
// "C" and "POSIX" are left out, "_" becomes "-", each tag once.
std::vector<std::string> web_languages(const std::vector<std::string>& locale_names);

// Where a file the page downloads is saved: `dir` / the suggested name
// reduced to its last path part ("download" when nothing usable is left);
// when that file exists, "name (1).ext", "name (2).ext" and so on.
std::filesystem::path download_target(const std::filesystem::path& dir, std::string_view suggested);

// The user's download folder, or the home folder when none is set.
std::filesystem::path user_download_dir();

struct MainWindowOptions {
    std::filesystem::path data_dir;  // web storage and cache go below it
    // Where page downloads land; empty: user_download_dir() at the time.
    std::filesystem::path download_dir;
    UiSource ui;
    std::string start_uri = std::string(kUiStartUri);
    PageInvoker invoke;
    // A close request of the window (main thread). Unset: the window hides.
    std::function<void()> on_close;
    int width = 1100;
    int height = 760;
};

class MainWindow final : public WindowControl {
public:
    // Builds the window and starts loading the start page. Needs GTK initialised.
    static std::expected<std::unique_ptr<MainWindow>, std::string> create(
        MainWindowOptions options);
    ~MainWindow() override;
    MainWindow(const MainWindow&) = delete;
    MainWindow& operator=(const MainWindow&) = delete;

    static constexpr const char* kLabel = "main";

    // The sink whose emit() queues an event for this window's page. Events
    // queued after the window is gone are dropped.
    std::shared_ptr<commands::EventSink> events() const;

    void load(const std::string& uri);
    std::string uri() const;
    bool loading() const;
    // Whether the window is on screen now.
    bool mapped() const;

    // Runs `body` as an async function in the page's main world with the
    // given text arguments bound by name, awaits its promise and hands the
    // JSON of the result (null for undefined) or the error text to `done`
    // (main thread). For tests and diagnostics.
    void run_function(const std::string& body,
                      const std::vector<std::pair<std::string, std::string>>& args,
                      std::function<void(std::expected<nlohmann::json, std::string>)> done);
    // Saves the visible part of the page as a PNG file.
    void snapshot(const std::filesystem::path& png,
                  std::function<void(std::expected<void, std::string>)> done);

    // WindowControl
    std::expected<bool, std::string> is_minimized() override;
    std::expected<bool, std::string> is_visible() override;
    void unminimize() override;
    void show() override;
    void hide() override;
    void focus() override;

    struct Impl;

private:
    explicit MainWindow(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Whether the window may navigate to `uri` (its own pages only).
bool navigation_allowed(std::string_view uri);

}  // namespace plenwarth::shell
