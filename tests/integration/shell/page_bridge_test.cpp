// The window's page in this process: a test page under a private display
// calls commands through window.plenwarth and receives events.
#include <arpa/inet.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "commands/brand.hpp"
#include "integration/shell/gui_test_env.hpp"
#include "shell/dispatcher.hpp"
#include "shell/main_window.hpp"
#include "support/core/build_paths.hpp"
#include "support/core/temp_dir.hpp"
#include "unit/shell/main_loop.hpp"

namespace plenwarth::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test::pump_until;
using test::TempDir;
using test::write_all;

// Upper bound for one pump_until call. A predicate that itself calls run() starts an inner wait
// with its own bound, so a failing poll can take longer than 20 seconds.
constexpr auto kLimit = 20s;

// A stand-in for the dispatcher: a few commands, answered at once, later
// from another thread, or never.
struct StandInCommands {
    // Command names in order of arrival. Tests read both the order and the count, so a name is
    // recorded before its answer is chosen, even if the command is unknown or left unanswered.
    std::vector<std::string> calls;
    std::vector<std::thread> threads;
    std::shared_ptr<commands::EventSink> sink;

    // A std::thread that is still joinable when destroyed ends the process, so the delayed replies
    // are joined here.
    ~StandInCommands() {
        for (auto& t : threads) t.join();
    }

    PageInvoker invoker() {
        return [this](const std::string& cmd, const json& args,
                      std::shared_ptr<commands::EventSink> events, PageReply reply) {
            calls.push_back(cmd);
            sink = events;
            if (cmd == "cmd_echo") {
                reply(ok_reply(nlohmann::ordered_json(args)));
            } else if (cmd == "cmd_fail") {
                reply(err_reply("设备不可用"));
            } else if (cmd == "cmd_later") {
                // Captured by value, because the invoker returns before the 50 ms are over and
                // references to its parameters would dangle. The reply is then called off the
                // window's thread. {"x":1} comes back as {"late":{"x":1}}.
                threads.emplace_back([reply, args] {
                    std::this_thread::sleep_for(50ms);
                    reply(ok_reply(nlohmann::ordered_json{{"late", args}}));
                });
            } else if (cmd == "cmd_dropped") {
                // The reply is dropped unanswered.
            } else {
                // Two tests compare this text literally: once as the rejection of cmd_nope, once
                // as the tooltip in the embedded page.
                reply(err_reply("Command " + cmd + " not found"));
            }
        };
    }
};

class PageBridgeTest : public ::testing::Test {
protected:
    void SetUp() override {
        PLENWARTH_NEED_GUI();
        fs::create_directories(ui_dir());
        // The ground colour matters to the screenshot test, which reads a pixel and expects
        // exactly this green.
        write_all(ui_dir() / "index.html",
                  "<!doctype html><html><head><meta charset=utf-8><title>test page</title></head>"
                  "<body style='background:#2a6'><h1>test page</h1></body></html>");
        write_all(ui_dir() / "other.html", "<!doctype html><title>other</title>");
    }

    fs::path ui_dir() const { return tmp_.path() / "ui"; }
    fs::path data_dir() const { return tmp_.path() / "data"; }
    fs::path download_dir() const { return tmp_.path() / "downloads"; }

    std::unique_ptr<MainWindow> open(std::optional<fs::path> dir) {
        MainWindowOptions options;
        options.data_dir = data_dir();
        options.download_dir = download_dir();
        options.ui.dir = dir;
        options.invoke = commands_.invoker();
        options.width = 480;
        options.height = 320;
        auto window = MainWindow::create(std::move(options));
        EXPECT_TRUE(window) << window.error();
        if (!window) return nullptr;
        auto w = std::move(*window);
        EXPECT_TRUE(pump_until([&] { return !w->loading(); }, kLimit))
            << "the start page never loaded";
        return w;
    }

