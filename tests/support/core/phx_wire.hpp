#pragma once
// An in-memory realtime connection: the test queues incoming frames, the
// code under test reads them (blocking until a frame, its deadline on the
// station's clock or its stop, as a real connection does) and its sent texts
// are kept.
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/stop_wait.hpp"
#include "cloud/realtime.hpp"

namespace plenwarth::test {

struct PhxWire {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<cloud::PhxIncoming> incoming;  // guarded by mutex
    std::vector<std::string> sent;            // guarded by mutex
    bool fail_sends = false;                  // guarded by mutex
    bool answer_heartbeats = false;           // guarded by mutex: a phx_reply to each
    std::vector<std::string> urls;            // guarded by mutex

    void push(cloud::PhxIncoming f) {
        {
            std::lock_guard lock(mutex);
            incoming.push_back(std::move(f));
        }
        cv.notify_all();
    }
    void push_text(std::string text) { push({cloud::PhxIncoming::Kind::Text, std::move(text)}); }
    std::vector<std::string> sent_copy() {
        std::lock_guard lock(mutex);
        return sent;
    }
    bool incoming_empty() {
        std::lock_guard lock(mutex);
        return incoming.empty();
    }
};

class WireSocket final : public cloud::PhxSocket {
public:
    explicit WireSocket(std::shared_ptr<PhxWire> wire) : wire_(std::move(wire)) {}
    std::optional<std::string> send_text(std::string_view text) override {
        {
            std::lock_guard lock(wire_->mutex);
            if (wire_->fail_sends) return "broken pipe";
            wire_->sent.emplace_back(text);
            if (!wire_->answer_heartbeats || text.find(R"("event":"heartbeat")") == text.npos)
                return std::nullopt;
        }
        wire_->push_text(R"({"event":"phx_reply","payload":{"status":"ok"},"topic":"phoenix"})");
        return std::nullopt;
    }
    std::optional<cloud::PhxIncoming> read(const Clock& clock, MonoTime deadline,
                                           const std::stop_token& stop) override {
        std::unique_lock lock(wire_->mutex);
        if (!wait_until(lock, wire_->cv, clock, deadline, stop,
                        [&] { return !wire_->incoming.empty(); }))
            return std::nullopt;
        auto f = std::move(wire_->incoming.front());
        wire_->incoming.pop_front();
        return f;
    }

private:
    std::shared_ptr<PhxWire> wire_;
};

// A connector that always opens a socket on `wire`.
inline cloud::PhxConnector connector_to(std::shared_ptr<PhxWire> wire) {
    return [wire](const std::string& url, std::chrono::seconds, std::stop_token)
               -> std::expected<std::unique_ptr<cloud::PhxSocket>, cloud::PhxConnectError> {
        {
            std::lock_guard lock(wire->mutex);
            wire->urls.push_back(url);
        }
        return std::make_unique<WireSocket>(wire);
    };
}

}  // namespace plenwarth::test
