// Icon-pack synchronisation against the fake cloud's object store over HTTPS.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "base/crypto.hpp"
#include "bindings/binding_logo.hpp"
#include "fakecloud/fake_cloud.hpp"
#include "support/core/sandbox.hpp"

namespace plenwarth {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using test::FakeCloud;
using test::Fault;

// Begins and ends with a slash, so it can follow cloud.base_url() directly and take an object name
// after it. Stored objects, expected request paths and fault keys are all built from it and must
// agree.
const std::string kPrefix = "/downloads/hub/brand-icons/";

// Only the eight signature bytes are real PNG; the rest is filler. Eight bytes replace eight, so
// the result keeps the asked size as long as size is at least 8.
std::string png(std::size_t size, char fill) {
    std::string b(size, fill);
    b.replace(0, 8, "\x89PNG\r\n\x1a\n");
    return b;
}

class LogoSyncTest : public ::testing::Test {
protected:
    // Members are initialised in the order they are declared: base needs cloud to exist already,
    // and dir needs tmp.
    FakeCloud cloud;
    test::ScopedEnv ca{"SSL_CERT_FILE", FakeCloud::ca_file().string()};
    test::ScopedEnv base{"PLENWARTH_LOGO_PACK_BASE", cloud.base_url() + kPrefix};
    test::TempDir tmp;
    fs::path dir = cache_dir(tmp.path());
    std::string a = png(200, 'a'), b = png(300, 'b');
    // Sits between the delays used below: the 500 ms delay still succeeds within it, the 3 s delay
    // runs into it.
    std::chrono::milliseconds quick = 1500ms;

