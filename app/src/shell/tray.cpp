#include "shell/tray.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "base/atomic_file.hpp"

namespace plenwarth::shell {

const std::vector<TrayMenuItem>& tray_menu() {
    static const std::vector<TrayMenuItem> kMenu = {
        {"show", "显示主窗口"},
        {"quit", "退出"},
    };
    return kMenu;
}

std::expected<TrayImage, std::string> decode_tray_image(std::string_view png) {
    const std::string kFailed = "托盘图标解码失败";
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (!loader) return std::unexpected(kFailed);
    GError* error = nullptr;
    bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()),
                                      png.size(), &error) &&
              gdk_pixbuf_loader_close(loader, &error);
    g_clear_error(&error);
    GdkPixbuf* pixbuf = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    if (!pixbuf) {
        if (!ok) gdk_pixbuf_loader_close(loader, nullptr);
        g_object_unref(loader);
        return std::unexpected(kFailed);
    }
    TrayImage image;
    image.width = gdk_pixbuf_get_width(pixbuf);
    image.height = gdk_pixbuf_get_height(pixbuf);
    const int channels = gdk_pixbuf_get_n_channels(pixbuf);
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
    image.rgba.reserve(static_cast<std::size_t>(image.width) * image.height * 4);
    for (int y = 0; y < image.height; ++y)
        for (int x = 0; x < image.width; ++x) {
            const guchar* px = pixels + y * stride + x * channels;
            image.rgba.insert(image.rgba.end(),
                              {px[0], px[1], px[2], channels == 4 ? px[3] : guchar{255}});
        }
    g_object_unref(loader);
    return image;
}

std::chrono::seconds tray_bus_retry_delay(int failures) {
    constexpr std::chrono::seconds kFirst{3};
    constexpr std::chrono::seconds kLongest{300};
    std::chrono::seconds delay = kFirst;
    for (int i = 1; i < failures && delay < kLongest; ++i) delay *= 2;
    return std::min(delay, kLongest);
}

namespace {

constexpr const char* kIconName = "plenwarth-tray";
constexpr const char* kTrayHostName = "org.kde.StatusNotifierWatcher";
constexpr const char* kTrayHostPath = "/StatusNotifierWatcher";

class IndicatorTray final : public TrayIcon {
public:
    IndicatorTray(std::function<void(std::string_view)> on_menu, std::function<void(bool)> on_shown)
        : on_menu_(std::move(on_menu)), on_shown_(std::move(on_shown)) {}
    ~IndicatorTray() override {
        g_cancellable_cancel(cancel_);
        g_object_unref(cancel_);
        if (retry_) g_source_remove(retry_);
        if (check_) g_source_remove(check_);
        if (host_watch_) g_bus_unwatch_name(host_watch_);
        if (host_signals_) g_dbus_connection_signal_unsubscribe(bus_, host_signals_);
        if (indicator_) {
            g_signal_handlers_disconnect_by_data(indicator_, this);
            g_object_unref(indicator_);
        }
        if (bus_) g_object_unref(bus_);
        if (menu_) g_object_unref(menu_);
    }

    // An indicator has no tooltip: both texts go to its title. Until the
    // indicator exists the text waits for it.
    Status set_title(std::string_view text) override {
        title_ = std::string(text);
        if (indicator_) app_indicator_set_title(indicator_, title_.c_str());
        return {};
    }
    Status set_tooltip(std::string_view text) override { return set_title(text); }

    std::expected<void, std::string> build(const TrayOptions& options) {
        // The indicator names its icon by theme name: the image goes into a
        // private folder that becomes the indicator's theme path.
        if (auto made = create_dirs(options.icon_dir); !made)
            return std::unexpected("托盘图标目录创建失败: " + made.error());
        const auto icon = options.icon_dir / (std::string(kIconName) + ".png");
        if (auto written = write_file_atomic(icon, options.png, 0600); !written)
            return std::unexpected("托盘图标写入失败: " + written.error());

        menu_ = GTK_MENU(gtk_menu_new());
        g_object_ref_sink(menu_);
        for (const auto& item : tray_menu()) {
            GtkWidget* widget = gtk_menu_item_new_with_label(item.label.c_str());
            ids_.push_back(item.id);
            g_object_set_data(G_OBJECT(widget), "plenwarth-menu-id", ids_.back().data());
            g_signal_connect(widget, "activate", G_CALLBACK(&IndicatorTray::activated), this);
            gtk_menu_shell_append(GTK_MENU_SHELL(menu_), widget);
            gtk_widget_show(widget);
        }

        id_ = options.id;
        icon_dir_ = options.icon_dir;
        title_ = options.tooltip;
        connect_bus();
        return {};
    }

private:
    // The indicator takes the session bus once, when it is made, and stays
    // without one if that fails (a bus slow to answer at log-in). The bus is
    // therefore taken first, and again a while later while it fails; the
    // indicator is made once it is there. A desktop without a session bus
    // may never get one: the tries back off to one every 5 minutes.
    void connect_bus() { g_bus_get(G_BUS_TYPE_SESSION, cancel_, &IndicatorTray::bus_ready, this); }