    // Runs an async function body in the page and waits for its result.
    json run(MainWindow& window, const std::string& body,
             const std::vector<std::pair<std::string, std::string>>& args = {}) {
        // Two layers: the optional is empty until the callback has run, and the expected inside it
        // tells the script's value from its error.
        std::optional<std::expected<json, std::string>> result;
        window.run_function(body, args,
                            [&](std::expected<json, std::string> r) { result = std::move(r); });
        EXPECT_TRUE(pump_until([&] { return result.has_value(); }, kLimit)) << body;
        if (!result) return json("timeout");
        EXPECT_TRUE(*result) << result->error();
        // A script error has already been recorded as a failure here; the string just gives the
        // caller a value that will not match what it expects.
        return *result ? **result : json("script error: " + result->error());
    }

    StandInCommands commands_;

private:
    TempDir tmp_;
};

// Each case makes one call and folds both outcomes into one object: a resolved promise gives {ok:
// value}, a rejected one {err: reason}. Comparing err with a plain string also shows that the
// promise rejects with text and not with an Error object.
TEST_F(PageBridgeTest, CallsResolveWithTheAnswerOrRejectWithTheErrorText) {
    auto window = open(ui_dir());
    ASSERT_TRUE(window);
    struct Case {
        const char* why;
        const char* cmd;
        const char* args;  // JSON, or "undefined"
        json expected;     // {"ok": …} or {"err": …}
    };
    const Case cases[] = {
        {"object round trip",
         "cmd_echo",
         R"({"deviceId":"usb:1","n":2.5,"list":["a","中"]})",
         {{"ok", {{"deviceId", "usb:1"}, {"n", 2.5}, {"list", {"a", "中"}}}}}},
        {"no arguments become an empty object", "cmd_echo", "undefined", {{"ok", json::object()}}},
        {"null arguments too", "cmd_echo", "null", {{"ok", json::object()}}},
        {"answer from another thread", "cmd_later", R"({"x":1})", {{"ok", {{"late", {{"x", 1}}}}}}},
        {"rejection carries the text", "cmd_fail", "{}", {{"err", "设备不可用"}}},
        {"unknown command", "cmd_nope", "{}", {{"err", "Command cmd_nope not found"}}},
        {"an unanswered call still settles", "cmd_dropped", "{}", {{"err", "命令没有应答"}}},
    };
    for (const auto& c : cases) {
        // JSON has no undefined, so the word stands for it and the script passes a real undefined,
        // while "null" is parsed into a real null. Both must reach cmd_echo as {}.
        const json got = run(*window,
                             "const a = args === 'undefined' ? undefined : JSON.parse(args);"
                             "try { return {ok: await window.plenwarth.invoke(cmd, a)}; }"
                             "catch (e) { return {err: e}; }",
                             {{"cmd", c.cmd}, {"args", c.args}});
        EXPECT_EQ(got, c.expected) << c.why;
    }
    // One recorded call per case: a call delivered twice shows here even if its answer was right.
    EXPECT_EQ(commands_.calls.size(), std::size(cases));
}

// Three listeners are added and one is taken off again before the events go out, so the page must
// end up with two entries in the order they were emitted.
TEST_F(PageBridgeTest, EventsReachListenersWithTheirPayloadWhateverTheName) {
    auto window = open(ui_dir());
    ASSERT_TRUE(window);
    auto events = window->events();
    // A name full of quotes would break out of any script text it was spliced into.
    const std::string odd_name = "x'\");window.__pwned=1;//";
    run(*window,
        "window.__got = [];"
        "window.__stop = window.plenwarth.listen('stopped', (p) => window.__got.push(['stopped', "
        "p]));"
        "return true;");
    run(*window,
        "const ns = JSON.parse(list); for (const n of ns) window.plenwarth.listen(n, (p) => "
        "window.__got.push([n, p]));",
        {{"list", json::array({"scale-preview", odd_name}).dump()}});
    run(*window, "window.__stop(); return true;");

    // The text field holds a closing script tag and both kinds of quote, which would end a script
    // block or a string literal if the payload were pasted into script source.
    const nlohmann::ordered_json preview = {{"deviceId", "hid:0a5f"},
                                            {"grams", 1250.5},
                                            {"stable", true},
                                            {"unit", "g"},
                                            {"text", "</script>\"'"}};
    // Emitted from another thread, as the scale reader does.
    std::thread emitter([&] {
        EXPECT_TRUE(events->emit("scale-preview", preview));
        EXPECT_TRUE(events->emit(odd_name, nlohmann::ordered_json{{"n", 1}}));
        EXPECT_TRUE(events->emit("stopped", nlohmann::ordered_json(nullptr)));
    });
    // The join blocks the thread that pumps the main loop, so emit has to return without waiting
    // for delivery; otherwise the test would hang here.
    emitter.join();
    json got;
    ASSERT_TRUE(pump_until(
        [&] {
            got = run(*window, "return window.__got;");
            return got.is_array() && got.size() >= 2;
        },
        kLimit));
    // json::array is written out because a braced list of pairs that start with a string is read
    // as an object: {{"a", 1}, {"b", 2}} becomes {"a":1,"b":2}, not two arrays.
    EXPECT_EQ(got, json::array({json::array({"scale-preview", json(preview)}),
                                json::array({odd_name, {{"n", 1}}})}));
    EXPECT_EQ(run(*window, "return window.__pwned === undefined;"), json(true));
}

