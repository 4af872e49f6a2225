// One connection of the local WebSocket server, on its own strand: the
// reader (one request at a time, answered on the strand or on the blocking
// pool), the event pump (the station event bus) and the writer draining the
// outbound queue. Whatever ends one of them ends all three.
#include <atomic>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <condition_variable>
#include <mutex>

#include "localapi/dispatch.hpp"
#include "localapi/origin.hpp"
#include "localapi/scale_actions.hpp"
#include "localapi/ws/internal.hpp"
#include "packvideo/dezizidado/handle.hpp"
#include "state/hub_state.hpp"

namespace plenwarth::ws_server {

namespace {

using Channel =
    asio::experimental::basic_concurrent_channel<Strand, asio::experimental::channel_traits<>,
                                                 void(error_code, OutboundFrame)>;

// Bytes asked of the socket per read while a message comes in.
constexpr std::size_t kReadChunk = 64u << 10;
// A connection keeps its read buffer and its answer buffer from one request
// to the next up to this capacity (requests pages send all the time, and
// their answers, fit); a larger one, grown by a large message or answer, is
// given back once that message is answered.
constexpr std::size_t kKeptBuffer = 16u << 10;

// The outbound queue as work off the connection's threads sees it. The
// writer counts every frame it takes, so a sender that found the queue full
// waits for that instead of polling. It also keeps the bytes of the frames
// queued or being written, by every sender: the reader reads on only while
// they are bounded (see wait_for_room), and adds them to the station's count
// of all connections' queued bytes.
class ChannelSender final : public OutboundSender {
public:
    ChannelSender(std::shared_ptr<Channel> ch, std::atomic<std::size_t>& station_bytes)
        : ch_(std::move(ch)), station_bytes_(station_bytes) {}
    // Set once, before the sender is handed out: wakes the connection's
    // writer (from any thread) after a frame was queued.
    void set_waker(std::function<void()> wake) { wake_ = std::move(wake); }
    // The channel moves the frame out only when it takes it.
    bool try_send(OutboundFrame& frame) override {
        const std::size_t n = frame.payload.capacity();
        note_queued(n);
        if (!ch_->try_send(error_code{}, std::move(frame))) {
            note_gone(n);
            return false;
        }
        if (wake_) wake_();
        return true;
    }
    bool closed() const override { return !ch_->is_open(); }
    std::uint64_t taken() const override {
        std::lock_guard lock(mutex_);
        return taken_;
    }
    void wait_taken(std::uint64_t since, std::chrono::milliseconds max) const override {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, max, [&] { return taken_ != since || ended_; });
    }
    // The writer took a frame.
    void note_taken() {
        {
            std::lock_guard lock(mutex_);
            ++taken_;
        }
        cv_.notify_all();
    }
    // A frame holding `bytes` (its payload's capacity) is about to be queued;
    // counted before it is, so that the writer never takes away what was not
    // added.
    void note_queued(std::size_t bytes) {
        station_bytes_ += bytes;
        queued_bytes_ += bytes;
        ++queued_frames_;
    }
    // A frame of `bytes` counted by note_queued was written and dropped, or
    // never queued.
    void note_gone(std::size_t bytes) {
        queued_bytes_ -= bytes;
        --queued_frames_;
        station_bytes_ -= bytes;
    }
    std::size_t queued_bytes() const { return queued_bytes_; }
    std::size_t queued_frames() const { return queued_frames_; }
    // The queue is closed for good.
    void note_ended() {
        {
            std::lock_guard lock(mutex_);
            ended_ = true;
        }
        cv_.notify_all();
    }

private:
    std::shared_ptr<Channel> ch_;
    std::atomic<std::size_t>& station_bytes_;  // the server's; outlives every connection
    std::function<void()> wake_;
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    std::uint64_t taken_ = 0;  // guarded by mutex_
    bool ended_ = false;       // guarded by mutex_
    std::atomic<std::size_t> queued_bytes_{0};
    std::atomic<std::size_t> queued_frames_{0};
};

// The share of the station-wide message budget one message holds while it is
// read and parsed; given back when it goes.
class MessageHold {
public:
    explicit MessageHold(Impl& impl) : impl_(impl) {}
    ~MessageHold() { impl_.message_bytes -= held_; }
    MessageHold(const MessageHold&) = delete;
    MessageHold& operator=(const MessageHold&) = delete;
    // Adds `n` bytes; false when the station is now past its budget.
    bool grow(std::size_t n) {
        held_ += n;
        return (impl_.message_bytes += n) <= impl_.opts.message_budget;
    }

private:
    Impl& impl_;
    std::size_t held_ = 0;
};

struct Conn {
    Conn(WsStream s, std::shared_ptr<HubState> st, std::shared_ptr<Lifeline> l, Impl& impl)
        : ws(std::move(s)),
          state(std::move(st)),
          life(std::move(l)),
          outbound(std::make_shared<Channel>(ws.get_executor(), kWsOutboundCapacity)),
          sender(std::make_shared<ChannelSender>(outbound, impl.outbound_bytes)),
          wake(ws.get_executor()),
          write_wake(ws.get_executor()),
          room_wake(ws.get_executor()) {
        resources.outbound = sender;
    }
    WsStream ws;
    std::shared_ptr<HubState> state;
    std::shared_ptr<Lifeline> life;
    std::shared_ptr<Channel> outbound;
    std::shared_ptr<ChannelSender> sender;  // the queue's side for work off the strand
    Timer wake;                             // the event pump waits on it; cancel() wakes it
    Timer write_wake;  // the writer waits on it while it has nothing to write; cancel() wakes it
    // The reader waits on it while the page has too much to take (see
    // wait_for_room); the writer wakes it after each frame, and the end of
    // the queue does.
    Timer room_wake;
    std::optional<BroadcastReceiver<HubEvent>> events;
    ConnectionResources resources;
    std::optional<std::string> origin;
    bool dispatching = false;     // a request is in work on the pool: events wait
    bool events_waiting = false;  // the bus has woken the pump since it last found nothing
    // A frame is being written, by the writer or by the reader (an answer
    // with nothing queued before it); one write at a time.
    bool writing = false;
    bool done = false;
    bool authenticated = false;
};

void close_socket(Conn& c) {
    error_code ignored;
    c.ws.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
    c.ws.next_layer().close(ignored);
}

// Ends the outbound queue for both sides: close() alone completes a waiting
// receiver but not a sender waiting on a full queue (the reader or the event
// pump), which would then hold the connection forever.
void end_outbound(Conn& c) {
    c.outbound->close();
    c.outbound->cancel();
    c.sender->note_ended();
    c.write_wake.cancel();
    c.room_wake.cancel();
}

// Writes one frame. Frames go out one at a time and in the order they were
// queued: the writer takes the next queued one only while nothing is being
// written, and the reader writes an answer itself only when nothing is
// queued or being written and the answer is at most kWsInlineWrite (see
// send_answer). A write that ends with frames queued meanwhile wakes the
// writer for them.
Task<error_code> write_frame(Conn& c, const std::string& payload, bool binary) {
    c.writing = true;
    c.ws.text(!binary);
    auto [ec, n] = co_await c.ws.async_write(asio::buffer(payload), use_tuple);
    (void)n;
    c.writing = false;
    if (c.outbound->ready()) c.write_wake.cancel();
    co_return ec;
}

// Queues `frame` (moving it out) behind the frames waiting, waiting for room
// while the queue is full, and wakes the writer. The error when the queue
// has closed.
Task<error_code> enqueue(Conn& c, OutboundFrame& frame) {
    const std::size_t n = frame.payload.capacity();
    c.sender->note_queued(n);
    if (!c.outbound->try_send(error_code{}, std::move(frame))) {
        auto [ec] = co_await c.outbound->async_send(error_code{}, std::move(frame), use_tuple);
        if (ec) {
            c.sender->note_gone(n);
            co_return ec;
        }
    }
    c.write_wake.cancel();
    co_return error_code{};
}

// Writes what is queued (events, answers that came while a write was in
// flight, a play's media), in order.
Task<void> connection_writer(std::shared_ptr<Conn> c) {
    while (c->outbound->is_open()) {
        OutboundFrame frame;
        const bool took = !c->writing && c->outbound->try_receive([&](error_code, OutboundFrame f) {
            frame = std::move(f);
        });
        if (!took) {
            // Woken by a frame queued, by the end of the reader's write, or
            // by the end of the queue.
            c->write_wake.expires_at(Timer::time_point::max());
            co_await c->write_wake.async_wait(use_tuple);
            continue;
        }
        c->sender->note_taken();
        const error_code wec = co_await write_frame(*c, frame.payload, frame.binary);
        const std::size_t written = frame.payload.capacity();
        frame = {};
        c->sender->note_gone(written);
        c->room_wake.cancel();
        if (wec) break;
    }
    // Whatever stopped the writer ends the connection: the reader and the
    // event pump wake up (queue and socket both closed) and clean up.
    end_outbound(*c);
    if (!c->done) close_socket(*c);
}

Task<void> event_pump(std::shared_ptr<Conn> c) {
    while (!c->done) {
        while (!c->dispatching && !c->done) {
            auto r = c->events->try_recv();
            if (r.kind == BroadcastRecv<HubEvent>::Kind::Lagged)
                continue;  // resume at the oldest kept
            if (r.kind != BroadcastRecv<HubEvent>::Kind::Value) {
                c->events_waiting = false;
                break;
            }
            OutboundFrame out{false, r.value->to_text()};
            const error_code ec = co_await enqueue(*c, out);
            if (ec) {
                // The writer has ended: end the connection.
                c->done = true;
                close_socket(*c);
            }
        }
        if (c->done) break;
        c->wake.expires_at(Timer::time_point::max());
        co_await c->wake.async_wait(use_tuple);
    }
}

// Reads the next whole message into `frame` under the connection's limits:
// 64 KiB before a token check, 64 MiB after, 32 MiB per frame, and the
// station-wide budget (`hold` keeps this message's share). The error of the
// read, or message_too_big when the budget ran out.
Task<error_code> read_message(Conn& c, beast::flat_buffer& frame, MessageHold& hold) {
    do {
        const std::size_t message_max =
            c.authenticated ? kWsMaxMessage : kWsMaxMessageUnauthenticated;
        // A frame's length is checked against this when its header arrives,
        // with everything before it in the message counted: so a frame may add
        // at most 32 MiB, and the message stays within its own limit.
        c.ws.read_message_max(std::min(message_max, frame.size() + kWsMaxFrame));
        auto [ec, n] = co_await c.ws.async_read_some(frame, kReadChunk, use_tuple);
        if (ec) co_return ec;
        if (!hold.grow(n)) co_return websocket::error::message_too_big;
    } while (!c.ws.is_message_done());
    co_return error_code{};
}

// The error a failed read ends the connection with, as its end line shows
// it: a timeout for a connection closed at its limit without a token check,
// nothing for an eviction or an ordinary close.
error_code read_end_error(const Lifeline& life, const error_code& ec) {
    if (life.idle_closed) return beast::error::timeout;
    if (life.evicted) return {};
    if (ec != websocket::error::closed && ec != asio::error::eof &&
        ec != asio::error::operation_aborted)
        return ec;
    return {};
}

// Subscribes the connection to the station event bus and sets the wakers of
// its event pump and its writer.
void subscribe_events(const std::shared_ptr<Conn>& c, HubState& state) {
    c->events.emplace(state.events.subscribe());
    std::weak_ptr<Conn> weak = c;
    auto ex = c->ws.get_executor();
    c->events->set_waker([weak, ex] {
        asio::post(ex, [weak] {
            if (auto conn = weak.lock()) {
                conn->events_waiting = true;
                conn->wake.cancel();
            }
        });
    });
    // Called from work off the strand (a play's media): only while the
    // connection lives.
    c->sender->set_waker([weak] {
        if (auto conn = weak.lock()) {
            asio::post(conn->ws.get_executor(), [weak] {
                if (auto live = weak.lock()) live->write_wake.cancel();
            });
        }
    });
}

// Records a passed token check: the place then counts as a checked one, and
// the limit on a connection without one ends. Called once the token is
// judged, before the handler runs.
void note_token_check(Conn& c, Impl& impl, const DispatchInfo& info) {
    if (info.authorized && !c.authenticated) {
        c.authenticated = true;
        impl.mark_authenticated(c.life);
        c.life->deadline.cancel();
    }
}

// Runs the request `text` through the dispatcher and writes its answer's
// text into `answer`; true when the answer is a success. What never blocks
// runs here, on the connection's strand; the rest (roster writes, handlers
// that may block) on the blocking pool. A large message is read there as
// well: parsing it would hold up every page whose answers go through this
// network thread.
Task<bool> dispatch_message(Conn& c, Impl& impl, std::string_view text, DispatchInfo& info,
                            std::string& answer) {
    const std::shared_ptr<HubState>& state = c.state;
    const std::optional<std::string>& origin_now = c.origin;
    auto start = [&]() -> DispatchStart {
        try {
            return dispatch_start(state, text, c.resources, origin_now, &info);
        } catch (const std::exception& e) {
            DispatchStart failed;
            failed.answer = Response::err("", ErrorCode::Internal, e.what());
            return failed;
        }
    };
    DispatchStart started;
    if (text.size() > kWsInlineParse) {
        c.dispatching = true;
        started = co_await impl.run_blocking(start);
    } else {
        started = start();
    }
    if (!started.answer && !started.token_checked) {
        // A writer held a store: the token check waits for it on the pool,
        // as a step of its own, so that it is noted before the handler runs.
        c.dispatching = true;
        auto check = [&]() -> DispatchStart {
            try {
                dispatch_check(state, started, origin_now, &info);
            } catch (const std::exception& e) {
                started.answer = Response::err(started.request.id, ErrorCode::Internal, e.what());
            }
            return std::move(started);
        };
        started = co_await impl.run_blocking(check);
    }
    // The token is judged: a page whose first checked request runs longer
    // than the limit on a connection without a token check keeps its
    // connection.
    note_token_check(c, impl, info);
    if (started.answer) {
        started.answer->write_text(answer);
        co_return started.answer->ok;
    }
    c.dispatching = true;
    auto finish = [&]() -> Response {
        try {
            return dispatch_finish(state, started, c.resources, origin_now, &info);
        } catch (const std::exception& e) {
            return Response::err(started.request.id, ErrorCode::Internal, e.what());
        }
    };
    Response r = co_await impl.run_blocking(finish);
    r.write_text(answer);
    co_return r.ok;
}

// Sends the answer's text: from here when nothing is queued or being written
// and it is small enough for the socket to take at once, else behind what is
// queued. The error when the connection cannot take it.
Task<error_code> send_answer(Conn& c, std::string& answer) {
    if (answer.size() <= kWsInlineWrite && !c.writing && !c.outbound->ready()) {
        // Nothing queued and nothing being written, and small enough for
        // the socket to take at once: the answer goes out from here,
        // without a hand-off to the writer.
        const error_code sec = co_await write_frame(c, answer, false);
        if (answer.capacity() > kKeptBuffer) answer = std::string();
        co_return sec;
    }
    // Behind what is queued or being written; a large answer goes to the
    // writer even when nothing is, so the reader reads on while the page
    // takes it (a page may send its next message before it reads this
    // answer). It waits there with no more room than it needs: a text grown
    // piece by piece may hold up to twice its size.
    answer.shrink_to_fit();
    OutboundFrame out{false, std::move(answer)};
    const error_code sec = co_await enqueue(c, out);
    answer = {};
    co_return sec;
}

// Waits, before the reader reads the next message, while the frames queued
// for the page or being written to it (answers, events, a play's media) hold
// more than kWsOutboundBytes in more than one frame: a page that sends
// without reading then holds that much and the answer in work, not one
// answer per message it sent. One large answer alone never holds the reader
// up, so a page may send its next message before it reads it. Waits as well
// while anything is queued for the page and the frames queued for all pages,
// with the messages being read, hold more than the station-wide budget: a
// page on many connections (or many pages) cannot multiply the per-page
// figure, while a connection with nothing queued always reads. Its own
// writer wakes it after each frame; ends as well when the queue does (the
// writer failed, or the connection is closing).
Task<void> wait_for_room(Conn& c, Impl& impl) {
    auto over = [&] {
        const std::size_t frames = c.sender->queued_frames();
        if (frames > 1 && c.sender->queued_bytes() > kWsOutboundBytes) return true;
        return frames > 0 && impl.outbound_bytes + impl.message_bytes > impl.opts.message_budget;
    };
    bool told = false;
    while (c.outbound->is_open() && over()) {
        if (!told && impl.opts.reader_paused) impl.opts.reader_paused();
        told = true;
        c.room_wake.expires_at(Timer::time_point::max());
        co_await c.room_wake.async_wait(use_tuple);
    }
}

// The reader: one whole message at a time, each text message answered
// before the next is read; binary frames are never answered. Ends when the
// connection does; the error worth the end line, if any.
Task<error_code> serve_requests(Conn& c, Impl& impl) {
    bool spoke = false;  // a copy of life->spoke kept on the strand
    // One buffer for the connection's messages and one for its answers'
    // texts, kept from one request to the next; a buffer that a large
    // message or answer grew is given back before the connection waits again.
    beast::flat_buffer frame;
    std::string answer;
    for (;;) {
        frame.clear();
        if (frame.capacity() > kKeptBuffer) frame.shrink_to_fit();
        co_await wait_for_room(c, impl);
        MessageHold hold(impl);
        const error_code ec = co_await read_message(c, frame, hold);
        if (!ec && !spoke) {
            spoke = true;
            impl.mark_spoke(c.life);
        }
        if (ec) co_return read_end_error(*c.life, ec);
        if (!c.ws.got_text()) continue;  // binary frames are never answered
        if (c.done) co_return error_code{};
        const std::string_view text(static_cast<const char*>(frame.data().data()), frame.size());
        DispatchInfo info;
        info.connection_authenticated = c.authenticated;
        const bool answered_ok = co_await dispatch_message(c, impl, text, info, answer);
        // A pairing begun, noted before the answer is written or queued: once
        // the page has read its proof, a newcomer cannot evict it.
        if (!c.authenticated && answered_ok && info.action == "hub.pair_begin")
            impl.mark_pairing(c.life);
        const error_code sec = co_await send_answer(c, answer);
        c.dispatching = false;
        if (c.events_waiting) c.wake.cancel();  // events that came in meanwhile
        if (sec) co_return c.life->idle_closed ? error_code(beast::error::timeout) : error_code{};
    }
}

// Gives back what the connection holds once its reader has ended: its
// scales, its play, its queue and its socket.
void close_connection(Conn& c) {
    c.done = true;
    HubState& state = *c.state;
    // The last release of a scale closes it under the engine's lock, which an
    // opening scale can hold for a while: not on a network thread.
    if (auto held = c.resources.scale_streams->get(); !held.empty()) {
        state.tasks.spawn([state = c.state, held = std::move(held)] {
            for (const auto& id : held) scale_stream_release(*state, id);
        });
    }
    // Raises the stop flag of this connection's play; the play task ends on
    // it and empties the slot itself.
    if (auto sid = c.resources.play_session_id->get())
        (void)state.dezizidado_handle->play_cancel_session(*sid);
    end_outbound(c);
    c.wake.cancel();
    close_socket(c);
}

// Gives the connection's place back when its task ends, however it ends.
struct PlaceRelease {
    Impl& impl;
    std::shared_ptr<Lifeline> life;
    ~PlaceRelease() {
        life->ended = true;
        life->deadline.cancel();
        impl.release(life);
    }
};

}  // namespace

