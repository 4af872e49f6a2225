/*
 * Decides from the arguments alone whether the program ends at once or goes on to start. An empty
 * optional means go on; a number is the exit status, and by then put() has written the text that
 * goes with it.
 */
#include "shell/command_line.hpp"

#include <fmt/format.h>

#include <string_view>

#include "base/build_info.hpp"
#include "localapi/probe.hpp"

namespace plenwarth::shell {
namespace {

void put(std::FILE* f, std::string_view text) {
    // Written by length, so the text needs no terminating zero, and flushed so that it is out even
    // if the process then ends without closing its streams.
    std::fwrite(text.data(), 1, text.size(), f);
    std::fflush(f);
}

}  // namespace

std::string usage_text() {
    // The default port fills both placeholders. A literal brace added to this text would have to
    // be doubled for fmt.
    return fmt::format(
        "Usage: plenwarth [--minimized]\n"
        "       plenwarth --version | --help\n"
        "\n"
        "The station: serves the local API to the web pages on ws://127.0.0.1:{}, with\n"
        "a window and a tray icon when a display is there, without them otherwise.\n"
        "\n"
        "Options:\n"
        "  --minimized   start with the window hidden while a tray host shows the icon\n"
        "                (the login autostart entry uses it)\n"
        "  --version     print the version and exit\n"
        "  -h, --help    print this help and exit\n"
        "\n"
        "Environment:\n"
        "  HOME                       the data folder is $HOME/Library/Application Support/\n"
        "                             TrevolanHub (config.toml), the log "
        "$HOME/.trevolan-hub/hub.log\n"
        "  DISPLAY, WAYLAND_DISPLAY   neither set: run without a window; the pairing code is\n"
        "                             printed on standard error when it is a terminal\n"
        "  PLENWARTH_WS_PORT          the local API port (1-65535, default {})\n"
        "  SPDLOG_LEVEL               the log's level (default info)\n"
        "  CUPS_SERVER                the CUPS server the spooler queues print through\n"
        "  SSL_CERT_FILE              the CA bundle the station's HTTPS connections trust\n"
        "  PLENWARTH_LIVE_CLAIM_POLL_SECS, PLENWARTH_LIVE_LOG_LEVEL\n"
        "                             live tuning knobs over live-debug.toml\n",
        kDefaultWsPort, kDefaultWsPort);
}

std::optional<int> handle_command_line(const std::vector<std::string>& args, std::FILE* out,
                                       std::FILE* err) {
    // This pass covers the whole list before options are checked, so "--bogus --help" prints the
    // usage and gives 0. Of several such requests the first one wins.
    for (const std::string& arg : args) {
        if (arg == "--version") {
            put(out, fmt::format("{}\n", build_version()));
            return 0;
        }
        if (arg == "-h" || arg == "--help") {
            put(out, usage_text());
            return 0;
        }
    }
    for (const std::string& arg : args) {
        // A lone "-" also starts with a dash and is refused, while an empty argument passes. The
        // first unknown option ends the loop, so later ones are not named.
        if (arg == "--minimized" || !arg.starts_with("-")) continue;
        put(err, fmt::format("plenwarth: unknown option {}\n\n{}", arg, usage_text()));
        return 2;
    }
    return std::nullopt;
}

}  // namespace plenwarth::shell
