/*
 * Runs one polling thread per started preview and keeps a slot per device id that pairs the scale
 * subscription with the thread's stop flag. start() subscribes, retires the slot it finds, then
 * creates the thread and fills the new slot under one lock. The thread compares each sample with
 * what it last sent and ends when its flag is set or an event cannot be delivered. State's mutex
 * guards the slot map. Threads are detached and not joined, so each holds its own references to
 * the flag, engine and window and reaches State through a weak pointer.
 */
#include "commands/scale_preview.hpp"

#include <fmt/format.h>
#include <pthread.h>
#include <spdlog/spdlog.h>

#include <cmath>
#include <limits>
#include <mutex>
#include <stop_token>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "base/stop_wait.hpp"
#include "commands/scale_commands.hpp"
#include "devices/scale_engine.hpp"
#include "devices/scale_protocols.hpp"

namespace plenwarth::commands {

namespace {

// A stop flag the preview thread also waits on, so a stop ends its sleep.
struct StopFlag {
    std::stop_source source;

    void set() { source.request_stop(); }
    bool is_set() const { return source.stop_requested(); }
    // Sleeps up to `d` of the system clock; true when the flag is set.
    bool wait_for(std::chrono::milliseconds d) {
        return !sleep_for(*system_clock(), d, source.get_token());
    }
};

// What the last event showed, reduced for comparison. The pair is the stable flag and the weight
// in tenths, so small jitter stays silent: 12.31 g and 12.34 g both give 123, while 12.36 g gives
// 124 and triggers an event.
struct PreviewKey {
    std::optional<std::pair<bool, std::int64_t>> reading;
    std::optional<std::string> status;
    bool operator==(const PreviewKey&) const = default;
};

}  // namespace

// For example 1.25 g becomes 12.5 and rounds to 13, and -1.25 g becomes -13.
std::int64_t weight_tenths(double grams) {
    double v = std::round(grams * 10.0);  // halves away from zero
    // Must come before the range checks: comparisons with NaN are false, so it would fall through
    // to the cast, which is undefined for it.
    if (std::isnan(v)) return 0;
    constexpr auto lo = std::numeric_limits<std::int64_t>::min();
    constexpr auto hi = std::numeric_limits<std::int64_t>::max();
    if (v <= static_cast<double>(lo)) return lo;
    // The largest int64 has no exact double and converts to 2^63, one above the limit. Hence >=
    // and not >: a v of exactly 2^63 would overflow the cast.
    if (v >= static_cast<double>(hi)) return hi;
    return static_cast<std::int64_t>(v);
}

// Reading and status are independent, so a status can go out with no reading. The weight is sent
// unrounded; tenths serve only to decide whether to send.
nlohmann::ordered_json preview_payload(const std::string& device_id,
                                       const std::optional<ScaleReading>& reading,
                                       const std::optional<std::string>& status) {
    nlohmann::ordered_json j;
    j["device_id"] = device_id;
    j["stable"] =
        reading ? nlohmann::ordered_json(reading->stable) : nlohmann::ordered_json(nullptr);
    j["status"] = status ? nlohmann::ordered_json(*status) : nlohmann::ordered_json(nullptr);
    j["unit"] = reading ? nlohmann::ordered_json(reading->unit) : nlohmann::ordered_json(nullptr);
    j["weight_g"] = reading && std::isfinite(reading->weight_g)
                        ? nlohmann::ordered_json(reading->weight_g)
                        : nlohmann::ordered_json(nullptr);
    return j;
}

struct ScalePreviews::State {
    // A filled slot has both members set. A null `stop` marks the empty slot that operator[]
    // creates in start().
    struct Slot {
        std::optional<ScaleSubscription> subscription;
        std::shared_ptr<StopFlag> stop;
    };
    std::chrono::milliseconds interval;
    mutable std::mutex mu;
    std::unordered_map<std::string, Slot> slots;

