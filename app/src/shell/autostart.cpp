/*
 * Works out where the login entry lives and what it says, and puts it on disk when the file there
 * differs. enable_autostart() takes the path from autostart_path() and the text from
 * autostart_entry(), which passes the executable through desktop_exec_arg(). No state is kept
 * between calls, so each one reads the environment and the file anew.
 */
#include "shell/autostart.hpp"

#include <cstdlib>

#include "base/atomic_file.hpp"

namespace plenwarth::shell {
namespace {

// The percent sign is not in this set: it is doubled below whether or not the argument needs
// quotes.
constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";

}  // namespace

std::string desktop_exec_arg(std::string_view arg) {
    // Exec quoting first.
    std::string quoted;
    // An empty argument is quoted as well; bare, it would leave nothing on the line.
    const bool needs_quotes = arg.empty() || arg.find_first_of(kReserved) != std::string_view::npos;
    if (needs_quotes) quoted += '"';
    for (char c : arg) {
        if (needs_quotes && (c == '"' || c == '`' || c == '$' || c == '\\')) quoted += '\\';
        if (c == '%') quoted += '%';  // field codes start with "%"
        quoted += c;
    }
    if (needs_quotes) quoted += '"';
    // Then the escapes of a key file's string value.
    std::string out;
    // This pass has to come second, because it also doubles the backslashes that quoting added:
    // a$b becomes "a\$b" and then "a\\$b".
    for (char c : quoted) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            default: out += c;
        }
    }
    return out;
}

std::string autostart_entry(const std::filesystem::path& executable,
                            std::string_view product_name) {
    const std::string name(product_name);
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Version=1.0\n"
           "Name=" +
           name +
           "\n"
           "Comment=" +
           name +
           " station\n"
           "Exec=" +
           desktop_exec_arg(executable.string()) +
           " --minimized\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

std::filesystem::path autostart_path() {
    std::filesystem::path base;
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg && xdg[0] == '/') {
        base = xdg;
    } else {
        const char* home = std::getenv("HOME");
        base = std::filesystem::path(home ? home : "") / ".config";
    }
    return base / "autostart" / "plenwarth.desktop";
}

Result<bool> enable_autostart(const std::filesystem::path& executable,
                              std::string_view product_name) {
    const auto path = autostart_path();
    const std::string text = autostart_entry(executable, product_name);
    // A failed read falls through to the write, so a missing entry is created.
    if (auto current = read_file(path); current && *current == text) return false;
    if (auto made = create_dirs(path.parent_path()); !made) return fail(made.error());
    if (auto written = write_file_atomic(path, text, 0644); !written) return fail(written.error());
    return true;
}

}  // namespace plenwarth::shell
