#pragma once
// An executor for command tests: the blocking work of an asynchronous row runs
// inline on the test's thread, as on a pool thread; work that throws is a
// failed task, as the runtime's pool reports it.
#include <exception>
#include <expected>
#include <functional>
#include <string>

#include "commands/command.hpp"

namespace plenwarth::test {

class InlineExecutor final : public commands::CommandExecutor {
public:
    std::expected<void, std::string> run_blocking(std::function<void()> work) override {
        try {
            work();
            return {};
        } catch (const std::exception& e) {
            return std::unexpected(std::string(e.what()));
        }
    }
};

}  // namespace plenwarth::test
