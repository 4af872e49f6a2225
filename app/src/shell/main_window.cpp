/*
 * Builds the GTK window with its WebKit view and joins the page to the C++ back end.
 * MainWindow::create() sets up storage, the UI scheme, the script bridge and the signal handlers
 * before it loads the start address. Page calls pass from the bridge script through on_message()
 * to the invoke option, and a PendingReply carries the answer back; events go the other way
 * through WindowEvents to listeners in the page. Work that starts on another thread is queued to
 * the main loop before it touches WebKit. Navigation is held to the UI's own address, and
 * downloads are saved under free names.
 */
#include "shell/main_window.hpp"

#include <fcntl.h>
#include <gtk/gtk.h>
#include <spdlog/spdlog.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "base/atomic_file.hpp"
#include "base/path_text.hpp"
#include "commands/brand.hpp"
#include "shell/dispatcher.hpp"

namespace plenwarth::shell {

// Turns GLib's locale variants into language tags, keeping their order of preference. For
// de_DE.UTF-8, de_DE, de.UTF-8, de and C the result is de-DE, de: names with an encoding or
// modifier are skipped, since the plain form is listed too, and C or POSIX name no language. The
// result may be empty.
std::vector<std::string> web_languages(const std::vector<std::string>& locale_names) {
    std::vector<std::string> out;
    for (const auto& name : locale_names) {
        if (name.empty() || name == "C" || name == "POSIX") continue;
        if (name.find_first_of(".@") != std::string::npos) continue;
        std::string tag = name;
        std::replace(tag.begin(), tag.end(), '_', '-');
        if (std::find(out.begin(), out.end(), tag) == out.end()) out.push_back(std::move(tag));
    }
    return out;
}
// Reduces a suggested name to one file name inside dir, then numbers it until it is free. Both
// separators count, so "a/b\c.pdf" becomes "c.pdf". The name is free only at the moment of the
// check; on_destination() claims it by creating the file.
std::filesystem::path download_target(const std::filesystem::path& dir,
                                      std::string_view suggested) {
    std::string name(suggested);
    if (const auto cut = name.find_last_of("/\\"); cut != std::string::npos)
        name = name.substr(cut + 1);
    // The unsigned cast keeps UTF-8 names whole: as signed chars, bytes of 0x80 and above would be
    // negative and fall under 0x20.
    std::erase_if(name, [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7F;
    });
    // What is left must pass the same one-component rule as every other name.
    if (!is_single_path_component(name)) name = "download";
    std::filesystem::path first = dir / name;
    std::error_code ec;
    // An error while checking counts as "does not exist"; creating the file then shows whether the
    // name works.
    if (!std::filesystem::exists(first, ec)) return first;
    const std::filesystem::path as_path(name);
    // Only the last extension is split off, so a taken "log.tar.gz" is followed by "log.tar
    // (1).gz".
    const std::string stem = as_path.stem().string();
    const std::string ext = as_path.extension().string();
    for (int n = 1; n < 10000; ++n) {
        auto candidate = dir / (stem + " (" + std::to_string(n) + ")" + ext);
        if (!std::filesystem::exists(candidate, ec)) return candidate;
    }
    return first;  // the save then fails instead of overwriting
}

std::filesystem::path user_download_dir() {
    if (const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD); dir && *dir)
        return dir;
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    return g_get_home_dir();
}

namespace {

// Defined once per page, in the top frame, before the page's own scripts.
constexpr const char* kBridgeScript = R"JS((() => {
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.invoke;
  if (!handler || window.plenwarth) return;
  const post = handler.postMessage.bind(handler);
  const invoke = (cmd, args) =>
    post({ cmd: String(cmd), args: args === undefined || args === null ? {} : args }).then((text) => {
      const answer = JSON.parse(text);
      if (Object.prototype.hasOwnProperty.call(answer, 'ok')) return answer.ok;
      throw answer.err;
    });
  const listen = (name, cb) => {
    const type = 'plenwarth:' + name;
    const forward = (event) => cb(event.detail);
    window.addEventListener(type, forward);
    return () => window.removeEventListener(type, forward);
  };
  Object.defineProperty(window, 'plenwarth', {
    value: Object.freeze({ invoke, listen }),
    writable: false,
    configurable: false,
  });
})();)JS";

