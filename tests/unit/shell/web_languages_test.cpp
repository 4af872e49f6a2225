/*
 * Checks that web_languages turns the C library's locale names into language tags for the web
 * view, keeping their order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/main_window.hpp"

namespace plenwarth::shell {
namespace {

using Names = std::vector<std::string>;

TEST(WebLanguages, LocaleNamesBecomeLanguageTagsInTheirOrder) {
    // Encoding and modifier are dropped and "_" becomes "-", so ja_JP.UTF-8 and ja_JP give a
    // single ja-JP; C, POSIX and empty names give nothing.
    const struct {
        Names names;
        Names want;
    } cases[] = {
        // LANGUAGE=ja with a C locale: what the C library lists.
        {{"ja", "C"}, {"ja"}},
        {{"ja_JP.UTF-8", "ja_JP", "ja.UTF-8", "ja", "C"}, {"ja-JP", "ja"}},
        {{"pt_BR", "pt", "en_US", "en", "C"}, {"pt-BR", "pt", "en-US", "en"}},
        {{"sr_RS@latin", "sr_RS", "sr", "C"}, {"sr-RS", "sr"}},
        {{"fr", "fr", "C"}, {"fr"}},
        {{"C"}, {}},
        {{"POSIX", ""}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(web_languages(c.names), c.want);
}

}  // namespace
}  // namespace plenwarth::shell