TEST_F(PageBridgeTest, EventsAfterTheWindowIsGoneAreDropped) {
    auto window = open(ui_dir());
    ASSERT_TRUE(window);
    auto events = window->events();
    window.reset();
    // The sink outlives the window and still reports true, so a caller cannot tell from the result
    // that nobody received the event.
    EXPECT_TRUE(events->emit("scale-preview", nlohmann::ordered_json{{"grams", 1}}));
    pump_until([] { return false; }, 200ms);  // the queued delivery finds no view
}

// A loopback listener that counts the connections it accepts.
class CountingListener {
public:
    // The zeroed address leaves port 0, which lets the kernel pick a free port; getsockname then
    // reads back which one. The socket is non-blocking so that accepted() does not hang when
    // nobody has connected.
    CountingListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd_, 8);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
    }
    ~CountingListener() { ::close(fd_); }
    int port() const { return port_; }
    // The kernel completes connections in the backlog before they are accepted, so one call at the
    // end of a test also finds earlier attempts. accept4 fails once the queue is empty, which ends
    // the loop. The count carries over between calls.
    int accepted() {
        for (int i = 0; i < 64; ++i) {
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) break;
            ::close(c);
            ++count_;
        }
        return count_;
    }

private:
    int fd_ = -1;
    int port_ = 0;
    int count_ = 0;
};

// Three files want one name. The earlier file must keep its content while the downloads take the
// numbers (1) and (2). The text mixes line breaks, Chinese characters and markup, so a change of
// encoding or escaping shows in the comparison.
TEST_F(PageBridgeTest, APageDownloadLandsAsAFileBesideEarlierOnes) {
    auto window = open(ui_dir());
    ASSERT_TRUE(window);
    fs::create_directories(download_dir());
    write_all(download_dir() / "plenwarth-log-20261201-090507.log", "earlier");
    const std::string text = "line 1\nERROR 中文 <b>&amp;\n";
    for (int i = 0; i < 2; ++i)
        run(*window,
            "const url = URL.createObjectURL(new Blob([text], {type: 'text/plain;charset=utf-8'}));"
            "const a = document.createElement('a'); a.href = url; a.download = name;"
            "document.body.appendChild(a); a.click(); a.remove(); return true;",
            {{"text", text}, {"name", "plenwarth-log-20261201-090507.log"}});
    const fs::path first = download_dir() / "plenwarth-log-20261201-090507 (1).log";
    const fs::path second = download_dir() / "plenwarth-log-20261201-090507 (2).log";
    ASSERT_TRUE(pump_until(
        [&] {
            // The existence checks keep a missing file from being read, and comparing the full
            // text keeps the wait going while a file is still partly written.
            std::error_code ec;
            return fs::exists(first, ec) && fs::exists(second, ec) &&
                   test::read_all(first) == text && test::read_all(second) == text;
        },
        kLimit))
        << "the downloads never landed in " << download_dir();
    EXPECT_EQ(test::read_all(download_dir() / "plenwarth-log-20261201-090507.log"), "earlier");
}

