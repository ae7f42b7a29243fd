#pragma once
// UTF-8 checks shared by the JSON writer and by texts shown to people (paths in error texts).
// An ill-formed sequence becomes one U+FFFD per maximal ill-formed subpart, the replacement
// that Unicode recommends and browsers apply.
#include <cstddef>
#include <string>
#include <string_view>

namespace corvanel::base {

// The first code point of a non-empty `rest`: the byte length of its well-formed sequence, or,
// when `valid` is false, the length of the ill-formed subpart that one U+FFFD replaces.
struct Utf8Step {
  std::size_t length;
  bool valid;
};
Utf8Step utf8_step(std::string_view rest) noexcept;

bool is_valid_utf8(std::string_view text) noexcept;
std::string to_valid_utf8(std::string_view text);

inline constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

}  // namespace corvanel::base
