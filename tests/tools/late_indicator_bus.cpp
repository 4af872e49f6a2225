// Preloaded into the station by a desktop test: the tray indicator's own
// request for the session bus comes back only after the indicator has met the
// tray host, as it does on a machine loaded at log-in. The indicator asks for
// the bus twice (for its name watch, then for itself); the second answer is
// held here until the indicator, having seen the host, has tried to make its
// proxy of it.
//
// Every other caller of g_bus_get, and every later request of the indicator,
// passes straight through.
#include <dlfcn.h>
#include <gio/gio.h>

#include <cstring>

namespace {

using BusGet = void (*)(GBusType, GCancellable*, GAsyncReadyCallback, gpointer);
using ProxyNew = void (*)(GDBusConnection*, GDBusProxyFlags, GDBusInterfaceInfo*, const gchar*,
                          const gchar*, const gchar*, GCancellable*, GAsyncReadyCallback, gpointer);

// The station maps GIO with its desktop module, after this library.
template <class F>
F next_symbol(const char* name) {
    if (void* f = dlsym(RTLD_NEXT, name)) return reinterpret_cast<F>(f);
    void* gio = dlopen("libgio-2.0.so.0", RTLD_NOW | RTLD_NOLOAD);
    return gio ? reinterpret_cast<F>(dlsym(gio, name)) : nullptr;
}

bool from_indicator(const void* return_address) {
    Dl_info info{};
    return dladdr(return_address, &info) != 0 && info.dli_fname != nullptr &&
           std::strstr(info.dli_fname, "appindicator") != nullptr;
}

// The held answer: its callback, once the bus has answered.
struct Held {
    GAsyncReadyCallback callback = nullptr;
    gpointer data = nullptr;
    GObject* source = nullptr;
    GAsyncResult* result = nullptr;  // set once the bus answered
    bool host_met = false;           // the indicator tried to make its proxy
};
Held held;
int indicator_requests = 0;

gboolean deliver(gpointer) {
    held.callback(held.source, held.result, held.data);
    g_object_unref(held.result);
    held.result = nullptr;
    return G_SOURCE_REMOVE;
}

void deliver_when_due() {
    if (held.result != nullptr && held.host_met) g_idle_add(&deliver, nullptr);
}

void answered(GObject* source, GAsyncResult* result, gpointer) {
    held.source = source;
    held.result = G_ASYNC_RESULT(g_object_ref(result));
    deliver_when_due();
}

}  // namespace

extern "C" {

void g_bus_get(GBusType type, GCancellable* cancellable, GAsyncReadyCallback callback,
               gpointer data) {
    static const auto real = next_symbol<BusGet>("g_bus_get");
    if (from_indicator(__builtin_return_address(0)) && indicator_requests++ == 0) {
        held.callback = callback;
        held.data = data;
        real(type, cancellable, &answered, nullptr);
        return;
    }
    real(type, cancellable, callback, data);
}

void g_dbus_proxy_new(GDBusConnection* connection, GDBusProxyFlags flags, GDBusInterfaceInfo* info,
                      const gchar* name, const gchar* object_path, const gchar* interface_name,
                      GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
    static const auto real = next_symbol<ProxyNew>("g_dbus_proxy_new");
    if (from_indicator(__builtin_return_address(0)) && !held.host_met) {
        held.host_met = true;
        deliver_when_due();
    }
    real(connection, flags, info, name, object_path, interface_name, cancellable, callback, data);
}

}  // extern "C"
