// The local WebSocket server's caps: a place for each new connection (and
// which connection without a token check makes room for it), the request to
// close one, and the limit on a connection that has not passed a token check.
#include <spdlog/spdlog.h>

#include "localapi/ws/internal.hpp"
#include "logging/logging.hpp"

namespace plenwarth::ws_server {

void evict(const std::shared_ptr<Lifeline>& life) {
    asio::post(life->strand, [life] {
        life->evicted = true;
        if (life->close_now) life->close_now();
    });
}

Task<void> unauthenticated_deadline(std::shared_ptr<Lifeline> life,
                                    std::chrono::milliseconds limit) {
    life->deadline.expires_after(limit);
    auto [ec] = co_await life->deadline.async_wait(use_tuple);
    if (ec || life->ended) co_return;
    life->idle_closed = true;
    if (life->close_now) life->close_now();
}

// At the cap on connections without a token check, or on all connections,
// one connection without a token check is asked to close for the new one:
// first among those without a brand page's Origin, then among the others;
// within each, the oldest that never sent a message, else the oldest other
// one. A page being paired (a proof from "hub.pair_begin") is never chosen.
std::shared_ptr<Lifeline> admit_connection(Impl& impl, const Strand& strand) {
    std::shared_ptr<Lifeline> evicted;
    std::shared_ptr<Lifeline> life;
    {
        std::lock_guard lock(impl.mutex);
        // Places being given back still hold their sockets for a moment: the
        // total stays bounded while they go.
        if (impl.live.size() >= impl.opts.max_connections + impl.opts.max_unauthenticated)
            return nullptr;
        std::size_t active = 0, unchecked = 0;
        // The oldest candidate of each kind, in the order they are given up:
        // [page Origin][spoke].
        std::shared_ptr<Lifeline> oldest[2][2];
        for (const auto& [seq, l] : impl.live) {
            if (l->evicting) continue;
            ++active;
            if (l->authenticated) continue;
            ++unchecked;
            if (l->pairing) continue;
            auto& pick = oldest[l->page_origin ? 1 : 0][l->spoke ? 1 : 0];
            if (!pick) pick = l;
        }
        if (active >= impl.opts.max_connections || unchecked >= impl.opts.max_unauthenticated) {
            for (auto& kind : oldest)
                for (auto& pick : kind)
                    if (!evicted && pick) evicted = pick;
            if (!evicted) return nullptr;
            evicted->evicting = true;
        }
        life = std::make_shared<Lifeline>(strand);
        life->seq = impl.next_seq++;
        impl.live.emplace(life->seq, life);
    }
    if (evicted) {
        static LogRate lines("WS 未通过令牌校验的连接让位");
        if (lines.admit())
            spdlog::info("WS 连接数已达上限，关闭最早一个未通过令牌校验的连接，为新连接让位");
        evict(evicted);
    }
    return life;
}

}  // namespace plenwarth::ws_server
