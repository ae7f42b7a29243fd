#pragma once
// Small text rules shared by the remote-access modules.
#include <string>
#include <string_view>

namespace corvanel::api::remote {

// Drops Unicode white space (the White_Space property) from both ends of UTF-8 text.
std::string_view trim_unicode_whitespace(std::string_view text);

// The text in double quotes with JSON escapes, as messages quote what a caller sent.
std::string json_quoted(std::string_view text);

}  // namespace corvanel::api::remote
