#pragma once
// Optional record fields that are always written: the value, or null when
// absent (for state files whose format lists every key on every save).
#include <optional>
#include <string>
#include <utility>

#include "base/record.hpp"

namespace plenwarth::rec {

// Reads null (or a missing key, when not required) as absent; writes null
// for an absent value.
template <class T>
struct NullableCodec {
    static std::string expecting() { return Codec<T>::expecting(); }
    static MaybeError read(const Node& n, std::optional<T>& out, const DecodeCtx& ctx) {
        return Codec<std::optional<T>>::read(n, out, ctx);
    }
    static Node write(const std::optional<T>& v) { return v ? Codec<T>::write(*v) : Node::null(); }
};

template <class R, class T>
FieldDesc<R> nullable(std::string key, std::optional<T> R::*member) {
    return field<R, std::optional<T>, NullableCodec<T>>(std::move(key), member);
}

}  // namespace plenwarth::rec
