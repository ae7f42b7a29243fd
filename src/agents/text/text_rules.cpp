/*
 * Cleans and normalises UTF-8 text, with small predicates over one character deciding what the
 * trims remove. The trims and name_words return slices, so the caller's text must outlive their
 * results; the other functions build new strings. No state is kept between calls.
 */
#include "agents/text/text_rules.h"

#include "base/unicode.h"

namespace corvanel::agents::text {

namespace {

bool is_sentence_mark(char32_t c) {
  switch (c) {
    case U'.':
    case U'!':
    case U'?':
    case U':':
    case U';':
    case U',':
    case U'\u2026':
      return true;
    default:
      return false;
  }
}

bool is_leading_marker(char32_t c) {
  return c == U'#' || c == U'*' || c == U'-' || c == U'>' || base::is_white_space(c);
}

bool is_sentence_mark_or_space(char32_t c) { return is_sentence_mark(c) || base::is_white_space(c); }

bool is_wrapping_mark(char32_t c) {
  switch (c) {
    case U'"':
    case U'\'':
    case U'(':
    case U')':
    case U'[':
    case U']':
    case U'`':
    case U'\u2018':
    case U'\u2019':
    case U'\u201C':
    case U'\u201D':
      return true;
    default:
      return base::is_white_space(c);
  }
}

// quote_free_words keeps the same four characters, so "C++" passes through it whole and loses its
// plus signs in name_words, while a hyphen inside a word survives both.
bool is_name_edge(char32_t c) { return c == U'\'' || c == U'+' || c == U'-' || c == U'/'; }

bool is_dropped_quote(char32_t c) {
  switch (c) {
    case U'"':
    case U'`':
    case U'\u00AB':
    case U'\u00BB':
    case U'\u2018':
    case U'\u2019':
    case U'\u201C':
    case U'\u201D':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string strip_emphasis_marks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // The three marks are ASCII, so no byte of a longer character can match them.
  for (char c : text) {
    if (c != '*' && c != '_' && c != '`') out.push_back(c);
  }
  return out;
}

std::string_view trim_leading_markers(std::string_view text) { return base::trim_start_if(text, is_leading_marker); }

std::string_view trim_trailing_sentence_marks(std::string_view text) {
  return base::trim_end_if(text, is_sentence_mark_or_space);
}

std::string_view trim_trailing_punctuation(std::string_view text) { return base::trim_end_if(text, is_sentence_mark); }

std::string_view trim_wrapping_marks(std::string_view text) {
  return base::trim_end_if(base::trim_start_if(text, is_wrapping_mark), is_wrapping_mark);
}

std::string quote_free_words(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    const char32_t c = base::next_scalar(text, i);
    // A dropped quote leaves no blank, so a"b becomes "ab" while "a.b" becomes "a b". The curly
    // apostrophe counts as a quote: "don’t" gives "dont", but with a straight one the word stays
    // as it is.
    if (is_dropped_quote(c)) continue;
    const bool kept = c == U'\'' || c == U'+' || c == U'-' || c == U'/' || base::is_alphabetic(c) ||
                      base::is_numeric(c) || base::is_white_space(c);
    if (kept) {
      // next_scalar has moved i past the character, so this slice copies its original bytes
      // without encoding it again.
      out.append(text.substr(start, i - start));
    } else {
      out.push_back(' ');
    }
  }
  return out;
}

std::vector<std::string_view> name_words(std::string_view text) {
  std::vector<std::string_view> words;
  for (std::string_view piece : base::split_white_space(text)) {
    piece = base::trim_end_if(base::trim_start_if(piece, is_name_edge), is_name_edge);
    // A piece such as "--" is trimmed to nothing; without this test the caller would get an empty
    // word.
    if (!piece.empty()) words.push_back(piece);
  }
  return words;
}

std::string comparison_key(std::string_view text) {
  std::string key;
  key.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    const unsigned char byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      ++i;
      if (byte == ' ' || byte == '-' || byte == '_') continue;
      // Adding 32 maps 'A' (65) to 'a' (97), so "A_b" gives "ab". Bytes below 0x80 are whole
      // characters in UTF-8 and need no decoding.
      key.push_back(byte >= 'A' && byte <= 'Z' ? static_cast<char>(byte + 32) : static_cast<char>(byte));
      continue;
    }
    base::next_scalar(text, i);
    // One character at a time: no context rule such as the final sigma applies.
    key += base::to_lower(text.substr(start, i - start));
  }
  return key;
}

std::string normalize_for_match(std::string_view text) {
  std::string joined;
  joined.reserve(text.size());
  for (std::string_view word : base::split_white_space(text)) {
    // The blank goes in front of each word but the first, so the result has none at either end.
    if (!joined.empty()) joined.push_back(' ');
    joined.append(word);
  }
  return base::to_lower(joined);
}

}  // namespace corvanel::agents::text
