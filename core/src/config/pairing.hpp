#pragma once
// Pairing secrets: codes, salts, tokens and salted token hashes. The station
// stores token hashes only, never tokens. Stateless; callable from any thread.
#include <string>
#include <string_view>

#include "base/hex.hpp"

namespace plenwarth {

// Six characters, each a digit from 2 to 9.
std::string generate_code();
// 16 random bytes as 32 lowercase hexadecimal characters.
std::string generate_salt();
// 32 random bytes as 64 lowercase hexadecimal characters.
std::string generate_token();
// Lowercase hexadecimal SHA-256 of the salt text immediately followed by the token text.
std::string hash_token(std::string_view salt, std::string_view token);
// hash_token(salt, token) equals `stored_hash` byte for byte (constant time).
bool verify_token(std::string_view salt, std::string_view token, std::string_view stored_hash);

}  // namespace plenwarth
