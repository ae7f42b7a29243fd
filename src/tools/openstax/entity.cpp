#include "tools/openstax/entity.h"

#include "base/unicode.h"

#include <array>
#include <cstdint>
#include <optional>
#include <utility>

namespace corvanel::tools::openstax {

namespace {

// The longest reference body between "&" and ";". Only this far is searched for the ";", so a
// text of many "&" without one stays linear.
constexpr std::size_t kEntityBodyMax = 33;

constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kNamedEntities{{
    {"lt", "<"},
    {"gt", ">"},
    {"amp", "&"},
    {"quot", "\""},
    {"apos", "'"},
    {"nbsp", "\xC2\xA0"},
}};

bool entity_is_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

int entity_digit_value(char c, unsigned base) {
  int value = -1;
  if (c >= '0' && c <= '9') value = c - '0';
  else if (base == 16 && c >= 'a' && c <= 'f') value = c - 'a' + 10;
  else if (base == 16 && c >= 'A' && c <= 'F') value = c - 'A' + 10;
  return value;
}

// The digits as an unsigned 32-bit number: one leading "+" allowed, at least one digit, every
// character a digit of the base, no overflow.
std::optional<std::uint32_t> parse_entity_number(std::string_view digits, unsigned base) {
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    const int digit = entity_digit_value(c, base);
    if (digit < 0) return std::nullopt;
    value = value * base + static_cast<unsigned>(digit);
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

// Appends the decoded reference and answers true, or answers false for a malformed body.
bool append_reference(std::string_view body, std::string& out) {
  if (body.starts_with('#')) {
    std::string_view digits = body.substr(1);
    unsigned base = 10;
    if (!digits.empty() && (digits.front() == 'x' || digits.front() == 'X')) {
      base = 16;
      digits.remove_prefix(1);
    }
    const auto value = parse_entity_number(digits, base);
    if (!value) return false;
    const bool scalar = *value < 0xD800 || (*value >= 0xE000 && *value <= 0x10FFFF);
    if (scalar) base::append_utf8(out, static_cast<char32_t>(*value));
    else out += ' ';
    return true;
  }
  for (char c : body) {
    if (!entity_is_alnum(c)) return false;
  }
  for (const auto& [name, text] : kNamedEntities) {
    if (body == name) {
      out += text;
      return true;
    }
  }
  out += ' ';
  return true;
}

}  // namespace

void append_decoded_entities(std::string_view text, std::string& out) {
  out.reserve(out.size() + text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto amp = text.find('&', pos);
    if (amp == std::string_view::npos) break;
    out.append(text, pos, amp - pos);
    const auto window = text.substr(amp + 1, kEntityBodyMax + 1);
    const auto semicolon = window.find(';');
    if (semicolon != std::string_view::npos && semicolon >= 1 &&
        append_reference(window.substr(0, semicolon), out)) {
      pos = amp + 1 + semicolon + 1;
    } else {
      out += '&';
      pos = amp + 1;
    }
  }
  if (pos < text.size()) out.append(text, pos);
}

std::string decode_entities(std::string_view text) {
  std::string out;
  append_decoded_entities(text, out);
  return out;
}

}  // namespace corvanel::tools::openstax
