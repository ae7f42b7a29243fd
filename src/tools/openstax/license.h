#pragma once
// The licence of an OpenStax book as its collection file states it: Creative Commons licences
// get their short names ("CC BY 4.0") and a canonical address, anything else is kept as given.
//
//   identify_license("http://www.CreativeCommons.org/licenses/by/4.0/legalcode", "")
//     -> {"CC BY 4.0", "https://creativecommons.org/licenses/by/4.0/"}
//   license_phrase(that) -> "licensed CC BY 4.0 (https://creativecommons.org/licenses/by/4.0/)"
#include "tools/citation/source.h"

#include <optional>
#include <string>
#include <string_view>

namespace corvanel::tools::openstax {

inline constexpr std::string_view kCreativeCommonsHost = "creativecommons.org";
inline constexpr std::string_view kCreativeCommonsSite = "https://creativecommons.org";

// `address` trimmed, `text` with its white-space runs made single spaces. No address: the text
// as the name (none when it is empty too); a Creative Commons licence or CC0 address: its short
// name and canonical address whatever the scheme, "www." or extra path; any other address: the
// trimmed address as both name and url.
std::optional<citation::SourceLicense> identify_license(std::string_view address, std::string_view text);

// "licensed NAME (URL)" when the url is set and differs from the name; else "licensed under
// NAME" when the name holds "://"; else "licensed NAME".
std::string license_phrase(const citation::SourceLicense& license);

}  // namespace corvanel::tools::openstax
