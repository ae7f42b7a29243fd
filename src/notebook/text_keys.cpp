#include "notebook/text_keys.h"

#include "base/unicode.h"

namespace corvanel::notebook {

std::string name_sort_key(std::string_view text) {
  std::string kept;
  for (char32_t c : base::decode_utf8(text)) {
    if (base::is_alphabetic(c) || base::is_numeric(c) || base::is_white_space(c)) base::append_utf8(kept, c);
  }
  return base::to_lower(kept);
}

bool name_sorts_before(std::string_view a, std::string_view b) { return name_sort_key(a) < name_sort_key(b); }

void slugify_ascii(std::string_view text, std::string& out) {
  for (std::size_t i = 0; i < text.size();) {
    const char32_t c = base::next_scalar(text, i);
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    out += keep ? static_cast<char>(c) : '-';
  }
}

}  // namespace corvanel::notebook
