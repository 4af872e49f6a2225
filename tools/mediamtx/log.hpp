#pragma once
// The stand-in's log: one line per event on standard output (the station
// sends it to live/mediamtx.log), "YYYY/MM/DD HH:MM:SS LVL text", flushed at
// once so a reader of the file sees each line as it happens.
#include <string_view>

namespace mtx {

void log_line(std::string_view level, std::string_view text);
inline void log_info(std::string_view text) { log_line("INF", text); }
inline void log_warn(std::string_view text) { log_line("WAR", text); }
inline void log_error(std::string_view text) { log_line("ERR", text); }

}  // namespace mtx
