#pragma once
// Redaction of pulled log text (rule set version 1): every line goes through
// the diagnostic sanitiser, then a key/value pass, JSON Web Tokens,
// connection-string passwords and card numbers; the joined result is checked
// for residue and refused when any is left.
//
// Pure text functions: no state, no I/O; any thread. Replacement literal of
// every pass: "[redacted]".
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace plenwarth::log_pull {

inline constexpr std::string_view kRedacted = "[redacted]";
inline constexpr int kRedactionVersion = 1;

// The redacted text (lines joined by "\n", carriage returns before line
// feeds and a final line break dropped), or "脱敏后仍检出残留敏感形: <kind>".
// A success never holds residue by sensitive_residue's rules.
Result<std::string> redact_log_text(std::string_view text);

// One line's key/value pass: the value after a secret-looking key word and
// ":" or "=" becomes "[redacted]" (quoted values lose their quotes).
std::string redact_key_values(std::string_view line);
// Compact JWTs ("eyJ…", three segments of 8+ token characters) -> "[redacted]".
std::string redact_jwts(std::string_view text);
// The non-empty password of "scheme://user:password@host" -> "[redacted]".
std::string redact_conn_strings(std::string_view text);
// Runs of 13 to 19 digits (single " " or "-" between digits) passing the
// Luhn check -> "[redacted]".
std::string redact_card_numbers(std::string_view text);

// The kind of the first residue in a redacted text ("jwt",
// "conn_string_password", "card_number", "bearer" or a residue key), or none.
std::optional<std::string> sensitive_residue(std::string_view text);

}  // namespace plenwarth::log_pull