// The one function that delivers an event: name and payload are its arguments.
constexpr const char* kDispatchEvent =
    "window.dispatchEvent(new CustomEvent('plenwarth:' + name, { detail: JSON.parse(payload) }));";

// True only while the calling thread owns the default context, which is the case inside main loop
// callbacks. On the main thread before the loop runs it is normally false, and the work is queued
// instead.
bool on_main_thread() { return g_main_context_is_owner(g_main_context_default()); }

// Runs `fn` on the main loop (queued, never inline).
void post_to_main(std::function<void()> fn) {
    // The function lives on the heap until GLib drops the source; the destroy callback frees it,
    // also when the source is removed without having run.
    auto* boxed = new std::function<void()>(std::move(fn));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Builds the dictionary whose keys become the parameter names of the called script function.
// Values pass as data, not as script text, so quotes in them need no escaping. The result is a
// floating reference, which the WebKit call takes over.
GVariant* text_arguments(const std::vector<std::pair<std::string, std::string>>& args) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
    for (const auto& [name, value] : args)
        g_variant_builder_add(&builder, "{sv}", name.c_str(), g_variant_new_string(value.c_str()));
    return g_variant_builder_end(&builder);
}

// One page call waiting for its answer. Answers once; when the dispatcher
// drops it unanswered the page still gets an error.
class PendingReply {
public:
    PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
        : reply_(webkit_script_message_reply_ref(reply)),
          context_(JSC_CONTEXT(g_object_ref(context))) {}
    // The last reference may be dropped on another thread. send() takes references of its own, so
    // releasing these afterwards does not disturb a queued answer.
    ~PendingReply() {
        if (!answered_.exchange(true)) send(err_reply("命令没有应答"));
        // The WebKit objects are released on the main thread.
        auto* reply = reply_;
        auto* context = context_;
        auto release = [reply, context] {
            webkit_script_message_reply_unref(reply);
            g_object_unref(context);
        };
        if (on_main_thread())
            release();
        else
            post_to_main(release);
    }

    void answer(std::string text) {
        // The exchange is atomic, so of two answers racing on different threads one wins and the
        // other is dropped.
        if (answered_.exchange(true)) return;
        send(std::move(text));
    }

private:
    // Delivers at once on the main thread, otherwise through the queue. The extra references keep
    // both objects alive after this PendingReply is gone; deliver() drops them itself, so it must
    // run exactly once.
    void send(std::string text) {
        auto* reply = webkit_script_message_reply_ref(reply_);
        auto* context = JSC_CONTEXT(g_object_ref(context_));
        auto deliver = [reply, context, text = std::move(text)] {
            JSCValue* value = jsc_value_new_string(context, text.c_str());
            webkit_script_message_reply_return_value(reply, value);
            g_object_unref(value);
            webkit_script_message_reply_unref(reply);
            g_object_unref(context);
        };
        if (on_main_thread())
            deliver();
        else
            post_to_main(std::move(deliver));
    }

    WebKitScriptMessageReply* reply_;
    JSCContext* context_;
    std::atomic<bool> answered_{false};
};

// What the event sink can reach: the view while the window lives. Read and
// cleared on the main thread only.
struct ViewSlot {
    // Null until create() has put the window together, and again once ~Impl() starts.
    WebKitWebView* view = nullptr;
};

class WindowEvents final : public commands::EventSink {
public:
    explicit WindowEvents(std::shared_ptr<ViewSlot> slot) : slot_(std::move(slot)) {}

