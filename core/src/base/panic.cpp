/*
 * Turns a caught exception into one error-level log line: the exception in flight becomes a
 * message, the source position becomes text, and both go to spdlog.
 */
#include "base/panic.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <exception>

namespace plenwarth {

std::string location_text(const std::source_location& where) {
    return fmt::format("{}:{}:{}", where.file_name(), where.line(), where.column());
}

void log_panic(std::string_view message, std::string_view location) {
    spdlog::error("panic: {}（位置 {}）", message, location);
}

std::string current_panic_message() {
    try {
        // Rethrows the exception being handled so the typed handlers below can sort it; with none
        // in flight this calls std::terminate.
        throw;
    } catch (const std::exception& e) {
        return e.what();
    } catch (const std::string& s) {
        return s;
    } catch (const char* s) {
        return s != nullptr ? std::string(s) : std::string("（非字符串 panic payload）");
    } catch (...) {
        return "（非字符串 panic payload）";
    }
}

}  // namespace plenwarth