Task<error_code> handle_connection(Socket socket, tcp::endpoint peer,
                                   std::shared_ptr<HubState> state, Impl& impl,
                                   std::shared_ptr<Lifeline> life) {
    PlaceRelease release{impl, life};
    asio::co_spawn(life->strand, unauthenticated_deadline(life, impl.opts.unauthenticated_idle),
                   asio::detached);
    const std::string peer_text = endpoint_text(peer);
    std::optional<Handshaken> hs =
        co_await handshake(std::move(socket), peer_text, state, impl, life);
    if (!hs) co_return error_code{};

    if (hs->origin && brand_for_origin(*hs->origin)) impl.mark_page_origin(life);
    auto c = std::make_shared<Conn>(std::move(hs->ws), state, life, impl);
    c->origin = std::move(hs->origin);
    hs.reset();
    CloseHook hook{*life};
    life->close_now = [raw = c.get()] { close_socket(*raw); };
    subscribe_events(c, *state);
    asio::co_spawn(c->ws.get_executor(), connection_writer(c), asio::detached);
    asio::co_spawn(c->ws.get_executor(), event_pump(c), asio::detached);

    const error_code kept = co_await serve_requests(*c, impl);
    close_connection(*c);
    co_return kept;
}

}  // namespace plenwarth::ws_server
