#include "base/base64.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <array>
#include <climits>

namespace plenwarth {

namespace {

constexpr int kNotInAlphabet = -1;

constexpr std::array<int, 256> make_values() {
    std::array<int, 256> v{};
    for (auto& x : v) x = kNotInAlphabet;
    constexpr std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < alphabet.size(); ++i)
        v[static_cast<unsigned char>(alphabet[i])] = static_cast<int>(i);
    return v;
}
constexpr std::array<int, 256> kValues = make_values();
static_assert(kValues['A'] == 0 && kValues['/'] == 63 && kValues['='] == kNotInAlphabet);

std::string invalid_symbol(std::size_t offset, unsigned char c) {
    return fmt::format("Invalid symbol {}, offset {}.", c, offset);
}

// OpenSSL's block coder takes an int length; larger texts go in slices that
// are whole groups of four (three bytes out).
constexpr std::size_t kSlice = (std::size_t{INT_MAX} / 4 / 4) * 4 * 3;

}  // namespace

std::string base64_encode(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    while (!bytes.empty()) {
        const std::size_t n = std::min(bytes.size(), kSlice);
        const std::size_t at = out.size();
        out.resize(at + (n + 2) / 3 * 4 + 1);  // the coder writes a closing NUL
        const int wrote = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + at),
                                          reinterpret_cast<const unsigned char*>(bytes.data()),
                                          static_cast<int>(n));
        out.resize(at + static_cast<std::size_t>(wrote));
        bytes.remove_prefix(n);
    }
    return out;
}

Result<std::size_t> base64_decoded_size(std::string_view text, Base64LeftoverBits leftover) {
    // Where the padding starts (text.size() when there is none).
    std::size_t pad_at = text.size();
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '=') {
            pad_at = i;
            break;
        }
        if (kValues[c] == kNotInAlphabet) return fail(invalid_symbol(i, c));
    }
    for (std::size_t i = pad_at; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c != '=') return fail(invalid_symbol(i, c));
    }
    const std::size_t symbols = pad_at;
    const std::size_t padding = text.size() - pad_at;
    const std::size_t tail = symbols % 4;  // symbols of the last, partial group
    if (tail == 1) return fail("Invalid input length.");
    // A full last group takes no padding; 2 symbols take "==", 3 take "=".
    const std::size_t want_padding = tail == 0 ? 0 : 4 - tail;
    if (padding != want_padding) return fail("Invalid padding");
    if (tail != 0 && leftover == Base64LeftoverBits::MustBeZero) {
        // The last symbol's low bits lie beyond the data and must be zero.
        const std::size_t last = symbols - 1;
        const auto c = static_cast<unsigned char>(text[last]);
        const int unused_mask = tail == 2 ? 0x0F : 0x03;
        if ((kValues[c] & unused_mask) != 0)
            return fail(fmt::format("Invalid last symbol {}, offset {}.", c, last));
    }
    return symbols / 4 * 3 + (tail == 0 ? 0 : tail - 1);
}

Result<std::string> base64_decode(std::string_view text, Base64LeftoverBits leftover) {
    auto size = base64_decoded_size(text, leftover);
    if (!size) return fail(size.error());
    return base64_decode_checked(text, *size);
}

std::string base64_decode_checked(std::string_view text, std::size_t size) {
    // The coder writes three bytes for every four symbols (the padding's
    // as zeros), whatever `size` says.
    std::string out((text.size() + 3) / 4 * 3, '\0');
    std::size_t done = 0;
    const std::size_t slice_text = kSlice / 3 * 4;
    while (!text.empty()) {
        const std::size_t n = std::min(text.size(), slice_text);
        const int got = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data() + done),
                                        reinterpret_cast<const unsigned char*>(text.data()),
                                        static_cast<int>(n));
        if (got < 0) break;  // not reached for a checked text
        done += static_cast<std::size_t>(got);
        text.remove_prefix(n);
    }
    out.resize(std::min(size, done));  // drops the zero bytes the padding decoded to
    return out;
}

}  // namespace plenwarth
