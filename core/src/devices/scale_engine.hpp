#pragma once
// The scale engine: lets any number of consumers share a configured scale.
//
// The first subscription of a scale opens the device (USB-HID or serial) and
// starts one reader thread ("scale-" + device id) for it; later subscriptions
// join that reader; when the last one is released the reader stops and closes
// the device. Each reader keeps the scale's latest reading and status word and
// broadcasts changes (32 events per scale); a failing reader forgets its
// reading, and a serial one whose port went away opens it again. A read
// answers only a reading sent after it began. At most 4 scales are in use at
// once.
//
// Thread-safe. subscribe() and read_once() block (device open, waiting for a
// reading): asynchronous callers run them on a blocking pool. The engine is
// shared: subscriptions keep it alive; its destructor waits for stopping
// readers to end.
#include <atomic>
#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/broadcast.hpp"
#include "base/clock.hpp"
#include "devices/device_records.hpp"
#include "devices/scale.hpp"
#include "devices/scale_protocols.hpp"

namespace plenwarth {

// A reading, or a change of the scale's status word ("ready", "error", "overload").
struct ScaleEvent {
    enum class Kind { Reading, Status };
    Kind kind = Kind::Reading;
    ScaleReading reading;  // Kind::Reading
    std::string status;    // Kind::Status

    static ScaleEvent of_reading(const ScaleReading& r) {
        ScaleEvent e;
        e.reading = r;
        return e;
    }
    static ScaleEvent of_status(const std::string& word) {
        ScaleEvent e;
        e.kind = Kind::Status;
        e.status = word;
        return e;
    }
};

class ScaleEngineError {
public:
    enum class Kind { Failed, Busy, Timeout };
    static ScaleEngineError failed(std::string text) { return {Kind::Failed, std::move(text)}; }
    static ScaleEngineError busy(std::string text) { return {Kind::Busy, std::move(text)}; }
    static ScaleEngineError timeout() { return {Kind::Timeout, {}}; }

    Kind kind() const { return kind_; }
    // The operator sentence.
    std::string message() const;

private:
    ScaleEngineError(Kind k, std::string t) : kind_(k), text_(std::move(t)) {}
    Kind kind_;
    std::string text_;
};

class ScaleEngine;
struct ScaleDeviceHandle;  // one per scale in use; defined in the engine's source

// One consumer's hold on a scale. Move-only; destroying it releases the hold
// (the last release stops the reader).
class ScaleSubscription {
public:
    ScaleSubscription(ScaleSubscription&&) noexcept;
    ScaleSubscription& operator=(ScaleSubscription&&) noexcept;
    ScaleSubscription(const ScaleSubscription&) = delete;
    ScaleSubscription& operator=(const ScaleSubscription&) = delete;
    ~ScaleSubscription();

    const std::string& device_id() const { return device_id_; }
    // The receiver made at subscribe time: events from then on.
    BroadcastReceiver<ScaleEvent>& events() { return *receiver_; }
    // A new receiver that sees the events sent from now on.
    BroadcastReceiver<ScaleEvent> events_receiver() const;
    // The scale's latest reading, if any yet (none while the reader fails).
    std::optional<ScaleReading> latest() const;
    // A reading the scale sent after this call began: the next one within
    // `timeout` (on the engine's clock), or at once the latest one when the
    // scale streams steadily and it came within one frame period before the
    // call (kScaleSteadyGap). Never a reading kept from before that, never
    // one while the reader's status is "error". Errors: the reader's open
    // error while it cannot reopen a port that went away; else Timeout.
    std::expected<ScaleReading, ScaleEngineError> next_reading(
        std::chrono::nanoseconds timeout) const;

private:
    friend class ScaleEngine;
    ScaleSubscription(std::string id, std::shared_ptr<ScaleDeviceHandle> h,
                      std::shared_ptr<ScaleEngine> e);
    ScaleSubscription(std::string id, std::shared_ptr<ScaleDeviceHandle> h,
                      std::shared_ptr<ScaleEngine> e, BroadcastReceiver<ScaleEvent> receiver);
    void release();

