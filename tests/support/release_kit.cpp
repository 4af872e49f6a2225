/*
 * Makes a fresh Ed25519 key pair per ReleaseKey and signs package facts with it, so a test can
 * produce a release entry together with the public key that verifies it. release hashes the bytes
 * and passes the facts to sign, which lets the station's own package_signed_text build the text,
 * so the test side keeps no second copy of that format. The private key is held in memory and goes
 * with the object.
 */
#include "support/release_kit.hpp"

#include <openssl/evp.h>

#include <stdexcept>

#include "base/base64.hpp"
#include "base/crypto.hpp"
#include "upgrade/package_signature.hpp"

namespace plenwarth::test {

struct ReleaseKey::Impl {
    // Stays null until key generation succeeds; EVP_PKEY_free accepts null.
    EVP_PKEY* key = nullptr;
    ~Impl() { EVP_PKEY_free(key); }
};

ReleaseKey::ReleaseKey() : impl_(std::make_unique<Impl>()) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    const bool ok = ctx && EVP_PKEY_keygen_init(ctx) == 1 && EVP_PKEY_keygen(ctx, &impl_->key) == 1;
    EVP_PKEY_CTX_free(ctx);
    if (!ok) throw std::runtime_error("Ed25519 key generation failed");
}

ReleaseKey::~ReleaseKey() = default;

std::string ReleaseKey::public_b64() const {
    std::string raw(32, '\0');
    std::size_t len = raw.size();
    EVP_PKEY_get_raw_public_key(impl_->key, reinterpret_cast<unsigned char*>(raw.data()), &len);
    return base64_encode(raw);
}

std::string ReleaseKey::sign(std::string_view version, std::string_view platform,
                             std::string_view sha256_hex, std::uint64_t size) const {
    const std::string text = upgrade::package_signed_text(version, platform, sha256_hex, size);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    std::string sig(64, '\0');
    std::size_t len = sig.size();
    // The null digest is required for Ed25519, which signs the whole message in a single call.
    const bool ok =
        ctx && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, impl_->key) == 1 &&
        EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                       reinterpret_cast<const unsigned char*>(text.data()), text.size()) == 1;
    EVP_MD_CTX_free(ctx);
    if (!ok) throw std::runtime_error("Ed25519 signing failed");
    return base64_encode(sig);
}

upgrade::ReleaseUpdate ReleaseKey::release(std::string_view version, std::string_view platform,
                                           const std::string& bytes, std::string url) const {
    upgrade::ReleaseUpdate r;
    r.version = std::string(version);
    r.url = std::move(url);
    r.sha256 = sha256_hex(bytes);
    r.size = bytes.size();
    r.signature = sign(version, platform, r.sha256, r.size);
    return r;
}

}  // namespace plenwarth::test
