#pragma once
// The desktop shell as the updater sees it: events go to the main window's
// page once the window exists, and a restart runs the given program in place
// of this process with the start arguments.
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "commands/event_sink.hpp"
#include "updater/service.hpp"

namespace plenwarth::shell {

class StationUpdaterApp final : public updater::UpdaterApp {
public:
    // The main window's sink; events sent before it is attached fail.
    void attach_window(std::shared_ptr<commands::EventSink> sink);

    Status emit(std::string_view event, const nlohmann::ordered_json& payload) override;
    // exec_again(program, start_arguments()).
    std::string restart_into(const std::filesystem::path& program) override;

private:
    std::mutex mutex_;
    std::shared_ptr<commands::EventSink> window_;  // guarded by mutex_
};

// The process's one instance.
const std::shared_ptr<StationUpdaterApp>& station_updater_app();

}  // namespace plenwarth::shell
