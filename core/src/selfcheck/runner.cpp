/*
 * Runs a self-check under time limits: it first gathers the environment snapshot and the needed
 * device lists, then starts one task for each fixed check and device, and collects the items in
 * start order. Each task reports through a shared Slot that is settled once, by the task or by the
 * collector at its deadline. Keys are registered before their task starts, so a check that was not
 * started or not collected still appears as "skipped_timeout". Tasks share ownership of what they
 * read, because they may outlive the run that started them.
 */
#include "selfcheck/runner.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cassert>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "base/text.hpp"
#include "config/paths.hpp"
#include "devices/discovery.hpp"
#include "devices/scale.hpp"
#include "devices/scale_serial.hpp"

namespace plenwarth {

// Key, capability and applicability of every fixed check. Each key used in the two lists below
// must have a row here, otherwise run_all aborts. A new check also needs a place in the start
// order and an entry in the check table.
const std::array<FixedSpec, 12> FIXED_SPECS{{
    {"os_baseline", "global", applicable_always},
    {"ffmpeg", "dezizidado", applicable_always},
    {"pdfium", "printing", applicable_pdfium},
    {"python_sidecar", "dimensioning", dimensioning_configured},
    {"clock", "global", applicable_always},
    {"storage", "dezizidado", applicable_always},
    {"cloud_link", "cloud", applicable_always},
    {"cloud_relay", "dezizidado", applicable_cloud_relay},
    {"local_state", "global", applicable_always},
    {"dimensioning_camera", "dimensioning", dimensioning_configured},
    {"dimensioning_ready", "dimensioning", dimensioning_configured},
    {"calibration", "dimensioning", dimensioning_configured},
}};

// The order in which the tasks start and are collected, and therefore the order of their items in
// the report. Late entries are the first to be lost when the budget runs out.
const std::array<std::string_view, 12> FIXED_START_ORDER{"os_baseline",
                                                         "ffmpeg",
                                                         "pdfium",
                                                         "python_sidecar",
                                                         "clock",
                                                         "storage",
                                                         "dimensioning_camera",
                                                         "cloud_link",
                                                         "cloud_relay",
                                                         "local_state",
                                                         "dimensioning_ready",
                                                         "calibration"};

// The checks that read the snapshot. Without one they are registered but not started; the other
// five still run. Each key must also be in the start order, or the count in run_all no longer adds
// up to 12.
const std::array<std::string_view, 7> ENV_DEPENDENT_KEYS{
    "os_baseline", "ffmpeg", "pdfium", "python_sidecar", "clock", "storage", "dimensioning_camera"};

const FixedSpec* fixed_spec(std::string_view key) {
    for (const auto& row : FIXED_SPECS)
        if (row.key == key) return &row;
    return nullptr;
}

CheckTable default_check_table() {
    CheckTable t;
    t.snapshot = [](const HubConfig& cfg) {
        // Stays empty for a blank URL, so the snapshot is then collected without a cloud address.
        std::optional<CloudPair> cloud;
        if (!trim(cfg.cloud.supabase_url).empty())
            cloud = CloudPair{cfg.cloud.supabase_url, cfg.cloud.supabase_anon_key};
        return collect_env_snapshot(env_probe_config(cfg), cloud);
    };
    t.printers = [] { return discover_printers(); };
    t.cameras = [] { return list_cameras_bounded(); };
    t.hid_scales = [] { return discover_scales(); };
    t.serial_scales = [] { return discover_serial_scales(); };
    // The environment-dependent checks run only with a context.
    auto env = [](SelfCheckItem (*check)(const HubConfig&, const CheckCtx&)) {
        return [check](const HubConfig& cfg, const std::shared_ptr<const CheckCtx>& ctx) {
            return check(cfg, *ctx);
        };
    };
    t.fixed.emplace("os_baseline", env(check_os_baseline));
    t.fixed.emplace("ffmpeg", env(check_ffmpeg));
    t.fixed.emplace("pdfium", env(check_pdfium));
    t.fixed.emplace("python_sidecar", env(check_python_sidecar));
    t.fixed.emplace("clock", env(check_clock));
    t.fixed.emplace("storage", env(check_storage));
    t.fixed.emplace("dimensioning_camera", env(check_dimensioning_camera));
    // From here on the context is ignored, so these checks also work in a run whose snapshot did
    // not arrive.
    t.fixed.emplace("cloud_link",
                    [](const HubConfig& cfg, const auto&) { return check_cloud_link(cfg); });
    t.fixed.emplace("cloud_relay",
                    [](const HubConfig& cfg, const auto&) { return check_cloud_relay(cfg); });
    t.fixed.emplace("local_state",
                    [](const HubConfig&, const auto&) { return check_local_state(config_dir()); });
    t.fixed.emplace("dimensioning_ready", [](const HubConfig& cfg, const auto&) {
        return check_dimensioning_ready(cfg);
    });
    t.fixed.emplace("calibration", [](const HubConfig& cfg, const auto&) {
        // The time is read when the check runs, not when the table is built, so a table that is
        // kept for long does not judge by an old date.
        return check_calibration(cfg, system_clock()->now());
    });
    t.camera = [](const HubConfig& cfg, const Periph& lists) {
        return check_camera(cfg, lists, camera_access_status());
    };
    t.printer = [](const PrinterEntry& p, const Periph& lists) { return check_printer(p, lists); };
    t.scale = [](const ScaleEntry& s, const Periph& lists) { return check_scale(s, lists); };
    return t;
}

namespace {

using Steady = std::chrono::steady_clock;

// The outcome of one task, settled once: by the task, or by the collector
// when the task's own deadline passed first.
template <class T>
struct Slot {
    // Pending is the only state that can be left; the other three are final.
    enum class State { Pending, Value, Threw, TimedOut };
    std::mutex mutex;
    std::condition_variable cv;
    State state = State::Pending;  // guarded by mutex
    std::optional<T> value;        // guarded by mutex
    // Set before the task is spawned and not changed afterwards, which is why it can be read
    // without the mutex. The maximum means that the task has no deadline of its own.
    Steady::time_point deadline = Steady::time_point::max();

