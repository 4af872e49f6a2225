#pragma once
// Start at login: an XDG autostart entry that starts the station with
// "--minimized".
//
// The entry is $XDG_CONFIG_HOME/autostart/plenwarth.desktop ($HOME/.config
// when XDG_CONFIG_HOME is unset, empty or not absolute). Its Exec= line holds
// the executable the station was started from, quoted by the Desktop Entry
// rules, then "--minimized". The file is written only when its text differs,
// so a launch that changes nothing leaves it untouched.
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace plenwarth::shell {

// One Exec= argument quoted by the Desktop Entry rules: an argument holding a
// reserved character goes in double quotes with `"`, `` ` ``, `$` and `\`
// escaped; "%" becomes "%%"; then the key file's own escapes apply (`\` as
// "\\", line breaks and tabs as "\n", "\t", "\r").
std::string desktop_exec_arg(std::string_view arg);

// The whole entry for `executable`, named `product_name` (the edition's
// product name).
std::string autostart_entry(const std::filesystem::path& executable, std::string_view product_name);

std::filesystem::path autostart_path();

// Writes the entry unless the file already holds exactly this text. Returns
// whether it wrote.
Result<bool> enable_autostart(const std::filesystem::path& executable,
                              std::string_view product_name);

}  // namespace plenwarth::shell
