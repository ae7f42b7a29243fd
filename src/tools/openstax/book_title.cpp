#include "tools/openstax/book_title.h"

#include "base/unicode.h"

#include <algorithm>

namespace corvanel::tools::openstax {

namespace {

constexpr std::string_view kRepositoryPrefix = "osbooks-";

// The byte length of the UTF-8 sequence that starts the text (1 for an ill-formed lead byte,
// which the case mapping then reads as U+FFFD).
std::size_t first_character_length(std::string_view text) {
  const auto lead = static_cast<unsigned char>(text.front());
  std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  return std::min(length, text.size());
}

}  // namespace

std::string book_title_from_id(std::string_view id) {
  if (auto slash = id.rfind('/'); slash != std::string_view::npos) id.remove_prefix(slash + 1);
  if (id.starts_with(kRepositoryPrefix)) id.remove_prefix(kRepositoryPrefix.size());
  std::string title;
  bool first_word = true;
  while (true) {
    const auto dash = id.find('-');
    const auto word = id.substr(0, dash);
    if (!first_word) title += ' ';
    first_word = false;
    if (!word.empty()) {
      const auto head = first_character_length(word);
      title += base::to_upper(word.substr(0, head));
      title += word.substr(head);
    }
    if (dash == std::string_view::npos) break;
    id.remove_prefix(dash + 1);
  }
  return title;
}

}  // namespace corvanel::tools::openstax
