#pragma once
// Small text rules shared by the agents' callers: cleaning a title made from a model's answer
// and the research job's matching of its brief against its sources. Pure functions of their
// input; none fails.
//
// White space is the Unicode White_Space set. The trims return slices of their input.
#include <string>
#include <string_view>

namespace corvanel::agents::text {

// Every "*", "_" and "`" removed, wherever it stands (so "a_b" becomes "ab").
std::string strip_emphasis_marks(std::string_view text);
// Without the white space, "#", "*", "-" and ">" at the start.
std::string_view trim_leading_markers(std::string_view text);
// Without the white space and ".", "!", "?", ":", ";", ",", "…" at the end.
std::string_view trim_trailing_sentence_marks(std::string_view text);
// Without the ".", "!", "?", ":", ";", ",", "…" at the end; white space stops it.
std::string_view trim_trailing_punctuation(std::string_view text);
// The words joined by one blank, then lower-cased as a whole (a final capital sigma becomes "ς").
std::string normalize_for_match(std::string_view text);

}  // namespace corvanel::agents::text
