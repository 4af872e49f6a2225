// The LAN retrieval endpoint on the station's LAN road, inside the test
// namespaces (tests/support/netns/run_in_netns.sh): the listener on all
// interfaces of the station namespace, a client in device namespace A.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/crypto.hpp"
#include "base/process.hpp"
#include "packvideo/pv_standalone/lan_retrieval.hpp"
#include "packvideo/pv_standalone/retrieval_copies.hpp"
#include "support/core/stand_in.hpp"
#include "support/core/temp_dir.hpp"
#include "support/netns/netns.hpp"

namespace plenwarth::pv_standalone {
namespace {

using namespace std::chrono_literals;

// Serves a 3 MiB clip over HTTP from the station side and fetches it twice with a Python script
// run inside device namespace A. The copy's file and its saved record must exist before the server
// starts here, and the script prints one line of status, content type, body size and body SHA-256,
// which each expectation compares whole. The first fetch carries the token whose hash was saved,
// the second a token of 64 zeros, which must get a 401.
TEST(LanRetrievalNs, ADeviceOnTheLanFetchesTheCopyWithItsToken) {
    PLENWARTH_REQUIRE_NETNS();
    test::TempDir dir;
    std::filesystem::create_directories(copies_dir(dir.path()));
    std::string clip(3u << 20, '\0');
    for (std::size_t i = 0; i < clip.size(); ++i) clip[i] = static_cast<char>(i * 31 + 7);
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before anything reads it.
    std::ofstream(copies_dir(dir.path()) / "job-7.mp4", std::ios::binary) << clip;
    const std::string token = generate_lan_access_token();
    const auto now =
        std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    ASSERT_TRUE(save_copies(dir.path(), {RetrievalCopy{.job_id = "job-7",
                                                       .segment_local_id = "seg",
                                                       .file_name = "job-7.mp4",
                                                       .sha256 = sha256_hex(clip),
                                                       .request_token_hash = sha256_hex(token),
                                                       .expires_at = now + 1h,
                                                       .created_at = now}}));
    LanRetrievalOptions opts;
    opts.data_dir = dir.path();
    // Port 0 lets the kernel choose a free port; wait_bound() then gives the one to put in the
    // URL.
    opts.port = 0;
    auto server = serve_lan_retrieval(opts);
    const auto port = server->wait_bound();
    ASSERT_TRUE(port);

    const std::string url = std::string("http://") + test::netns::kStationA + ":" +
                            std::to_string(*port) + "/retrieval/job-7";
    auto fetch = [&](const std::string& with) {
        ProcessOptions p;
        p.argv = test::netns::in_device(
            'A',
            {"/usr/bin/python3", (test::support_dir() / "video/lan_fetch.py").string(), url, with});
        p.timeout = 30s;
        auto r = run_process(p);
        // EXPECT, since ASSERT cannot be used in a lambda that returns a value; a failed run gives
        // an empty string, which fails the comparison too.
        EXPECT_TRUE(r && r->success()) << (r ? r->err : r.error());
        return r ? r->out : std::string();
    };
    EXPECT_EQ(fetch(token),
              "200 video/mp4 " + std::to_string(clip.size()) + " " + sha256_hex(clip) + "\n");
    // The body is the 21 characters of "invalid request token".
    EXPECT_EQ(fetch(std::string(64, '0')),
              "401 text/plain 21 " + sha256_hex("invalid request token") + "\n");
}

}  // namespace
}  // namespace plenwarth::pv_standalone
