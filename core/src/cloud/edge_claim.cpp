/*
 * Signs short messages with the station's Ed25519 device key and sends signed POSTs to the machine
 * API. nvr_device_post settles the row id, the base and the signature in that order before it
 * opens an exchange, so a configuration gap is reported without network traffic. The signature
 * comes from device_sign, which passes the configured key text to device_sign_with_key; there it
 * is decoded, parsed by DerReader, checked against its own public key and used once. Nothing is
 * cached between calls, so a changed key takes effect with the next configuration passed in.
 */
#include "cloud/edge_claim.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <cstddef>
#include <memory>
#include <span>

#include "base/base64.hpp"
#include "base/http_client.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "config/api_base.hpp"

namespace plenwarth {

namespace edge_claim {

namespace {

constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kSignatureBytes = 64;

// Bytes that are wiped when they go out of scope.
class SecretBytes {
public:
    explicit SecretBytes(std::string bytes) : bytes_(std::move(bytes)) {}
    // OPENSSL_cleanse is used because a plain memset on memory about to be freed may be optimised
    // away. Copying is deleted so that no second buffer escapes the wipe.
    ~SecretBytes() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;
    std::span<const std::uint8_t> view() const {
        return {reinterpret_cast<const std::uint8_t*>(bytes_.data()), bytes_.size()};
    }

private:
    std::string bytes_;
};

// A strict reader of the few DER elements a key document holds: short-form
// lengths only (every length here is below 128), nothing left over.
class DerReader {
public:
    explicit DerReader(std::span<const std::uint8_t> bytes) : rest_(bytes) {}

    // The content of the next element when its tag is `tag`.
    std::optional<std::span<const std::uint8_t>> element(std::uint8_t tag) {
        // The size test comes first, so the subtraction below cannot wrap. From 02 01 01 with tag
        // 0x02 the content is 01 and the reader moves on by 3 bytes; on a mismatch it does not
        // move, so a failed call consumes nothing.
        if (rest_.size() < 2 || rest_[0] != tag || rest_[1] >= 0x80) return std::nullopt;
        const std::size_t len = rest_[1];
        if (rest_.size() - 2 < len) return std::nullopt;
        auto content = rest_.subspan(2, len);
        rest_ = rest_.subspan(2 + len);
        return content;
    }
    // Whether the next element's content is exactly `expected`.
    bool exact(std::uint8_t tag, std::span<const std::uint8_t> expected) {
        // An element with the right tag is consumed even when its content differs, so a caller
        // must give up after false and not try another reading.
        auto got = element(tag);
        return got && got->size() == expected.size() &&
               std::equal(got->begin(), got->end(), expected.begin());
    }
    bool next_is(std::uint8_t tag) const { return !rest_.empty() && rest_[0] == tag; }
    bool done() const { return rest_.empty(); }

private:
    std::span<const std::uint8_t> rest_;
};

struct KeyParts {
    std::span<const std::uint8_t> private_key;
    std::span<const std::uint8_t> public_key;
};

// The private and public key of a version 2 document (views into `der`).
std::optional<KeyParts> read_key_document(std::span<const std::uint8_t> der) {
    constexpr std::uint8_t kVersion2[] = {0x01};
    constexpr std::uint8_t kEd25519Oid[] = {0x2b, 0x65, 0x70};
    DerReader outer(der);
    auto info = outer.element(0x30);
    if (!info || !outer.done()) return std::nullopt;
    DerReader r(*info);
    if (!r.exact(0x02, kVersion2)) return std::nullopt;
    auto algorithm = r.element(0x30);
    if (!algorithm) return std::nullopt;
    DerReader alg(*algorithm);
    // The done test refuses algorithm parameters, even an explicit NULL after the identifier.
    if (!alg.exact(0x06, kEd25519Oid) || !alg.done()) return std::nullopt;
    auto wrapped = r.element(0x04);
    if (!wrapped) return std::nullopt;
    DerReader inner(*wrapped);
    auto priv = inner.element(0x04);
    // The private key is an octet string inside another one: 34 bytes of content outside, 32
    // within.
    if (!priv || priv->size() != kKeyBytes || !inner.done()) return std::nullopt;
    // Attributes may be left out, but when their tag is there the element must be well formed; its
    // content is skipped unread.
    if (r.next_is(0xa0) && !r.element(0xa0)) return std::nullopt;  // attributes
    auto pub = r.element(0x81);
    // A bit string starts with its count of unused bits, which must be 0 for whole bytes; that
    // makes 33 bytes, and subspan(1) drops the count.
    if (!pub || pub->size() != 1 + kKeyBytes || (*pub)[0] != 0x00 || !r.done()) return std::nullopt;
    return KeyParts{*priv, pub->subspan(1)};
}

struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

std::optional<std::string> device_sign_with_key(std::string_view key_text,
                                                std::string_view message) {
    auto decoded = base64_decode(key_text);
    if (!decoded) return std::nullopt;
    // The key parts are views into this buffer, so it must stay alive until they are last used.
    const SecretBytes der(std::move(*decoded));
    const auto parts = read_key_document(der.view());
    if (!parts) return std::nullopt;
    std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_PKEY_new_raw_private_key(
        EVP_PKEY_ED25519, nullptr, parts->private_key.data(), parts->private_key.size()));
    if (!key) return std::nullopt;
    std::array<std::uint8_t, kKeyBytes> derived{};
    std::size_t derived_len = derived.size();
    // The stored public key takes no part in signing; it is only compared with the one derived
    // from the private key. A mixed-up pair is thus refused here and not later by the receiver of
    // the signature.
    if (EVP_PKEY_get_raw_public_key(key.get(), derived.data(), &derived_len) != 1 ||
        derived_len != kKeyBytes ||
        CRYPTO_memcmp(derived.data(), parts->public_key.data(), kKeyBytes) != 0)
        return std::nullopt;
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    std::array<std::uint8_t, kSignatureBytes> sig{};
    std::size_t sig_len = sig.size();
    // Ed25519 does its own hashing, so no digest is named and the message must be given in one
    // call. sig_len goes in as the buffer's capacity and comes back as the length written.
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), sig.data(), &sig_len,
                       reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) != 1 ||
        sig_len != kSignatureBytes)
        return std::nullopt;
    return base64_encode(std::string_view(reinterpret_cast<const char*>(sig.data()), sig_len));
}