// Three ways out are tried: a new window, a frame and a navigation. The window's address would not
// reveal a frame that loaded, hence the listener that counts connections.
TEST_F(PageBridgeTest, OtherSchemesAndNewWindowsAreRefused) {
    auto window = open(ui_dir());
    ASSERT_TRUE(window);
    const std::string start = window->uri();
    ASSERT_EQ(start, "plenwarth://app/index.html");
    CountingListener remote;
    const std::string remote_url = "http://127.0.0.1:" + std::to_string(remote.port()) + "/";

    EXPECT_EQ(run(*window, "return window.open(url) === null;", {{"url", remote_url}}), json(true));
    // A frame inside the page may not load it either.
    run(*window,
        "const f = document.createElement('iframe'); f.src = url; document.body.appendChild(f); "
        "return true;",
        {{"url", remote_url}});
    run(*window, "window.location.href = url; return true;", {{"url", remote_url}});
    // Nothing signals that a load did not happen, so the loop runs for a fixed time in which a
    // wrongly allowed request could connect.
    pump_until([] { return false; }, 1500ms);
    EXPECT_EQ(window->uri(), start);
    EXPECT_EQ(remote.accepted(), 0) << "the remote page was requested";
    EXPECT_EQ(run(*window, "return typeof window.plenwarth.invoke;"), json("function"));

    // Its own pages still open.
    window->load("plenwarth://app/other.html");
    ASSERT_TRUE(pump_until([&] { return !window->loading(); }, kLimit));
    EXPECT_EQ(window->uri(), "plenwarth://app/other.html");
    EXPECT_EQ(run(*window, "return document.title;"), json("other"));
}

TEST_F(PageBridgeTest, OwnSchemeIsASecureContextWithPersistentStorage) {
    {
        // The window has its own block so that it is destroyed before the storage folder is looked
        // for.
        auto window = open(ui_dir());
        ASSERT_TRUE(window);
        EXPECT_EQ(run(*window,
                      "localStorage.setItem('k', 'v'); return {secure: window.isSecureContext, "
                      "origin: location.origin, got: localStorage.getItem('k')};"),
                  json({{"secure", true}, {"origin", "plenwarth://app"}, {"got", "v"}}));
    }
    EXPECT_TRUE(fs::exists(data_dir() / "webview"));
}

TEST_F(PageBridgeTest, TheEmbeddedPageAsksForModeThenPairingCode) {
    auto window = open(std::nullopt);
    ASSERT_TRUE(window);
    EXPECT_EQ(run(*window, "return document.title;"), json("Trevolan Plenwarth"));
    // The page sends its commands after open() has returned, so the list is polled. Reading it
    // without a lock relies on the invoker running on the thread that pumps the loop.
    ASSERT_TRUE(pump_until(
        [&] {
            return std::find(commands_.calls.begin(), commands_.calls.end(),
                             "cmd_get_pairing_code") != commands_.calls.end();
        },
        kLimit));
    // The start-up mode decides first; a failing answer counts as a normal start.
    EXPECT_EQ(commands_.calls.front(), "cmd_get_startup_mode");
    // The stand-in knows neither: the pairing card shows the load failure
    // with the error text as its tooltip, and the page raised no error.
    ASSERT_TRUE(pump_until(
        [&] {
            return run(*window, "return document.getElementById('pairing-code').title;") ==
                   json("Command cmd_get_pairing_code not found");
        },
        kLimit));
    EXPECT_EQ(run(*window, "return document.querySelectorAll('#toast-wrap .toast-error').length;"),
              json(0));
}

