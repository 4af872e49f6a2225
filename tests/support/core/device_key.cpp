/*
 * Makes Ed25519 key pairs with OpenSSL and keeps them as raw 32-byte strings, from which the
 * PKCS#8 documents and signatures are built on demand. Signing and the version 1 document first
 * turn the raw private key back into an OpenSSL key, while the version 2 document is put together
 * by hand from both halves. OpenSSL objects are freed by unique_ptr deleters, except in the
 * version 1 encoding, which frees its own.
 */
#include "support/core/device_key.hpp"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <stdexcept>

#include "base/base64.hpp"

namespace plenwarth::test {

namespace {

struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
struct CtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

const unsigned char* bytes(std::string_view s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

Pkey private_key(std::string_view raw) {
    Pkey k(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, bytes(raw), raw.size()));
    // OpenSSL gives null when the raw key is not exactly 32 bytes.
    if (!k) throw std::runtime_error("bad Ed25519 private key");
    return k;
}

}  // namespace

DeviceKey DeviceKey::generate() {
    Pkey k(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    if (!k) throw std::runtime_error("Ed25519 key generation failed");
    DeviceKey out;
    out.private_raw.resize(32);
    out.public_raw.resize(32);
    std::size_t n = 32;
    EVP_PKEY_get_raw_private_key(k.get(), reinterpret_cast<unsigned char*>(out.private_raw.data()),
                                 &n);
    // The length is read as the buffer's size and overwritten with the bytes written, so it is set
    // again for the second call.
    n = 32;
    EVP_PKEY_get_raw_public_key(k.get(), reinterpret_cast<unsigned char*>(out.public_raw.data()),
                                &n);
    return out;
}

std::string DeviceKey::v2_document(std::string_view private_raw, std::string_view public_raw) {
    // The lengths are fixed for 32-byte keys: 0x51 is 81, the 14 prefix bytes after it plus 32, 3
    // and 32.
    std::string der("\x30\x51\x02\x01\x01\x30\x05\x06\x03\x2b\x65\x70\x04\x22\x04\x20", 16);
    der.append(private_raw);
    // The explicit length keeps the final zero byte, which a C string append would drop.
    der.append("\x81\x21\x00", 3);
    der.append(public_raw);
    return der;
}

std::string DeviceKey::v2_base64() const {
    return base64_encode(v2_document(private_raw, public_raw));
}

std::string DeviceKey::v1_base64() const {
    Pkey k = private_key(private_raw);
    // Null makes the encoder allocate the buffer, which is then ours to free with OPENSSL_free.
    unsigned char* der = nullptr;
    PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(k.get());
    const int len = i2d_PKCS8_PRIV_KEY_INFO(info, &der);
    PKCS8_PRIV_KEY_INFO_free(info);
    if (len <= 0) throw std::runtime_error("PKCS#8 encoding failed");
    std::string out = base64_encode(std::string_view(reinterpret_cast<char*>(der), len));
    OPENSSL_free(der);
    return out;
}

std::string DeviceKey::sign_base64(std::string_view message) const {
    Pkey k = private_key(private_raw);
    std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
    std::string sig(64, '\0');
    std::size_t n = sig.size();
    // Ed25519 takes no separate digest, hence the null type, and signs the whole message in one
    // call.
    if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, k.get()) != 1 ||
        EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &n, bytes(message),
                       message.size()) != 1)
        throw std::runtime_error("Ed25519 signing failed");
    return base64_encode(sig);
}

bool ed25519_verify(std::string_view public_raw, std::string_view message,
                    std::string_view signature) {
    Pkey k(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes(public_raw),
                                       public_raw.size()));
    // A malformed public key counts as a failed check, not as an exception.
    if (!k) return false;
    std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
    return ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, k.get()) == 1 &&
           EVP_DigestVerify(ctx.get(), bytes(signature), signature.size(), bytes(message),
                            message.size()) == 1;
}

}  // namespace plenwarth::test
