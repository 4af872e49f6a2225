#pragma once
// The panic line: one log line for every failure that ends a thread, a
// detached task or the process.
//
//   std::thread([] { guard_thread([] { body(); }); }).detach();
//
// A throw that leaves a body run by guard_thread() logs
// "panic: {}（位置 {}）" (message, "file:line:column" of the guard) and ends
// only that thread or task. The process-wide handler for throws nobody
// catches sits in the desktop shell.
#include <source_location>
#include <string>
#include <string_view>

namespace plenwarth {

// "file:line:column".
std::string location_text(const std::source_location& where);

// Logs "panic: {message}（位置 {location}）" at error level.
void log_panic(std::string_view message, std::string_view location);

// The message of the exception in flight: what() of a std::exception, the
// text of a thrown string, else "（非字符串 panic payload）". Call inside a
// catch block only.
std::string current_panic_message();

// Runs `body`; a throw is logged as a panic and swallowed.
template <class F>
void guard_thread(F&& body, std::source_location where = std::source_location::current()) {
    try {
        body();
    } catch (...) {
        log_panic(current_panic_message(), location_text(where));
    }
}

}  // namespace plenwarth