    std::string device_id_;
    std::optional<BroadcastReceiver<ScaleEvent>> receiver_;
    std::shared_ptr<ScaleDeviceHandle> handle_;
    std::shared_ptr<ScaleEngine> engine_;
};

struct ScaleEngineOptions {
    std::shared_ptr<Clock> clock;     // default: the system clock
    std::shared_ptr<HidBackend> hid;  // default: hidapi
    // How long a new reader waits for a stopping reader of the same scale or
    // port to close it before opening the device anyway.
    std::chrono::milliseconds reopen_wait{3000};
};

inline constexpr std::size_t kMaxScalesInUse = 4;
inline constexpr std::size_t kScaleEventCapacity = 32;

// A scale streams steadily while its last three readings came at most this
// far apart; then its latest reading, when it came within the last gap, is
// what the scale sends now. A scale that sends on a key press never does.
inline constexpr std::chrono::milliseconds kScaleSteadyGap{250};
// A serial reader that hung up, or failed three reads in a row, closes the
// port and opens it again after a pause that doubles from the first to the
// last figure, until it opens or the last subscription goes.
inline constexpr std::chrono::milliseconds kScaleReopenFirst{250};
inline constexpr std::chrono::milliseconds kScaleReopenMax{2000};

class ScaleEngine : public std::enable_shared_from_this<ScaleEngine> {
public:
    static std::shared_ptr<ScaleEngine> create(ScaleEngineOptions options = {});
    ~ScaleEngine();
    ScaleEngine(const ScaleEngine&) = delete;
    ScaleEngine& operator=(const ScaleEngine&) = delete;

    // Joins the scale's reader, or opens the device and starts one.
    // Failed: 4 scales in use, unknown protocol, open failure, thread failure.
    // Busy: the serial port is held by another program or access was refused.
    std::expected<ScaleSubscription, ScaleEngineError> subscribe(const ScaleSettings& scale);

    // A reading the scale sent after the read began (next_reading of a new
    // subscription), else the reader's error or Timeout. Releases its hold.
    std::expected<ScaleReading, ScaleEngineError> read_once(const ScaleSettings& scale,
                                                            std::chrono::nanoseconds timeout);

    // Latest reading / last status word of a scale in use; nothing otherwise.
    std::optional<ScaleReading> latest_reading(const std::string& device_id) const;
    std::optional<std::string> latest_status(const std::string& device_id) const;
    // Whether the scale has a running reader.
    bool is_active(const std::string& device_id) const;

    const Clock& clock() const { return *clock_; }

private:
    struct Reader {
        std::string device_id;
        std::string port;  // empty for HID
        std::shared_ptr<ScaleDeviceHandle> handle;
        std::thread thread;
    };

    explicit ScaleEngine(ScaleEngineOptions options);
    friend class ScaleSubscription;
    void release(const std::string& device_id, const std::shared_ptr<ScaleDeviceHandle>& handle);
    // Joins readers that have ended. Requires mutex_.
    void reap_finished();
    // Calls `log` when what is wrong with opening `port` changed (empty: all
    // well), so each change reaches the log once. Requires mutex_.
    template <class Log>
    void note_port(const std::string& port, const std::string& problem, Log&& log);

    std::shared_ptr<Clock> clock_;
    std::shared_ptr<HidBackend> hid_;
    std::chrono::milliseconds reopen_wait_;

    mutable std::mutex mutex_;
    std::unordered_map<std::string, std::shared_ptr<ScaleDeviceHandle>>
        devices_;                  // guarded by mutex_
    std::vector<Reader> readers_;  // running and stopping readers; guarded by mutex_
    // Per serial port, the last open failure or kept line settings logged;
    // guarded by mutex_.
    std::unordered_map<std::string, std::string> port_problems_;
};

// What a serial reader has received and not framed yet, and whether it is in
// step with the frames. A reader starts out of step: what arrives first after
// an open may be the tail of a frame ("34kg" of "ST,GS,+  1.234kg"), so it is
// dropped up to and including the preset's frame end. Only a first byte that
// comes after the line stayed quiet since the open (scale_quiet_start) starts
// a frame: a scale that sends a line on a key press sends it whole. Even then
// the link may have held the rest of a frame back (serial over TCP, a radio
// link): that first frame counts when the preset's shape makes it whole, or
// when the line then stays quiet for kScaleQuietAfterFirst.
//
// Only the newest frame the scale sent is a reading: a frame after which more
// bytes are already waiting than the line could have carried since it ended
// (scale_line_carries) was sent before them, by a relay (socat, a device
// server) that kept it while no reader had the port open. Until the first
// reading after an open, a frame that seems the newest is held until the line
// goes on at the line's pace or stays quiet for kScaleCatchUpHold, since a
// relay writes its backlog in bursts; and a frame that came in or soon after
// such a burst is not held at all (ScaleArrivals).
struct ScaleRxBuffer {
    std::string bytes;
    bool in_step = false;

