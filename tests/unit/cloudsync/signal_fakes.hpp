/*
 * Lets a test play the far end of a signal connection without a network. The connector, the
 * sockets it opens and the test share one wire, whose mutex guards its state. Frames leave the
 * queue in the order they were pushed, and since the state lives in the wire, a later socket goes
 * on where an earlier one stopped.
 */
#pragma once
// An in-memory signal socket: the test queues frames, the session reads them
// and its sent texts are kept.
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cloudsync/sync_table_signal.hpp"

namespace plenwarth::test {

struct SignalWire {
    std::mutex mutex;
    std::deque<sync_table_signal::SignalFrame> incoming;
    std::vector<std::string> sent;
    // Read under the mutex on each send, so take the mutex to change it while a session runs.
    bool fail_sends = false;
    std::vector<std::string> urls;

    void push_text(std::string text) {
        std::lock_guard lock(mutex);
        incoming.push_back({sync_table_signal::SignalFrame::Kind::Text, std::move(text)});
    }
    void push(sync_table_signal::SignalFrame f) {
        std::lock_guard lock(mutex);
        incoming.push_back(std::move(f));
    }
    std::vector<std::string> sent_copy() {
        std::lock_guard lock(mutex);
        return sent;
    }
};

class FakeSignalSocket final : public sync_table_signal::SignalSocket {
public:
    explicit FakeSignalSocket(std::shared_ptr<SignalWire> wire) : wire_(std::move(wire)) {}
    std::optional<std::string> send_text(std::string_view text) override {
        std::lock_guard lock(wire_->mutex);
        // A refused text is not kept in sent; the returned string is the error, and nullopt means
        // success.
        if (wire_->fail_sends) return "broken pipe";
        wire_->sent.emplace_back(text);
        return std::nullopt;
    }
    std::optional<sync_table_signal::SignalFrame> read(std::chrono::milliseconds wait) override {
        {
            std::lock_guard lock(wire_->mutex);
            if (!wire_->incoming.empty()) {
                auto f = std::move(wire_->incoming.front());
                wire_->incoming.pop_front();
                return f;
            }
        }
        // Sleeps with the mutex released, so a push is not held up. The nap is at most 2 ms, so an
        // empty read can return well before the asked wait.
        std::this_thread::sleep_for(std::min(wait, std::chrono::milliseconds{2}));
        return std::nullopt;
    }

private:
    std::shared_ptr<SignalWire> wire_;
};

// A connector that always opens a socket on `wire`.
inline sync_table_signal::SignalConnector connector_to(std::shared_ptr<SignalWire> wire) {
    // The captured shared_ptr keeps the wire alive; the timeout is ignored.
    return [wire](const std::string& url, std::chrono::seconds)
               -> std::expected<std::unique_ptr<sync_table_signal::SignalSocket>,
                                sync_table_signal::ConnectError> {
        {
            std::lock_guard lock(wire->mutex);
            wire->urls.push_back(url);
        }
        return std::make_unique<FakeSignalSocket>(wire);
    };
}

}  // namespace plenwarth::test
