// The package signature: Ed25519 over the package's version, platform,
// digest and size.
#include "upgrade/package_signature.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>

#include "base/base64.hpp"

namespace plenwarth::upgrade {
namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// Makes a fresh Ed25519 pair for each call. The raw pointer has no owner until the returned Key
// takes it. If generation fails it is still null, and unique_ptr does not call its deleter on
// null.
Key new_key() {
    EVP_PKEY* raw = nullptr;
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), &EVP_PKEY_CTX_free);
    EXPECT_EQ(EVP_PKEY_keygen_init(ctx.get()), 1);
    EXPECT_EQ(EVP_PKEY_keygen(ctx.get(), &raw), 1);
    return Key(raw, &EVP_PKEY_free);
}

// Gives the bare 32 bytes of the public key in Base64, without any DER wrapping. The length goes
// in as the room in the buffer and comes back as the bytes written.
std::string public_b64(EVP_PKEY* key) {
    std::string raw(32, '\0');
    std::size_t len = raw.size();
    EXPECT_EQ(EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(raw.data()), &len),
              1);
    return base64_encode(raw);
}

// Ed25519 hashes inside the signature scheme, so the digest argument is null and the text is
// signed in one call instead of by updates. The result has a fixed 64 bytes.
std::string sign_b64(EVP_PKEY* key, const std::string& text) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    EXPECT_EQ(EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key), 1);
    std::string sig(64, '\0');
    std::size_t len = sig.size();
    EXPECT_EQ(EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                             reinterpret_cast<const unsigned char*>(text.data()), text.size()),
              1);
    return base64_encode(sig);
}

TEST(PackageSignature, CoversVersionPlatformDigestAndSize) {
    const std::string digest(64, 'a');
    // Pins the signed text byte for byte: a leading tag, then version, platform, digest and the
    // size in decimal, each ended by a newline, the last one too. Any change to it would make
    // signatures over the old text fail.
    EXPECT_EQ(package_signed_text("0.2.33", "linux-x86_64", digest, 4096),
              "plenwarth-package-v1\n0.2.33\nlinux-x86_64\n" + digest + "\n4096\n");

    Key key = new_key();
    Key other = new_key();
    const std::string pub = public_b64(key.get());
    const std::string sig =
        sign_b64(key.get(), package_signed_text("0.2.33", "linux-x86_64", digest, 4096));
    EXPECT_TRUE(verify_package_signature(pub, sig, "0.2.33", "linux-x86_64", digest, 4096));

    struct Case {
        const char* name;
        std::string pub, sig, version, platform, digest;
        std::uint64_t size;
    };
    // A well-formed signature over the very same text, so only the key that made it is wrong.
    const std::string other_sig =
        sign_b64(other.get(), package_signed_text("0.2.33", "linux-x86_64", digest, 4096));
    // Every row departs from the accepted call above in one argument. The cut signature is still
    // readable Base64: 64 bytes take 88 characters, and the first 40 decode to 30 bytes, so its
    // length has to be checked after decoding. The short key has 31 bytes instead of 32.
    const Case refused[] = {
        {"older version under the same signature", pub, sig, "0.2.31", "linux-x86_64", digest,
         4096},
        {"another platform", pub, sig, "0.2.33", "linux-aarch64", digest, 4096},
        {"another digest", pub, sig, "0.2.33", "linux-x86_64", std::string(64, 'b'), 4096},
        {"another size", pub, sig, "0.2.33", "linux-x86_64", digest, 4097},
        {"signed with another key", pub, other_sig, "0.2.33", "linux-x86_64", digest, 4096},
        {"signature not Base64", pub, "%%%", "0.2.33", "linux-x86_64", digest, 4096},
        {"signature cut short", pub, sig.substr(0, 40), "0.2.33", "linux-x86_64", digest, 4096},
        {"no key", "", sig, "0.2.33", "linux-x86_64", digest, 4096},
        {"key of the wrong length", base64_encode(std::string(31, 'k')), sig, "0.2.33",
         "linux-x86_64", digest, 4096},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        const Status got =
            verify_package_signature(c.pub, c.sig, c.version, c.platform, c.digest, c.size);
        ASSERT_FALSE(got);
        // Unreadable input and a signature that does not match give the same text, so callers
        // cannot tell the causes apart by it.
        EXPECT_EQ(got.error(), "signature verification failed");
    }
}

}  // namespace
}  // namespace plenwarth::upgrade