    // Success means queued, not received: the event is dropped silently if the window is gone, or
    // has no view yet, when the main loop gets to it. The payload is serialised here, on the
    // caller's thread, so later changes to it have no effect, and text that is not valid UTF-8
    // comes back as an error.
    std::expected<void, std::string> emit(std::string_view event,
                                          const nlohmann::ordered_json& payload) override {
        std::string text;
        try {
            text = payload.dump();
        } catch (const nlohmann::json::exception& e) {
            return std::unexpected(std::string("事件无法序列化: ") + e.what());
        }
        std::weak_ptr<ViewSlot> weak = slot_;
        post_to_main([weak, name = std::string(event), text = std::move(text)] {
            auto slot = weak.lock();
            if (!slot || !slot->view) return;
            webkit_web_view_call_async_javascript_function(
                slot->view, kDispatchEvent, -1, text_arguments({{"name", name}, {"payload", text}}),
                nullptr, nullptr, nullptr,
                [](GObject* source, GAsyncResult* result, gpointer) {
                    GError* error = nullptr;
                    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
                        WEBKIT_WEB_VIEW(source), result, &error);
                    if (error) {
                        spdlog::debug("页面事件投递失败: {}", error->message);
                        g_error_free(error);
                    }
                    if (value) g_object_unref(value);
                },
                nullptr);
        });
        return {};
    }

private:
    std::shared_ptr<ViewSlot> slot_;
};

// "app.js?v=2#top" becomes "app.js", so the asset lookup sees neither query nor fragment.
std::string_view strip_query(std::string_view path) {
    const auto cut = path.find_first_of("?#");
    return cut == std::string_view::npos ? path : path.substr(0, cut);
}

}  // namespace

// The slash after the host is part of the prefix, so a longer host that merely begins the same way
// does not match. about:blank must match exactly.
bool navigation_allowed(std::string_view uri) {
    const std::string prefix = std::string(kUiScheme) + "://" + std::string(kUiHost) + "/";
    return uri.starts_with(prefix) || uri == "about:blank";
}

// Owns the window and one reference each on the context and the content manager; the view belongs
// to the window it is packed in. Signal handlers get the address of this object as user data, so
// it has to stay at one place on the heap.
struct MainWindow::Impl {
    MainWindowOptions options;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    WebKitWebContext* context = nullptr;
    WebKitUserContentManager* content = nullptr;
    std::shared_ptr<ViewSlot> slot = std::make_shared<ViewSlot>();
    std::shared_ptr<WindowEvents> events = std::make_shared<WindowEvents>(slot);

    // The slot is cleared first, so events still queued find no view. Handlers are disconnected
    // before the window is destroyed because they carry a raw pointer to this object. The null
    // checks matter when create() returns early with only some of the members set.
    ~Impl() {
        slot->view = nullptr;
        if (context) g_signal_handlers_disconnect_by_data(context, this);
        if (content) g_signal_handlers_disconnect_by_data(content, this);
        if (view) g_signal_handlers_disconnect_by_data(view, this);
        if (window) {
            g_signal_handlers_disconnect_by_data(window, this);
            gtk_widget_destroy(window);
        }
        if (content) g_object_unref(content);
        if (context) g_object_unref(context);
    }