std::optional<std::string> device_sign(const HubConfig& cfg, std::string_view message) {
    const auto& key = cfg.edge_console.device_private_key;
    if (!key) return std::nullopt;
    return device_sign_with_key(*key, message);
}

bool signable_hub_row_id(const std::optional<std::string>& hub_row_id) {
    // HTTP drops blanks around a header value: the cloud would check the
    // signature of another id than the one signed.
    return hub_row_id && !hub_row_id->empty() && trim(*hub_row_id) == *hub_row_id;
}

std::optional<EdgeConsoleSection> read_edge_console_from_disk() {
    auto stored = HubConfig::read_stored();
    if (!stored) return std::nullopt;
    return std::move(stored->edge_console);
}

std::optional<std::string> claim_base(const HubConfig& cfg) {
    if (cfg.cloud.api_base) {
        if (auto base = validate_diag_api_base(*cfg.cloud.api_base)) return base;
    }
    return derive_machine_api_base();
}

}  // namespace edge_claim

namespace cloud {

std::string device_signing_string(std::string_view label, std::string_view hub_row_id,
                                  std::int64_t ts_millis) {
    std::string s;
    // 22 is the two line feeds plus the 20 characters of the longest 64-bit number, sign included,
    // so the appends need no further allocation.
    s.reserve(label.size() + hub_row_id.size() + 22);
    s.append(label);
    s.push_back('\n');
    s.append(hub_row_id);
    s.push_back('\n');
    s.append(std::to_string(ts_millis));
    return s;
}

Result<NvrAnswer> nvr_device_post(const HubConfig& cfg, std::string_view label,
                                  std::string_view path, const nlohmann::json& body,
                                  const Clock& clock) {
    const auto& hub_row_id = cfg.cloud.hub_row_id;
    if (!edge_claim::signable_hub_row_id(hub_row_id)) return fail("missing_hub_row_id");
    const auto base = edge_claim::claim_base(cfg);
    if (!base) return fail("no_api_base");
    // Read once and used both in the signed text and in the header; two readings could differ by a
    // millisecond and the signature would not match.
    const std::int64_t ts = unix_millis(clock.now());
    auto signature = edge_claim::device_sign(cfg, device_signing_string(label, *hub_row_id, ts));
    if (!signature) return fail("no_device_key");

    const HttpClient client = HttpClient::process_wide();
    HttpRequest req = json_request("POST", *base + std::string(path), body,
                                   {{"x-hub-id", *hub_row_id},
                                    {"x-device-ts", std::to_string(ts)},
                                    {"x-device-signature", std::move(*signature)}});
    req.timeout = kNvrPostTimeout;
    auto resp = client.send(req);
    if (!resp) return fail(resp.error().message);
    auto parsed = nlohmann::json::parse(resp->body, nullptr, false);
    // The parser is told not to throw and marks bad input as discarded; null gives callers an
    // ordinary value to test beside the status.
    if (parsed.is_discarded()) parsed = nullptr;
    return NvrAnswer{static_cast<std::uint16_t>(resp->status), std::move(parsed)};
}

}  // namespace cloud

}  // namespace plenwarth