// The embedded page's own policy holds in the web view too: scripts and
// images from the page's scheme (images also as data: addresses), no inline
// script, no plug-in object, no <base>; and the page works under it (the test
// above).
TEST_F(PageBridgeTest, TheEmbeddedPageKeepsToItsContentPolicy) {
    auto window = open(std::nullopt);
    ASSERT_TRUE(window);
    // The probe file is a function body like the inline scripts of the other tests and must return
    // an object with these fields. The violations are compared as an array, so their order counts.
    const json outcome = run(*window, test::read_all(test::fixtures_dir() / "csp_probe.js"));
    EXPECT_EQ(outcome,
              json({{"inlineRan", false},
                    {"ownImage", true},
                    {"dataImage", true},
                    {"foreignImage", false},
                    {"linksStayHome", true},
                    {"violations", {"base-uri", "img-src", "object-src", "script-src-elem"}}}))
        << outcome.dump();
}

TEST_F(PageBridgeTest, ACloseRequestOnlyHidesTheWindow) {
    auto window = open(ui_dir());
    ASSERT_TRUE(window);
    // gtk_window_close does nothing to a window that has not been realized, so the window is shown
    // and mapped first.
    window->show();
    ASSERT_TRUE(pump_until([&] { return window->mapped(); }, kLimit));
    GtkWindow* native = nullptr;
    // The caller owns the list but not the windows in it, so native stays usable after
    // g_list_free.
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* l = toplevels; l; l = l->next)
        if (g_strcmp0(gtk_window_get_title(GTK_WINDOW(l->data)),
                      commands::build_edition_names().window_title.c_str()) == 0)
            native = GTK_WINDOW(l->data);
    g_list_free(toplevels);
    ASSERT_TRUE(native);
    EXPECT_STREQ(gtk_widget_get_name(GTK_WIDGET(native)), "main");
    gtk_window_close(native);  // what the window manager's close button sends
    ASSERT_TRUE(pump_until([&] { return !window->mapped(); }, kLimit));
    // A failed query counts as visible, so it fails this check instead of passing as hidden.
    EXPECT_EQ(window->is_visible().value_or(true), false);
    // Still there: the page keeps answering and the window comes back.
    EXPECT_EQ(run(*window, "return typeof window.plenwarth.invoke;"), json("function"));
    bring_to_front(*window);
    EXPECT_TRUE(pump_until([&] { return window->mapped(); }, kLimit));
}

TEST_F(PageBridgeTest, ScreenshotOfTheShownWindow) {
    auto window = open(ui_dir());
    ASSERT_TRUE(window);
    EXPECT_EQ(window->is_visible().value_or(true), false) << "created hidden";
    window->show();
    ASSERT_TRUE(pump_until([&] { return window->mapped(); }, kLimit));
    // Mapped does not mean painted; the extra time lets the page draw its first frame.
    pump_until([] { return false; }, 300ms);
    const fs::path shot = data_dir() / "page.png";
    std::optional<std::expected<void, std::string>> saved;
    window->snapshot(shot, [&](std::expected<void, std::string> r) { saved = r; });
    ASSERT_TRUE(pump_until([&] { return saved.has_value(); }, kLimit));
    ASSERT_TRUE(*saved) << saved->error();
    GError* error = nullptr;
    GdkPixbuf* image = gdk_pixbuf_new_from_file(shot.c_str(), &error);
    ASSERT_TRUE(image) << (error ? error->message : "");
    EXPECT_GT(gdk_pixbuf_get_width(image), 100);
    // The page's green ground is in the picture.
    const guchar* px = gdk_pixbuf_read_pixels(image) + 10 * gdk_pixbuf_get_rowstride(image) +
                       10 * gdk_pixbuf_get_n_channels(image);
    // The sample is pixel (10, 10): ten rows down by the rowstride, which may include padding,
    // then ten pixels across by the channel count. #2a6 is short for #22aa66, which gives the
    // three bytes.
    EXPECT_EQ((std::array<int, 3>{px[0], px[1], px[2]}), (std::array<int, 3>{0x22, 0xaa, 0x66}));
    g_object_unref(image);
    // The pixel check does not end the test, so a wrong picture is copied out too. Without
    // overwrite_existing a second run would throw on the file left by the first.
    const std::string artefact = (test::binary_dir() / "shell-page.png").string();
    std::filesystem::copy_file(shot, artefact, std::filesystem::copy_options::overwrite_existing);
}

}  // namespace
}  // namespace plenwarth::shell
