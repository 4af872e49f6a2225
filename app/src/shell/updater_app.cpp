/*
 * Forwards updater events to the window's sink and passes restarts on with the start arguments.
 * One mutex guards the sink pointer, so it can be attached while events are being sent.
 */
#include "shell/updater_app.hpp"

#include "shell/lifecycle.hpp"

namespace plenwarth::shell {

void StationUpdaterApp::attach_window(std::shared_ptr<commands::EventSink> sink) {
    std::lock_guard lock(mutex_);
    window_ = std::move(sink);
}

Status StationUpdaterApp::emit(std::string_view event, const nlohmann::ordered_json& payload) {
    std::shared_ptr<commands::EventSink> window;
    {
        // Copying the pointer keeps the sink alive and lets its emit run without the lock.
        std::lock_guard lock(mutex_);
        window = window_;
    }
    if (!window) return fail("没有窗口，事件未送达");
    return window->emit(event, payload);
}

std::string StationUpdaterApp::restart_into(const std::filesystem::path& program) {
    return exec_again(program, start_arguments());
}

const std::shared_ptr<StationUpdaterApp>& station_updater_app() {
    static const auto app = std::make_shared<StationUpdaterApp>();
    return app;
}

}  // namespace plenwarth::shell
