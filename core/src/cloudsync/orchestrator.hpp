#pragma once
// The cloud side's entry: the fifteen background task slots, their start-up
// guards, and the legacy cloud slot's loop (readiness, ledger sync, print
// channel, read-only fall-back with a growing bound).
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.hpp"
#include "cloudsync/supervised.hpp"

namespace plenwarth {

class HubState;

namespace cloud {

enum class Cadence {
    WaitsFirst,  // every turn begins with the wait (timer, or timer-or-wake)
    OwnWaits,    // the body paces itself
    Continuous,  // restarted by the packing-video runner
};

enum class Restart { None, Supervised, Runner };

// One row of the task table.
struct TaskSlot {
    int index;
    std::string_view guard;  // name of the start-up flag
    int flag;                // index into the guard flags (#11 and #12 share one)
    std::string_view body;   // what the slot runs (names its turns in error lines)
    Cadence cadence;
    std::chrono::seconds period;  // of a waits-first loop; zero otherwise
    Restart restart;
    std::string_view task_name;  // supervised name; empty when not supervised
    // Whether the body is built: a slot whose body is not yet there stays
    // unspawned with its flag clear (an empty body would fake work in logs
    // and events).
    bool built;
};

inline constexpr std::size_t kTaskSlots = 15;
inline constexpr std::size_t kGuardFlags = 14;

// The table, in spawning order.
const std::array<TaskSlot, kTaskSlots>& task_table();

// The process-wide start-up flags, one per guard.
std::array<std::atomic<bool>, kGuardFlags>& start_flags();
// Clears every flag (tests only; a station never starts the tasks twice).
void reset_start_flags_for_tests();

// Swaps the slot's flag to true; true when this caller won and spawns it.
bool claim_slot(const TaskSlot& slot);

// Transitions of the legacy slot's two state machines, their lines and
// events, and the bound of its degraded runs.
class LegacySlotMachine {
public:
    static constexpr std::chrono::seconds kFirstRetry{10};
    static constexpr std::chrono::seconds kMaxRetry{300};

    // What the caller does after a step.
    struct Outcome {
        std::optional<DiagEventInput> event;  // to record (awaited) before going on
    };

    // No snapshot at the readiness check.
    Outcome not_ready();
    // A snapshot at the readiness check.
    void ready();
    // The ledger sync succeeded.
    void sync_ok();
    // The ledger sync failed with `error`: logs and returns the bound of the
    // degraded run (the current retry); the next one doubles, at most 300 s.
    Outcome sync_failed(std::string_view error, std::chrono::seconds& bound);

    std::chrono::seconds retry() const { return retry_; }
    bool is_ready() const { return ready_; }
    bool is_degraded() const { return degraded_; }

private:
    std::chrono::seconds retry_ = kFirstRetry;
    bool ready_ = false;
    bool degraded_ = false;
};

// The legacy slot's steps, as the orchestrator sees them.
struct LegacySlotOps {
    // True when the slot is usable now (and the snapshot is taken).
    std::function<bool()> check_ready;
    // The ledger sync; an error text on failure. On success the next
    // `run_channel(false, …)` uses its client and mapping.
    std::function<std::optional<std::string>()> sync_inventory;
    // Runs the print channel: `degraded` picks the read-only fall-back.
    std::function<void(bool degraded, std::stop_token)> run_channel;
    // Records a diagnostic event (awaited).
    std::function<void(DiagEventInput)> record;
};

// The legacy-slot loop until `stop` is requested. A turn that throws is
// logged and followed by the usual 5 s pause; the loop goes on.
void run_legacy_slot(const Clock& clock, const LegacySlotOps& ops, std::stop_token stop);

// Detached tasks of the orchestrator, all ended by one stop request.
class TaskThreads {
public:
    explicit TaskThreads(std::stop_token stop) : stop_(std::move(stop)) {}
    ~TaskThreads();
    // `name` (cut to Linux's 15 characters) names the thread for ps and top.
    void spawn(std::function<void(std::stop_token)> body, std::string name = {});
    std::size_t size() const { return threads_.size(); }

private:
    std::stop_token stop_;
    std::vector<std::jthread> threads_;
};

// What a slot runs. For a waits-first slot `run` is one turn, made after each
// wait of the slot's period, or sooner when `wake` is given (`woke_line` is
// logged then); for the other slots it is the whole body.
struct SlotBody {
    std::function<void(std::stop_token)> run;
    Notify* wake = nullptr;
    std::string_view woke_line;
};

// Bodies of the built slots, by index; tests give their own.
using SlotBodies = std::array<SlotBody, kTaskSlots>;

// Start-up step 3: spawns, in table order, each built slot that has a body
// and wins its flag, run as its row says: a waits-first slot waits its
// period before each turn; a supervised one is kept alive under its task name
// (restarts counted, logged and reported through `env`); the runner's slot
// is restarted with the runner's back-off; the others run once. A throw in a
// turn of a waits-first slot that nobody supervises ends only that turn (an
// error line; the next turn comes as usual). Returns the indices spawned.
std::vector<int> spawn_task_slots(const SlotBodies& bodies, const SuperviseEnv& env,
                                  TaskThreads& threads);

// The whole cloud side until `stop` is requested (a station never asks).
void run_cloud_sync_until(const std::shared_ptr<HubState>& state, std::stop_token stop);

}  // namespace cloud
}  // namespace plenwarth
