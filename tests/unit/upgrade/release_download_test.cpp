// Fetching release packages from a loopback HTTPS object store: the proved
// file and its progress, every way a transfer or a package can be wrong
// (the file is then gone), and the redirects that are followed.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "base/atomic_file.hpp"
#include "base/crypto.hpp"
#include "fakecloud/fake_cloud.hpp"
#include "support/core/temp_dir.hpp"
#include "support/release/release_kit.hpp"
#include "upgrade/release_updater.hpp"

namespace plenwarth::upgrade {
namespace {

namespace fs = std::filesystem;

// Gives the permission bits alone, or 0 when the path cannot be read, which matches neither mode
// the tests expect.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// Errors end the listing instead of throwing, so a folder that does not exist reads as an empty
// one. Hidden names are listed too, in no particular order.
std::vector<fs::path> files_in(const fs::path& dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        out.push_back(it->path().filename());
    return out;
}

// Each test gets its own HTTPS store, signing key and download folder path. The members build on
// one another, so their order matters: the folder's path needs tmp_, and release() needs the key,
// the bytes and the store's address.
class DownloadTest : public ::testing::Test {
protected:
    test::TempDir tmp_;
    // OpenSSL reads its default CA file from this variable. Pointing it at the fake's CA lets the
    // loopback certificate pass verification for as long as the fixture lives.
    test::ScopedEnv ca_{"SSL_CERT_FILE", test::FakeCloud::ca_file().string()};
    test::FakeCloud cloud_;
    test::ReleaseKey key_;
    // Only a path at this point. The download has to create the folder itself, with the mode
    // checked below.
    const fs::path dir_ = tmp_.path() / "updates";
    const std::string bytes_ = test::release_package({.version = "0.2.33"}) +
                               std::string(300'000, '\0');  // a few pieces on the wire

    // Always signs bytes_, whatever the store serves under the path. A test can therefore serve
    // other bytes and keep an entry that expects the right ones.
    ReleaseUpdate release(const std::string& path) const {
        return key_.release("0.2.33", platform_key(), bytes_, cloud_.base_url() + path);
    }
    void put(const std::string& path, const std::string& bytes) {
        cloud_.put_object(path, bytes, "application/gzip");
    }
};

// Downloads the same package twice, once with an announced length and once chunked. Only the
// totals given to the progress callback may differ.
TEST_F(DownloadTest, AProvedPackageIsKeptWithItsProgressCounted) {
    put("/p/0.2.33.tar.gz", bytes_);
    std::uint64_t seen = 0;
    std::vector<std::optional<std::uint64_t>> announced;
    auto file = download_package(release("/p/0.2.33.tar.gz"), dir_, key_.public_b64(),
                                 [&](std::uint64_t n, std::optional<std::uint64_t> total) {
                                     // The first argument is the size of the new piece, not a
                                     // running count, so the pieces have to add up to the whole
                                     // package.
                                     seen += n;
                                     announced.push_back(total);
                                 });
    ASSERT_TRUE(file) << file.error();
    EXPECT_EQ(*file, dir_ / "plenwarth-0.2.33.tar.gz");
    EXPECT_EQ(read_file(*file), bytes_);
    EXPECT_EQ(seen, bytes_.size());
    // More than one call shows that progress is reported during the transfer and not just at its
    // end.
    ASSERT_GT(announced.size(), 1u);
    for (const auto& a : announced) EXPECT_EQ(a, bytes_.size());
    // Folder and file are open to their owner alone.
    EXPECT_EQ(mode_of(dir_), 0700u);
    EXPECT_EQ(mode_of(*file), 0600u);

    // Chunked, without a length: the same file; the pieces carry no total.
    cloud_.set_fault("GET /p/0.2.33.tar.gz", {.chunked = true});
    announced.clear();
    // The first file is still in place, so this also shows that a finished package can be
    // downloaded over.
    file = download_package(
        release("/p/0.2.33.tar.gz"), dir_, key_.public_b64(),
        [&](std::uint64_t, std::optional<std::uint64_t> total) { announced.push_back(total); });
    ASSERT_TRUE(file) << file.error();
    EXPECT_EQ(read_file(*file), bytes_);
    ASSERT_FALSE(announced.empty());
    EXPECT_EQ(announced.front(), std::nullopt);
}

// Each case breaks one thing, then checks the start of the error text and that the folder holds
// neither a package nor a partial file.
TEST_F(DownloadTest, EveryFailureLeavesNoFileBehind) {
    test::ReleaseKey other;
    const std::string path = "/p/0.2.33.tar.gz";
    std::string tampered = bytes_;
    // The last byte was a zero from the padding. The length stays the same, so the size checks
    // pass and only the digest can tell.
    tampered[tampered.size() - 1] = 'x';
    struct Case {
        const char* name;
        std::string served;  // the object's bytes
        test::Fault fault;
        std::function<void(ReleaseUpdate&)> change;  // of the manifest's entry
        std::string error;                           // the start of the error text
    };
    const std::string size = std::to_string(bytes_.size());
    // An announced length is held against the entry's size. "broken off" raises that size by 100
    // to get past this and fail on the missing bytes, while "announced larger" leaves it and is
    // refused. A chunked answer announces no length, so its limit has to come from counting what
    // arrives.
    const std::vector<Case> cases = {
        {"404", "", {}, {}, "Download request failed with status: 404"},
        {"server error",
         bytes_,
         {.status = 503, .body = "busy"},
         {},
         "Download request failed with status: 503"},
        // The fake announces 100 bytes more than it has, so the entry does too.
        {"broken off",
         bytes_,
         {.truncate_body = true},
         [](ReleaseUpdate& r) { r.size += 100; },
         "download truncated: "},
        {"announced larger",
         bytes_,
         {.truncate_body = true},
         {},
         "download larger than " + size + " bytes"},
        {"shorter than announced",
         bytes_.substr(0, 1000),
         {},
         {},
         "download truncated: 1000 of " + size + " bytes"},
        {"larger than announced",
         bytes_ + "tail",
         {},
         {},
         "download larger than " + size + " bytes"},
        {"larger, chunked",
         bytes_ + "tail",
         {.chunked = true},
         {},
         "download larger than " + size + " bytes"},
        {"tampered", tampered, {}, {}, "package digest mismatch"},
        {"another key",
         bytes_,
         {},
         [&](ReleaseUpdate& r) {
             // A sound signature over the right facts, but by a key other than the one given to
             // the download.
             r.signature = other.sign(r.version, platform_key(), r.sha256, r.size);
         },
         "signature verification failed"},
        {"signed for another version",
         bytes_,
         {},
         [&](ReleaseUpdate& r) {
             // The right key and the right bytes, signed under 0.2.34 while the entry says 0.2.33.
             // This keeps a signature from being moved between versions.
             r.signature = key_.sign("0.2.34", platform_key(), r.sha256, r.size);
         },
         "signature verification failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases share one path, so the fault and the object of the case before are removed
        // first.
        cloud_.clear_faults();
        cloud_.remove_object(path);
        // Empty bytes mean that no object is stored, which is how the 404 case gets its answer.
        if (!c.served.empty()) put(path, c.served);
        cloud_.set_fault("GET " + path, c.fault);
        ReleaseUpdate r = release(path);
        // Most cases leave the entry as it is. Calling an empty std::function would throw, hence
        // the test.
        if (c.change) c.change(r);
        auto file = download_package(r, dir_, key_.public_b64());
        ASSERT_FALSE(file);
        EXPECT_TRUE(file.error().starts_with(c.error)) << file.error();
        EXPECT_TRUE(files_in(dir_).empty());
    }
    // A dropped connection before any byte: the transport's own text.
    cloud_.clear_faults();
    put(path, bytes_);
    cloud_.set_fault("GET " + path, {.drop = true});
    auto file = download_package(release(path), dir_, key_.public_b64());
    // The text comes from the transport, so only the failure itself is checked.
    ASSERT_FALSE(file);
    EXPECT_TRUE(files_in(dir_).empty());
}

// Counts the redirects of a chain and then tries to leave HTTPS through one.
TEST_F(DownloadTest, RedirectsAreFollowedToHttpsOnlyAndAtMostFive) {
    put("/p/0.2.33.tar.gz", bytes_);
    // /hop/N answers a redirect to /hop/N-1, and /hop/0 to the package.
    cloud_.route("GET", "/hop/{n}", [&](const test::FakeRequest&, const test::RouteParams& p) {
        // Hops below the first point to a path alone and hop 0 to a full address, so relative and
        // absolute targets are both followed.
        const int n = std::stoi(p.at("n"));
        test::FakeResponse r{.status = 302, .body = "", .content_type = "text/plain"};
        r.headers.emplace_back("Location", n == 0 ? cloud_.base_url() + "/p/0.2.33.tar.gz"
                                                  : "/hop/" + std::to_string(n - 1));
        return r;
    });
    // Hops 4, 3, 2, 1 and 0 each answer with a redirect, five in all, and the sixth request gets
    // the package. Starting at hop 5 makes it six redirects, one too many.
    auto five = download_package(release("/hop/4"), dir_, key_.public_b64());
    ASSERT_TRUE(five) << five.error();
    EXPECT_EQ(read_file(*five), bytes_);
    // Removed so that the empty folder checked below says something about the refused download
    // alone.
    fs::remove(*five);
    EXPECT_FALSE(download_package(release("/hop/5"), dir_, key_.public_b64()));
    EXPECT_TRUE(files_in(dir_).empty());

    // A plain-http server with the same package: never reached by a redirect.
    test::FakeCloud plain(test::FakeCloud::Options{.tls = false});
    plain.put_object("/p/0.2.33.tar.gz", bytes_, "application/gzip");
    cloud_.route("GET", "/to-plain", [&](const test::FakeRequest&, const test::RouteParams&) {
        test::FakeResponse r{.status = 302, .body = "", .content_type = "text/plain"};
        r.headers.emplace_back("Location", plain.base_url() + "/p/0.2.33.tar.gz");
        return r;
    });
    EXPECT_FALSE(download_package(release("/to-plain"), dir_, key_.public_b64()));
    // The request log shows that the redirect was refused before anything was sent to the plain
    // server.
    EXPECT_TRUE(plain.requests().empty());
    EXPECT_TRUE(files_in(dir_).empty());
}

// An entry's own address may use plain http, unlike the target of a redirect from an HTTPS one,
// but only with a local host.
TEST_F(DownloadTest, PlainHttpOnlyToALocalHost) {
    test::FakeCloud plain(test::FakeCloud::Options{.tls = false});
    plain.put_object("/p/0.2.33.tar.gz", bytes_, "application/gzip");
    ReleaseUpdate r = release("/p/0.2.33.tar.gz");
    // The address is not part of the signed facts, which are version, platform, digest and size.
    // It can be replaced without signing again.
    r.url = plain.base_url() + "/p/0.2.33.tar.gz";
    auto local = download_package(r, dir_, key_.public_b64());
    ASSERT_TRUE(local) << local.error();
    fs::remove(*local);
    // Cuts from the last colon, so the text keeps the colon and goes straight behind a host name.
    const std::string port = plain.base_url().substr(plain.base_url().rfind(':'));
    for (const std::string url : {"http://127.0.0.2" + port + "/p/0.2.33.tar.gz",
                                  "http://user@127.0.0.1" + port + "/p/0.2.33.tar.gz",
                                  "ftp://127.0.0.1" + port + "/p/0.2.33.tar.gz"}) {
        SCOPED_TRACE(url);
        r.url = url;
        auto refused = download_package(r, dir_, key_.public_b64());
        ASSERT_FALSE(refused);
        EXPECT_TRUE(refused.error().starts_with("package address refused")) << refused.error();
        EXPECT_TRUE(files_in(dir_).empty());
    }
    // The one request is that of the accepted download. The refused addresses never led to a
    // connection.
    EXPECT_EQ(plain.requests().size(), 1u);
}

// Plants an older package, a partial file of another version and a file of some other kind. The
// download removes the first two and must leave the third alone.
TEST_F(DownloadTest, OtherVersionsAndBrokenOffTransfersAreRemovedFirst) {
    ASSERT_TRUE(create_dirs(dir_));
    ASSERT_TRUE(write_file_atomic(dir_ / "plenwarth-0.2.31.tar.gz", "old"));
    // Partial files have a leading dot and a random-looking ending, so clearing them has to go by
    // the pattern of the name and not by one fixed name.
    ASSERT_TRUE(write_file_atomic(dir_ / ".plenwarth-0.2.32.tar.gz.part-a1b2c3", "broken off"));
    ASSERT_TRUE(write_file_atomic(dir_ / "notes.txt", "kept"));
    put("/p/0.2.33.tar.gz", bytes_);
    ASSERT_TRUE(download_package(release("/p/0.2.33.tar.gz"), dir_, key_.public_b64()));
    auto names = files_in(dir_);
    // The order of a directory listing is unspecified, so the names are sorted before they are
    // compared.
    std::ranges::sort(names);
    EXPECT_EQ(names, (std::vector<fs::path>{"notes.txt", "plenwarth-0.2.33.tar.gz"}));
}

}  // namespace
}  // namespace plenwarth::upgrade
