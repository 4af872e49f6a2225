#pragma once
// Live weight preview of the desktop window.
//
// A started preview holds a subscription on the scale in the shared scale
// engine and runs one thread ("scale-preview-" + device id) that looks at
// the engine's latest reading and status every 150 ms and emits the event
// "scale-preview" whenever what the page shows would change (stable flag,
// weight in tenths of a gram, status text). One preview per device id: a
// new start replaces the running one without restarting the scale's reader.
//
// A preview whose event can no longer be delivered ends its thread and gives
// its slot (and with it its hold on the scale) back, so an abandoned window
// does not keep the scale busy.
#include <chrono>
#include <memory>
#include <string>

#include "commands/command.hpp"
#include "commands/config_store.hpp"
#include "commands/event_sink.hpp"

namespace plenwarth {
class ScaleEngine;
struct ScaleReading;
}  // namespace plenwarth

namespace plenwarth::commands {

// The event payload: {"device_id", "stable", "status", "unit", "weight_g"}
// (keys by name); without a reading "stable", "unit" and "weight_g" are null.
nlohmann::ordered_json preview_payload(const std::string& device_id,
                                       const std::optional<ScaleReading>& reading,
                                       const std::optional<std::string>& status);
// The weight in tenths of a gram, halves away from zero, clamped to the
// 64-bit range; NaN counts as 0.
std::int64_t weight_tenths(double grams);

class ScalePreviews {
public:
    explicit ScalePreviews(std::chrono::milliseconds interval = std::chrono::milliseconds(150));
    ~ScalePreviews();
    ScalePreviews(const ScalePreviews&) = delete;
    ScalePreviews& operator=(const ScalePreviews&) = delete;

    // Starts (or replaces) the preview of a configured scale. Errors:
    // "找不到这台电子秤，请先添加这台秤", "打开电子秤的任务异常结束：{}", the
    // engine's subscribe text, "预览线程启动失败：{}".
    CommandResult start(const ConfigStore& store, const std::shared_ptr<ScaleEngine>& engine,
                        CommandExecutor& exec, const std::shared_ptr<EventSink>& window,
                        const std::string& device_id);
    // Stops the preview of the id, if any; never fails.
    CommandResult stop(const std::string& device_id);

    // Whether a slot for the id is held (running, or not yet given back).
    bool has_slot(const std::string& device_id) const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

struct PreviewCommandDeps {
    std::shared_ptr<ConfigStore> store;
    std::shared_ptr<ScaleEngine> engine;
    std::shared_ptr<ScalePreviews> previews;
    // The window of the calling page; the shell hands it per call, so the
    // dispatcher gives a sink maker.
    std::function<std::shared_ptr<EventSink>()> window;
};

// cmd_start_scale_preview (asynchronous) and cmd_stop_scale_preview.
std::vector<CommandSpec> preview_commands(PreviewCommandDeps deps);

}  // namespace plenwarth::commands
