// MdnsBrowser on the Avahi client library: browse one type at a time, resolve
// every new service, and hand resolved services to the waiting caller. The
// library is opened with the first browser (base/lazy_library.hpp): a station
// that never browses maps neither it nor D-Bus and libsystemd behind it.
#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/address.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>
#include <net/if.h>

#include <condition_variable>
#include <deque>
#include <mutex>

#include "base/build_info.hpp"
#include "base/lazy_library.hpp"
#include "devices/mdns.hpp"

namespace plenwarth {

namespace {

// Avahi wants "_printer._tcp" and the domain "local" apart.
std::pair<std::string, std::string> split_type(std::string_view full) {
    // "_printer._tcp.local." loses its trailing dot and then its suffix, giving "_printer._tcp"
    // and "local". on_resolve later compares the first part with the type Avahi reports, so it
    // must carry no dot at its end.
    std::string t(full);
    while (!t.empty() && t.back() == '.') t.pop_back();
    constexpr std::string_view kLocal = ".local";
    if (t.ends_with(kLocal)) return {t.substr(0, t.size() - kLocal.size()), "local"};
    // A type given without the suffix is browsed in "local" too.
    return {t, "local"};
}

// The client library's functions (avahi-common's come through its handle,
// the library it needs).
struct AvahiApi {
    // decltype takes each signature from the Avahi headers without evaluating the name, so these
    // members create no link-time reference to the library.
    decltype(&::avahi_threaded_poll_new) threaded_poll_new = nullptr;
    decltype(&::avahi_threaded_poll_get) threaded_poll_get = nullptr;
    decltype(&::avahi_threaded_poll_start) threaded_poll_start = nullptr;
    decltype(&::avahi_threaded_poll_stop) threaded_poll_stop = nullptr;
    decltype(&::avahi_threaded_poll_free) threaded_poll_free = nullptr;
    decltype(&::avahi_threaded_poll_lock) threaded_poll_lock = nullptr;
    decltype(&::avahi_threaded_poll_unlock) threaded_poll_unlock = nullptr;
    decltype(&::avahi_client_new) client_new = nullptr;
    decltype(&::avahi_client_free) client_free = nullptr;
    decltype(&::avahi_service_browser_new) service_browser_new = nullptr;
    decltype(&::avahi_service_browser_free) service_browser_free = nullptr;
    decltype(&::avahi_service_resolver_new) service_resolver_new = nullptr;
    decltype(&::avahi_service_resolver_free) service_resolver_free = nullptr;
    decltype(&::avahi_address_snprint) address_snprint = nullptr;
    decltype(&::avahi_string_list_get_next) string_list_get_next = nullptr;
    decltype(&::avahi_string_list_get_pair) string_list_get_pair = nullptr;
    decltype(&::avahi_free) free = nullptr;
};

// The table once the library is open; null when it cannot be (said once in
// the log), which leaves mDNS out of discovery as a missing daemon does.
const AvahiApi* avahi_api() {
    // Static because the slots hold the addresses of its members and every AvahiBrowser keeps a
    // reference to it. A function added to AvahiApi also needs its entry in the slots below.
    static AvahiApi api;
    static const LazyLibrary::Slot slots[] = {
        {"avahi_threaded_poll_new", slot(api.threaded_poll_new)},
        {"avahi_threaded_poll_get", slot(api.threaded_poll_get)},
        {"avahi_threaded_poll_start", slot(api.threaded_poll_start)},
        {"avahi_threaded_poll_stop", slot(api.threaded_poll_stop)},
        {"avahi_threaded_poll_free", slot(api.threaded_poll_free)},
        {"avahi_threaded_poll_lock", slot(api.threaded_poll_lock)},
        {"avahi_threaded_poll_unlock", slot(api.threaded_poll_unlock)},
        {"avahi_client_new", slot(api.client_new)},
        {"avahi_client_free", slot(api.client_free)},
        {"avahi_service_browser_new", slot(api.service_browser_new)},
        {"avahi_service_browser_free", slot(api.service_browser_free)},
        {"avahi_service_resolver_new", slot(api.service_resolver_new)},
        {"avahi_service_resolver_free", slot(api.service_resolver_free)},
        {"avahi_address_snprint", slot(api.address_snprint)},
        {"avahi_string_list_get_next", slot(api.string_list_get_next)},
        {"avahi_string_list_get_pair", slot(api.string_list_get_pair)},
        {"avahi_free", slot(api.free)},
    };
    static LazyLibrary library(std::string(build_lazy_libraries().avahi_client), slots);
    return library.ready("mDNS 发现不可用（Avahi 客户端库没能打开）") ? &api : nullptr;
}

// Turns Avahi's callbacks into a queue that next_event waits on. The poll lock guards the Avahi
// objects, while mutex_ guards the queue, closed_ and current_type_. Callbacks run on the poll
// thread with the poll lock held and then take mutex_, so code that needs both must take the poll
// lock first; the opposite order could deadlock.
class AvahiBrowser final : public MdnsBrowser {
public:
    // The thread is started last, so the client can be created without the poll lock. On an early
    // return the unique_ptr destroys the half-built object, and the destructor skips the members
    // that are still null.
    static std::unique_ptr<MdnsBrowser> start() {
        const AvahiApi* av = avahi_api();
        if (!av) return nullptr;
        auto b = std::unique_ptr<AvahiBrowser>(new AvahiBrowser(*av));
        b->poll_ = av->threaded_poll_new();
        if (!b->poll_) return nullptr;
        int err = 0;
        // With no flags set, creation fails when the daemon is not running, and the caller gets
        // null.
        b->client_ = av->client_new(av->threaded_poll_get(b->poll_), AvahiClientFlags(0), nullptr,
                                    nullptr, &err);
        if (!b->client_) return nullptr;
        if (av->threaded_poll_start(b->poll_) < 0) return nullptr;
        return b;
    }