    static void bus_ready(GObject*, GAsyncResult* result, gpointer data) {
        GError* error = nullptr;
        GDBusConnection* bus = g_bus_get_finish(result, &error);
        if (!bus) {
            const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
            const std::string why = error ? error->message : "?";
            g_clear_error(&error);
            if (cancelled) return;  // the tray is gone
            auto* self = static_cast<IndicatorTray*>(data);
            const auto delay = tray_bus_retry_delay(++self->failures_);
            spdlog::warn("托盘图标连接会话总线失败，{}s 后重试: {}", delay.count(), why);
            // No bus, no tray host: the shell hears it once, at the first try.
            if (self->failures_ == 1) {
                self->settled_ = true;
                self->report();
            }
            self->retry_ = g_timeout_add_seconds(static_cast<guint>(delay.count()),
                                                 &IndicatorTray::retry, self);
            return;
        }
        // The indicator finds this same connection, now shared.
        auto* self = static_cast<IndicatorTray*>(data);
        self->bus_ = bus;
        self->host_signals_ = g_dbus_connection_signal_subscribe(
            bus, kTrayHostName, kTrayHostName, nullptr, kTrayHostPath, nullptr,
            G_DBUS_SIGNAL_FLAGS_NONE, &IndicatorTray::host_signal, self, nullptr);
        self->make_indicator();
        self->host_watch_ = g_bus_watch_name_on_connection(
            bus, kTrayHostName, G_BUS_NAME_WATCHER_FLAGS_NONE, &IndicatorTray::host_appeared,
            &IndicatorTray::host_vanished, self, nullptr);
    }

    // The indicator asks for the session bus a second time and watches the
    // tray host's name beside it; when the host's name is known before its
    // own bus request has come back (the main loop busy or the machine
    // loaded at log-in), it meets the host without a bus and never registers
    // with it. The tray therefore watches the host too: while a host is on
    // the bus and the indicator has not taken it, the indicator is made
    // again, after 3 s, then 6 s, doubling to 5 minutes.
    static void host_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
        auto* self = static_cast<IndicatorTray*>(data);
        self->host_present_ = true;
        self->ask_host_registered();
        self->schedule_check();
    }

    static void host_vanished(GDBusConnection*, const gchar*, gpointer data) {
        auto* self = static_cast<IndicatorTray*>(data);
        self->host_present_ = false;
        if (self->check_) g_source_remove(self->check_);
        self->check_ = 0;
        self->set_host_registered(false);
    }

    // The watcher takes the icon whether or not a host shows it: a watcher
    // whose host went away (a panel that crashed) still answers. The icon
    // counts as shown only while the watcher says a host is registered
    // (IsStatusNotifierHostRegistered, then its host signals).
    void ask_host_registered() {
        host_registered_.reset();
        g_dbus_connection_call(
            bus_, kTrayHostName, kTrayHostPath, "org.freedesktop.DBus.Properties", "Get",
            g_variant_new("(ss)", kTrayHostName, "IsStatusNotifierHostRegistered"),
            G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 5000, cancel_,
            &IndicatorTray::host_registered_answer, this);
    }

    static void host_registered_answer(GObject* bus, GAsyncResult* result, gpointer data) {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
        if (!reply) {
            const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
            const std::string why = error ? error->message : "?";
            g_clear_error(&error);
            if (cancelled) return;  // the tray is gone
            spdlog::warn("读取托盘宿主登记状态失败，按没有托盘宿主处理: {}", why);
            static_cast<IndicatorTray*>(data)->set_host_registered(false);
            return;
        }
        GVariant* value = nullptr;
        g_variant_get(reply, "(v)", &value);
        const bool registered =
            g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
        g_variant_unref(value);
        g_variant_unref(reply);
        static_cast<IndicatorTray*>(data)->set_host_registered(registered);
    }

