#pragma once
// Digests, secure random and constant-time comparison (OpenSSL underneath).
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace plenwarth {

using Sha256Digest = std::array<std::uint8_t, 32>;
using Sha1Digest = std::array<std::uint8_t, 20>;

Sha256Digest sha256(std::span<const std::uint8_t> data);
Sha256Digest sha256(std::string_view data);
// Lowercase hexadecimal SHA-256 of the bytes.
std::string sha256_hex(std::string_view data);

// Incremental SHA-256 for streams and files.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(std::string_view data);
    Sha256Digest finish();

private:
    void* ctx_;
};

// SHA-1, only where a peer's protocol fixes it (a camera's password digest);
// never for anything the station itself must keep secret or unforgeable.
Sha1Digest sha1(std::string_view data);

// Bytes from the operating system's cryptographically secure source.
// Aborts the process if the source fails: the station cannot make secrets without it.
void secure_random(std::span<std::uint8_t> out);
std::vector<std::uint8_t> secure_random_bytes(std::size_t n);
std::uint32_t secure_random_u32();
std::uint64_t secure_random_u64();

// Equal length and equal bytes, in time that depends on the length only.
bool constant_time_equal(std::string_view a, std::string_view b);

// A random (version 4) UUID as 36 lowercase characters with hyphens.
std::string uuid_v4();
// True for the 8-4-4-4-12 hexadecimal form (either case).
bool is_uuid_text(std::string_view text);

}  // namespace plenwarth