    ~AvahiBrowser() override {
        // The thread stops first, so that no callback runs while the objects are freed and no lock
        // is needed. The browser must go before the client, which would otherwise free it as well,
        // and the poll goes last because the client is attached to it.
        if (poll_) av_.threaded_poll_stop(poll_);
        if (browser_) av_.service_browser_free(browser_);
        if (client_) av_.client_free(client_);  // frees its resolvers too
        if (poll_) av_.threaded_poll_free(poll_);
    }

    bool browse(std::string_view service_type) override {
        auto [type, domain] = split_type(service_type);
        // Held until the new browser exists, which keeps callbacks out between the reset and the
        // creation.
        av_.threaded_poll_lock(poll_);
        {
            // Reset before the browser is created, so none of its events can be wiped. Clearing
            // closed_ keeps a failure of the previous type from ending this one.
            std::lock_guard lock(mutex_);
            events_.clear();
            closed_ = false;
            current_type_ = type;
        }
        // The previous browser must already be stopped, since its pointer is overwritten here.
        // Leaving interface and protocol unspecified covers all of them, which is why one service
        // can be reported several times.
        browser_ = av_.service_browser_new(client_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                           type.c_str(), domain.c_str(), AvahiLookupFlags(0),
                                           &AvahiBrowser::on_browse, this);
        av_.threaded_poll_unlock(poll_);
        return browser_ != nullptr;
    }

    MdnsWait next_event(std::chrono::milliseconds limit, MdnsEvent& out) override {
        std::unique_lock lock(mutex_);
        // The predicate covers spurious wake-ups as well as events queued before the wait began.
        if (!cv_.wait_for(lock, limit, [&] { return !events_.empty() || closed_; }))
            return MdnsWait::TimedOut;
        // Events queued before a failure are delivered first. After them each call returns Closed
        // at once, until browse() resets the flag.
        if (events_.empty()) return MdnsWait::Closed;
        out = std::move(events_.front());
        events_.pop_front();
        return MdnsWait::Event;
    }

    void stop_browse(std::string_view) override {
        av_.threaded_poll_lock(poll_);
        // Freeing the browser ends new finds, but resolvers already running live on. Clearing
        // current_type_ below makes on_resolve drop their answers, and clearing the queue
        // afterwards removes whatever arrived in between.
        if (browser_) av_.service_browser_free(browser_);
        browser_ = nullptr;
        av_.threaded_poll_unlock(poll_);
        std::lock_guard lock(mutex_);
        events_.clear();
        current_type_.clear();
    }

private:
    explicit AvahiBrowser(const AvahiApi& av) : av_(av) {}

    void push(MdnsEvent ev) {
        {
            std::lock_guard lock(mutex_);
            // Bounds the memory when the caller falls behind: with 1024 events waiting, further
            // ones are dropped.
            if (events_.size() < 1024) events_.push_back(std::move(ev));
        }
        // Notified after the mutex is released, so the woken waiter does not run straight into it.
        cv_.notify_all();
    }
    void close_stream() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        cv_.notify_all();
    }

