/*
 * Looks up a page's command by name, checks its arguments, runs its handler and answers with one
 * JSON text. A Sync row runs and replies on the caller's thread before invoke() returns; an async
 * row runs on a pool thread and its reply is posted to the default main context. On both paths a
 * misfit argument or an exception from the handler becomes an error reply. The table is fixed once
 * create() succeeds, so pool threads read it without a lock.
 */
#include "shell/dispatcher.hpp"

#include <fmt/format.h>
#include <glib.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <exception>
#include <map>
#include <mutex>

#include "base/elastic_pool.hpp"
#include "base/json_access.hpp"
#include "base/panic.hpp"

namespace plenwarth::shell {

namespace {

// One pointer per thread, so calls running at the same time do not see each other's context. A
// thread that a handler starts itself finds null here.
thread_local const CallContext* t_current = nullptr;

// Sets the thread's current call for the length of one handler.
class CurrentCall {
public:
    // The former value is kept so that a call made from inside a handler on the same thread gives
    // the outer call its context back. The context is not copied and has to outlive this object.
    explicit CurrentCall(const CallContext* ctx) : prev_(t_current) { t_current = ctx; }
    ~CurrentCall() { t_current = prev_; }
    CurrentCall(const CurrentCall&) = delete;
    CurrentCall& operator=(const CurrentCall&) = delete;

private:
    const CallContext* prev_;
};

// Runs blocking work on the calling pool thread: an async handler already
// owns a pool thread for its whole run.
class PoolExecutor final : public commands::CommandExecutor {
public:
    // The work is finished when this returns. An exception comes back as the error value, so
    // run_guarded() does not see it and the handler decides what to do.
    std::expected<void, std::string> run_blocking(std::function<void()> work) override {
        try {
            work();
            return {};
        } catch (...) {
            return std::unexpected(current_panic_message());
        }
    }
};

// Posts one reply to the default main context (always a new idle source, so
// the reply never runs on the pool thread even while no loop iterates).
void post_to_main(Reply reply, std::string text) {
    struct Pending {
        Reply reply;
        std::string text;
    };
    // The source owns this from here on: its destroy callback deletes it after the reply has run,
    // and also if the source is destroyed without running.
    auto* p = new Pending{std::move(reply), std::move(text)};
    GSource* src = g_idle_source_new();
    // Idle sources start at a lower priority, where replies would wait behind redraws and other
    // default-priority events.
    g_source_set_priority(src, G_PRIORITY_DEFAULT);
    g_source_set_callback(
        src,
        [](gpointer data) -> gboolean {
            auto* pending = static_cast<Pending*>(data);
            guard_thread([&] { pending->reply(std::move(pending->text)); });
            return G_SOURCE_REMOVE;
        },
        p, [](gpointer data) { delete static_cast<Pending*>(data); });
    g_source_attach(src, g_main_context_default());
    // The context holds its own reference once the source is attached, so the one from creation is
    // dropped.
    g_source_unref(src);
}

std::string mode_name(commands::CommandKind k) {
    return k == commands::CommandKind::Sync ? "sync" : "async";
}

}  // namespace

const CallContext* current_call() { return t_current; }

std::string ok_reply(const nlohmann::ordered_json& value) {
    nlohmann::ordered_json out;
    // A null value still gets the "ok" key, so success shows by the key and not by the value.
    out["ok"] = value;
    return json_access::compact_text(out);
}

std::string err_reply(std::string_view text) {
    nlohmann::ordered_json out;
    out["err"] = std::string(text);
    return json_access::compact_text(out);
}

// by_name holds positions in rows and not pointers, because rows may reallocate while create()
// fills it. The transparent comparison lets has() look up a string_view without making a string.
struct Dispatcher::Impl {
    std::vector<commands::CommandSpec> rows;
    std::map<std::string, std::size_t, std::less<>> by_name;
    std::vector<std::string> managed;
    ElasticPool pool;

    // A request for 0 threads is raised to 1, or async rows would have no thread to run on.
    Impl(std::size_t threads) : pool(0, std::max<std::size_t>(1, threads)) {}

