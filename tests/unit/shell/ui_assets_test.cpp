/*
 * Checks how the pages of the window are found and which addresses it may open. A UiSource without
 * a folder serves the files built into the program, and one with a folder serves that folder
 * alone. Both go through load_ui_asset, which gives bytes and a type or an error naming the path.
 * The embedded files are compared with those on disk, and the index page is searched for the order
 * of its scripts.
 */
#include "shell/ui_assets.hpp"

#include <gtest/gtest.h>

#include "base/atomic_file.hpp"
#include "shell/main_window.hpp"
#include "support/core/build_paths.hpp"
#include "support/core/temp_dir.hpp"

namespace plenwarth::shell {
namespace {

using test::TempDir;
using test::write_all;

TEST(UiAssets, EmbeddedPagesAreServedWithTheirType) {
    const UiSource embedded;
    struct Case {
        const char* path;
        const char* mime;
    };
    // The empty path and "./index.html" both lead to index.html, so they must give the same page
    // as its plain name.
    for (const Case& c :
         {Case{"", "text/html"}, Case{"index.html", "text/html"}, Case{"./index.html", "text/html"},
          Case{"i18n/i18n.js", "text/javascript"}, Case{"js/station/logic.js", "text/javascript"},
          Case{"js/frame/helpers.js", "text/javascript"},
          Case{"js/frame/views.js", "text/javascript"}, Case{"js/main.js", "text/javascript"},
          Case{"brand.js", "text/javascript"}, Case{"styles.css", "text/css"},
          Case{"brand.png", "image/png"}, Case{"tray-icon.png", "image/png"}}) {
        auto asset = load_ui_asset(embedded, c.path);
        ASSERT_TRUE(asset) << c.path << ": " << asset.error();
        EXPECT_EQ(asset->mime, c.mime) << c.path;
        EXPECT_FALSE(asset->bytes.empty());
        // Byte for byte the file the build embedded: its generated copy
        // (brand.js, brand.png) or the one in ui/.
        std::string name = c.path;
        // Repeats the path rules by hand, so that the empty path and a leading "./" lead to the
        // right file on disk.
        if (name.empty()) name = "index.html";
        if (name.starts_with("./")) name = name.substr(2);
        const auto generated = test::binary_dir() / "ui-generated" / name;
        const auto source = test::fixtures_dir().parent_path().parent_path() / "ui" / name;
        // A generated copy wins over the one in ui/, as it is the one that was embedded.
        auto on_disk = read_file(std::filesystem::exists(generated) ? generated : source);
        ASSERT_TRUE(on_disk) << name;
        // Compared inside EXPECT_TRUE so that a mismatch prints the two sizes and not the whole
        // contents of both files.
        EXPECT_TRUE(asset->bytes == *on_disk)
            << name << ": " << asset->bytes.size() << " bytes, " << on_disk->size() << " on disk";
    }
    // The page loads its scripts in their order, the start-up last; the frame
    // asks for the start-up mode.
    auto index = load_ui_asset(embedded, "index.html");
    // Gives the position of the first match, so a smaller number means earlier in the page. A
    // missing text gives npos, the largest value, which can't pass as the earlier of two.
    const auto at = [&](const char* s) { return index->bytes.find(s); };
    EXPECT_LT(at("src=\"brand.js\""), at("src=\"i18n/i18n.js\""));
    EXPECT_LT(at("src=\"i18n/i18n.js\""), at("src=\"i18n/zh.js\""));
    EXPECT_LT(at("src=\"i18n/ja.js\""), at("src=\"js/station/logic.js\""));
    EXPECT_LT(at("src=\"js/station/logic.js\""), at("src=\"js/frame/helpers.js\""));
    EXPECT_NE(at("src=\"js/main.js\""), std::string::npos);
    // The first tag for main.js must sit where the last script tag begins, so no other such tag
    // follows it.
    EXPECT_EQ(at("<script src=\"js/main.js\""), index->bytes.rfind("<script src="));
    auto main_js = load_ui_asset(embedded, "js/main.js");
    ASSERT_TRUE(main_js);
    EXPECT_NE(main_js->bytes.find("initStartupGate();"), std::string::npos);
    auto views = load_ui_asset(embedded, "js/frame/views.js");
    ASSERT_TRUE(views);
    EXPECT_NE(views->bytes.find("invoke('cmd_get_startup_mode')"), std::string::npos);
    // A PNG file starts with one non-text byte and then the letters "PNG", hence the offset of 1.
    EXPECT_EQ(embedded_tray_png().substr(1, 3), "PNG");
}

TEST(UiAssets, AFolderReplacesTheBundleAndNothingOutsideItIsServed) {
    TempDir tmp;
    // The root is a subfolder, so that secret.txt can lie just outside it, a real file that a path
    // climbing out would reach.
    const auto root = tmp.path() / "ui";
    std::filesystem::create_directories(root / "js");
    write_all(root / "index.html", "<p>dev</p>");
    write_all(root / "js" / "app.js", "1");
    write_all(tmp.path() / "secret.txt", "secret");
    const UiSource folder{root};

    auto index = load_ui_asset(folder, "");
    ASSERT_TRUE(index) << index.error();
    EXPECT_EQ(index->bytes, "<p>dev</p>");
    auto script = load_ui_asset(folder, "js/app.js");
    ASSERT_TRUE(script) << script.error();
    EXPECT_EQ(script->mime, "text/javascript");

    // Covers climbing out in plain, percent-encoded and backslash form, a folder instead of a
    // file, and bad escapes. tray-icon.png is embedded but not in this folder, so its refusal
    // shows that a folder source doesn't fall back to the bundle.
    for (const char* path : {"../secret.txt", "js/../../secret.txt", "%2e%2e/secret.txt",
                             "%2E%2E%2Fsecret.txt", "js/..%2f..%2fsecret.txt", "..\\secret.txt",
                             "missing.html", "js", "%zz", "%00", "tray-icon.png"}) {
        auto asset = load_ui_asset(folder, path);
        EXPECT_FALSE(asset) << path;
        if (!asset) {
            // The error repeats the path as it was asked for, still encoded.
            EXPECT_EQ(asset.error(), std::string("not found: ") + path);
        }
    }
}

TEST(PageContract, OnlyOwnPagesMayBeOpened) {
    for (const char* uri : {"plenwarth://app/index.html", "plenwarth://app/",
                            "plenwarth://app/a/b?x=1#y", "about:blank"})
        EXPECT_TRUE(navigation_allowed(uri)) << uri;
    // The near misses matter most: another host, the host without its slash, and "app.evil", which
    // merely begins with the right host. Of the about: pages, srcdoc is refused although blank is
    // allowed.
    for (const char* uri :
         {"http://127.0.0.1/", "https://example.invalid/", "file:///etc/passwd",
          "plenwarth://other/index.html", "plenwarth://app", "plenwarth://app.evil/",
          "javascript:alert(1)", "data:text/html,x", "about:srcdoc", ""})
        EXPECT_FALSE(navigation_allowed(uri)) << uri;
}

}  // namespace
}  // namespace plenwarth::shell
