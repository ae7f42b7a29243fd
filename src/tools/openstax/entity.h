#pragma once
// Character references in markup text (XML character data and attribute values, HTML snippets)
// turned back into characters. Never fails:
//   - "&lt;", "&gt;", "&amp;", "&quot;", "&apos;" and "&nbsp;" (U+00A0) are known by name;
//   - "&#65;", "&#x41;", "&#X41;" (an optional "+" before the digits) give that character in
//     UTF-8, U+0000 included; a surrogate or a value above U+10FFFF gives one space;
//   - any other name of ASCII letters and digits ("&mdash;", "&AMP;") gives one space;
//   - anything malformed (no ";", a body of 0 or more than 33 bytes, other characters in a
//     name, bad digits, a number over 32 bits) leaves the "&" as it is and goes on after it.
// The output is never decoded again: "&amp;lt;" gives "&lt;".
#include <string>
#include <string_view>

namespace corvanel::tools::openstax {

std::string decode_entities(std::string_view text);

// The same decoding, appended to `out` (the tree reader builds its text nodes in place).
void append_decoded_entities(std::string_view text, std::string& out);

}  // namespace corvanel::tools::openstax
