#include "agents/text/text_rules.h"

#include "base/unicode.h"

namespace corvanel::agents::text {
namespace {

constexpr std::string_view kEllipsis = "\u2026";

bool is_sentence_mark(char c) {
  return c == '.' || c == '!' || c == '?' || c == ':' || c == ';' || c == ',';
}

// The text without its trailing sentence marks, and also its trailing white space when asked.
std::string_view trim_end_marks(std::string_view text, bool white_space_too) {
  while (!text.empty()) {
    if (is_sentence_mark(text.back())) {
      text.remove_suffix(1);
    } else if (text.ends_with(kEllipsis)) {
      text.remove_suffix(kEllipsis.size());
    } else if (white_space_too && base::trim_end(text).size() < text.size()) {
      text = base::trim_end(text);
    } else {
      break;
    }
  }
  return text;
}

}  // namespace

std::string strip_emphasis_marks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != '*' && c != '_' && c != '`') out += c;
  }
  return out;
}

std::string_view trim_leading_markers(std::string_view text) {
  while (!text.empty()) {
    const char c = text.front();
    if (c == '#' || c == '*' || c == '-' || c == '>') {
      text.remove_prefix(1);
    } else if (base::trim_start(text).size() < text.size()) {
      text = base::trim_start(text);
    } else {
      break;
    }
  }
  return text;
}

std::string_view trim_trailing_sentence_marks(std::string_view text) { return trim_end_marks(text, true); }

std::string_view trim_trailing_punctuation(std::string_view text) { return trim_end_marks(text, false); }

std::string normalize_for_match(std::string_view text) {
  std::string joined;
  for (std::string_view word : base::split_white_space(text)) {
    if (!joined.empty()) joined += ' ';
    joined += word;
  }
  return base::to_lower(joined);
}

}  // namespace corvanel::agents::text
