/*
 * Wraps OpenSSL's digests, random source and constant-time comparison, and builds and checks UUID
 * texts on top. One-shot digests go through EVP_Digest, while the Sha256 class owns a context that
 * takes data in pieces: any number of update calls, then one finish. The random helpers all draw
 * through secure_random. A digest that cannot be set up or a failing random source ends the
 * process with a line on stderr, so no caller goes on with a zeroed digest or key.
 */
#include "base/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>

#include "base/hex.hpp"

namespace plenwarth {

Sha256Digest sha256(std::span<const std::uint8_t> data) {
    Sha256Digest out{};
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr) != 1) {
        std::fputs("plenwarth: SHA-256 unavailable\n", stderr);
        std::abort();
    }
    return out;
}

Sha256Digest sha256(std::string_view data) {
    return sha256(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

std::string sha256_hex(std::string_view data) { return hex_encode(sha256(data)); }

Sha1Digest sha1(std::string_view data) {
    Sha1Digest out{};
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha1(), nullptr) != 1) {
        std::fputs("plenwarth: SHA-1 unavailable\n", stderr);
        std::abort();
    }
    return out;
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_ || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr) != 1) {
        std::fputs("plenwarth: SHA-256 unavailable\n", stderr);
        std::abort();
    }
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256::update(std::string_view data) {
    EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size());
}

// Closes the computation; OpenSSL allows no further update on the context without a new
// initialisation, which this class does not offer.
Sha256Digest Sha256::finish() {
    Sha256Digest out{};
    unsigned int len = 0;
    EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out.data(), &len);
    return out;
}

void secure_random(std::span<std::uint8_t> out) {
    if (out.empty()) return;
    if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
        std::fputs("plenwarth: secure random source failed\n", stderr);
        std::abort();
    }
}

std::vector<std::uint8_t> secure_random_bytes(std::size_t n) {
    std::vector<std::uint8_t> out(n);
    secure_random(out);
    return out;
}

std::uint32_t secure_random_u32() {
    std::array<std::uint8_t, 4> b{};
    secure_random(b);
    // The first byte is the highest: 01 02 03 04 gives 0x01020304. Each byte is widened before its
    // shift, as shifting a promoted int by 24 could reach the sign bit.
    return std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3];
}

std::uint64_t secure_random_u64() {
    return std::uint64_t{secure_random_u32()} << 32 | secure_random_u32();
}

bool constant_time_equal(std::string_view a, std::string_view b) {
    // Different lengths return at once, so the time may reveal the length but not where the bytes
    // differ.
    if (a.size() != b.size()) return false;
    if (a.empty()) return true;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string uuid_v4() {
    std::array<std::uint8_t, 16> b{};
    secure_random(b);
    // The high four bits become the version and the top two bits of b[8] the variant: b[6] = 0xa7
    // turns into 0x47, b[8] = 0xff into 0xbf.
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
    std::string hex = hex_encode(b);
    return hex.substr(0, 8) + '-' + hex.substr(8, 4) + '-' + hex.substr(12, 4) + '-' +
           hex.substr(16, 4) + '-' + hex.substr(20, 12);
}

// Checks the form only, not the version or variant bits, so a text of zeros with hyphens in the
// right places passes.
bool is_uuid_text(std::string_view t) {
    if (t.size() != 36) return false;
    for (std::size_t i = 0; i < t.size(); ++i) {
        char c = t[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
            return false;
        }
    }
    return true;
}

}  // namespace plenwarth
