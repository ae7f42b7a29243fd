#pragma once
// Small text rules shared by the agents' callers: cleaning a title made from a model's answer,
// the extraction pipeline's name and submission checks, and the research job's matching of its
// brief against its sources. Pure functions of their input; none fails.
//
// White space is the Unicode White_Space set. The trims return slices of their input.
#include <string>
#include <string_view>
#include <vector>

namespace corvanel::agents::text {

// Every "*", "_" and "`" removed, wherever it stands (so "a_b" becomes "ab").
std::string strip_emphasis_marks(std::string_view text);
// Without the white space, "#", "*", "-" and ">" at the start.
std::string_view trim_leading_markers(std::string_view text);
// Without the white space and ".", "!", "?", ":", ";", ",", "…" at the end.
std::string_view trim_trailing_sentence_marks(std::string_view text);
// Without the ".", "!", "?", ":", ";", ",", "…" at the end; white space stops it.
std::string_view trim_trailing_punctuation(std::string_view text);
// Without white space, straight and curly quotes, "(", ")", "[", "]" and "`" at both ends.
std::string_view trim_wrapping_marks(std::string_view text);
// Quotes (", `, «, », ‘, ’, “, ”) dropped; letters, digits, white space, "'", "+", "-" and "/"
// kept; every other character becomes one blank.
std::string quote_free_words(std::string_view text);
// The pieces between runs of white space, each trimmed of "'", "+", "-" and "/" at both ends;
// pieces left empty are dropped.
std::vector<std::string_view> name_words(std::string_view text);
// Lower-cased character by character, without blanks, "-" and "_": "Cell-Wall" and
// "cell wall" give the same key. Other white space (a tab) stays.
std::string comparison_key(std::string_view text);
// The words joined by one blank, then lower-cased as a whole (a final capital sigma becomes "ς").
std::string normalize_for_match(std::string_view text);

}  // namespace corvanel::agents::text
