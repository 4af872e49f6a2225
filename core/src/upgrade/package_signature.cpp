/*
 * Rebuilds the signed text from a package's facts and checks an Ed25519 signature over it with
 * OpenSSL. Each way to fail returns the same text, so a caller cannot tell a malformed key from a
 * signature that does not match.
 */
#include "upgrade/package_signature.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <memory>

#include "base/base64.hpp"

namespace plenwarth::upgrade {

namespace {

constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kSignatureBytes = 64;
constexpr std::string_view kFailed = "signature verification failed";

}  // namespace

std::string package_signed_text(std::string_view version, std::string_view platform,
                                std::string_view sha256_hex, std::uint64_t size) {
    // The final newline is signed too. Changing the tag, the field order or a separator makes
    // signatures over the present layout fail.
    return fmt::format("plenwarth-package-v1\n{}\n{}\n{}\n{}\n", version, platform, sha256_hex,
                       size);
}

Status verify_package_signature(std::string_view pubkey_b64, std::string_view signature_b64,
                                std::string_view version, std::string_view platform,
                                std::string_view sha256_hex, std::uint64_t size) {
    const auto key = base64_decode(pubkey_b64);
    const auto sig = base64_decode(signature_b64);
    if (!key || key->size() != kKeyBytes || !sig || sig->size() != kSignatureBytes)
        return fail(std::string(kFailed));
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                    reinterpret_cast<const unsigned char*>(key->data()),
                                    key->size()),
        &EVP_PKEY_free);
    if (!pkey) return fail(std::string(kFailed));
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // Ed25519 does its own hashing, so no digest type is named, and the message must go in whole
    // through the single EVP_DigestVerify() call below.
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
        return fail(std::string(kFailed));
    const std::string text = package_signed_text(version, platform, sha256_hex, size);
    // Only 1 means a match. A mismatch gives 0 and other errors may be negative, so a test for
    // non-zero would accept an error.
    if (EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig->data()),
                         sig->size(), reinterpret_cast<const unsigned char*>(text.data()),
                         text.size()) != 1)
        return fail(std::string(kFailed));
    return {};
}

}  // namespace plenwarth::upgrade
