#pragma once
// The documents the station prints to test a printer.
#include <string>
#include <string_view>

#include "base/clock.hpp"

namespace plenwarth {

// A one-page US Letter PDF 1.4 (Helvetica, no PDF library) showing `title`,
// "Printer: <name>", "Time: <local time>" and a fixed confirmation sentence.
// The time is `now` in the local time zone as "%Y-%m-%d %H:%M:%S".
std::string sample_document_pdf(std::string_view printer_name, std::string_view title, UtcTime now);
// The same, reading the system clock once.
std::string sample_document_pdf(std::string_view printer_name, std::string_view title);

// A PDF literal-string body in printable ASCII: "(", ")" and "\" get a
// backslash, other printable ASCII stays, every other character becomes "?".
std::string escape_pdf_text(std::string_view text);

// Text for the ZPL test label: every "^" removed, at most 40 characters.
std::string clean_label_text(std::string_view text);

}  // namespace plenwarth
