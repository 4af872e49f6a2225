#pragma once
// Fallible operations return a value or the operator-facing error sentence.
#include <expected>
#include <string>

namespace plenwarth {

template <class T>
using Result = std::expected<T, std::string>;

// Success or an error sentence.
using Status = std::expected<void, std::string>;

inline std::unexpected<std::string> fail(std::string message) {
    return std::unexpected<std::string>(std::move(message));
}

}  // namespace plenwarth
