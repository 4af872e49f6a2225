#include "devices/scale_engine.hpp"

#include <fmt/format.h>
#include <pthread.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <system_error>
#include <variant>

#include "base/text.hpp"
#include "devices/scale_serial.hpp"

namespace plenwarth {

using namespace std::chrono_literals;

std::string ScaleEngineError::message() const {
    if (kind_ == Kind::Timeout) return "电子秤没有回应：请确认秤已开机、线已插好，再重试";
    return text_;
}

// One scale in use: shared by its reader and its subscriptions.
struct ScaleDeviceHandle {
    explicit ScaleDeviceHandle(std::shared_ptr<Clock> c)
        : events(Broadcast<ScaleEvent>::create(kScaleEventCapacity)), clock(std::move(c)) {}

    Broadcast<ScaleEvent> events;

    // The latest reading and what a read needs to judge it; guarded by
    // latest_mutex and written by the reader only.
    std::mutex latest_mutex;
    std::condition_variable latest_cv;
    std::optional<ScaleReading> latest;  // emptied while the reader fails
    MonoTime latest_at{};                // when it arrived (engine's clock)
    std::uint64_t latest_seq = 0;        // readings stored so far
    // The gap before the latest reading while the scale streams steadily.
    std::optional<std::chrono::nanoseconds> steady_gap;
    // Why the reader cannot open its port again (it went away).
    std::optional<ScaleEngineError> port_error;

    std::mutex status_mutex;
    std::optional<std::string> status;  // guarded by status_mutex; written by the reader only

    std::atomic<bool> stop{false};
    // Live subscriptions. Raised under the engine mutex; the drop to zero also
    // happens under it, so a subscribe never joins a reader that is stopping.
    std::atomic<std::size_t> subscribers{0};

    std::mutex done_mutex;
    std::condition_variable done_cv;
    bool done = false;  // the reader has ended and closed the device; guarded by done_mutex

    std::shared_ptr<Clock> clock;