    // Answers a request for the UI scheme from the assets. The result starts as an error, so
    // another host, like an asset that cannot be loaded, ends in a 404 with a short text body.
    static void serve(WebKitURISchemeRequest* request, gpointer self) {
        auto* impl = static_cast<Impl*>(self);
        const std::string uri = webkit_uri_scheme_request_get_uri(request);
        const std::string prefix = std::string(kUiScheme) + "://" + std::string(kUiHost) + "/";
        std::expected<UiAsset, std::string> asset = std::unexpected("not found: " + uri);
        if (uri.starts_with(prefix))
            asset = load_ui_asset(impl->options.ui,
                                  strip_query(std::string_view(uri).substr(prefix.size())));
        // Moving the content out leaves asset still holding a value, so the status tests below can
        // tell found from not found.
        UiAsset body = asset ? std::move(*asset) : UiAsset{"Not Found", "text/plain"};
        GBytes* bytes = g_bytes_new(body.bytes.data(), body.bytes.size());
        GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
        WebKitURISchemeResponse* response =
            webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.bytes.size()));
        webkit_uri_scheme_response_set_content_type(response, body.mime.c_str());
        webkit_uri_scheme_response_set_status(response, asset ? 200 : 404,
                                              asset ? "OK" : "Not Found");
        webkit_uri_scheme_request_finish_with_response(request, response);
        g_object_unref(response);
        g_object_unref(stream);
        g_bytes_unref(bytes);
    }

    // Receives one bridge call as an object with cmd and args. TRUE tells WebKit that the reply is
    // taken care of, even when the answer comes after the return. The PendingReply is shared with
    // the callback given to invoke; if that callback is dropped uncalled, the destructor sends an
    // error.
    static gboolean on_message(WebKitUserContentManager*, JSCValue* message,
                               WebKitScriptMessageReply* reply, gpointer self) {
        auto* impl = static_cast<Impl*>(self);
        auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(message));
        gchar* json_text = jsc_value_to_json(message, 0);
        nlohmann::json call = nlohmann::json::parse(json_text ? json_text : "", nullptr, false);
        g_free(json_text);
        if (!call.is_object() || !call.contains("cmd") || !call["cmd"].is_string()) {
            pending->answer(err_reply("invalid command message"));
            return TRUE;
        }
        // Missing and null arguments both become an empty object, so a command without arguments
        // sees the same thing either way.
        nlohmann::json args = call.value("args", nlohmann::json::object());
        if (args.is_null()) args = nlohmann::json::object();
        if (!impl->options.invoke) {
            pending->answer(err_reply("Command " + call["cmd"].get<std::string>() + " not found"));
            return TRUE;
        }
        impl->options.invoke(call["cmd"].get<std::string>(), args, impl->events,
                             [pending](std::string text) { pending->answer(std::move(text)); });
        return TRUE;
    }

    // FALSE at the end leaves the decision to WebKit; this covers allowed navigations and the
    // response decisions that are not handled here.
    static gboolean on_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                              WebKitPolicyDecisionType type, gpointer) {
        if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
            auto* action = webkit_navigation_policy_decision_get_navigation_action(
                WEBKIT_NAVIGATION_POLICY_DECISION(decision));
            const char* uri =
                webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
            spdlog::warn("窗口拒绝打开新窗口: {}", uri ? uri : "");
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
            auto* action = webkit_navigation_policy_decision_get_navigation_action(
                WEBKIT_NAVIGATION_POLICY_DECISION(decision));
            const char* uri =
                webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
            // A file the page made itself (a "blob:" address of our own
            // origin, followed by a download link) is saved, never shown.
            if (uri && std::string_view(uri).starts_with("blob:") &&
                navigation_allowed(std::string_view(uri).substr(5))) {
                // This branch must stay ahead of the general rule below, which would refuse the
                // address because of its "blob:" prefix. substr(5) cuts exactly that prefix, and
                // the rest is judged as an ordinary address.
                webkit_policy_decision_download(decision);
                return TRUE;
            }
            if (!uri || !navigation_allowed(uri)) {
                spdlog::warn("窗口拒绝导航到外部地址: {}", uri ? uri : "");
                webkit_policy_decision_ignore(decision);
                return TRUE;
            }
        }
        return FALSE;
    }

    static void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer self) {
        auto* impl = static_cast<Impl*>(self);
        std::filesystem::path dir =
            impl->options.download_dir.empty() ? user_download_dir() : impl->options.download_dir;
        // The directory is fixed when the download starts and belongs to the signal closure, which
        // frees it. None of the three handlers gets a pointer to the window, so they stay valid if
        // the download outlasts it.
        auto* boxed = new std::filesystem::path(std::move(dir));
        g_signal_connect_data(
            download, "decide-destination", G_CALLBACK(&Impl::on_destination), boxed,
            [](gpointer data, GClosure*) { delete static_cast<std::filesystem::path*>(data); },
            GConnectFlags{});
        g_signal_connect(download, "finished", G_CALLBACK(&Impl::on_download_finished), nullptr);
        g_signal_connect(download, "failed", G_CALLBACK(&Impl::on_download_failed), nullptr);
    }

    static gboolean on_destination(WebKitDownload* download, gchar* suggested, gpointer data) {
        const auto& dir = *static_cast<std::filesystem::path*>(data);
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        // The name is claimed by creating the file, so two downloads at once
        // never pick the same one; the download then writes over its claim.
        std::filesystem::path target;
        // EEXIST means that the name was taken between the check and the creation, so a new one is
        // chosen. Any other error, such as a missing or read-only directory, ends the loop with
        // target empty, and the download is cancelled.
        for (int attempt = 0; attempt < 100 && target.empty(); ++attempt) {
            auto candidate = download_target(dir, suggested ? suggested : "");
            const int fd = ::open(candidate.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
            if (fd >= 0) {
                ::close(fd);
                target = std::move(candidate);
            } else if (errno != EEXIST) {
                break;
            }
        }
        GError* error = nullptr;
        // The conversion needs an absolute path; a relative download directory ends in the cancel
        // branch.
        gchar* uri = target.empty() ? nullptr : g_filename_to_uri(target.c_str(), nullptr, &error);
        if (!uri) {
            spdlog::warn("下载保存位置无效 {}: {}", dir.string(), error ? error->message : "");
            g_clear_error(&error);
            webkit_download_cancel(download);
            return TRUE;
        }
        // Needed because the claimed file already exists; WebKit would otherwise refuse the
        // destination.
        webkit_download_set_allow_overwrite(download, TRUE);
        webkit_download_set_destination(download, uri);
        g_free(uri);
        return TRUE;
    }

    static void on_download_finished(WebKitDownload* download, gpointer) {
        const char* where = webkit_download_get_destination(download);
        spdlog::info("页面下载已保存: {}", where ? where : "");
    }

    static void on_download_failed(WebKitDownload*, GError* error, gpointer) {
        spdlog::warn("页面下载失败: {}", error ? error->message : "");
    }

    // A WebDriver session began: its browsing context is this window's own
    // view, with the page and the bridge it already has.
    static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                      gpointer self) {
        spdlog::warn("自动化会话开始（测试开关）: {}",
                     webkit_automation_session_get_id(session)
                         ? webkit_automation_session_get_id(session)
                         : "");
        WebKitApplicationInfo* info = webkit_application_info_new();
        webkit_application_info_set_name(info, "Plenwarth");
        webkit_automation_session_set_application_info(session, info);
        webkit_application_info_unref(info);
        g_signal_connect(session, "create-web-view", G_CALLBACK(&Impl::on_automation_view), self);
    }

    // create() leaves the window hidden, so it is shown before its view is handed to the session.
    static WebKitWebView* on_automation_view(WebKitAutomationSession*, gpointer self) {
        auto* impl = static_cast<Impl*>(self);
        gtk_widget_show(impl->window);
        return impl->view;
    }

    static gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer self) {
        auto* impl = static_cast<Impl*>(self);
        if (impl->options.on_close)
            impl->options.on_close();
        else
            gtk_widget_hide(widget);
        return TRUE;  // the window is never destroyed by a close request
    }
};

