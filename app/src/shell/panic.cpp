/*
 * Two ways out of the process meet here: the terminate handler logs the uncaught exception and
 * hands over to the saved handler or aborts, while fatal() logs and leaves through exit_101().
 */
#include "shell/panic.hpp"

#include <spdlog/spdlog.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

namespace plenwarth::shell {

namespace {

std::terminate_handler g_previous = nullptr;

void flush_logs() {
    if (auto logger = spdlog::default_logger()) logger->flush();
    std::fflush(nullptr);
}

[[noreturn]] void on_terminate() {
    std::string message = "（非字符串 panic payload）";
    if (auto ex = std::current_exception()) {
        try {
            std::rethrow_exception(ex);
        } catch (...) {
            message = current_panic_message();
        }
    }
    log_panic(message, "std::terminate");
    flush_logs();
    if (g_previous != nullptr) g_previous();
    std::abort();
}

}  // namespace

void install_panic_handler() {
    std::terminate_handler prev = std::set_terminate(on_terminate);
    // On a second call set_terminate() returns on_terminate itself; saving that as the previous
    // handler would make on_terminate call itself without end.
    if (prev != on_terminate) g_previous = prev;
}

void fatal(std::string_view message, std::source_location where) {
    log_panic(message, location_text(where));
    exit_101(message);
}

void exit_101(std::string_view message) {
    flush_logs();
    // The precision bounds the print, since a string_view need not end in a null byte.
    std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
    std::fflush(stderr);
    std::_Exit(101);
}

}  // namespace plenwarth::shell
