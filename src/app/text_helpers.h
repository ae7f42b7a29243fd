#pragma once
// Small text operations shared by routes: newest-first orders of JSON rows, UTF-16 decoding
// for imports, and the characters of download headers.
// None keeps state between calls and none fails.
#include "base/json.h"

#include <string>
#include <string_view>
#include <vector>

namespace corvanel::app {

// Sorts-before predicates on a row's "updatedAt" / "startedAt" text, newest first; a row
// without the key, or with a non-string there, counts as the empty text and comes last.
bool newest_updated_first(const Json& a, const Json& b);
bool newest_started_first(const Json& a, const Json& b);

// `bytes` begins with the two-byte byte-order mark the caller recognised (FF FE little-endian,
// FE FF big-endian). An odd last byte is dropped; an unpaired surrogate becomes U+FFFD.
std::string decode_utf16_text(std::string_view bytes, bool big_endian);

// One ASCII character per character of `text` (ill-formed bytes read as U+FFFD), appended to
// `out`: "!" to "~" and the space kept, "_" for the double quote, the backslash and anything
// else, so that the result can stand between double quotes in a header.
void sanitize_header_filename(std::string_view text, std::string& out);

}  // namespace corvanel::app
