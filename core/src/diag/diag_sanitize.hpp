#pragma once
// Masking of free text before it is stored for upload or leaves the station:
// diagnostic event messages, diagnostic bundle lines and pulled log lines.
//
// Pure text functions: no state, no I/O, no failure; safe on any thread.
#include <string>
#include <string_view>

namespace plenwarth::diag_report {

// The text with secrets and local path details masked, in this order:
//  0. the password of a "scheme://user:password@host" address becomes "***";
//  1. the query and fragment of http:// and https:// addresses become
//     "?[redacted]";
//  2. a "?" after a "/" in the same blank-free run, and what follows up to
//     the next blank or quote, becomes "?[redacted]";
//  3. absolute local paths with two or more separators shrink to their last
//     component (redact_local_paths);
//  4. "bearer " in any letter case and the credential after it become
//     "Bearer ***";
//  5. the value of a secret-looking key (token, pairing, code, secret,
//     password, passwd, apikey, api_key, api-key, auth, key, alone or as the
//     "_x" / "-x" ending of a word) after "=" or ":" becomes "***";
//  6. every run of exactly six ASCII digits becomes "***".
// A multi-line text is best sanitised line by line (sanitize_lines): stages 4
// and 5 can run on across a line break.
std::string sanitize_message(std::string_view text);

// Stage 3 alone: a token that starts a path ("/x", or a drive letter with
// ":\" or ":/", at the start of the text or after a tab, blank, quote, "(",
// ":" or "=") and holds at least two separators is replaced by the text after
// its last "/" or "\"; the token ends at a blank, quote, ",", "<" or ">".
std::string redact_local_paths(std::string_view text);

// The text split into lines as a line iterator does ("\n" ends a line, one
// "\r" before it is dropped, a final line break gives no empty last line),
// each line sanitised, joined again with "\n".
std::string sanitize_lines(std::string_view text);

}  // namespace plenwarth::diag_report
