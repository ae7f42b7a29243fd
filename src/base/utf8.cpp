/*
 * Checks UTF-8 by hand, one sequence at a time. utf8_step judges the sequence at the front of a
 * text, and both the validity check and the repair advance by the length it returns, which is at
 * least 1, so they finish on bad input as well.
 */
#include "base/utf8.h"

namespace corvanel::base {

Utf8Step utf8_step(std::string_view rest) noexcept {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(rest[i]); };
  unsigned char lead = byte(0);
  if (lead < 0x80) return {1, true};
  std::size_t need = 0;
  unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
  // C0 and C1 could only start overlong forms, so they fall through to the single-byte failure.
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return {1, false};
  }
  for (std::size_t i = 1; i <= need; ++i) {
    if (i >= rest.size()) return {i, false};
    unsigned char b = byte(i);
    unsigned char lo = i == 1 ? low : 0x80;
    unsigned char hi = i == 1 ? high : 0xBF;
    // The offending byte is not counted: E2 82 41 gives length 2, and 41 is read next as a plain
    // A.
    if (b < lo || b > hi) return {i, false};
  }
  return {need + 1, true};
}

bool is_valid_utf8(std::string_view text) noexcept {
  std::size_t i = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    Utf8Step step = utf8_step(text.substr(i));
    if (!step.valid) return false;
    i += step.length;
  }
  return true;
}

std::string to_valid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    Utf8Step step = utf8_step(text.substr(i));
    if (step.valid) {
      out.append(text.substr(i, step.length));
    } else {
      out.append(kReplacementCharacter);
    }
    i += step.length;
  }
  return out;
}

}  // namespace corvanel::base
