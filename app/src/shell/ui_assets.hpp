#pragma once
// The front end's files: compiled into the program, or read from a folder
// named by PLENWARTH_UI_DIR (front-end work and tests).
//
// A page address is plenwarth://app/<path>; `path` here is the part after
// "plenwarth://app/" without query or fragment. "" and a path ending in "/"
// mean its "index.html".
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace plenwarth::shell {

inline constexpr std::string_view kUiScheme = "plenwarth";
inline constexpr std::string_view kUiHost = "app";
inline constexpr std::string_view kUiStartUri = "plenwarth://app/index.html";

struct UiAsset {
    std::string bytes;
    std::string mime;  // "text/html", "image/png", …
};

// Where the files come from: the folder, or the embedded bundle when none.
struct UiSource {
    std::optional<std::filesystem::path> dir;
    // PLENWARTH_UI_DIR when set and not empty.
    static UiSource from_env();
};

// The file at `path`. Fails with "not found: <path>" when there is none,
// and for any path that leaves the root (a ".." segment, an absolute or
// percent-encoded one that decodes outside it).
std::expected<UiAsset, std::string> load_ui_asset(const UiSource& source, std::string_view path);

// The tray image compiled into the program.
std::string embedded_tray_png();

// The test switch: PLENWARTH_TEST_AUTOMATION is exactly "1". Only then may a
// WebDriver session drive the window, and only then does WebKit's remote
// inspector server (WEBKIT_INSPECTOR_SERVER, WEBKIT_INSPECTOR_HTTP_SERVER)
// start at all.
bool test_automation_requested();
// Removes WebKit's remote inspector settings from the environment unless the
// test switch is on. Called first thing at start-up, before any thread starts.
void drop_inspector_server_unless_testing();

}  // namespace plenwarth::shell
