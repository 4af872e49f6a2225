/*
 * Runs and restarts long-lived cloud task bodies. `run_catching` turns a throw into text and
 * `run_body_once` turns a run into a code; `supervise` and `run_restart_runner` loop on that code
 * and time each run to choose the pause before the next. `run_periodic` differs: it waits first
 * and calls its body directly on the loop's thread, without a catch. The event gate limits
 * diagnostic events, not log lines or restart counts.
 */
#include "cloudsync/supervised.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <exception>
#include <thread>

#include "base/backoff.hpp"
#include "base/time_units.hpp"
#include "live/live_report.hpp"
#include "state/diag_from_state.hpp"
#include "state/hub_state.hpp"

namespace plenwarth::cloud {

using namespace std::chrono_literals;

namespace {

// The restart back-off of a loop that runs a long-running body again: 5 s
// after a quick end, doubling to 300 s while runs keep lasting under 600 s; a
// run of 600 s or more starts again from 5 s.
constexpr auto kRestartFirst = 5s;
constexpr auto kRestartMax = 300s;
constexpr auto kLongRun = 600s;

// The delay in whole seconds after a run that lasted `run`.
std::int64_t restart_delay(Backoff& backoff, std::chrono::nanoseconds run) {
    return whole_secs(backoff.next_after(run, kLongRun));
}

}  // namespace

std::optional<std::string> run_catching(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        return std::string(e.what());
    } catch (...) {
        return std::string("unknown");
    }
    return std::nullopt;
}

std::string_view run_body_once(const TaskBody& body, std::stop_token stop, std::string* what) {
    std::optional<std::string> thrown;
    // The catch has to sit inside the thread, since an exception leaving a thread function ends
    // the process. The runner's own token is ignored: the body watches the caller's `stop`.
    // `thrown` is read only after the join, so it needs no lock.
    std::jthread runner([&](std::stop_token) { thrown = run_catching([&] { body(stop); }); });
    runner.join();
    if (what != nullptr) *what = thrown.value_or("returned");
    return thrown ? "TASK_PANICKED" : "TASK_EXITED";
}

bool EventGate::admit(std::string_view source, std::string_view code, MonoTime now) {
    std::lock_guard lock(mutex_);
    auto key = std::make_pair(std::string(source), std::string(code));
    auto it = last_.find(key);
    // The age is cut to whole seconds: 599.9 s counts as 599 and is refused, 600 s passes. A
    // refusal leaves the stored time alone, so a failure repeating every minute still gets through
    // once per window.
    if (it != last_.end() && std::chrono::floor<std::chrono::seconds>(now - it->second) < kWindow)
        return false;
    last_[std::move(key)] = now;
    return true;
}

void EventGate::clear() {
    std::lock_guard lock(mutex_);
    last_.clear();
}

EventGate& cloud_event_gate() {
    static EventGate gate;
    return gate;
}

void supervise(std::string_view task_name, const std::function<TaskBody()>& maker,
               const SuperviseEnv& env, std::stop_token stop) {
    Backoff backoff{kRestartFirst, kRestartMax};
    while (!stop.stop_requested()) {
        const auto started = env.clock->mono();
        const auto code = run_body_once(maker(), stop);
        // An end after a stop request is no failure: leaving here keeps it out of the restart
        // count, the log and the events.
        if (stop.stop_requested()) return;
        const auto delay = restart_delay(backoff, env.clock->mono() - started);
        live_report::note_task_restart(task_name);
        spdlog::error("受监督任务 {} 已退出（{}），{}s 后自拉起", task_name, code, delay);
        // The task name is part of the key, so one failing task does not silence another; a throw
        // and a plain return have separate codes and so separate windows.
        if (env.gate->admit(fmt::format("supervisor:{}", task_name), code, env.clock->mono())) {
            env.record(DiagEventInput::error(
                "supervisor", std::string(code),
                fmt::format("受监督任务 {} 退出（{}），已计数并将在 {}s 后自拉起", task_name, code,
                            delay)));
        }
        if (!sleep_for(*env.clock, std::chrono::seconds{delay}, stop)) return;
    }
}

void run_restart_runner(const TaskBody& body, const Clock& clock, std::stop_token stop) {
    Backoff backoff{kRestartFirst, kRestartMax};
    while (!stop.stop_requested()) {
        const auto started = clock.mono();
        std::string what;
        const auto code = run_body_once(body, stop, &what);
        if (stop.stop_requested()) return;
        const auto delay = restart_delay(backoff, clock.mono() - started);
        if (code == "TASK_PANICKED") {
            spdlog::error(
                "dezizidado: 录像模块主循环 panic/被取消（{}），{}s 后自动重启（当前退避 {}s）",
                what, delay, delay);
        } else {
            spdlog::error("dezizidado: 录像模块主循环意外退出，{}s 后自动重启（当前退避 {}s）",
                          delay, delay);
        }
        if (!sleep_for(clock, std::chrono::seconds{delay}, stop)) return;
    }
}

void run_periodic(const Clock& clock, std::chrono::nanoseconds period, Notify* wake,
                  std::string_view woke_line, const std::function<void(std::stop_token)>& body,
                  std::stop_token stop) {
    for (;;) {
        const auto end = wait_timer_or_wake(clock, period, wake, stop);
        if (end == WaitEnd::Stopped) return;
        if (end == WaitEnd::Wake) {
            // The line the waker gave names what happened; else the loop's own.
            const auto given = wake->taken_line();
            // The view points into `given`, which must stay alive until the line is logged.
            const std::string_view line = given ? std::string_view(*given) : woke_line;
            if (!line.empty()) spdlog::info("{}", line);
        }
        // The next wait starts when the body ends, so a 20 s body with a 30 s period starts about
        // every 50 s. A throw here leaves the loop.
        body(stop);
    }
}

SuperviseEnv supervise_env(const std::shared_ptr<HubState>& state) {
    SuperviseEnv env;
    env.clock = state->clock;
    // A weak reference keeps this callback from extending the station state's life; once the state
    // is gone, events are dropped.
    env.record = [weak = std::weak_ptr<HubState>(state)](DiagEventInput in) {
        if (auto s = weak.lock()) diag_report::record_from_state(s, std::move(in));
    };
    return env;
}

void spawn_supervised(const std::shared_ptr<HubState>& state, std::string_view task_name,
                      const std::function<TaskBody(std::shared_ptr<HubState>)>& maker,
                      std::stop_token stop) {
    supervise(
        task_name, [&] { return maker(state); }, supervise_env(state), std::move(stop));
}

}  // namespace plenwarth::cloud