    void settle(State s, std::optional<T> v = std::nullopt) {
        std::lock_guard lock(mutex);
        // The first outcome wins. A task that ends after the collector has given up changes
        // nothing, and a value already stored cannot be replaced by a time-out.
        if (state != State::Pending) return;
        // A result that arrives after the task's own deadline counts as late.
        if (s != State::TimedOut && Steady::now() > deadline) s = State::TimedOut;
        state = s;
        // A late value was turned into TimedOut above and is dropped here, so `value` is filled
        // only in the Value state.
        if (s == State::Value) value = std::move(v);
        cv.notify_all();
    }

    // Waits up to `until`; the state then.
    State wait_until(Steady::time_point until) {
        std::unique_lock lock(mutex);
        // The predicate guards against spurious wake-ups. If `until` has already passed, the call
        // does not wait for an outcome and just gives the current state.
        cv.wait_until(lock, until, [&] { return state != State::Pending; });
        return state;
    }
};

// Runs `fn` as a task of the group and returns the slot it will settle. The task holds its own
// reference to the slot, so the caller may drop the returned one and a late task still has a valid
// place to report to.
template <class T, class F>
std::shared_ptr<Slot<T>> start(TaskGroup& group, Steady::time_point deadline, F fn) {
    auto slot = std::make_shared<Slot<T>>();
    slot->deadline = deadline;
    group.spawn([slot, fn = std::move(fn)]() mutable {
        try {
            slot->settle(Slot<T>::State::Value, std::optional<T>(fn()));
        } catch (...) {
            // Settled before rethrowing, so a waiting collector learns of the failure at once and
            // does not sit out the deadline.
            slot->settle(Slot<T>::State::Threw);
            throw;  // the group logs it
        }
    });
    return slot;
}

// What is needed to write an item for a check that gave none itself because it threw, ran late or
// did not start.
struct Reg {
    std::string key;
    std::string capability;
    bool applicable = true;
};

// Pairs a key with the slot of its task; the position in the vector is the order of collection.
struct Started {
    std::string key;
    std::shared_ptr<Slot<SelfCheckItem>> slot;
};

// The pointer leads into the vector and is lost when that grows, so look up only after the last
// registration. For equal keys the first one counts.
const Reg* reg_of(const std::vector<Reg>& regs, std::string_view key) {
    auto it = std::ranges::find_if(regs, [&](const Reg& r) { return r.key == key; });
    return it == regs.end() ? nullptr : &*it;
}

// The item of a settled task: its own value, "fail" with "check_error" when
// it threw, else "skipped_timeout".
SelfCheckItem settled_item(Slot<SelfCheckItem>& slot, Slot<SelfCheckItem>::State state,
                           const Reg& reg) {
    using State = Slot<SelfCheckItem>::State;
    switch (state) {
        case State::Value: {
            std::lock_guard lock(slot.mutex);
            // The item is moved out of the slot, so a slot in the Value state can be read this way
            // only once.
            return std::move(*slot.value);
        }
        case State::Threw:
            // The item carries no exception text; applicability and capability come from the
            // registration because the check returned nothing.
            return SelfCheckItem::make(reg.key, "fail", reg.applicable, reg.capability)
                .with_detail("check_error");
        default:
            return SelfCheckItem::make(reg.key, "skipped_timeout", reg.applicable, reg.capability);
    }
}

// The gathering step: every branch at once, all results kept only when all
// of them ended before the deadline.
struct Gathered {
    // Empty when the gathering ran late or the snapshot branch threw; run_all then starts no
    // environment-dependent check.
    std::optional<EnvSnapshot> snapshot;
    Periph lists;
};

template <class T>
std::shared_ptr<Slot<T>> start_branch(TaskGroup& group, bool needed, const std::function<T()>& fn) {
    // A null slot stands for a listing that the configuration does not need; waiting and taking
    // both pass over it, which leaves that list absent.
    if (!needed) return nullptr;
    return start<T>(group, Steady::time_point::max(), [fn] { return fn(); });
}

Gathered gather(const std::shared_ptr<const HubConfig>& cfg, const RunOptions& o, TaskGroup& group,
                Steady::time_point deadline) {
    const auto needs = listing_needs(*cfg);
    // The branches get no deadline of their own because gather applies a common one to all of
    // them.
    auto snapshot = start<EnvSnapshot>(group, Steady::time_point::max(),
                                       [cfg, fn = o.table.snapshot] { return fn(*cfg); });
    auto printers = start_branch(group, needs.printers, o.table.printers);
    auto cameras = start_branch(group, needs.cameras, o.table.cameras);
    auto hid = start_branch(group, needs.scales, o.table.hid_scales);
    auto serial = start_branch(group, needs.scales, o.table.serial_scales);

    bool in_time = true;
    // Only a branch still pending counts as late. One that threw has ended in time: its own result
    // stays empty and the others are kept.
    auto wait = [&](auto& slot) {
        if (slot &&
            slot->wait_until(deadline) == std::remove_reference_t<decltype(*slot)>::State::Pending)
            in_time = false;
    };
    // The waits follow one another but share one absolute deadline, so together they take no
    // longer than the slowest branch or the deadline.
    wait(snapshot);
    wait(printers);
    wait(cameras);
    wait(hid);
    wait(serial);
    Gathered out;
    // One late branch also discards what the finished ones delivered. A slow printer listing thus
    // costs the snapshot too, and the seven checks built on it end as "skipped_timeout".
    if (!in_time) return out;
    auto take = [](auto& slot, auto& into) {
        if (!slot) return;
        std::lock_guard lock(slot->mutex);
        into = std::move(slot->value);
    };
    take(snapshot, out.snapshot);
    take(printers, out.lists.printers);
    take(cameras, out.lists.cameras);
    take(hid, out.lists.hid_scales);
    take(serial, out.lists.serial_scales);
    return out;
}

}  // namespace

SelfCheckReport run_all(const HubConfig& config, const RunOptions& o) {
    // Gathering and budget are both counted from this moment, so time spent on gathering is taken
    // from the checks. With a budget of 20 s and 8 s of gathering, 12 s would remain.
    const auto t0 = Steady::now();
    const auto budget_end = t0 + o.limits.budget;
    auto group = o.tasks ? o.tasks : std::make_shared<TaskGroup>();

    auto gathered = gather(std::make_shared<const HubConfig>(config.clone()), o, *group,
                           t0 + o.limits.gathering);

    // Tasks may still run after this function has returned, so they share a copy and do not refer
    // to the caller's configuration.
    const auto cfg = std::make_shared<const HubConfig>(config.clone());
    const auto lists = std::make_shared<const Periph>(std::move(gathered.lists));
    std::shared_ptr<const CheckCtx> ctx;
    if (gathered.snapshot)
        ctx = std::make_shared<const CheckCtx>(CheckCtx{std::move(*gathered.snapshot)});

    // Every registered key gets an item at the end; `started` holds just those that have a task to
    // wait for.
    std::vector<Reg> regs;
    std::vector<Started> started;

    // Every item task: the check with the per-check time-out.
    auto launch = [&](std::string key, std::function<SelfCheckItem()> check) {
        // The per-check time starts at launch, so a check does not lose time to the gathering or
        // to the collector waiting for an earlier task.
        started.push_back(
            {std::move(key),
             start<SelfCheckItem>(*group, Steady::now() + o.limits.check, std::move(check))});
    };
    auto register_fixed = [&](std::string_view key, const char* assertion) {
        // A key without a row is a mistake in the tables and not a fault of the machine, so the
        // process stops with a log entry instead of reporting a wrong result.
        const FixedSpec* row = fixed_spec(key);
        if (row == nullptr) {
            spdlog::critical("{}", assertion);
            std::abort();
        }
        // Applicability is only noted here; a check that does not apply is started all the same
        // and its item is marked accordingly.
        regs.push_back(
            {std::string(row->key), std::string(row->capability), row->applicable(*cfg)});
    };
    auto start_fixed = [&](std::string_view key) {
        register_fixed(key, "固定项必须先登记 FIXED_SPECS");
        auto it = o.table.fixed.find(key);
        // A key missing from the table still gets a task, with a default-constructed check, so the
        // count of started checks stays right.
        CheckTable::FixedCheck check =
            it != o.table.fixed.end() ? it->second : CheckTable::FixedCheck{};
        launch(std::string(key), [cfg, ctx, check] { return check(*cfg, ctx); });
    };

    std::size_t fixed_started = 0;
    if (ctx) {
        for (auto key : FIXED_START_ORDER) {
            start_fixed(key);
            ++fixed_started;
        }
    } else {
        // Registered without a task, these keys stay uncollected and are added as
        // "skipped_timeout" after the collected items.
        for (auto key : ENV_DEPENDENT_KEYS) register_fixed(key, "依赖项必须先登记 FIXED_SPECS");
        for (auto key : FIXED_START_ORDER) {
            if (std::ranges::find(ENV_DEPENDENT_KEYS, key) != ENV_DEPENDENT_KEYS.end()) continue;
            start_fixed(key);
            ++fixed_started;
        }
    }
    // Either all 12 were started, or 5 were started and 7 only registered. A mismatch between the
    // tables is logged, and the run goes on.
    const std::size_t counted = fixed_started + (ctx ? 0 : ENV_DEPENDENT_KEYS.size());
    if (counted != FIXED_SPECS.size())
        spdlog::error("自检固定项登记/spawn 不对位：登记 {} 项、spawn {} 项", FIXED_SPECS.size(),
                      counted);

    auto start_device = [&](std::string key, std::string_view capability,
                            std::function<SelfCheckItem()> check) {
        // The key is copied here because the next line moves it into the task list. Device items
        // always count toward the verdict.
        regs.push_back({key, std::string(capability), true});
        launch(std::move(key), std::move(check));
    };
    if (camera_configured(*cfg))
        start_device(camera_item_key(*cfg), "dezizidado",
                     [cfg, lists, fn = o.table.camera] { return fn(*cfg, *lists); });
    // The entry is captured by value: `p` refers into the configuration, which this task does not
    // keep alive itself.
    for (const auto& p : cfg->printers)
        start_device("printer:" + p.device_id, "printing",
                     [p, lists, fn = o.table.printer] { return fn(p, *lists); });
    for (const auto& s : cfg->scales)
        start_device("scale:" + s.device_id, "weighing",
                     [s, lists, fn = o.table.scale] { return fn(s, *lists); });

    using State = Slot<SelfCheckItem>::State;
    std::vector<SelfCheckItem> items;
    std::set<std::string, std::less<>> collected;
    for (auto& task : started) {
        // Once the budget is spent the remaining tasks are not looked at, whether or not they have
        // ended; the loop over the registrations reports them as "skipped_timeout".
        if (Steady::now() >= budget_end) break;
        auto& slot = *task.slot;
        // Waits to whichever comes first. If a task may run until second 10 but the budget ends at
        // second 8, the wait ends at 8 and the run stops collecting.
        State state = slot.wait_until(std::min(budget_end, slot.deadline));
        if (state == State::Pending) {
            if (Steady::now() < slot.deadline) break;  // the budget ran out first
            // The task may settle just before this call, and its outcome then stands. The state is
            // therefore read again on the next line and not assumed to be TimedOut.
            slot.settle(State::TimedOut);
            state = slot.wait_until(Steady::now());
        }
        const Reg* reg = reg_of(regs, task.key);
        collected.insert(task.key);
        items.push_back(settled_item(slot, state, reg ? *reg : Reg{task.key, "global", true}));
    }
    // Tasks not waited for run on to their own end; their results are dropped.
    for (const auto& reg : regs) {
        // Fills the gaps in registration order, so that the report names every registered check
        // even when time ran out.
        if (collected.contains(reg.key)) continue;
        items.push_back(
            SelfCheckItem::make(reg.key, "skipped_timeout", reg.applicable, reg.capability));
    }
    return build_report(std::move(items));
}

// Runs a single fixed check without gathering or an overall budget; the per-check time-out is the
// only limit.
SelfCheckItem run_fixed_check(std::string_view key, const HubConfig& config, const RunOptions& o) {
    const FixedSpec* row = fixed_spec(key);
    // An unknown key gets "global" and counts as applicable, so that a mistyped key shows up as a
    // real failure and not as something to ignore.
    const Reg reg{std::string(key), row ? std::string(row->capability) : "global",
                  row ? row->applicable(config) : true};
    auto it = o.table.fixed.find(key);
    // Both a row and a table entry are needed; if either is missing, the answer comes at once and
    // no task is started.
    if (row == nullptr || it == o.table.fixed.end())
        return SelfCheckItem::make(reg.key, "fail", reg.applicable, reg.capability)
            .with_detail("check_error");
    auto group = o.tasks ? o.tasks : std::make_shared<TaskGroup>();
    const auto cfg = std::make_shared<const HubConfig>(config.clone());
    auto slot = start<SelfCheckItem>(*group, Steady::now() + o.limits.check,
                                     [cfg, check = it->second] { return check(*cfg, nullptr); });
    using State = Slot<SelfCheckItem>::State;
    State state = slot->wait_until(slot->deadline);
    if (state == State::Pending) {
        // As in run_all, a result that arrives between the two waits wins over the time-out, so
        // the state is read once more.
        slot->settle(State::TimedOut);
        state = slot->wait_until(Steady::now());
    }
    return settled_item(*slot, state, reg);
}

}  // namespace plenwarth
