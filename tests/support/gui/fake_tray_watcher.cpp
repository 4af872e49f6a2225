/*
 * Plays the desktop's tray watcher on a D-Bus bus, so a test can see a tray icon register, read
 * its properties and press its menu entries. start() opens two connections: one serves the watcher
 * object from a thread with its own main loop, the other carries the test's queries. A
 * registration arrives on the served connection, is stored under the mutex and wakes
 * wait_for_item(); the reference that returns is what the property and menu calls take.
 */
#include "support/gui/fake_tray_watcher.hpp"

#include <gio/gio.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace plenwarth::test {
namespace {

// GDBus checks incoming calls against this description before it runs the handlers, so they can
// rely on the argument types and property names given here.
constexpr const char* kWatcherXml = R"XML(
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
    <signal name="StatusNotifierHostUnregistered"/>
  </interface>
</node>)XML";

// Takes the message and resets the pointer to null, as GLib needs before the same variable can
// receive another error.
std::string take_error(GError*& error) {
    std::string text = error ? error->message : "unknown error";
    g_clear_error(&error);
    return text;
}

}  // namespace

// Owns the GLib objects and the serving thread. The callbacks get a raw pointer to this object, so
// it must outlive the thread; the items and the host flag are shared with the test's threads.
struct FakeTrayWatcher::Impl {
    GMainContext* context = g_main_context_new();
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    GDBusConnection* served = nullptr;  // the watcher's own connection (its thread)
    GDBusConnection* caller = nullptr;  // the test's connection for queries
    GDBusNodeInfo* node = nullptr;
    guint registration = 0;
    std::thread thread;

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<TrayItemRef> items;
    bool host = true;  // IsStatusNotifierHostRegistered; guarded by mutex

    ~Impl() {
        // After a failed start() there is no thread and some members may be null, hence the
        // checks. Quitting and joining come first because the loop's callbacks use this object and
        // the connection released below.
        if (thread.joinable()) {
            g_main_context_invoke(
                context,
                [](gpointer loop) -> gboolean {
                    g_main_loop_quit(static_cast<GMainLoop*>(loop));
                    return G_SOURCE_REMOVE;
                },
                loop);
            thread.join();
        }
        if (served) {
            if (registration) g_dbus_connection_unregister_object(served, registration);
            g_dbus_connection_close_sync(served, nullptr, nullptr);
            g_object_unref(served);
        }
        if (caller) {
            g_dbus_connection_close_sync(caller, nullptr, nullptr);
            g_object_unref(caller);
        }
        if (node) g_dbus_node_info_unref(node);
        g_main_loop_unref(loop);
        g_main_context_unref(context);
    }

    static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                        const gchar* method, GVariant* parameters,
                        GDBusMethodInvocation* invocation, gpointer self) {
        auto* impl = static_cast<Impl*>(self);
        const gchar* service = nullptr;
        // Both declared methods take one string, so this unpacks either. A host registration is
        // answered below but not stored.
        g_variant_get(parameters, "(&s)", &service);
        if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
            TrayItemRef item;
            // An item names itself by object path (then the sender owns it) or by bus name.
            if (service && service[0] == '/') {
                // For example, sender :1.7 with /Tray gives {:1.7, /Tray}, while the text
                // org.example.App gives {org.example.App, /StatusNotifierItem}.
                item = {sender, service};
            } else {
                item = {service ? service : sender, "/StatusNotifierItem"};
            }
            {
                std::lock_guard lock(impl->mutex);
                impl->items.push_back(item);
            }
            impl->changed.notify_all();
        }
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }

    static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                 const gchar* property, GError**, gpointer self) {
        auto* impl = static_cast<Impl*>(self);
        std::lock_guard lock(impl->mutex);
        if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0)
            return g_variant_new_boolean(impl->host);
        if (g_strcmp0(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
        GVariantBuilder builder;
        g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
        // The one property left is the item list: bus name and object path joined without a
        // separator, such as :1.7/StatusNotifierItem.
        for (const auto& item : impl->items)
            g_variant_builder_add(&builder, "s", (item.bus_name + item.object_path).c_str());
        return g_variant_builder_end(&builder);
    }
};

FakeTrayWatcher::FakeTrayWatcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FakeTrayWatcher::~FakeTrayWatcher() = default;

std::unique_ptr<FakeTrayWatcher> FakeTrayWatcher::start(const std::string& bus_address,
                                                        std::string& why_not, bool host) {
    auto impl = std::make_unique<Impl>();
    impl->host = host;
    GError* error = nullptr;
    const auto flags =
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    impl->node = g_dbus_node_info_new_for_xml(kWatcherXml, &error);
    if (!impl->node) {
        why_not = take_error(error);
        return nullptr;
    }
    // Opened by address, not taken from GLib's shared bus connection, so closing it in ~Impl
    // affects no other user.
    impl->caller = g_dbus_connection_new_for_address_sync(bus_address.c_str(), flags, nullptr,
                                                          nullptr, &error);
    if (!impl->caller) {
        why_not = "bus: " + take_error(error);
        return nullptr;
    }
    // The watcher's connection dispatches into its own context, served by its thread.
    g_main_context_push_thread_default(impl->context);
    impl->served = g_dbus_connection_new_for_address_sync(bus_address.c_str(), flags, nullptr,
                                                          nullptr, &error);
    static const GDBusInterfaceVTable kVtable = {&Impl::on_call, &Impl::on_property, nullptr, {}};
    if (impl->served)
        impl->registration = g_dbus_connection_register_object(
            impl->served, "/StatusNotifierWatcher", impl->node->interfaces[0], &kVtable, impl.get(),
            nullptr, &error);
    // Popped before the result is checked, so a failed start does not leave the calling thread
    // with this context as its default.
    g_main_context_pop_thread_default(impl->context);
    if (!impl->served || !impl->registration) {
        why_not = "watcher: " + take_error(error);
        return nullptr;
    }
    // The name is requested after the object is registered, so a client that sees the name appear
    // finds the object in place. Calls that arrive before the thread runs wait in the context
    // until its loop starts.
    GVariant* owned = g_dbus_connection_call_sync(
        impl->served, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName",
        g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u /* do not queue */),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (!owned) {
        why_not = "RequestName: " + take_error(error);
        return nullptr;
    }
    guint32 reply = 0;
    g_variant_get(owned, "(u)", &reply);
    g_variant_unref(owned);
    // 1 is the bus's answer for becoming the primary owner. Since the request refuses to queue, a
    // name held by another connection fails here at once.
    if (reply != 1) {
        why_not = "the watcher name is taken";
        return nullptr;
    }
    // Moving the unique_ptr below leaves the Impl at the same address, so this pointer and the one
    // given to GDBus stay valid.
    Impl* raw = impl.get();
    impl->thread = std::thread([raw] {
        g_main_context_push_thread_default(raw->context);
        g_main_loop_run(raw->loop);
        g_main_context_pop_thread_default(raw->context);
    });
    return std::unique_ptr<FakeTrayWatcher>(new FakeTrayWatcher(std::move(impl)));
}

