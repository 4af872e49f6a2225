/*
 * Turns a page path into bytes and a MIME type, from a folder on disk or from the embedded bundle.
 * The path is decoded, split and checked first, and the lookup uses the rejoined segments, so both
 * sources get the same normalised name. A failed load ends in one "not found" error that carries
 * the path as it was asked for.
 */
#include "shell/ui_assets.hpp"

#include <cstdlib>
#include <vector>

#include "base/atomic_file.hpp"
#include "base/url_parts.hpp"
#include "shell/ui_embedded.hpp"

namespace plenwarth::shell {
namespace {

std::string mime_for(std::string_view path) {
    struct Row {
        std::string_view suffix, mime;
    };
    static constexpr Row kRows[] = {
        {".html", "text/html"},    {".js", "text/javascript"},    {".mjs", "text/javascript"},
        {".css", "text/css"},      {".json", "application/json"}, {".png", "image/png"},
        {".svg", "image/svg+xml"}, {".ico", "image/x-icon"},      {".woff2", "font/woff2"},
        {".txt", "text/plain"},    {".wasm", "application/wasm"}, {".jpg", "image/jpeg"},
    };
    // Each suffix starts with its only dot, so no row can shadow another and their order is free.
    // The match is case-sensitive: "a.PNG" falls through to the default.
    for (const auto& row : kRows)
        if (path.ends_with(row.suffix)) return std::string(row.mime);
    return "application/octet-stream";
}

// The path's segments when every one stays inside the root.
std::optional<std::vector<std::string>> safe_segments(std::string_view raw) {
    // Decoding comes before the checks, so "%2e%2e/x" is split as "../x" and refused.
    auto decoded = percent_decode(raw);
    if (!decoded || decoded->find('\0') != std::string::npos) return std::nullopt;
    std::string path = *decoded;
    if (path.empty() || path.back() == '/') path += "index.html";
    std::vector<std::string> segments;
    std::size_t start = 0;
    while (start <= path.size()) {
        // For the last segment find gives npos, which min turns into the path's length; start then
        // passes the end and the loop stops. "a//b/./c" yields a, b, c.
        const auto end = std::min(path.find('/', start), path.size());
        std::string seg = path.substr(start, end - start);
        if (seg == ".." || seg.find('\\') != std::string::npos) return std::nullopt;
        if (!seg.empty() && seg != ".") segments.push_back(std::move(seg));
        start = end + 1;
    }
    // A path such as "." leaves no segment and is refused; it does not mean index.html.
    if (segments.empty()) return std::nullopt;
    return segments;
}

std::expected<std::string, std::string> read_folder_file(const std::filesystem::path& p) {
    std::error_code ec;
    // The error_code overload reports a failed lookup as false instead of throwing.
    if (!std::filesystem::is_regular_file(p, ec)) return std::unexpected("not found");
    auto bytes = read_file(p);
    if (!bytes) return std::unexpected("not found");
    return std::move(*bytes);
}

std::expected<std::string, std::string> read_resource(const std::string& path) {
    auto bytes = embedded_ui_file(path);
    if (!bytes) return std::unexpected("not found");
    return std::string(*bytes);
}

}  // namespace

UiSource UiSource::from_env() {
    UiSource source;
    if (const char* dir = std::getenv("PLENWARTH_UI_DIR"); dir && *dir) source.dir = dir;
    return source;
}

std::expected<UiAsset, std::string> load_ui_asset(const UiSource& source, std::string_view path) {
    const auto not_found = [&] { return std::unexpected("not found: " + std::string(path)); };
    auto segments = safe_segments(path);
    if (!segments) return not_found();
    std::string joined;
    for (const auto& seg : *segments) joined += "/" + seg;
    // The leading slash is cut for the folder, because appending an absolute path would replace
    // the folder itself. "js/a.js" is read as js/a.js under the folder, or as "/app/js/a.js" in
    // the bundle.
    auto bytes = source.dir ? read_folder_file(*source.dir / joined.substr(1))
                            : read_resource("/app" + joined);
    if (!bytes) return not_found();
    return UiAsset{std::move(*bytes), mime_for(joined)};
}

std::string embedded_tray_png() {
    // A missing image gives an empty string, not an error.
    auto bytes = read_resource("/app/tray-icon.png");
    return bytes ? std::move(*bytes) : std::string();
}

bool test_automation_requested() {
    const char* value = std::getenv("PLENWARTH_TEST_AUTOMATION");
    return value && std::string_view(value) == "1";
}

void drop_inspector_server_unless_testing() {
    if (test_automation_requested()) return;
    ::unsetenv("WEBKIT_INSPECTOR_SERVER");
    ::unsetenv("WEBKIT_INSPECTOR_HTTP_SERVER");
}

}  // namespace plenwarth::shell
