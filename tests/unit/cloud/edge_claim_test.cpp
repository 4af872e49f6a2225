// Device signing: which key texts sign (and that the signature verifies),
// the base address, and the signed string.
#include "cloud/edge_claim.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "base/base64.hpp"
#include "config/api_base.hpp"
#include "config/brand_domains.hpp"
#include "support/core/device_key.hpp"

namespace plenwarth::edge_claim {
namespace {

// These tests pin how a hub configuration turns into a signature and a base address. A
// configuration holding a key text goes to device_sign, which gives a Base64 signature for an
// accepted key and nothing for a refused one. claim_base takes the configured address when it
// passes the checks and otherwise the derived default. The signed string is checked on its own,
// because one changed byte in it gives another signature. Keys are generated afresh in each test,
// so no expectation depends on fixed key bytes.
HubConfig with_key(std::optional<std::string> key) {
    HubConfig cfg;
    cfg.edge_console.device_private_key = std::move(key);
    return cfg;
}

TEST(DeviceSign, AV2DocumentSignsAndTheSignatureVerifies) {
    const auto key = test::DeviceKey::generate();
    // The layout is 16 header bytes, 32 private, 3 for the bit string header and 32 public: 83.
    // The byte offsets edited in the tests below rely on it.
    ASSERT_EQ(base64_decode(key.v2_base64())->size(), 83u);
    const std::string message = "vision-nvr-job-result\nrow1\n1700000000000";
    // 21 + 1 + 4 + 1 + 13 = 40, so each \n counts as one real line feed.
    ASSERT_EQ(message.size(), 40u);
    const auto sig = device_sign(with_key(key.v2_base64()), message);
    ASSERT_TRUE(sig);
    // An Ed25519 signature has 64 bytes, and Base64 turns these into 22 groups of four characters,
    // 88 in all.
    EXPECT_EQ(sig->size(), 88u);
    // Ed25519 is deterministic, so two signers with the same key and message must agree byte for
    // byte.
    EXPECT_EQ(*sig, key.sign_base64(message));
    EXPECT_TRUE(test::ed25519_verify(key.public_raw, message, *base64_decode(*sig)));
    EXPECT_FALSE(test::ed25519_verify(key.public_raw, message + "x", *base64_decode(*sig)));
}

TEST(DeviceSign, RefusedKeysSignNothing) {
    const auto key = test::DeviceKey::generate();
    const auto other = test::DeviceKey::generate();
    const std::string good = key.v2_base64();
    const std::string der = test::DeviceKey::v2_document(key.private_raw, key.public_raw);
    auto b64 = [](std::string bytes) { return base64_encode(bytes); };
    // Works on a copy of der, so each refused case differs from a good document in just the one
    // byte named.
    auto edited = [&](std::size_t at, char byte) {
        std::string d = der;
        d[at] = byte;
        return b64(d);
    };
    struct Case {
        const char* why;
        std::optional<std::string> text;
    };
    // Each text is one step away from an accepted key, so a refusal points to a single rule. In
    // the short key case the lengths are adjusted to fit the 31-byte key (0x50 = 80 bytes after
    // the first two, 82 in all), which leaves the key size as the reason.
    const std::vector<Case> cases = {
        {"absent", std::nullopt},
        {"empty", ""},
        {"version 1 document (OpenSSL's own)", key.v1_base64()},
        {"public half of another key",
         b64(test::DeviceKey::v2_document(key.private_raw, other.public_raw))},
        {"line break inside", good.substr(0, 40) + "\n" + good.substr(40)},
        {"trailing line break", good + "\n"},
        {"padding cut", good.substr(0, good.find('='))},
        {"surrounding blanks", " " + good + " "},
        {"url-safe alphabet",
         [&] {
             std::string t = good;
             for (char& c : t) c = c == '+' ? '-' : c == '/' ? '_' : c;
             // A random key may hold neither + nor /, and the swap would then leave a good key;
             // the added - keeps the case outside the standard alphabet.
             return t == good ? t + "-" : t;
         }()},
        {"version 0 with a public key", edited(4, 0x00)},
        {"another algorithm", edited(11, 0x71)},
        {"long-form length", b64("\x30\x81\x51" + der.substr(2))},
        {"one byte more", b64(der + std::string(1, '\0'))},
        {"one byte less", b64(der.substr(0, der.size() - 1))},
        {"bit string with unused bits", edited(50, 0x01)},
        {"short private key",
         b64(std::string("\x30\x50\x02\x01\x01\x30\x05\x06\x03\x2b\x65\x70"
                         "\x04\x21\x04\x1f",
                         16) +
             key.private_raw.substr(1) + "\x81\x21" + std::string(1, '\0') + key.public_raw)},
        {"not Base64 at all", "not a key"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(device_sign(with_key(c.text), "m"), std::nullopt) << c.why;
}

TEST(DeviceSign, AttributesBeforeThePublicKeyAreRead) {
    const auto key = test::DeviceKey::generate();
    std::string der = test::DeviceKey::v2_document(key.private_raw, key.public_raw);
    // [0] with an empty SET of attributes, between the private and the public key.
    der.insert(48, std::string("\xa0\x02\x31\x00", 4));
    // The outer length must grow with the insertion: 0x51 + 4 = 0x55, that is 81 + 4 = 85 bytes.
    der[1] = static_cast<char>(0x55);
    EXPECT_EQ(device_sign(with_key(base64_encode(der)), "m"), key.sign_base64("m"));
}

TEST(ClaimBase, ConfiguredWhenValidElseTheDefault) {
    const std::string fallback = *derive_machine_api_base();
    const std::string own = "https://wms." + std::string(*brand_domain("trevolan"));
    struct Case {
        std::optional<std::string> api_base;
        std::string base;
    };
    const std::vector<Case> cases = {
        {std::nullopt, fallback},
        {own + "/", own},
        {own + "///", own},
        {"http://" + std::string(*brand_domain("trevolan")), fallback},
        {"https://wms.foreign.test", fallback},
        {"https://user@" + own.substr(8), fallback},
        {"http://localhost:8443", "http://localhost:8443"},
        {" http://127.0.0.1:9/ ", "http://127.0.0.1:9"},
    };
    for (const auto& c : cases) {
        HubConfig cfg;
        cfg.cloud.api_base = c.api_base;
        EXPECT_EQ(claim_base(cfg), c.base) << c.api_base.value_or("(none)");
    }
}

TEST(SigningString, LabelHubAndTimestampOnLinesOfTheirOwn) {
    // The blanks around the row id must survive, since trimming them would change the signed
    // bytes.
    EXPECT_EQ(cloud::device_signing_string("vision-nvr-job-claim", " row ", 1700000000123),
              "vision-nvr-job-claim\n row \n1700000000123");
    EXPECT_EQ(cloud::device_signing_string("l", "h", 5), "l\nh\n5");
}

}  // namespace
}  // namespace plenwarth::edge_claim
