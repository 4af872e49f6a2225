#pragma once
// Ed25519 device keys for tests, in the layouts a station may be handed.
//
//   auto key = test::DeviceKey::generate();
//   cfg.edge_console.device_private_key = key.v2_base64();
#include <string>
#include <string_view>

namespace plenwarth::test {

struct DeviceKey {
    std::string private_raw;  // 32 bytes
    std::string public_raw;   // 32 bytes

    // A fresh key pair from OpenSSL.
    static DeviceKey generate();

    // The PKCS#8 version 2 document of a private and a public key:
    // 30 51 02 01 01 30 05 06 03 2b 65 70 04 22 04 20 <private> 81 21 00 <public>.
    static std::string v2_document(std::string_view private_raw, std::string_view public_raw);

    // Base64 of v2_document of this pair.
    std::string v2_base64() const;
    // Base64 of the version 1 document OpenSSL writes for the key (what
    // `openssl genpkey -algorithm ed25519` gives: no public key).
    std::string v1_base64() const;
    // The Base64 signature of `message` (the expected one: Ed25519 is
    // deterministic).
    std::string sign_base64(std::string_view message) const;
};

// Whether `signature` (64 raw bytes) is the Ed25519 signature of `message`
// by `public_raw`, checked with EVP_DigestVerify.
bool ed25519_verify(std::string_view public_raw, std::string_view message,
                    std::string_view signature);

}  // namespace plenwarth::test