// Order matters here. The scheme, the bridge script and the handlers must be in place before the
// address is loaded, and the view takes its context and content manager only at construction. An
// early return destroys impl, whose destructor copes with members not yet set. GTK must be
// initialised before the call.
std::expected<std::unique_ptr<MainWindow>, std::string> MainWindow::create(
    MainWindowOptions options) {
    auto impl = std::make_unique<Impl>();
    impl->options = std::move(options);
    const auto storage = impl->options.data_dir / "webview";
    const auto cache = impl->options.data_dir / "webview-cache";
    if (auto made = create_dirs(storage); !made)
        return std::unexpected("网页存储目录创建失败: " + made.error());

    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", storage.c_str(), "base-cache-directory", cache.c_str(), nullptr);
    impl->context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    g_signal_connect(impl->context, "download-started", G_CALLBACK(&Impl::on_download_started),
                     impl.get());
    webkit_web_context_set_cache_model(impl->context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    // The page picks its language from navigator.language: the user's locale.
    {
        std::vector<std::string> names;
        for (const gchar* const* n = g_get_language_names(); *n != nullptr; ++n)
            names.emplace_back(*n);
        const auto langs = web_languages(names);
        // With an empty list, as for the C locale, WebKit's own default stays in force. The
        // pointers in list borrow from langs, and the array must end in null.
        if (!langs.empty()) {
            std::vector<const gchar*> list;
            for (const auto& l : langs) list.push_back(l.c_str());
            list.push_back(nullptr);
            webkit_web_context_set_preferred_languages(impl->context, list.data());
        }
    }
    const std::string scheme(kUiScheme);
    webkit_web_context_register_uri_scheme(impl->context, scheme.c_str(), &Impl::serve, impl.get(),
                                           nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl->context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

    impl->content = webkit_user_content_manager_new();
    WebKitUserScript* bridge =
        webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(impl->content, bridge);
    webkit_user_script_unref(bridge);
    // Connected before the handler is registered, so that no message arrives unheard. The signal
    // detail, the registered name and the name used in kBridgeScript must all be "invoke".
    g_signal_connect(impl->content, "script-message-with-reply-received::invoke",
                     G_CALLBACK(&Impl::on_message), impl.get());
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(impl->content,
                                                                                "invoke", nullptr))
        return std::unexpected("页面命令通道注册失败");

    const bool automation = test_automation_requested();
    if (automation) {
        spdlog::warn("测试开关 PLENWARTH_TEST_AUTOMATION=1：窗口允许自动化驱动");
        webkit_web_context_set_automation_allowed(impl->context, TRUE);
        g_signal_connect(impl->context, "automation-started",
                         G_CALLBACK(&Impl::on_automation_started), impl.get());
    }
    // These properties can be set only at construction. An automation session accepts the view
    // only when it was created with is-controlled-by-automation set.
    impl->view = WEBKIT_WEB_VIEW(g_object_new(
        WEBKIT_TYPE_WEB_VIEW, "web-context", impl->context, "user-content-manager", impl->content,
        "is-controlled-by-automation", automation ? TRUE : FALSE, nullptr));
    g_signal_connect(impl->view, "decide-policy", G_CALLBACK(&Impl::on_policy), impl.get());
    WebKitSettings* settings = webkit_web_view_get_settings(impl->view);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_developer_extras(settings,
                                                std::getenv("PLENWARTH_UI_DIR") != nullptr);
    // With debug logging the page's console (its messages and script errors)
    // goes to the program's standard output.
    webkit_settings_set_enable_write_console_messages_to_stdout(
        settings, spdlog::should_log(spdlog::level::debug));

    impl->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_widget_set_name(impl->window, kLabel);
    gtk_window_set_role(GTK_WINDOW(impl->window), kLabel);
    gtk_window_set_title(GTK_WINDOW(impl->window),
                         commands::build_edition_names().window_title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(impl->window), impl->options.width,
                                impl->options.height);
    gtk_container_add(GTK_CONTAINER(impl->window), GTK_WIDGET(impl->view));
    gtk_widget_show(GTK_WIDGET(impl->view));  // the window itself stays hidden
    g_signal_connect(impl->window, "delete-event", G_CALLBACK(&Impl::on_delete), impl.get());
    // From here on events taken off the queue reach the view; with the slot still null they would
    // be dropped.
    impl->slot->view = impl->view;

    webkit_web_view_load_uri(impl->view, impl->options.start_uri.c_str());
    return std::unique_ptr<MainWindow>(new MainWindow(std::move(impl)));
}

MainWindow::MainWindow(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
MainWindow::~MainWindow() = default;

// The sink may be kept after the window is gone; it then drops what it is given.
std::shared_ptr<commands::EventSink> MainWindow::events() const { return impl_->events; }

void MainWindow::load(const std::string& uri) {
    webkit_web_view_load_uri(impl_->view, uri.c_str());
}

std::string MainWindow::uri() const {
    const char* uri = webkit_web_view_get_uri(impl_->view);
    return uri ? uri : "";
}

bool MainWindow::loading() const { return webkit_web_view_is_loading(impl_->view); }

bool MainWindow::mapped() const { return gtk_widget_get_mapped(impl_->window); }

// Runs body as an async script function, so it may use await, with args as its parameters. The
// call returns at once; done runs later from the main loop, with the JSON of the result or an
// error text.
void MainWindow::run_function(
    const std::string& body, const std::vector<std::pair<std::string, std::string>>& args,
    std::function<void(std::expected<nlohmann::json, std::string>)> done) {
    using Done = std::function<void(std::expected<nlohmann::json, std::string>)>;
    webkit_web_view_call_async_javascript_function(
        impl_->view, body.c_str(), -1, text_arguments(args), nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Done> done(static_cast<Done*>(data));
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
                WEBKIT_WEB_VIEW(source), result, &error);
            if (!value) {
                std::string text = error ? error->message : "no result";
                g_clear_error(&error);
                (*done)(std::unexpected(std::move(text)));
                return;
            }
            // A function that returns nothing gives undefined, which has no JSON text; done then
            // receives a JSON null.
            gchar* json_text =
                jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
            nlohmann::json parsed =
                json_text ? nlohmann::json::parse(json_text, nullptr, false) : nlohmann::json();
            g_free(json_text);
            g_object_unref(value);
            (*done)(std::move(parsed));
        },
        new Done(std::move(done)));
}

