// A downloaded package proved from its file: size, digest read back from
// disk and the signature over the release's facts, with a throw-away key.
#include "upgrade/package_check.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "support/core/temp_dir.hpp"
#include "support/release/release_kit.hpp"

namespace plenwarth::upgrade {
namespace {

constexpr const char* kPlatform = "linux-x86_64";

// The pattern starts 7, 138, 18 and repeats every 251 bytes. As 65536 is no multiple of 251, each
// 64 KiB piece starts at another point of the pattern, so a piece read twice or left out would
// change the digest.
std::string package_bytes(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + 7) % 251);
    return s;
}

// First the untouched file must pass, so that each later refusal can be put down to the one thing
// its case changes.
TEST(PackageCheck, OnlyTheSignedBytesOfThisReleasePass) {
    test::TempDir dir;
    test::ReleaseKey key, other;
    // More than one read piece, not a multiple of it.
    const std::string bytes = package_bytes((std::size_t{1} << 16) * 3 + 17);
    const ReleaseUpdate good = key.release("0.2.33", kPlatform, bytes, "https://x/p.tar.gz");
    const auto file = dir.path() / "p.tar.gz";
    // The stream is a temporary that closes at the end of the statement, so the bytes are in the
    // file before the check opens it. Truncation keeps the tail of a longer earlier case from
    // staying behind.
    const auto write = [&](const std::string& b) {
        std::ofstream(file, std::ios::binary | std::ios::trunc) << b;
    };

    write(bytes);
    EXPECT_EQ(file_sha256_hex(file), good.sha256);
    EXPECT_TRUE(verify_package_file(file, good, kPlatform, key.public_b64()));

    std::string flipped = bytes;
    // Offset 70000 lies beyond the first 65536 bytes, so a digest over the first piece only would
    // miss the change. The size stays the same, which leaves the digest to catch it.
    flipped[70000] ^= 1;
    const std::string n = std::to_string(bytes.size());
    struct Case {
        const char* name;
        std::string on_disk;
        std::function<void(ReleaseUpdate&)> change;  // the release as the manifest says
        std::string pubkey;
        std::string error;
    };
    // The expected texts also fix the order of the checks. A cut or lengthened file has a wrong
    // digest too, yet the size is what gets reported. The signature cases use the right bytes, so
    // size and digest pass and the signature decides.
    const std::vector<Case> cases = {
        {"changed on disk", flipped, [](ReleaseUpdate&) {}, key.public_b64(),
         "package digest mismatch"},
        {"shorter than announced", bytes.substr(0, 100), [](ReleaseUpdate&) {}, key.public_b64(),
         "download truncated: 100 of " + n + " bytes"},
        {"longer than announced", bytes + "x", [](ReleaseUpdate&) {}, key.public_b64(),
         "download larger than " + n + " bytes"},
        {"signed with another key", bytes, [](ReleaseUpdate&) {}, other.public_b64(),
         "signature verification failed"},
        {"an old signed package offered as newer", bytes,
         [&](ReleaseUpdate& r) { r.signature = key.sign("0.2.31", kPlatform, r.sha256, r.size); },
         key.public_b64(), "signature verification failed"},
        {"signed for another platform", bytes,
         [&](ReleaseUpdate& r) {
             // Made with the right key over the right digest and size, so the platform name is the
             // only difference from what the check expects.
             r.signature = key.sign(r.version, "linux-aarch64", r.sha256, r.size);
         },
         key.public_b64(), "signature verification failed"},
        {"no key in this build", bytes, [](ReleaseUpdate&) {}, "", "signature verification failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write(c.on_disk);
        // A fresh copy for each case keeps one case's changed signature out of the next.
        ReleaseUpdate r = good;
        c.change(r);
        const auto checked = verify_package_file(file, r, kPlatform, c.pubkey);
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error(), c.error);
    }

    std::filesystem::remove(file);
    const auto missing = verify_package_file(file, good, kPlatform, key.public_b64());
    ASSERT_FALSE(missing);
    // A missing file has no error of its own here: it counts as 0 bytes and is reported as cut
    // short. file_sha256_hex, asked directly, does fail.
    EXPECT_EQ(missing.error(), "download truncated: 0 of " + n + " bytes");
    EXPECT_FALSE(file_sha256_hex(file));
}

}  // namespace
}  // namespace plenwarth::upgrade
