#pragma once
// Device-signed requests to the machine API: the station proves each call
// with an Ed25519 signature over a purpose label, its hub row id and a
// millisecond timestamp, made with the device key of [edge_console] in
// config.toml. The body is not signed.
//
// The device key is standard Base64 (strict: exact padding, nothing else in
// the text) of a PKCS#8 version 2 document (RFC 5958 OneAsymmetricKey) with
// an Ed25519 private key and its public key:
//   30 51 02 01 01 30 05 06 03 2b 65 70 04 22 04 20 <32 private> 81 21 00 <32 public>
// (optionally with attributes [0] before the public key). A version 1
// document, a public key that does not belong to the private key, or any
// other byte is refused. The key is decoded and read again on every call,
// and its bytes are wiped before the call returns; it is never logged,
// shown or sent.
//
// Stateless: every call reads the configuration it is given. No I/O besides
// the one request of nvr_device_post, no logging; any thread.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.hpp"
#include "base/result.hpp"
#include "config/config.hpp"

namespace plenwarth {

namespace edge_claim {

// Standard Base64 (88 characters) of the Ed25519 signature of `message` with
// the configuration's device key; nothing when the key is absent, is not
// strict Base64 or is not an acceptable key document.
std::optional<std::string> device_sign(const HubConfig& cfg, std::string_view message);

// The same with the key text itself (what device_sign reads from the
// configuration).
std::optional<std::string> device_sign_with_key(std::string_view key_text,
                                                std::string_view message);

// The machine-API base: the cloud section's `api_base` when it passes
// validate_diag_api_base, else the build's default origin validated the same
// way; nothing when neither passes.
std::optional<std::string> claim_base(const HubConfig& cfg);

// Whether a hub row id can be signed and sent: present, not empty, and
// without blanks at either end (a header value loses them on the way, and
// the cloud would check another id than the one signed).
bool signable_hub_row_id(const std::optional<std::string>& hub_row_id);

// The edge console section as config.toml holds it now (a device key placed
// there while the station runs); nothing when the file does not read.
std::optional<EdgeConsoleSection> read_edge_console_from_disk();

}  // namespace edge_claim

namespace cloud {

// Labels and paths of the network-recorder job protocol.
inline constexpr std::string_view kNvrClaimLabel = "vision-nvr-job-claim";
inline constexpr std::string_view kNvrClaimPath = "/api/vision-edge/nvr-jobs/claim";
inline constexpr std::string_view kNvrResultLabel = "vision-nvr-job-result";
inline constexpr std::string_view kNvrResultPath = "/api/vision-edge/nvr-jobs/result";
inline constexpr std::string_view kNvrReportLabel = "vision-nvr-discovery-report";
inline constexpr std::string_view kNvrReportPath = "/api/vision-edge/nvr-discovery/report";

// The whole time one signed request may take.
inline constexpr std::chrono::seconds kNvrPostTimeout{30};

// "{label}\n{hub_row_id}\n{ts_millis}": the bytes that are signed.
std::string device_signing_string(std::string_view label, std::string_view hub_row_id,
                                  std::int64_t ts_millis);

// The status and the body (null when the body is not JSON) of one answer.
using NvrAnswer = std::pair<std::uint16_t, nlohmann::json>;

// One device-signed POST of `body` to the configuration's machine-API base
// followed by `path`, with the headers x-hub-id (the cloud section's
// hub_row_id as stored, untrimmed), x-device-ts and x-device-signature, in
// that order; its own HTTP client, 30 s for the whole exchange. Every HTTP
// status is an answer. Errors, nothing sent: "missing_hub_row_id",
// "no_api_base", "no_device_key"; a failed exchange gives the HTTP client's
// description. Blocks; logs nothing.
Result<NvrAnswer> nvr_device_post(const HubConfig& cfg, std::string_view label,
                                  std::string_view path, const nlohmann::json& body,
                                  const Clock& clock = *system_clock());

}  // namespace cloud

}  // namespace plenwarth