    void mark_done() {
        {
            std::lock_guard lock(done_mutex);
            done = true;
        }
        done_cv.notify_all();
    }
    bool is_done() {
        std::lock_guard lock(done_mutex);
        return done;
    }
    void wait_done_until(std::chrono::steady_clock::time_point until) {
        std::unique_lock lock(done_mutex);
        done_cv.wait_until(lock, until, [&] { return done; });
    }
};

bool step_scale_buffer(ScaleRxBuffer& rx, const ResolvedScalePreset& preset) {
    if (rx.in_step) return true;
    if (!preset.frame_end) {
        rx.in_step = true;
        return true;
    }
    std::size_t end = rx.bytes.find(*preset.frame_end);
    if (end == std::string::npos) {
        if (rx.bytes.size() > kScaleStepSearchBytes) rx.bytes.clear();
        return false;
    }
    rx.bytes.erase(0, end + 1);
    rx.in_step = true;
    return true;
}

namespace {
// Bits of one character on the line: start bit, data bits, parity, stop bits.
std::uint32_t character_bits(const SerialLine& line) {
    return 1 + static_cast<std::uint32_t>(line.data_bits) +
           (line.parity == SerialLine::Parity::None ? 0 : 1) +
           static_cast<std::uint32_t>(line.stop_bits);
}
}  // namespace

std::chrono::milliseconds scale_quiet_start(const ResolvedScalePreset& preset) {
    const SerialLine line = serial_line_for(preset);
    const std::uint32_t bits = character_bits(line);
    constexpr std::chrono::milliseconds kFloor{50};
    if (line.baud == 0) return kFloor;
    // Five characters, rounded up to whole milliseconds.
    const std::uint64_t ms = (5ull * bits * 1000 + line.baud - 1) / line.baud;
    return std::max(kFloor, std::chrono::milliseconds{static_cast<std::int64_t>(ms)});
}

bool scale_line_carries(const ResolvedScalePreset& preset, std::size_t bytes,
                        std::chrono::nanoseconds elapsed) {
    const SerialLine line = serial_line_for(preset);
    if (line.baud == 0) return true;
    const double seconds = std::chrono::duration<double>(
                               std::max(elapsed, std::chrono::nanoseconds{0}) + kScaleAdapterHold)
                               .count();
    const double carried = seconds * line.baud / character_bits(line);
    return static_cast<double>(bytes) <= carried + 8.0;
}

void ScaleArrivals::look(const ResolvedScalePreset& preset, std::uint64_t seen, MonoTime at) {
    if (seen > seen_) {
        const std::uint64_t came = seen - seen_;
        if (!scale_line_carries(preset, static_cast<std::size_t>(came), at - last_arrival_))
            last_burst_ = at;
        if (arrivals_.size() == kKept) arrivals_.erase(arrivals_.begin());
        arrivals_.push_back({seen, last_burst_ && at - *last_burst_ < kScaleCatchUpHold});
        seen_ = seen;
        last_arrival_ = at;
    }
}

bool ScaleArrivals::from_burst(std::uint64_t end) {
    auto in = std::find_if(arrivals_.begin(), arrivals_.end(),
                           [end](const Arrival& a) { return a.end >= end; });
    arrivals_.erase(arrivals_.begin(), in);
    // Only bytes a look counted are parsed; past them, assume the worst.
    return arrivals_.empty() || arrivals_.front().near_burst;
}

std::int64_t scale_reading_key(double weight_g) {
    if (std::isnan(weight_g)) return 0;
    double tenths = std::round(weight_g * 10.0);  // half away from zero
    if (tenths >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
    if (tenths <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(tenths);
}

namespace {

struct HidTransport {
    HidScaleDevice device;
};

struct SerialTransport {
    std::string port;
    ResolvedScalePreset preset;
    std::optional<SerialScaleDevice> device;  // empty while the port is closed
};

using Transport = std::variant<HidTransport, SerialTransport>;

constexpr int kFailuresBeforeError = 3;

// A read error that says the far end went away (a pulled USB adapter, an
// ended socat): the descriptor is dead, the port has to be opened again.
bool hung_up(const ScaleError& e) {
    return e.code() == EIO || e.code() == ENXIO || e.code() == ENODEV;
}

// The reader thread's own state and its two outputs.
class ReaderLoop {
public:
    ReaderLoop(std::shared_ptr<ScaleDeviceHandle> h) : h_(std::move(h)) {}

    void set_status(const std::string& word) {
        if (word == last_status_) return;
        last_status_ = word;
        {
            std::lock_guard lock(h_->status_mutex);
            h_->status = word;
        }
        if (word == "error") forget();
        h_->events.send(ScaleEvent::of_status(word));
    }

    // Empties the latest cell: a failing reader has no current weight.
    void forget() {
        {
            std::lock_guard lock(h_->latest_mutex);
            h_->latest.reset();
            h_->steady_gap.reset();
        }
        steady_run_ = 0;
        h_->latest_cv.notify_all();
    }

    void set_port_error(std::optional<ScaleEngineError> e) {
        {
            std::lock_guard lock(h_->latest_mutex);
            h_->port_error = std::move(e);
        }
        h_->latest_cv.notify_all();
    }

    void publish(const ScaleReading& r) {
        std::int64_t key = scale_reading_key(r.weight_g);
        {
            const MonoTime now = h_->clock->mono();
            std::lock_guard lock(h_->latest_mutex);
            const bool close = h_->latest && now - h_->latest_at <= kScaleSteadyGap;
            steady_run_ = close ? steady_run_ + 1 : 0;
            if (steady_run_ >= 2)  // three readings in a row, close together
                h_->steady_gap = now - h_->latest_at;
            else
                h_->steady_gap.reset();
            h_->latest = r;
            h_->latest_at = now;
            ++h_->latest_seq;
        }
        h_->latest_cv.notify_all();
        if (last_key_ && last_key_->first == key && last_key_->second == r.stable) return;
        last_key_ = std::pair{key, r.stable};
        h_->events.send(ScaleEvent::of_reading(r));
    }

    // Counts a failure; true when it is the third in a row.
    bool count_failure() { return ++failures_ == kFailuresBeforeError; }

    void good(const ScaleReading& r) {
        set_status("ready");
        publish(r);
        failures_ = 0;
    }

    void run_hid(HidTransport& t) {
        while (!h_->stop) {
            auto report = t.device.read_report();
            if (!report) {
                const ScaleError& e = report.error();
                if (e.kind() == ScaleError::Kind::ReadFailed &&
                    e.detail().find("超时") != std::string::npos)
                    continue;
                forget();
                if (count_failure()) {
                    spdlog::warn("HID 秤读取连续失败: {}", e.message());
                    set_status("error");
                }
                std::this_thread::sleep_for(200ms);
                continue;
            }
            auto reading = parse_hid_report(*report);
            if (!reading) {
                if (count_failure()) {
                    spdlog::warn("HID 秤连续解析失败: {}", reading.error().message());
                    set_status("error");
                }
                continue;
            }
            good(*reading);
        }
    }

    // Reads the port until the last subscription goes; a port that hangs up
    // or fails three reads in a row is closed and opened again with a back-off
    // ("error" meanwhile, "ready" with the first reading after it is back).
    void run_serial(SerialTransport& t, const Clock& clock) {
        std::chrono::milliseconds pause = kScaleReopenFirst;
        std::string last_problem;
        while (!h_->stop) {
            if (t.device) {
                serve_port(t, clock);
                if (h_->stop) break;
                t.device.reset();  // closes the port
                set_status("error");
                pause = kScaleReopenFirst;
            }
            for (auto until = std::chrono::steady_clock::now() + pause;
                 !h_->stop && std::chrono::steady_clock::now() < until;)
                std::this_thread::sleep_for(20ms);
            if (h_->stop) break;
            auto dev = SerialScaleDevice::open(t.port, t.preset);
            if (!dev) {
                if (dev.error().detail() != last_problem) {
                    last_problem = dev.error().detail();
                    spdlog::warn("电子秤串口重新打开失败: {} (errno {}): {}", t.port,
                                 dev.error().code(), last_problem);
                }
                set_port_error(serial_open_error(dev.error()));
                pause = std::min(pause * 2, kScaleReopenMax);
                continue;
            }
            spdlog::info("电子秤串口已重新打开: {}", t.port);
            last_problem.clear();
            set_port_error(std::nullopt);
            t.device.emplace(std::move(*dev));
        }
    }

    // One open of the port: reads, frames and publishes until the port fails
    // (returns then) or the reader stops.
    void serve_port(SerialTransport& t, const Clock& clock) {
        SerialScaleDevice& dev = *t.device;
        const ResolvedScalePreset& preset = t.preset;
        ScaleRxBuffer rx;  // out of step until the first frame end after the open
        std::uint8_t chunk[256];
        // Last poll a second ago: a polling protocol asks at once.
        MonoTime last_poll = clock.mono() - 1s;
        // A line with nothing on it when the reader first looks: once it has
        // stayed quiet for the spell, its first byte starts a frame (a scale
        // that sends a line on a key press). Bytes that are there at once, or
        // come before the spell ends, may be the tail of a frame.
        std::atomic<bool> quiet{false};
        std::unique_ptr<ClockWait> quiet_wait;
        if (preset.frame_end && dev.queued() == std::size_t{0})
            quiet_wait =
                clock.at(clock.mono() + scale_quiet_start(preset), [&quiet] { quiet = true; });
        bool first_after_quiet = false;  // the next frame is the first after a quiet start
        bool caught_up = false;          // a reading was published since the open
        ScaleArrivals arrivals(clock.mono());
        std::uint64_t read_total = 0;  // bytes read since the open

        // A frame that may be the newest, waiting to see what follows it.
        struct Held {
            ScaleReading reading;
            MonoTime ended;
            bool after_quiet = false;  // a free-form first frame after a quiet start
        };
        std::optional<Held> held;
        std::atomic<bool> held_due{false};
        std::unique_ptr<ClockWait> held_wait;
        auto drop_held = [&] {
            held_wait.reset();
            held.reset();
            held_due = false;
        };
        auto take = [&](const ScaleReading& r) {
            drop_held();
            caught_up = true;
            good(r);
        };
        auto hold = [&](const ScaleReading& r, MonoTime ended, bool after_quiet) {
            drop_held();
            held = Held{r, ended, after_quiet};
            const auto spell = after_quiet ? kScaleQuietAfterFirst : kScaleCatchUpHold;
            held_wait = clock.at(ended + spell, [&held_due] { held_due = true; });
        };

        int read_failures = 0;
        while (!h_->stop) {
            // A frame the line stayed quiet after. Bytes that came meanwhile
            // (a reader that was late) are looked at first.
            if (held && held_due && dev.queued().value_or(0) == 0) take(held->reading);
            if (preset.poll) {
                MonoTime now = clock.mono();
                if (now - last_poll >= std::chrono::milliseconds(preset.poll->interval_ms)) {
                    if (auto w = dev.write_request(preset.poll->request); !w)
                        spdlog::warn("向秤发送请求失败: {}", w.error().message());
                    last_poll = now;
                }
            }
            auto n = dev.read_chunk(chunk, held ? 10ms : SerialScaleDevice::kReadWait);
            if (!n) {
                // Bytes may have been lost mid-frame, and the weight is unknown.
                rx.lose_step();
                quiet_wait.reset();
                first_after_quiet = false;
                caught_up = false;
                drop_held();
                forget();
                if (hung_up(n.error()) || ++read_failures >= kFailuresBeforeError) {
                    spdlog::warn("串口秤读取失败，关闭串口后重新打开: {}: {}", t.port,
                                 n.error().message());
                    return;
                }
                std::this_thread::sleep_for(200ms);
                continue;
            }
            read_failures = 0;
            if (*n == 0) continue;
            const MonoTime now = clock.mono();
            read_total += *n;
            const std::size_t waiting = dev.queued().value_or(0);
            arrivals.look(preset, read_total + waiting, now);
            if (held) {
                // The line went on: at its own pace after the newest frame, or
                // faster (a relay's backlog), or too soon after a first frame
                // that may have been a tail.
                const bool paced =
                    held->after_quiet ? held_due.load()
                                      : scale_line_carries(preset, *n + waiting, now - held->ended);
                if (paced)
                    take(held->reading);
                else
                    drop_held();
            }
            rx.bytes.append(reinterpret_cast<const char*>(chunk), *n);
            if (quiet_wait) {  // the first bytes since the open
                if (quiet) {
                    rx.in_step = true;
                    first_after_quiet = true;
                }
                quiet_wait.reset();
            }
            // Bytes since the open through the frame just parsed.
            auto ended_at = [&] { return read_total - rx.bytes.size(); };
            bool sane = drain_scale_frames(rx, preset, [&](ScaleParse p) {
                const bool after_quiet = std::exchange(first_after_quiet, false);
                switch (p.kind) {
                    case ScaleParse::Kind::Reading:
                        // More than the line could carry since it ended is
                        // waiting: a newer frame follows.
                        if (!scale_line_carries(preset, rx.bytes.size() + waiting, 0ns)) break;
                        // Until the first reading, none from a relay's backlog.
                        if (!caught_up && arrivals.from_burst(ended_at())) break;
                        if (after_quiet && !preset.whole_by_shape) {
                            // Counts only when nothing at all follows it yet.
                            if (rx.bytes.empty() && waiting == 0) hold(p.reading, now, true);
                        } else if (!caught_up && !after_quiet)
                            hold(p.reading, now, false);
                        else
                            take(p.reading);
                        break;
                    case ScaleParse::Kind::NoReading: break;
                    case ScaleParse::Kind::Overload: set_status("overload"); break;
                    case ScaleParse::Kind::Error:
                        if (count_failure()) {
                            spdlog::warn("串口秤连续解析失败（预设 {}）: {}", preset.code, p.error);
                            set_status("error");
                        }
                        break;
                }
            });
            if (!sane)
                spdlog::warn("秤 framer 返回 consumed=0（预设 {}），清缓冲防死循环", preset.code);
        }
    }

private:
    std::shared_ptr<ScaleDeviceHandle> h_;
    std::string last_status_ = "ready";
    std::optional<std::pair<std::int64_t, bool>> last_key_;
    int failures_ = 0;
    int steady_run_ = 0;  // readings in a row that came close to the one before
};

void run_device(std::string device_id, std::unique_ptr<Transport> transport,
                std::shared_ptr<ScaleDeviceHandle> handle) {
    // Linux thread names hold 15 characters.
    std::string name = ("scale-" + device_id).substr(0, 15);
    pthread_setname_np(pthread_self(), name.c_str());
    {
        ReaderLoop loop(handle);
        if (auto* hid = std::get_if<HidTransport>(transport.get())) {
            loop.run_hid(*hid);
        } else {
            loop.run_serial(std::get<SerialTransport>(*transport), *handle->clock);
        }
    }
    spdlog::info("秤读数线程退出（订阅归零）");
    transport.reset();  // closes the device
    // No subscription is left (the reader stops only then): end the event
    // channel now, so its receivers see it close instead of waiting for the
    // engine to drop the handle at its next subscribe.
    handle->events.close();
    handle->mark_done();
}

}  // namespace

ScaleEngineError serial_open_error(const ScaleError& e) {
    if (e.kind() == ScaleError::Kind::OpenFailed && e.code() == EBUSY)
        return ScaleEngineError::busy(
            fmt::format("电子秤串口被其他程序占用了（{}），请先关掉占用它的程序再试", e.detail()));
    if (e.kind() == ScaleError::Kind::OpenFailed && (e.code() == EACCES || e.code() == EPERM))
        return ScaleEngineError::failed(fmt::format(
            "没有权限打开电子秤串口（{}），请让当前用户可以读写这个串口（例如加入 dialout "
            "组）后重试",
            e.detail()));
    return ScaleEngineError::failed(e.message());
}

// ---- subscriptions ------------------------------------------------------------

ScaleSubscription::ScaleSubscription(std::string id, std::shared_ptr<ScaleDeviceHandle> h,
                                     std::shared_ptr<ScaleEngine> e)
    : ScaleSubscription(std::move(id), h, std::move(e), h->events.subscribe()) {}

ScaleSubscription::ScaleSubscription(std::string id, std::shared_ptr<ScaleDeviceHandle> h,
                                     std::shared_ptr<ScaleEngine> e,
                                     BroadcastReceiver<ScaleEvent> receiver)
    : device_id_(std::move(id)),
      receiver_(std::move(receiver)),
      handle_(std::move(h)),
      engine_(std::move(e)) {}

ScaleSubscription::ScaleSubscription(ScaleSubscription&& o) noexcept
    : device_id_(std::move(o.device_id_)),
      receiver_(std::move(o.receiver_)),
      handle_(std::move(o.handle_)),
      engine_(std::move(o.engine_)) {
    o.receiver_.reset();
}

ScaleSubscription& ScaleSubscription::operator=(ScaleSubscription&& o) noexcept {
    if (this != &o) {
        release();
        device_id_ = std::move(o.device_id_);
        receiver_.reset();
        if (o.receiver_) receiver_.emplace(std::move(*o.receiver_));
        o.receiver_.reset();
        handle_ = std::move(o.handle_);
        engine_ = std::move(o.engine_);
    }
    return *this;
}

ScaleSubscription::~ScaleSubscription() { release(); }

void ScaleSubscription::release() {
    if (!handle_) return;
    receiver_.reset();
    engine_->release(device_id_, handle_);
    handle_.reset();
    engine_.reset();  // may destroy the engine, which waits for its readers
}

BroadcastReceiver<ScaleEvent> ScaleSubscription::events_receiver() const {
    return handle_->events.subscribe();
}

std::optional<ScaleReading> ScaleSubscription::latest() const {
    std::lock_guard lock(handle_->latest_mutex);
    return handle_->latest;
}

std::expected<ScaleReading, ScaleEngineError> ScaleSubscription::next_reading(
    std::chrono::nanoseconds timeout) const {
    const Clock& clock = *handle_->clock;
    ScaleDeviceHandle& h = *handle_;
    std::unique_lock lock(h.latest_mutex);
    const MonoTime begin = clock.mono();
    const std::uint64_t seen = h.latest_seq;
    if (h.latest && h.steady_gap && begin - h.latest_at <= *h.steady_gap) return *h.latest;
    const MonoTime deadline = begin + timeout;
    while (true) {
        if (h.latest && h.latest_seq > seen) return *h.latest;
        if (h.port_error) return std::unexpected(*h.port_error);
        MonoTime now = clock.mono();
        if (now >= deadline) return std::unexpected(ScaleEngineError::timeout());
        // Re-check the engine's clock at least every 50 ms.
        auto slice = std::min<std::chrono::nanoseconds>(50ms, deadline - now);
        h.latest_cv.wait_for(lock, slice);
    }
}

// ---- engine ----------------------------------------------------------------------

std::shared_ptr<ScaleEngine> ScaleEngine::create(ScaleEngineOptions options) {
    return std::shared_ptr<ScaleEngine>(new ScaleEngine(std::move(options)));
}

ScaleEngine::ScaleEngine(ScaleEngineOptions options)
    : clock_(options.clock ? std::move(options.clock) : system_clock()),
      hid_(options.hid ? std::move(options.hid) : hidapi_backend()),
      reopen_wait_(options.reopen_wait) {}

ScaleEngine::~ScaleEngine() {
    std::vector<Reader> readers;
    {
        std::lock_guard lock(mutex_);
        readers.swap(readers_);
    }
    for (Reader& r : readers) {
        r.handle->stop = true;  // already set: no subscription outlives the engine
        if (r.thread.joinable()) r.thread.join();
    }
}

void ScaleEngine::reap_finished() {
    for (auto it = readers_.begin(); it != readers_.end();) {
        if (it->handle->is_done()) {
            if (it->thread.joinable()) it->thread.join();
            it = readers_.erase(it);
        } else {
            ++it;
        }
    }
}

template <class Log>
void ScaleEngine::note_port(const std::string& port, const std::string& problem, Log&& log) {
    auto it = port_problems_.find(port);
    const bool known = it != port_problems_.end();
    if (known ? it->second == problem : problem.empty()) return;  // nothing new to say
    log();
    if (problem.empty())
        port_problems_.erase(it);
    else
        port_problems_[port] = problem;
}

std::expected<ScaleSubscription, ScaleEngineError> ScaleEngine::subscribe(
    const ScaleSettings& scale) {
    const std::string id = scale.device_id;
    const bool hid = scale.family == "hid";
    const std::string port = hid ? std::string() : scale.port;
    const auto wait_limit = std::chrono::steady_clock::now() + reopen_wait_;

    std::unique_lock lock(mutex_);
    while (true) {
        reap_finished();
        if (auto it = devices_.find(id); it != devices_.end()) {
            std::shared_ptr<ScaleDeviceHandle> h = it->second;
            ++h->subscribers;
            lock.unlock();
            return ScaleSubscription(id, std::move(h), shared_from_this());
        }
        if (devices_.size() >= kMaxScalesInUse)
            return std::unexpected(
                ScaleEngineError::failed("同时使用的电子秤已达上限（4 台），请先关掉不用的秤"));
        // A reader of this scale (or port) that is stopping still holds the
        // device: let it close it before opening the device again.
        std::shared_ptr<ScaleDeviceHandle> stopping;
        for (const Reader& r : readers_) {
            if (r.handle->stop && (r.device_id == id || (!port.empty() && r.port == port)) &&
                !r.handle->is_done()) {
                stopping = r.handle;
                break;
            }
        }
        if (!stopping || std::chrono::steady_clock::now() >= wait_limit) break;
        lock.unlock();
        stopping->wait_done_until(wait_limit);
        lock.lock();
    }

    auto handle = std::make_shared<ScaleDeviceHandle>(clock_);
    devices_.emplace(id, handle);
    auto give_up = [&](ScaleEngineError e) {
        devices_.erase(id);
        return std::unexpected(std::move(e));
    };

    std::unique_ptr<Transport> transport;
    if (hid) {
        auto dev = HidScaleDevice::open(id, *hid_);
        if (!dev) return give_up(ScaleEngineError::failed(dev.error().message()));
        transport = std::make_unique<Transport>(HidTransport{std::move(*dev)});
    } else {
        std::string_view protocol = trim(scale.protocol);
        std::optional<ResolvedScalePreset> preset =
            protocol == "custom_ascii" ? std::optional(scale_protocols::resolve_custom(scale))
                                       : scale_protocols::resolve(protocol, &scale);
        if (!preset)
            return give_up(ScaleEngineError::failed(fmt::format(
                "这台秤的协议设置无法识别（{}），请在 Hub 里重新选择协议", scale.protocol)));
        auto dev = SerialScaleDevice::open(scale.port, *preset);
        if (!dev) {
            note_port(scale.port, dev.error().detail(), [&] {
                spdlog::warn("电子秤串口打开失败: {} (errno {}): {}", scale.port,
                             dev.error().code(), dev.error().detail());
            });
            return give_up(serial_open_error(dev.error()));
        }
        note_port(scale.port, dev->line_kept(), [&] {
            if (dev->line_kept().empty())
                spdlog::info("电子秤串口已正常打开: {}", scale.port);
            else
                spdlog::warn("电子秤串口没有接受线路设置 {}，仍为 {}: {}",
                             serial_line_text(serial_line_for(*preset)), dev->line_kept(),
                             scale.port);
        });
        transport = std::make_unique<Transport>(
            SerialTransport{scale.port, std::move(*preset), std::move(*dev)});
    }

    // The first subscriber listens before the reader starts: a scale that
    // answers at once would otherwise send its first reading to nobody, and a
    // steady weight is not sent again.
    BroadcastReceiver<ScaleEvent> first = handle->events.subscribe();
    std::thread thread;
    try {
        thread = std::thread(run_device, id, std::move(transport), handle);
    } catch (const std::system_error& e) {
        return give_up(ScaleEngineError::failed(fmt::format("秤读数线程启动失败：{}", e.what())));
    }
    readers_.push_back(Reader{id, port, handle, std::move(thread)});
    ++handle->subscribers;
    lock.unlock();
    return ScaleSubscription(id, std::move(handle), shared_from_this(), std::move(first));
}

void ScaleEngine::release(const std::string& device_id,
                          const std::shared_ptr<ScaleDeviceHandle>& handle) {
    // Not the last hold: no lock needed (the count cannot reach zero here).
    std::size_t n = handle->subscribers.load();
    while (n > 1) {
        if (handle->subscribers.compare_exchange_weak(n, n - 1)) return;
    }
    std::lock_guard lock(mutex_);
    if (handle->subscribers.fetch_sub(1) != 1) return;
    handle->stop = true;
    if (auto it = devices_.find(device_id); it != devices_.end() && it->second == handle)
        devices_.erase(it);
}

std::expected<ScaleReading, ScaleEngineError> ScaleEngine::read_once(
    const ScaleSettings& scale, std::chrono::nanoseconds timeout) {
    auto sub = subscribe(scale);
    if (!sub) return std::unexpected(sub.error());
    return sub->next_reading(timeout);
}

std::optional<ScaleReading> ScaleEngine::latest_reading(const std::string& device_id) const {
    std::lock_guard lock(mutex_);
    auto it = devices_.find(device_id);
    if (it == devices_.end()) return std::nullopt;
    std::lock_guard cell(it->second->latest_mutex);
    return it->second->latest;
}

std::optional<std::string> ScaleEngine::latest_status(const std::string& device_id) const {
    std::lock_guard lock(mutex_);
    auto it = devices_.find(device_id);
    if (it == devices_.end()) return std::nullopt;
    std::lock_guard cell(it->second->status_mutex);
    return it->second->status;
}

bool ScaleEngine::is_active(const std::string& device_id) const {
    std::lock_guard lock(mutex_);
    return devices_.count(device_id) != 0;
}

}  // namespace plenwarth