    static void host_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                            const gchar* name, GVariant*, gpointer data) {
        auto* self = static_cast<IndicatorTray*>(data);
        if (g_strcmp0(name, "StatusNotifierHostRegistered") == 0)
            self->set_host_registered(true);
        else if (g_strcmp0(name, "StatusNotifierHostUnregistered") == 0)
            self->set_host_registered(false);
    }

    void set_host_registered(bool registered) {
        host_registered_ = registered;
        report();
    }

    // Tells the shell whether a host shows the icon, when that changed: the
    // indicator registered with a watcher that has a host. Nothing is told
    // before the indicator (or the bus) has said how it stands, nor, for a
    // registered indicator, while the watcher's answer is awaited.
    void report() {
        if (!settled_ || (connected_ && !host_registered_)) return;
        const bool shown = connected_ && *host_registered_;
        if (reported_ == shown) return;
        reported_ = shown;
        if (on_shown_) on_shown_(shown);
    }

    void schedule_check() {
        if (check_) return;
        const auto delay = tray_bus_retry_delay(remakes_ + 1);
        check_ =
            g_timeout_add_seconds(static_cast<guint>(delay.count()), &IndicatorTray::check, this);
    }

    static gboolean check(gpointer data) {
        auto* self = static_cast<IndicatorTray*>(data);
        self->check_ = 0;
        if (!self->host_present_ || self->indicator_connected()) return G_SOURCE_REMOVE;
        ++self->remakes_;
        spdlog::warn("托盘图标未在托盘宿主登记，重建托盘图标（第 {} 次）", self->remakes_);
        self->retire_indicator();
        self->make_indicator();
        self->schedule_check();
        return G_SOURCE_REMOVE;
    }

    bool indicator_connected() const {
        if (!indicator_) return false;
        gboolean connected = FALSE;
        g_object_get(indicator_, "connected", &connected, nullptr);
        return connected != FALSE;
    }

    // An indicator that met the host without a bus holds a reference to
    // itself, so releasing it would leave its object on the bus and its name
    // watch running, in the way of the next one. It is disposed instead,
    // which takes both away, and then kept: its last release would dispose
    // it a second time, which the indicator does not survive (it releases
    // its menu server twice). One small object per try, the tries backing off.
    void retire_indicator() {
        static auto* const retired = new std::vector<AppIndicator*>();
        g_signal_handlers_disconnect_by_data(indicator_, this);
        g_object_run_dispose(G_OBJECT(indicator_));
        retired->push_back(std::exchange(indicator_, nullptr));
    }

    static gboolean retry(gpointer data) {
        auto* self = static_cast<IndicatorTray*>(data);
        self->retry_ = 0;
        self->connect_bus();
        return G_SOURCE_REMOVE;
    }

    void make_indicator() {
        // With no tray host the indicator falls back to a status icon, whose
        // set-up looks for the theme path in GTK's icon search path and reads
        // past the end of that list when the path is not in it
        // (libayatana-appindicator 0.5.92): the path is put there first.
        if (!search_path_added_) {
            gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), icon_dir_.c_str());
            search_path_added_ = true;  // once: a remade indicator finds it there
        }
        indicator_ = app_indicator_new_with_path(
            id_.c_str(), kIconName, APP_INDICATOR_CATEGORY_APPLICATION_STATUS, icon_dir_.c_str());
        if (!indicator_) {
            spdlog::error("托盘图标创建失败");
            connected_ = false;
            settled_ = true;
            report();
            return;
        }
        // Emitted when the indicator registers with a tray host and when
        // that host goes away.
        g_signal_connect(indicator_, "connection-changed",
                         G_CALLBACK(&IndicatorTray::connection_changed), this);
        app_indicator_set_menu(indicator_, menu_);
        app_indicator_set_title(indicator_, title_.c_str());
        app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    }

    static void connection_changed(AppIndicator*, gboolean connected, gpointer self) {
        auto* tray = static_cast<IndicatorTray*>(self);
        tray->connected_ = connected != FALSE;
        tray->settled_ = true;
        tray->report();
    }

    static void activated(GtkMenuItem* item, gpointer self) {
        const auto* id =
            static_cast<const char*>(g_object_get_data(G_OBJECT(item), "plenwarth-menu-id"));
        auto* tray = static_cast<IndicatorTray*>(self);
        if (id && tray->on_menu_) tray->on_menu_(id);
    }

    std::function<void(std::string_view)> on_menu_;
    std::function<void(bool)> on_shown_;
    std::vector<std::string> ids_ = [] {
        std::vector<std::string> v;
        v.reserve(tray_menu().size());
        return v;
    }();
    GtkMenu* menu_ = nullptr;
    AppIndicator* indicator_ = nullptr;
    GCancellable* cancel_ = g_cancellable_new();
    guint retry_ = 0;
    int failures_ = 0;
    GDBusConnection* bus_ = nullptr;  // the session bus, once taken
    guint host_watch_ = 0;            // the tray host's name, watched on bus_
    bool host_present_ = false;
    guint host_signals_ = 0;               // the watcher's host signals, on bus_
    std::optional<bool> host_registered_;  // the watcher's word; none while asked
    bool connected_ = false;               // the indicator registered with the watcher
    bool settled_ = false;                 // the indicator or the bus has said so once
    std::optional<bool> reported_;         // what the shell was told last
    guint check_ = 0;                      // the next look at whether the indicator took the host
    int remakes_ = 0;
    bool search_path_added_ = false;
    std::string id_;
    std::filesystem::path icon_dir_;
    std::string title_;
};

}  // namespace

std::expected<std::shared_ptr<TrayIcon>, std::string> build_tray_icon(const TrayOptions& options) {
    auto tray = std::make_shared<IndicatorTray>(options.on_menu, options.on_shown);
    if (auto built = tray->build(options); !built) return std::unexpected(built.error());
    return tray;
}

}  // namespace plenwarth::shell
