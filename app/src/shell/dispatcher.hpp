#pragma once
// The desktop window's command dispatcher.
//
// The page calls the back end by command name; every call arrives at
// Dispatcher::invoke(). The dispatcher is built once at start-up from the
// row lists of each area (commands::CommandSpec: name, sync or async, the
// context it needs, the page's arguments, a handler) and never changes.
//
//   auto d = Dispatcher::create(rows, managed);   // a duplicate name fails
//   d->invoke("cmd_get_log_path", {}, ctx, [](std::string reply) { ... });
//
// Every call gets exactly one reply, a JSON text: {"ok": value} or
// {"err": text}; a handler that throws is answered with an error too. The one
// exception is a restart that succeeds: the process is replaced and nothing
// answers.
//
// Threads: invoke() is called on the main loop's thread (the thread that runs
// the GLib default main context). Sync rows run there, before invoke()
// returns. Async rows run on the dispatcher's own pool; their reply is posted
// back to the default main context, so `reply` is always called on the main
// loop's thread, with or without GTK. Arguments are never logged (camera
// passwords arrive that way).
#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "commands/command.hpp"
#include "commands/event_sink.hpp"

namespace plenwarth::shell {

// What the dispatcher knows about the caller of one command.
struct CallContext {
    // The calling window's event sink (null when the call has no window).
    std::shared_ptr<commands::EventSink> window;
    // The calling window's label ("main").
    std::string window_label;
};

// Receives the one JSON reply text of a call.
using Reply = std::function<void(std::string)>;

// The call being handled on this thread, or null outside a handler. Rows that
// need the caller's window (the scale preview) read it here; the dispatcher
// sets it around the handler, on whichever thread the handler runs.
const CallContext* current_call();

// The names of the context states registered with the dispatcher. A row that
// lists a context key that is not registered is refused before its arguments
// are read.
struct ManagedKeys {
    std::vector<std::string> keys;  // e.g. "state", "mode", "previews", "app"
};

// One row as data, for the front end's tests: name, "sync"/"async", the
// page's argument names in reading order.
struct RowInfo {
    std::string name;
    std::string mode;
    std::vector<std::string> args;
    std::vector<std::string> context;
};

class Dispatcher {
public:
    // Builds the table. Fails with "命令表重复：{}" when two rows share a name
    // (a start-up failure). `pool_threads` bounds the async pool.
    static std::expected<std::unique_ptr<Dispatcher>, std::string> create(
        std::vector<commands::CommandSpec> rows, ManagedKeys managed,
        std::size_t pool_threads = 64);
    ~Dispatcher();
    Dispatcher(const Dispatcher&) = delete;
    Dispatcher& operator=(const Dispatcher&) = delete;

    // Handles one call (see the header comment). Unknown names are answered
    // {"err": "Command <name> not found"}.
    void invoke(std::string cmd, nlohmann::json args, CallContext ctx, Reply reply);

    // Whether a row of that exact name exists.
    bool has(std::string_view cmd) const;
    // The rows in registration order.
    std::vector<RowInfo> rows() const;
    // rows() as a JSON array of {"name", "mode", "args", "context"}.
    nlohmann::ordered_json rows_json() const;

private:
    struct Impl;
    explicit Dispatcher(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The reply texts: {"ok": value} and {"err": text}.
std::string ok_reply(const nlohmann::ordered_json& value);
std::string err_reply(std::string_view text);

}  // namespace plenwarth::shell
