#pragma once
// The maker's four brands as the desktop window shows them.
//
// Each brand has one record, a JSON object of twelve text keys (id,
// productName, shortName, windowTitle, shortDescription, testLabel, accent,
// accentDark, channelDir, identifier, updaterUrl, downloadUrl). The records
// come from one table, cmake/brands.json, which the build also turns into the
// page's brand.js. The maker's addresses in them are filled from the build's
// brand-domain settings (base/build_info), never written into the table.
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace plenwarth::commands {

// One row of the compiled table: the brand id and its record as written in
// the table, with "{domain}" and "{rdomain}" still in the addresses.
struct BrandRecordText {
    std::string_view id;
    std::string_view json;
};
// The table in its order (generated source).
std::span<const BrandRecordText> brand_record_texts();

// The record of `id` (exact, case-sensitive) as JSON text, with "{domain}"
// replaced by the brand's own domain and "{rdomain}" by the same reversed
// ("example.trevolan"); nothing for an unknown id.
std::optional<std::string> brand_record(std::string_view id);

// The neutral accent of an unknown brand.
inline constexpr std::string_view kUnknownBrandAccent = "#6b7280";

struct BrandPresentation {
    std::string short_name;
    std::string accent;
    bool operator==(const BrandPresentation&) const = default;
};

// Short name and accent of a brand id. A known id gives its record's
// shortName (else "Plenwarth") and accent (else "#0f766e"), parsed anew on
// every call; any other id (the empty one and "legacy" included) gives the id
// itself and kUnknownBrandAccent. Never fails.
BrandPresentation brand_presentation(std::string_view id);

// The names a brand's edition shows as a desktop program: its record's
// productName (tray title, start-at-login entry) and windowTitle (main
// window). A name the record lacks, or an unknown id, gives
// kDefaultProductName.
inline constexpr std::string_view kDefaultProductName = "Trevolan Plenwarth";
struct EditionNames {
    std::string product_name;
    std::string window_title;
    bool operator==(const EditionNames&) const = default;
};
EditionNames edition_names(std::string_view id);
// edition_names() of the build's own brand (base/build_info).
EditionNames build_edition_names();

// The first character of `short_name` (a whole UTF-8 character, case kept),
// or "?" when it is empty.
std::string brand_letter(std::string_view short_name);

}  // namespace plenwarth::commands