    // After a read error or a flush: forget the bytes, drop through the next
    // frame end.
    void lose_step() {
        bytes.clear();
        in_step = false;
    }
};

// How long a serial line stays quiet after an open before its first byte
// counts as the start of a frame: five character times of the preset's line
// settings (start bit, data bits, parity, stop bits), and at least 50 ms, as
// a USB serial adapter holds received bytes back for up to 16 ms.
std::chrono::milliseconds scale_quiet_start(const ResolvedScalePreset& preset);

// How long the line stays quiet after a free-form first frame taken after a
// quiet start before it counts (bytes sooner mean it was a frame's tail).
inline constexpr std::chrono::milliseconds kScaleQuietAfterFirst{300};
// How long a frame that seems the newest after an open waits for the rest of
// a relay's backlog. A relay writes its backlog a piece at a time, each when
// it is next scheduled; on a busy machine a pause between pieces passed
// 150 ms, and a frame of minutes ago was then taken as the weight. The wait
// costs time only when the line stays quiet after that frame: a streaming
// scale's next frame ends it at once.
inline constexpr std::chrono::milliseconds kScaleCatchUpHold{500};
// A USB serial adapter hands over what it received up to this long ago.
inline constexpr std::chrono::milliseconds kScaleAdapterHold{20};

// Whether `bytes` can have come over the preset's line within `elapsed`: no
// more than the line carries in `elapsed` plus kScaleAdapterHold, and 8 bytes.
bool scale_line_carries(const ResolvedScalePreset& preset, std::size_t bytes,
                        std::chrono::nanoseconds elapsed);

// When the bytes since an open came: each look at the port that finds new
// bytes is one arrival, and an arrival is a burst when more came than the line
// carries since the arrival before, or the open (scale_line_carries; a link
// that hands on bytes in packets, at the line's pace on the whole, makes no
// bursts). A frame that ends in a burst, or in an arrival less than
// kScaleCatchUpHold after one, may be a relay's backlog: its last piece can be
// small, and can come after a pause, yet be as old as the rest. Such a frame
// is never the first reading after an open, however quiet or steady the line
// is after it.
class ScaleArrivals {
public:
    explicit ScaleArrivals(MonoTime opened) : last_arrival_(opened) {}

    // A look at `at` that found `seen` bytes since the open (read and waiting).
    void look(const ResolvedScalePreset& preset, std::uint64_t seen, MonoTime at);
    // Whether the frame that ends `end` bytes after the open came in or soon
    // after a burst. `end` never goes back between calls.
    bool from_burst(std::uint64_t end);

private:
    // Arrivals that frames can still end in, oldest first: at most this many.
    static constexpr std::size_t kKept = 64;
    struct Arrival {
        std::uint64_t end;  // bytes since the open through this arrival
        bool near_burst;
    };
    std::vector<Arrival> arrivals_;
    std::uint64_t seen_ = 0;
    MonoTime last_arrival_;
    std::optional<MonoTime> last_burst_;
};

// Bytes an out-of-step buffer may hold while it looks for a frame end; past
// this they are dropped (the buffer stays out of step).
inline constexpr std::size_t kScaleStepSearchBytes = 512;

// Brings an out-of-step buffer into step: drops the bytes through the first
// frame end of the preset (a preset without one is always in step). False
// while no frame end has arrived yet.
bool step_scale_buffer(ScaleRxBuffer& rx, const ResolvedScalePreset& preset);

// Runs the preset's framer over the buffer once it is in step, removing what
// it consumes, and hands each non-empty frame's parse to `on_parse`. A flushed
// frame is not parsed and puts the buffer out of step. A framer that consumes
// nothing empties the buffer (returns false then).
template <class OnParse>
bool drain_scale_frames(ScaleRxBuffer& rx, const ResolvedScalePreset& preset, OnParse&& on_parse) {
    while (step_scale_buffer(rx, preset)) {
        auto frame = preset.framer(rx.bytes);
        if (!frame) return true;
        if (frame->consumed == 0) {
            rx.lose_step();
            return false;
        }
        rx.bytes.erase(0, std::min(frame->consumed, rx.bytes.size()));
        if (frame->flushed) {
            rx.in_step = false;
            continue;
        }
        if (frame->bytes.empty()) continue;
        on_parse(preset.parser(frame->bytes, preset.unit_hint));
    }
    return true;
}

// What a subscriber is told when the serial port will not open: Busy only for
// a port another reader or program holds (EBUSY); a permission error, refused
// line settings and every other failure are Failed, each with its own text.
ScaleEngineError serial_open_error(const ScaleError& e);

// The broadcast key of a weight: tenths of a gram, rounded half away from
// zero, saturating; NaN gives 0.
std::int64_t scale_reading_key(double weight_g);

}  // namespace plenwarth
