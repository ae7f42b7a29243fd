#pragma once
// Text rules of HTTP request targets: percent-decoding, UTF-8 checks and the
// application/x-www-form-urlencoded reading of query strings.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvanel::net {

// Decodes %XX escapes; a '%' not followed by two hex digits stays as it is. '+' is kept.
std::string percent_decode(std::string_view text);

bool is_valid_utf8(std::string_view bytes);

// Replaces every ill-formed UTF-8 sequence by U+FFFD (one per maximal invalid subpart).
std::string utf8_lossy(std::string_view bytes);

// Pairs of a form-encoded text in order: '&' separates pairs (empty pieces are skipped),
// the first '=' separates name and value (none: empty value), '+' reads as a space,
// escapes are decoded and invalid UTF-8 is replaced.
std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view text);

}  // namespace corvanel::net