    // Runs on Avahi's poll thread.
    static void on_browse(AvahiServiceBrowser*, AvahiIfIndex iface, AvahiProtocol proto,
                          AvahiBrowserEvent event, const char* name, const char* type,
                          const char* domain, AvahiLookupResultFlags, void* self_ptr) {
        auto* self = static_cast<AvahiBrowser*>(self_ptr);
        switch (event) {
            case AVAHI_BROWSER_NEW:
                // The resolver is owned by the client and freed with it, or in on_resolve.
                if (!self->av_.service_resolver_new(self->client_, iface, proto, name, type, domain,
                                                    AVAHI_PROTO_UNSPEC, AvahiLookupFlags(0),
                                                    &AvahiBrowser::on_resolve, self)) {
                    // No answer will come for this service, so an empty event stands in for it.
                    self->push({});
                }
                break;
            case AVAHI_BROWSER_FAILURE: self->close_stream(); break;
            // Removals and Avahi's "all for now" notices land here. They do not close the stream,
            // since more services may still turn up.
            default: self->push({}); break;
        }
    }

    // Runs on the poll thread. Each resolver gives one answer, found or failed, and is freed on
    // every path out, so later changes of the service are not followed.
    static void on_resolve(AvahiServiceResolver* r, AvahiIfIndex iface, AvahiProtocol,
                           AvahiResolverEvent event, const char* name, const char* type,
                           const char* domain, const char*, const AvahiAddress* address,
                           uint16_t port, AvahiStringList* txt, AvahiLookupResultFlags,
                           void* self_ptr) {
        auto* self = static_cast<AvahiBrowser*>(self_ptr);
        {
            // A late answer for a type no longer browsed is dropped.
            std::lock_guard lock(self->mutex_);
            if (!type || self->current_type_ != type) {
                self->av_.service_resolver_free(r);
                return;
            }
        }
        if (event == AVAHI_RESOLVER_FOUND) {
            MdnsResolvedService s;
            // Built the same way for every interface and protocol, such as
            // "Office._printer._tcp.local.", because merge_resolved_services joins answers by this
            // name.
            s.full_name = std::string(name ? name : "") + "." + (type ? type : "") + "." +
                          (domain ? domain : "") + ".";
            if (address) {
                char text[AVAHI_ADDRESS_STR_MAX] = {};
                self->av_.address_snprint(text, sizeof text, address);
                const bool v6 = address->proto == AVAHI_PROTO_INET6;
                std::string shown = text;
                // A link-local address (fe80::/10) is reachable only through the
                // interface it was seen on: it carries that scope.
                const auto* b = address->data.ipv6.address;
                char ifname[IF_NAMESIZE] = {};
                // `v6` is tested first because the bytes are an IPv6 address only then. If the
                // interface is unspecified (negative) or has no name any more, the address stays
                // without scope and mdns_record passes it over.
                if (v6 && b[0] == 0xfe && (b[1] & 0xc0) == 0x80 && iface >= 0 &&
                    ::if_indextoname(static_cast<unsigned>(iface), ifname))
                    shown += std::string("%") + ifname;
                s.addresses.push_back({v6, std::move(shown)});
            }
            s.port = port;
            for (AvahiStringList* item = txt; item; item = self->av_.string_list_get_next(item)) {
                char* key = nullptr;
                char* value = nullptr;
                // A non-zero result means the entry could not be split; it is skipped.
                if (self->av_.string_list_get_pair(item, &key, &value, nullptr) == 0) {
                    // emplace keeps the first value when a key occurs twice.
                    s.txt.emplace(key, value ? value : "");
                    // The pair was allocated by Avahi and must go back through its own free
                    // function.
                    self->av_.free(key);
                    self->av_.free(value);
                }
            }
            self->push(MdnsEvent{std::move(s)});
        } else {
            self->push({});
        }
        self->av_.service_resolver_free(r);
    }

    // Refers to the static table in avahi_api(), which outlives the browser.
    const AvahiApi& av_;
    AvahiThreadedPoll* poll_ = nullptr;
    AvahiClient* client_ = nullptr;
    AvahiServiceBrowser* browser_ = nullptr;  // touched under the poll lock

    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<MdnsEvent> events_;  // guarded by mutex_
    bool closed_ = false;           // guarded by mutex_
    std::string current_type_;      // guarded by mutex_: "_printer._tcp" while browsing it
};

}  // namespace

std::unique_ptr<MdnsBrowser> avahi_mdns_browser() { return AvahiBrowser::start(); }

}  // namespace plenwarth
