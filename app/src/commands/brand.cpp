/*
 * Looks up a brand's record in the compiled table, fills in its addresses and reads display names
 * and the accent from it. Presentation and edition names both go through brand_record, so they see
 * the same filled-in text, and both have defaults for an unknown id.
 */
#include "commands/brand.hpp"

#include <nlohmann/json.hpp>

#include "base/build_info.hpp"
#include "base/json_access.hpp"
#include "base/utf8.hpp"

namespace plenwarth::commands {

namespace {

std::string_view domain_of(std::string_view id) {
    const BuildDomains& d = build_domains();
    if (id == "trevolan") return d.trevolan;
    if (id == "zorvella") return d.zorvella;
    if (id == "fennistock") return d.fennistock;
    if (id == "slatewing") return d.slatewing;
    // An id without a domain gives an empty view, so its placeholders are replaced by nothing.
    return {};
}

// "trevolan.example" -> "example.trevolan" (the domain has exactly one dot).
std::string reversed(std::string_view domain) {
    const auto dot = domain.find('.');
    // A name without a dot is returned unchanged.
    if (dot == std::string_view::npos) return std::string(domain);
    return std::string(domain.substr(dot + 1)) + "." + std::string(domain.substr(0, dot));
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    // The search resumes after the inserted text, so a replacement that contained the placeholder
    // would not be expanded again and the loop ends.
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

}  // namespace

std::optional<std::string> brand_record(std::string_view id) {
    for (const auto& row : brand_record_texts()) {
        if (row.id != id) continue;
        std::string text(row.json);
        const std::string_view domain = domain_of(id);
        replace_all(text, "{rdomain}", reversed(domain));
        replace_all(text, "{domain}", domain);
        return text;
    }
    return std::nullopt;
}

BrandPresentation brand_presentation(std::string_view id) {
    const auto record = brand_record(id);
    if (!record) return {std::string(id), std::string(kUnknownBrandAccent)};
    // With exceptions turned off, malformed text gives a discarded value instead of throwing, and
    // the defaults then apply.
    const auto j = nlohmann::json::parse(*record, nullptr, false);
    return {json_access::text_or(j, "shortName", "Plenwarth"),
            json_access::text_or(j, "accent", "#0f766e")};
}

EditionNames edition_names(std::string_view id) {
    const auto record = brand_record(id);
    // An unknown id leaves a null value here, so both names fall back to the default.
    const auto j = record ? nlohmann::json::parse(*record, nullptr, false) : nlohmann::json();
    return {json_access::text_or(j, "productName", kDefaultProductName),
            json_access::text_or(j, "windowTitle", kDefaultProductName)};
}

EditionNames build_edition_names() { return edition_names(build_brand_id()); }

std::string brand_letter(std::string_view short_name) {
    // An empty name is answered first so the window has a letter to show.
    if (short_name.empty()) return "?";
    return std::string(utf8::first_chars(short_name, 1));
}

}  // namespace plenwarth::commands
