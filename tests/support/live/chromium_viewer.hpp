#pragma once
// How tests start Chromium headless as a WebRTC viewer on loopback: its own
// profile directory, loopback candidates allowed, real addresses instead of
// ".local" names, no background traffic, autoplay without a gesture.
// Start it with Child::spawn (its process group is killed at the end).
#include <filesystem>
#include <string>
#include <vector>

namespace plenwarth::test {

inline std::vector<std::string> chromium_viewer_argv(const std::filesystem::path& profile,
                                                     std::string url) {
    return {"chromium",
            "--headless=new",
            "--no-sandbox",
            "--disable-gpu",
            "--user-data-dir=" + profile.string(),
            "--allow-loopback-in-peer-connection",
            "--disable-features=WebRtcHideLocalIpsWithMdns",
            "--disable-background-networking",
            "--no-first-run",
            "--autoplay-policy=no-user-gesture-required",
            std::move(url)};
}

}  // namespace plenwarth::test
