#include "config/pairing.hpp"

#include "base/crypto.hpp"

namespace plenwarth {

std::string generate_code() {
    std::string code(6, '2');
    for (char& c : code) c = static_cast<char>('2' + (secure_random_u32() >> 29));
    return code;
}

std::string generate_salt() { return hex_encode(secure_random_bytes(16)); }

std::string generate_token() { return hex_encode(secure_random_bytes(32)); }

std::string hash_token(std::string_view salt, std::string_view token) {
    Sha256 h;
    h.update(salt);
    h.update(token);
    return hex_encode(h.finish());
}

bool verify_token(std::string_view salt, std::string_view token, std::string_view stored_hash) {
    return constant_time_equal(hash_token(salt, token), stored_hash);
}

}  // namespace plenwarth
