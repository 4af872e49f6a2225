/*
 * Feeds bytes to an OpenSSL MAC context and reads the result as one integer. Text and integers
 * pass through bytes() in a fixed layout, so the hash depends on the order of calls but not on the
 * machine's byte order. A null context marks a failed setup: feeding then does nothing and
 * finish() returns 0.
 */
#include "base/siphash.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

namespace plenwarth {

struct SipHash13::Impl {
    EVP_MAC* mac = nullptr;
    EVP_MAC_CTX* ctx = nullptr;
    ~Impl() {
        EVP_MAC_CTX_free(ctx);
        EVP_MAC_free(mac);
    }
};

SipHash13::SipHash13() : impl_(std::make_unique<Impl>()) {
    impl_->mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
    impl_->ctx = impl_->mac ? EVP_MAC_CTX_new(impl_->mac) : nullptr;
    unsigned char key[16] = {};
    // params holds pointers to these, so they must live until the init call has read them.
    unsigned int size = 8, c_rounds = 1, d_rounds = 3;
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_SIZE, &size),
        OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &c_rounds),
        OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &d_rounds),
        OSSL_PARAM_construct_end(),
    };
    // OpenSSL 3's default provider always has SipHash; should it ever be
    // missing, every hash is 0 (stable, merely useless for telling changes).
    if (impl_->ctx && EVP_MAC_init(impl_->ctx, key, sizeof key, params) != 1) {
        EVP_MAC_CTX_free(impl_->ctx);
        // Null also keeps ~Impl from freeing the context a second time.
        impl_->ctx = nullptr;
    }
}

// Defined here because unique_ptr needs the complete Impl to delete it.
SipHash13::~SipHash13() = default;

SipHash13& SipHash13::bytes(std::string_view data) {
    if (impl_->ctx && !data.empty())
        EVP_MAC_update(impl_->ctx, reinterpret_cast<const unsigned char*>(data.data()),
                       data.size());
    return *this;
}

SipHash13& SipHash13::text(std::string_view s) {
    bytes(s);
    // Marks where a piece ends: "ab" then "c" feeds ab FF c FF, while "a" then "bc" feeds a FF bc
    // FF.
    return u8(0xFF);
}

SipHash13& SipHash13::u8(std::uint8_t v) {
    const char c = static_cast<char>(v);
    return bytes(std::string_view(&c, 1));
}

SipHash13& SipHash13::u32(std::uint32_t v) {
    char b[4];
    // Lowest byte first: 9600 (0x2580) gives 80 25 00 00.
    for (int i = 0; i < 4; ++i) b[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    return bytes(std::string_view(b, 4));
}

SipHash13& SipHash13::u64(std::uint64_t v) {
    char b[8];
    for (int i = 0; i < 8; ++i) b[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    return bytes(std::string_view(b, 8));
}

std::uint64_t SipHash13::finish() {
    unsigned char digest[8] = {};
    std::size_t len = 0;
    if (!impl_->ctx || EVP_MAC_final(impl_->ctx, digest, &len, sizeof digest) != 1 || len != 8)
        return 0;
    std::uint64_t out = 0;
    // Starts at the last byte so that digest[0] ends up lowest: 01 02 and six zeros give 0x0201.
    for (int i = 7; i >= 0; --i) out = (out << 8) | digest[i];
    return out;
}

std::uint64_t siphash13(std::string_view data) { return SipHash13().bytes(data).finish(); }

}  // namespace plenwarth