    // The first argument that cannot be read, as the reply's error text;
    // context first, then the page's arguments in table order.
    std::optional<std::string> check(const commands::CommandSpec& row,
                                     const nlohmann::json& args) const {
        for (const auto& key : row.context)
            if (std::find(managed.begin(), managed.end(), key) == managed.end())
                return fmt::format("state `{}` is not registered for command `{}`", key, row.name);
        for (const auto& a : row.args) {
            // Null stands for an argument that was not sent, while a JSON null that was sent is a
            // real value. If args is not an object, every argument counts as not sent, and
            // arg_misfit() decides whether the row allows that.
            const nlohmann::json* v = nullptr;
            if (args.is_object())
                if (auto it = args.find(a.name); it != args.end()) v = &*it;
            if (auto why = commands::arg_misfit(a, v); !why.empty())
                return fmt::format("invalid args `{}` for command `{}`: {}", a.name, row.name, why);
        }
        return std::nullopt;
    }
};

// Runs one handler and turns whatever it does into the reply text.
template <class F>
static std::string run_guarded(const std::string& name, F&& body) {
    // An error the handler returns goes to the page as it is and is not logged here; an exception
    // is logged and its message is wrapped with the command's name.
    try {
        commands::CommandResult r = body();
        return r ? ok_reply(*r) : err_reply(r.error());
    } catch (...) {
        const std::string message = current_panic_message();
        log_panic(message, fmt::format("命令 {}", name));
        return err_reply(fmt::format("命令 {} 异常结束：{}", name, message));
    }
}

std::expected<std::unique_ptr<Dispatcher>, std::string> Dispatcher::create(
    std::vector<commands::CommandSpec> rows, ManagedKeys managed, std::size_t pool_threads) {
    auto impl = std::make_unique<Impl>(pool_threads);
    impl->managed = std::move(managed.keys);
    for (auto& row : rows) {
        if (impl->by_name.contains(row.name))
            return std::unexpected(fmt::format("命令表重复：{}", row.name));
        // The handler has to be in the slot that matches the kind: a Sync row with only `async`
        // set is refused, since invoke() would call an empty function.
        const bool has_handler =
            row.kind == commands::CommandKind::Sync ? bool(row.sync) : bool(row.async);
        if (!has_handler) return std::unexpected(fmt::format("命令表缺少处理函数：{}", row.name));
        // Runs before the row is moved away, while its name is intact, and the current size is the
        // position the row is about to take: 0 for the first one.
        impl->by_name.emplace(row.name, impl->rows.size());
        impl->rows.push_back(std::move(row));
    }
    return std::unique_ptr<Dispatcher>(new Dispatcher(std::move(impl)));
}

Dispatcher::Dispatcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Tasks hold a plain pointer to the table, so they have to finish before it is freed. Replies
// already posted own their text and callback and may run later.
Dispatcher::~Dispatcher() { impl_->pool.join(); }

bool Dispatcher::has(std::string_view cmd) const { return impl_->by_name.contains(cmd); }

void Dispatcher::invoke(std::string cmd, nlohmann::json args, CallContext ctx, Reply reply) {
    auto it = impl_->by_name.find(cmd);
    if (it == impl_->by_name.end()) {
        reply(err_reply(fmt::format("Command {} not found", cmd)));
        return;
    }
    const commands::CommandSpec& row = impl_->rows[it->second];
    if (row.kind == commands::CommandKind::Sync) {
        std::string text;
        if (auto bad = impl_->check(row, args)) {
            text = err_reply(*bad);
        } else {
            // The context ends with this block, so the handler sees it through current_call() but
            // the reply callback below does not.
            CurrentCall current(&ctx);
            text = run_guarded(row.name, [&] { return row.sync(args); });
        }
        reply(std::move(text));
        return;
    }
    // Async: the whole call moves to the pool; the reply comes back by the
    // main context. The row outlives the task: the table never changes and
    // the destructor joins the pool.
    impl_->pool.post([impl = impl_.get(), &row, args = std::move(args), ctx = std::move(ctx),
                      reply = std::move(reply)]() mutable {
        std::string text;
        // The check runs on the pool thread, so its error reaches the page by the main context
        // just like a result. Only an unknown name is answered directly on this path's calling
        // thread.
        if (auto bad = impl->check(row, args)) {
            text = err_reply(*bad);
        } else {
            // Set here and not in invoke(), because the pointer belongs to the thread that runs
            // the handler; the task owns the context it points to.
            CurrentCall current(&ctx);
            PoolExecutor exec;
            text = run_guarded(row.name, [&] { return row.async(exec, args); });
        }
        post_to_main(std::move(reply), std::move(text));
    });
}

// Gives copies in table order, so the result stays valid after the dispatcher is gone.
std::vector<RowInfo> Dispatcher::rows() const {
    std::vector<RowInfo> out;
    for (const auto& r : impl_->rows) {
        RowInfo info{r.name, mode_name(r.kind), {}, r.context};
        for (const auto& a : r.args) info.args.push_back(a.name);
        out.push_back(std::move(info));
    }
    return out;
}

// The ordered JSON type keeps the keys as inserted, so each row prints name, mode, args and
// context in that order.
nlohmann::ordered_json Dispatcher::rows_json() const {
    auto out = nlohmann::ordered_json::array();
    for (const auto& r : rows()) {
        nlohmann::ordered_json row;
        row["name"] = r.name;
        row["mode"] = r.mode;
        row["args"] = r.args;
        row["context"] = r.context;
        out.push_back(std::move(row));
    }
    return out;
}

}  // namespace plenwarth::shell