    // Three hosts share two files, since c.example names a.png again with the same digest. Digests
    // and sizes come from a and b at call time, and the JSON object sorts its keys, so repeated
    // calls give identical text that can be compared byte for byte.
    std::string manifest() {
        json m{{"version", 1},
               {"icons",
                {{"a.example",
                  {{"brand", "acme"},
                   {"file", "a.png"},
                   {"sha256", sha256_hex(a)},
                   {"bytes", a.size()}}},
                 {"b.example",
                  {{"brand", "beta"},
                   {"file", "b.png"},
                   {"sha256", sha256_hex(b)},
                   {"bytes", b.size()}}},
                 {"c.example",
                  {{"brand", "acme"},
                   {"file", "a.png"},
                   {"sha256", sha256_hex(a)},
                   {"bytes", a.size()}}}}}};
        return m.dump();
    }
    void publish() {
        cloud.put_object(kPrefix + "manifest.json", manifest(), "application/json");
        cloud.put_object(kPrefix + "files/a.png", a, "image/png");
        cloud.put_object(kPrefix + "files/b.png", b, "image/png");
    }
    std::vector<std::string> paths() {
        std::vector<std::string> out;
        for (const auto& r : cloud.requests()) out.push_back(r.path);
        return out;
    }
};

TEST_F(LogoSyncTest, DownloadsVerifiesAndSkipsWhatIsInPlace) {
    publish();
    sync_icon_pack(dir, quick);
    EXPECT_FALSE(startup_sync_pending());
    // Three manifest entries lead to two icon requests: a.png is already in place when c.example
    // asks for it.
    EXPECT_EQ(paths(), (std::vector<std::string>{kPrefix + "manifest.json", kPrefix + "files/a.png",
                                                 kPrefix + "files/b.png"}));
    auto reqs = cloud.requests();
    EXPECT_EQ(reqs[0].header("accept"), "application/json");
    EXPECT_EQ(reqs[1].header("accept"), "image/*");
    EXPECT_EQ(reqs[0].header("user-agent"), "Mozilla/5.0 (compatible; Trevolan Plenwarth)");
    EXPECT_EQ(test::read_all(dir / "manifest.json"), manifest());
    EXPECT_EQ(test::read_all(dir / "a.png"), a);
    EXPECT_EQ(pack_state(dir, "https://c.example", system_clock()->now()).kind,
              PackState::Kind::Ready);
    EXPECT_FALSE(fs::exists(dir / "pack.miss"));

    // A second run only fetches the manifest, and an unchanged one is only touched.
    cloud.clear_requests();
    // Ageing the file by 48 hours makes it stale, so the later check that it is no longer stale
    // can pass only if the second run renewed its time.
    auto old_time = fs::last_write_time(dir / "manifest.json") - std::chrono::hours{48};
    fs::last_write_time(dir / "manifest.json", old_time);
    EXPECT_TRUE(manifest_stale(dir, system_clock()->now()));
    sync_icon_pack(dir, quick);
    EXPECT_EQ(paths(), (std::vector<std::string>{kPrefix + "manifest.json"}));
    EXPECT_FALSE(manifest_stale(dir, system_clock()->now()));
    EXPECT_EQ(test::read_all(dir / "manifest.json"), manifest());
}

TEST_F(LogoSyncTest, AFailedIconStopsTheWalkAndLeavesAMissMarker) {
    publish();
    struct Case {
        const char* name;
        std::string fault_key;
        Fault fault;
    };
    // The flag takes no directory and so is not tied to this fixture; an earlier test in the same
    // process may have changed it. Each case is therefore compared with the value found here, not
    // with a fixed one.
    const bool pending = startup_sync_pending();  // a failure changes nothing here
    // The wrong-bytes body has the signature and the 200 bytes of the real icon, so only its
    // digest gives it away. The GIF body is also 200 bytes long (4 + 196), which rules out size as
    // the reason.
    std::vector<Case> cases = {
        {"icon 404", "GET " + kPrefix + "files/a.png", Fault{.status = 404}},
        {"icon with the wrong bytes", "GET " + kPrefix + "files/a.png",
         Fault{.body = png(200, 'z')}},
        {"icon that is not a PNG", "GET " + kPrefix + "files/a.png",
         Fault{.body = "GIF8" + std::string(196, 'a')}},
        {"icon time-out", "GET " + kPrefix + "files/a.png", Fault{.delay = 3s}},
        {"icon connection dropped", "GET " + kPrefix + "files/a.png", Fault{.drop = true}},
        {"manifest not JSON", "GET " + kPrefix + "manifest.json", Fault{.body = "<html>"}},
        {"manifest 500", "GET " + kPrefix + "manifest.json", Fault{.status = 500}},
    };
    for (const auto& c : cases) {
        // Removes the icons and the marker of the case before, so that what is found afterwards
        // comes from this run, which also has to create the directory again.
        fs::remove_all(dir);
        cloud.clear_requests();
        // These faults have no use limit, so one left on a.png would still be active in the
        // manifest cases.
        cloud.clear_faults();
        cloud.set_fault(c.fault_key, c.fault);
        sync_icon_pack(dir, quick);
        EXPECT_TRUE(fs::exists(dir / "pack.miss")) << c.name;
        EXPECT_FALSE(fs::exists(dir / "a.png")) << c.name;
        EXPECT_FALSE(fs::exists(dir / "b.png"))
            << c.name << ": icons after a failure are not attempted";
        // The missing file alone would not show whether b.png was asked for, so the request list
        // is checked too.
        for (const auto& p : paths()) EXPECT_NE(p, kPrefix + "files/b.png") << c.name;
        EXPECT_TRUE(miss_is_fresh(dir, system_clock()->now())) << c.name;
        EXPECT_EQ(startup_sync_pending(), pending) << c.name;
    }
    // A later success removes the marker.
    cloud.clear_faults();
    // The marker of the last case is still there and fresh, yet this call downloads:
    // sync_icon_pack itself is not held back by it.
    sync_icon_pack(dir, quick);
    EXPECT_FALSE(fs::exists(dir / "pack.miss"));
    EXPECT_FALSE(startup_sync_pending());
}

TEST_F(LogoSyncTest, SizeCaps) {
    publish();
    const std::string key = "GET " + kPrefix + "manifest.json";
    std::string padded = manifest();
    // Goes in before the closing brace. The added text is 8 characters in front of the filler and
    // 1 behind it, hence the 9, which brings the total to exactly kManifestCap.
    padded.insert(padded.size() - 1,
                  ",\"pad\":\"" + std::string(kManifestCap - padded.size() - 9, 'p') + "\"");
    ASSERT_EQ(padded.size(), kManifestCap);
    ASSERT_TRUE(parse_manifest(padded));
    struct Case {
        const char* name;
        std::string body;
        bool chunked;
        bool accepted;
    };
    // The cap itself is still accepted. A chunked answer declares no length, so there the limit
    // has to be applied to the bytes as they arrive.
    std::vector<Case> cases = {
        {"exactly the cap", padded, false, true},
        {"exactly the cap, chunked", padded, true, true},
        {"declared length over the cap", padded + " ", false, false},
        {"no declared length, more than the cap", padded + std::string(5000, ' '), true, false},
    };
    for (const auto& c : cases) {
        cloud.set_fault(key, Fault{.body = c.body, .chunked = c.chunked, .times = 1});
        auto got = get_capped(cloud.base_url() + kPrefix + "manifest.json", "application/json",
                              kManifestCap, quick);
        EXPECT_EQ(got.has_value(), c.accepted) << c.name;
        if (got) {
            EXPECT_EQ(*got, c.body) << c.name;
        }
    }
    cloud.put_object(kPrefix + "files/big.png", png(kIconCap + 1, 'x'), "image/png");
    EXPECT_FALSE(
        get_capped(cloud.base_url() + kPrefix + "files/big.png", "image/*", kIconCap, quick));
    EXPECT_FALSE(get_capped(cloud.base_url() + kPrefix + "files/none.png", "image/*", kIconCap,
                            quick));  // 404
}

TEST_F(LogoSyncTest, ASecondSynchronisationReturnsAtOnce) {
    publish();
    // The held answer keeps the first run busy for 500 ms, and stays within its 1500 ms limit so
    // that this run can still succeed.
    cloud.set_fault("GET " + kPrefix + "manifest.json", Fault{.delay = 500ms, .times = 1});
    std::thread first([&] { sync_icon_pack(dir, quick); });
    // Wait (bounded) until the first run has its request in flight.
    for (int i = 0; i < 200 && cloud.requests().empty(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(cloud.requests().size(), 1u);
    sync_icon_pack(dir, quick);
    // Also relies on the manifest still being held back: once it arrives, the first run sends its
    // own icon requests and the count grows.
    EXPECT_EQ(cloud.requests().size(), 1u) << "the second run sent nothing";
    // The files may be checked only after the first run has ended. b.png is the last one it
    // fetches, so finding it shows the walk was completed.
    first.join();
    EXPECT_TRUE(fs::exists(dir / "b.png"));
}

}  // namespace
}  // namespace plenwarth
