// The station's install side over the updater service, against a loopback
// release server with packages signed by the test build's key.
#include "updater/service_install.hpp"

#include <gtest/gtest.h>

#include "config/paths.hpp"
#include "fakecloud/fake_cloud.hpp"
#include "support/core/sandbox.hpp"
#include "support/core/temp_dir.hpp"
#include "support/release/release_kit.hpp"

namespace plenwarth::updater {
namespace {

namespace fs = std::filesystem;

// The mutex guards progress, so emit may come from another thread than the test's. A test that
// reads the list takes the same lock.
struct CountingApp : UpdaterApp {
    std::mutex mutex;
    std::vector<std::uint64_t> progress;  // "downloadedBytes" of each update-progress
    Status emit(std::string_view event, const nlohmann::ordered_json& payload) override {
        std::lock_guard lock(mutex);
        if (event == "update-progress") progress.push_back(payload["downloadedBytes"]);
        return {};
    }
    std::string restart_into(const fs::path&) override { return "not here"; }
};

class ServiceInstallTest : public test::SandboxTest {
protected:
    // Runs after the service and the install side below are built, so these tests count on the
    // download address being read at the check and not at construction. The variable is optional
    // because its value comes from the running server.
    ServiceInstallTest() { base_.emplace("PLENWARTH_DOWNLOAD_BASE", cloud_.base_url()); }

    // Offers `version`; the package's size.
    std::size_t publish(const std::string& version) {
        const std::string bytes = test::release_package({.version = version});
        // The same path serves the object and goes into the signed release entry, so the manifest
        // points at what was uploaded. Publishing again overwrites latest.json, and the last
        // version is the one offered.
        const std::string path = "/pkg/" + version + ".tar.gz";
        cloud_.put_object(path, bytes, "application/gzip");
        const auto release = test::ReleaseKey::build_key().release(version, upgrade::platform_key(),
                                                                   bytes, cloud_.base_url() + path);
        cloud_.put_object("/downloads/plenwarth/latest.json",
                          test::manifest_json(release, upgrade::platform_key()),
                          "application/json");
        return bytes.size();
    }

    // Set ahead of the server and the service, so that TLS clients created later accept the fake
    // cloud's certificate.
    test::ScopedEnv ca_{"SSL_CERT_FILE", test::FakeCloud::ca_file().string()};
    test::FakeCloud cloud_;
    std::optional<test::ScopedEnv> base_;
    std::shared_ptr<CountingApp> app_ = std::make_shared<CountingApp>();
    std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
    std::shared_ptr<UpdaterService> service_ =
        std::make_shared<UpdaterService>(app_, nullptr, clock_, upgrade::UpdateSettings{});
    std::shared_ptr<InstallSide> install_ = make_service_install(service_);
};

// The remote upgrade counts the chunks itself into the snapshot it set: the
// install side's download hands them over once, and counts none of its own.
TEST_F(ServiceInstallTest, TheCheckFindsTheReleaseAndTheDownloadCountsEachChunkOnce) {
    const std::size_t size = publish("0.2.33");
    auto checked = install_->do_check();
    ASSERT_TRUE(checked) << checked.error();
    // Two layers: the outer value says the check itself worked, the inner one that it found a
    // release.
    ASSERT_TRUE(*checked);
    EXPECT_EQ((*checked)->version, "0.2.33");
    ASSERT_TRUE(service_->last_check.get());
    EXPECT_EQ(service_->last_check.get()->version, "0.2.33");

    // Taking the next generation marks this as the newest attempt, and the snapshot is stored
    // under that number.
    const std::uint64_t generation = ++service_->install_generation;
    // The snapshot must exist before the first chunk, because on_download_progress adds to it and
    // has nothing to count into without one.
    service_->set_pending_snapshot({.version = "0.2.33", .phase = "downloading"}, generation);
    std::uint64_t handed = 0;
    std::optional<std::uint64_t> total;
    auto package =
        install_->download(**checked, [&](std::uint64_t chunk, std::optional<std::uint64_t> t) {
            handed += chunk;
            total = t;
            // This is the one place that counts. If the install side counted as well, a package of
            // 1000 bytes would end at 2000 in the snapshot.
            service_->on_download_progress("0.2.33", chunk, t);
        });
    ASSERT_TRUE(package) << package.error();
    EXPECT_EQ(handed, size);
    EXPECT_EQ(total, size);
    EXPECT_EQ(package->version, "0.2.33");
    EXPECT_EQ(fs::file_size(package->package), size);
    ASSERT_TRUE(service_->pending_snapshot());
    EXPECT_EQ(service_->pending_snapshot()->downloaded_bytes, size);
    std::lock_guard lock(app_->mutex);
    ASSERT_FALSE(app_->progress.empty());
    EXPECT_EQ(app_->progress.back(), size);
}

TEST_F(ServiceInstallTest, AMissingPackageIsTheDownloadsErrorAndNothingIsHeld) {
    publish("0.2.33");
    auto checked = install_->do_check();
    ASSERT_TRUE(checked && *checked);
    // Only the package goes; the manifest was already read, so the failure falls in the download
    // and not in the check.
    cloud_.remove_object("/pkg/0.2.33.tar.gz");
    auto package = install_->download(**checked, {});
    ASSERT_FALSE(package);
    EXPECT_EQ(package.error(), "Download request failed with status: 404");
    // After the failure neither a progress snapshot nor a package file may remain, or a later step
    // could take the attempt for a live one.
    EXPECT_FALSE(service_->pending_snapshot());
    EXPECT_FALSE(fs::exists(config_dir() / "updates" / "plenwarth-0.2.33.tar.gz"));
}

}  // namespace
}  // namespace plenwarth::updater
