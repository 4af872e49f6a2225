#pragma once
// How a command pushes a named event to the page of the window that called
// it. Emitting fails when the shell cannot serialise or deliver the event.
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace plenwarth::commands {

class EventSink {
public:
    virtual ~EventSink() = default;
    virtual std::expected<void, std::string> emit(std::string_view event,
                                                  const nlohmann::ordered_json& payload) = 0;
};

}  // namespace plenwarth::commands