// Captures the visible part of the page and writes it as PNG. It returns at once; Job carries the
// path and the callback until WebKit delivers the surface, and each path through the handler calls
// done once, with success or the error text.
void MainWindow::snapshot(const std::filesystem::path& png,
                          std::function<void(std::expected<void, std::string>)> done) {
    struct Job {
        std::filesystem::path png;
        std::function<void(std::expected<void, std::string>)> done;
    };
    webkit_web_view_get_snapshot(
        impl_->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Job> job(static_cast<Job*>(data));
            GError* error = nullptr;
            cairo_surface_t* surface =
                webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (!surface) {
                std::string text = error ? error->message : "no snapshot";
                g_clear_error(&error);
                job->done(std::unexpected(std::move(text)));
                return;
            }
            const auto status = cairo_surface_write_to_png(surface, job->png.c_str());
            cairo_surface_destroy(surface);
            if (status != CAIRO_STATUS_SUCCESS)
                job->done(std::unexpected(std::string(cairo_status_to_string(status))));
            else
                job->done({});
        },
        new Job{png, std::move(done)});
}

// The native window exists only after GTK has realised the widget. create() leaves it hidden, so
// asking before the first show gives an error rather than false.
std::expected<bool, std::string> MainWindow::is_minimized() {
    GdkWindow* native = gtk_widget_get_window(impl_->window);
    if (!native) return std::unexpected("窗口尚未创建");
    return (gdk_window_get_state(native) & GDK_WINDOW_STATE_ICONIFIED) != 0;
}

// Reports GTK's own flag, which stays set while the window is minimised; is_minimized() covers
// that case.
std::expected<bool, std::string> MainWindow::is_visible() {
    return gtk_widget_get_visible(impl_->window) != 0;
}

void MainWindow::unminimize() { gtk_window_deiconify(GTK_WINDOW(impl_->window)); }
void MainWindow::show() { gtk_widget_show(impl_->window); }
void MainWindow::hide() { gtk_widget_hide(impl_->window); }
// Presenting also shows a hidden window and restores a minimised one, besides asking for the
// focus.
void MainWindow::focus() { gtk_window_present(GTK_WINDOW(impl_->window)); }

}  // namespace plenwarth::shell