    // Gives back the slot of `id` when it is still the one stopped by `flag`
    // (a preview whose window is gone). The subscription is released after
    // unlocking.
    void drop_if_own(const std::string& id, const std::shared_ptr<StopFlag>& flag) {
        std::optional<Slot> gone;
        {
            std::lock_guard lock(mu);
            auto it = slots.find(id);
            // The id alone is not enough: a newer start may already have put its own slot there.
            // Each start makes its own flag, so comparing the pointers shows whose slot it is.
            if (it == slots.end() || it->second.stop != flag) return;
            gone.emplace(std::move(it->second));
            slots.erase(it);
        }
        gone->stop->set();
    }
};

ScalePreviews::ScalePreviews(std::chrono::milliseconds interval)
    : state_(std::make_shared<State>()) {
    state_->interval = interval;
}

ScalePreviews::~ScalePreviews() {
    // Takes the slots out under the lock; their subscriptions are released when `all` is
    // destroyed, after the flags are set. Threads are not waited for and may still be finishing
    // when this returns.
    std::unordered_map<std::string, State::Slot> all;
    {
        std::lock_guard lock(state_->mu);
        all.swap(state_->slots);
    }
    for (auto& [id, slot] : all) slot.stop->set();
}

bool ScalePreviews::has_slot(const std::string& device_id) const {
    std::lock_guard lock(state_->mu);
    return state_->slots.contains(device_id);
}

CommandResult ScalePreviews::start(const ConfigStore& store,
                                   const std::shared_ptr<ScaleEngine>& engine,
                                   CommandExecutor& exec, const std::shared_ptr<EventSink>& window,
                                   const std::string& device_id) {
    // Everything up to the new subscription can fail without touching a running preview, so a
    // start refused here leaves the old one going.
    auto entry = lookup_scale_entry(store, device_id);
    if (!entry) return std::unexpected(entry.error());
    if (!window) return std::unexpected(fmt::format("预览线程启动失败：{}", "no window"));

    std::optional<std::expected<ScaleSubscription, ScaleEngineError>> sub;
    auto settings = scale_settings_from(*entry);
    // Subscribing runs on the blocking pool, and the result comes back through `sub` as in the
    // one-shot read.
    auto ran = exec.run_blocking([&] { sub.emplace(engine->subscribe(settings)); });
    if (!ran) return std::unexpected(fmt::format("打开电子秤的任务异常结束：{}", ran.error()));
    if (!sub) return std::unexpected(fmt::format("打开电子秤的任务异常结束：{}", "no result"));
    if (!*sub) return std::unexpected(sub->error().message());

    auto flag = std::make_shared<StopFlag>();
    // Declared outside the locked block, so the old subscription is not destroyed while the mutex
    // is held.
    std::optional<State::Slot> old;
    {
        std::lock_guard lock(state_->mu);
        if (auto it = state_->slots.find(device_id); it != state_->slots.end()) {
            it->second.stop->set();
            old.emplace(std::move(it->second));
            state_->slots.erase(it);
        }
    }
    old.reset();  // released after unlocking; the new subscription keeps the reader running

    // Weak, so that a running thread does not keep State alive after ScalePreviews is gone.
    std::weak_ptr<State> weak_state = state_;
    auto interval = state_->interval;
    // The slot is in place before the thread can look for it: a window that
    // refuses the first event has the thread give the slot back at once, and
    // it must find it there (else the slot, and the scale, stay held).
    std::optional<State::Slot> replaced;
    // The thread takes this mutex only in drop_if_own, so an early failure waits there until the
    // slot is filled. `replaced` is declared before the lock and so is destroyed after it.
    std::unique_lock lock(state_->mu);
    std::thread thread;
    try {
        // Captures by value because the thread outlives this call and its reference parameters.
        thread = std::thread([device_id, engine, window, flag, weak_state, interval] {
            // Linux allows 15 bytes plus the terminator and rejects longer names. The prefix takes
            // 14, which leaves one byte of the id.
            std::string name = fmt::format("scale-preview-{}", device_id).substr(0, 15);
            pthread_setname_np(pthread_self(), name.c_str());
            // Empty at first, so the first pass sends an event even when there is neither reading
            // nor status.
            std::optional<PreviewKey> last;
            while (!flag->is_set()) {
                auto reading = engine->latest_reading(device_id);
                auto status = engine->latest_status(device_id);
                PreviewKey key;
                if (reading)
                    key.reading = std::make_pair(reading->stable, weight_tenths(reading->weight_g));
                key.status = status;
                if (!last || *last != key) {
                    if (auto sent = window->emit("scale-preview",
                                                 preview_payload(device_id, reading, status));
                        !sent) {
                        spdlog::warn("秤预览事件发送失败，预览结束：{}：{}", device_id,
                                     sent.error());
                        // Gives the slot back unless ScalePreviews is already gone or a newer
                        // start owns the id.
                        if (auto st = weak_state.lock()) st->drop_if_own(device_id, flag);
                        return;
                    }
                    last = key;
                }
                if (flag->wait_for(interval)) return;
            }
        });
    } catch (const std::system_error& e) {
        // `lock` was declared after `sub`, so the mutex is unlocked before the subscription goes.
        // The earlier preview has already been retired by now.
        return std::unexpected(
            fmt::format("预览线程启动失败：{}", e.what()));  // releases the new subscription
    }
    thread.detach();
    auto& slot = state_->slots[device_id];
    // The mutex was free between the two locked sections, so another start for this id may have
    // filled the slot meanwhile; the later one wins.
    if (slot.stop) {
        slot.stop->set();
        replaced.emplace(std::move(slot));
    }
    slot = State::Slot{std::move(**sub), flag};
    lock.unlock();  // the replaced subscription is released after unlocking
    return nullptr;
}

// Setting the flag wakes the thread from its wait, but it is not joined, so an event already being
// sent may still arrive.
CommandResult ScalePreviews::stop(const std::string& device_id) {
    std::lock_guard lock(state_->mu);
    if (auto it = state_->slots.find(device_id); it != state_->slots.end()) {
        it->second.stop->set();
        state_->slots.erase(it);  // releases the subscription
    }
    return nullptr;
}

std::vector<CommandSpec> preview_commands(PreviewCommandDeps deps) {
    auto d = std::make_shared<PreviewCommandDeps>(std::move(deps));
    std::vector<CommandSpec> out;
    out.push_back({"cmd_start_scale_preview",
                   CommandKind::Async,
                   {{"deviceId", ArgType::Text}},
                   {},
                   [d](CommandExecutor& exec, const nlohmann::json& a) -> CommandResult {
                       auto id = text_arg(a, "deviceId");
                       if (!id) return std::unexpected(id.error());
                       // The window is made anew for each call; start() refuses a null one.
                       return d->previews->start(*d->store, d->engine, exec, d->window(), *id);
                   }});
    out.push_back({"cmd_stop_scale_preview",
                   CommandKind::Sync,
                   {{"deviceId", ArgType::Text}},
                   [d](const nlohmann::json& a) -> CommandResult {
                       auto id = text_arg(a, "deviceId");
                       if (!id) return std::unexpected(id.error());
                       return d->previews->stop(*id);
                   },
                   {}});
    return out;
}

}  // namespace plenwarth::commands