// The item stays in the list, so later calls return the same first item at once.
std::optional<TrayItemRef> FakeTrayWatcher::wait_for_item(std::chrono::milliseconds limit) {
    std::unique_lock lock(impl_->mutex);
    if (!impl_->changed.wait_for(lock, limit, [&] { return !impl_->items.empty(); }))
        return std::nullopt;
    return impl_->items.front();
}

Status FakeTrayWatcher::set_host(bool registered) {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->host = registered;
    }
    GError* error = nullptr;
    // The flag changes before the signal goes out, so a client that reads the property on hearing
    // it gets the new value. With no destination named it is a broadcast, and the flush below
    // sends it out before this returns.
    if (!g_dbus_connection_emit_signal(
            impl_->served, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
            registered ? "StatusNotifierHostRegistered" : "StatusNotifierHostUnregistered", nullptr,
            &error))
        return fail(take_error(error));
    if (!g_dbus_connection_flush_sync(impl_->served, nullptr, &error))
        return fail(take_error(error));
    return {};
}

Result<std::string> FakeTrayWatcher::item_text(const TrayItemRef& item,
                                               const std::string& property) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        impl_->caller, item.bus_name.c_str(), item.object_path.c_str(),
        "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.kde.StatusNotifierItem", property.c_str()),
        G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (!reply) return fail(take_error(error));
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    std::string text;
    // An object path is a type of its own in D-Bus, so both are accepted; a value of another type
    // gives empty text, not an error.
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ||
        g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH))
        text = g_variant_get_string(value, nullptr);
    g_variant_unref(value);
    g_variant_unref(reply);
    return text;
}

Result<std::vector<TrayMenuEntry>> FakeTrayWatcher::menu(const TrayItemRef& item) {
    auto path = item_text(item, "Menu");
    if (!path) return fail(path.error());
    GError* error = nullptr;
    // Asks for the tree from root 0, with depth -1 for no limit and an empty name list for all
    // properties.
    GVariant* reply = g_dbus_connection_call_sync(
        impl_->caller, item.bus_name.c_str(), path->c_str(), "com.canonical.dbusmenu", "GetLayout",
        g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)),
        G_VARIANT_TYPE("(u(ia{sv}av))"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (!reply) return fail(take_error(error));
    // The reply holds a revision number, then the root as (id, properties, children), so child 2
    // of the root is the list of top-level entries.
    GVariant* layout = g_variant_get_child_value(reply, 1);
    GVariant* children = g_variant_get_child_value(layout, 2);
    std::vector<TrayMenuEntry> entries;
    const gsize count = g_variant_n_children(children);
    for (gsize i = 0; i < count; ++i) {
        GVariant* boxed = g_variant_get_child_value(children, i);
        GVariant* child = g_variant_get_variant(boxed);
        TrayMenuEntry entry;
        GVariant* props = nullptr;
        GVariant* grandchildren = nullptr;
        // The @ formats hand over new references, released at the end of the round. Deeper levels
        // are unpacked but not returned.
        g_variant_get(child, "(i@a{sv}@av)", &entry.id, &props, &grandchildren);
        const gchar* label = nullptr;
        // A property the item leaves out keeps the entry's own default, here and for the two flags
        // below.
        if (g_variant_lookup(props, "label", "&s", &label)) entry.label = label;
        gboolean flag = TRUE;
        if (g_variant_lookup(props, "enabled", "b", &flag)) entry.enabled = flag;
        flag = TRUE;
        if (g_variant_lookup(props, "visible", "b", &flag)) entry.visible = flag;
        entries.push_back(entry);
        g_variant_unref(props);
        g_variant_unref(grandchildren);
        g_variant_unref(child);
        g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(layout);
    g_variant_unref(reply);
    return entries;
}

Status FakeTrayWatcher::click(const TrayItemRef& item, int id) {
    auto path = item_text(item, "Menu");
    if (!path) return fail(path.error());
    GError* error = nullptr;
    // Sends the event with an empty string as data and 0 as timestamp; the id is one that menu()
    // gave. Success means the item answered the call, not that its action has finished.
    GVariant* reply = g_dbus_connection_call_sync(
        impl_->caller, item.bus_name.c_str(), path->c_str(), "com.canonical.dbusmenu", "Event",
        g_variant_new("(isvu)", id, "clicked", g_variant_new_string(""), 0u), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (!reply) return fail(take_error(error));
    g_variant_unref(reply);
    return {};
}

}  // namespace plenwarth::test
