#pragma once
// What must hold for every enumeration that has texts (rec::EnumTexts):
// each value's text is its `to_string` and reads back as that value, directly
// and through the record reader; a near miss of a text (other letter case, a
// blank before or after) and the empty text are refused with the record
// reader's sentence "unknown variant `<text>`, <expected>".
//
// `expected` is the tail of that sentence and names every text in order
// ("expected one of `a`, `b`, `c`"), so a call also pins the texts themselves.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <string_view>

#include "base/record.hpp"

namespace plenwarth::test {

template <rec::TextEnum E>
void expect_enum_texts_hold(std::string_view expected) {
    auto refusal = [&](const std::string& text) {
        E out{};
        auto err = rec::Codec<E>::read(rec::Node::string(text), out, {});
        return err ? err->message : std::string("<accepted>");
    };
    for (const auto& [value, text] : rec::EnumTexts<E>::values) {
        SCOPED_TRACE(std::string(text));
        EXPECT_EQ(to_string(value), text);
        EXPECT_EQ(rec::enum_from_text<E>(text), value);

        E read{};
        auto err = rec::Codec<E>::read(rec::Codec<E>::write(value), read, {});
        EXPECT_FALSE(err) << err->message;
        EXPECT_EQ(read, value);

        std::string swapped(text);
        for (char& c : swapped) {
            const auto u = static_cast<unsigned char>(c);
            c = static_cast<char>(std::islower(u) ? std::toupper(u) : std::tolower(u));
        }
        for (const std::string& miss :
             {swapped, std::string(text) + " ", " " + std::string(text)}) {
            EXPECT_FALSE(rec::enum_from_text<E>(miss)) << miss;
            EXPECT_EQ(refusal(miss), "unknown variant `" + miss + "`, " + std::string(expected));
        }
    }
    EXPECT_EQ(refusal(""), "unknown variant ``, " + std::string(expected));
}

}  // namespace plenwarth::test
