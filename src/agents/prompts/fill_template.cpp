/*
 * Fills the markers in one pass from left to right, shortening its view of the template after each
 * one.
 */
#include "agents/prompts/fill_template.h"

namespace corvanel::agents::prompts {

std::string fill_template(std::string_view text, std::initializer_list<Slot> slots) {
  std::string out;
  out.reserve(text.size());
  while (true) {
    const auto open = text.find("{{");
    // An opening "{{" with no "}}" after it ends the loop, and the remaining text is copied
    // unchanged.
    const auto close = open == std::string_view::npos ? open : text.find("}}", open + 2);
    if (close == std::string_view::npos) break;
    const auto name = text.substr(open + 2, close - open - 2);
    const Slot* slot = nullptr;
    // The loop does not stop at a match, so of two slots with the same name the later one is used.
    for (const auto& candidate : slots)
      if (candidate.name == name) slot = &candidate;
    out += text.substr(0, open);
    if (slot)
      out += slot->value;
    else
      out += text.substr(open, close + 2 - open);
    text.remove_prefix(close + 2);
  }
  out += text;
  return out;
}

}  // namespace corvanel::agents::prompts
