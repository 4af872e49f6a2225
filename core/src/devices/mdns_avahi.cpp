// MdnsBrowser on the Avahi client library: browse one type at a time, resolve
// every new service, and hand resolved services to the waiting caller.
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

#include "devices/mdns.hpp"

namespace plenwarth {

namespace {

// Avahi wants "_printer._tcp" and the domain "local" apart.
std::pair<std::string, std::string> split_type(std::string_view full) {
    std::string t(full);
    while (!t.empty() && t.back() == '.') t.pop_back();
    constexpr std::string_view kLocal = ".local";
    if (t.ends_with(kLocal)) return {t.substr(0, t.size() - kLocal.size()), "local"};
    return {t, "local"};
}

class AvahiBrowser final : public MdnsBrowser {
public:
    static std::unique_ptr<MdnsBrowser> start() {
        auto b = std::unique_ptr<AvahiBrowser>(new AvahiBrowser());
        b->poll_ = avahi_threaded_poll_new();
        if (!b->poll_) return nullptr;
        int err = 0;
        b->client_ = avahi_client_new(avahi_threaded_poll_get(b->poll_), AvahiClientFlags(0),
                                      nullptr, nullptr, &err);
        if (!b->client_) return nullptr;
        if (avahi_threaded_poll_start(b->poll_) < 0) return nullptr;
        return b;
    }

    ~AvahiBrowser() override {
        if (poll_) avahi_threaded_poll_stop(poll_);
        if (browser_) avahi_service_browser_free(browser_);
        if (client_) avahi_client_free(client_);  // frees its resolvers too
        if (poll_) avahi_threaded_poll_free(poll_);
    }

    bool browse(std::string_view service_type) override {
        auto [type, domain] = split_type(service_type);
        avahi_threaded_poll_lock(poll_);
        {
            std::lock_guard lock(mutex_);
            events_.clear();
            closed_ = false;
            current_type_ = type;
        }
        browser_ = avahi_service_browser_new(client_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                             type.c_str(), domain.c_str(), AvahiLookupFlags(0),
                                             &AvahiBrowser::on_browse, this);
        avahi_threaded_poll_unlock(poll_);
        return browser_ != nullptr;
    }

    MdnsWait next_event(std::chrono::milliseconds limit, MdnsEvent& out) override {
        std::unique_lock lock(mutex_);
        if (!cv_.wait_for(lock, limit, [&] { return !events_.empty() || closed_; }))
            return MdnsWait::TimedOut;
        if (events_.empty()) return MdnsWait::Closed;
        out = std::move(events_.front());
        events_.pop_front();
        return MdnsWait::Event;
    }

    void stop_browse(std::string_view) override {
        avahi_threaded_poll_lock(poll_);
        if (browser_) avahi_service_browser_free(browser_);
        browser_ = nullptr;
        avahi_threaded_poll_unlock(poll_);
        std::lock_guard lock(mutex_);
        events_.clear();
        current_type_.clear();
    }

private:
    AvahiBrowser() = default;

    void push(MdnsEvent ev) {
        {
            std::lock_guard lock(mutex_);
            if (events_.size() < 1024) events_.push_back(std::move(ev));
        }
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
                if (!avahi_service_resolver_new(self->client_, iface, proto, name, type, domain,
                                                AVAHI_PROTO_UNSPEC, AvahiLookupFlags(0),
                                                &AvahiBrowser::on_resolve, self)) {
                    self->push({});
                }
                break;
            case AVAHI_BROWSER_FAILURE: self->close_stream(); break;
            default: self->push({}); break;
        }
    }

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
                avahi_service_resolver_free(r);
                return;
            }
        }
        if (event == AVAHI_RESOLVER_FOUND) {
            MdnsResolvedService s;
            s.full_name = std::string(name ? name : "") + "." + (type ? type : "") + "." +
                          (domain ? domain : "") + ".";
            if (address) {
                char text[AVAHI_ADDRESS_STR_MAX] = {};
                avahi_address_snprint(text, sizeof text, address);
                const bool v6 = address->proto == AVAHI_PROTO_INET6;
                std::string shown = text;
                // A link-local address (fe80::/10) is reachable only through the
                // interface it was seen on: it carries that scope.
                const auto* b = address->data.ipv6.address;
                char ifname[IF_NAMESIZE] = {};
                if (v6 && b[0] == 0xfe && (b[1] & 0xc0) == 0x80 && iface >= 0 &&
                    ::if_indextoname(static_cast<unsigned>(iface), ifname))
                    shown += std::string("%") + ifname;
                s.addresses.push_back({v6, std::move(shown)});
            }
            s.port = port;
            for (AvahiStringList* item = txt; item; item = avahi_string_list_get_next(item)) {
                char* key = nullptr;
                char* value = nullptr;
                if (avahi_string_list_get_pair(item, &key, &value, nullptr) == 0) {
                    s.txt.emplace(key, value ? value : "");
                    avahi_free(key);
                    avahi_free(value);
                }
            }
            self->push(MdnsEvent{std::move(s)});
        } else {
            self->push({});
        }
        avahi_service_resolver_free(r);
    }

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
