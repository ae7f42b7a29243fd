#pragma once
// Small text helpers over UTF-8.
#include <string_view>

namespace corvanel::base {

// The text without Unicode White_Space characters at either end. Bytes that are not valid
// UTF-8 count as non-space, so trimming stops at them.
std::string_view trim_white_space(std::string_view text);

}  // namespace corvanel::base
