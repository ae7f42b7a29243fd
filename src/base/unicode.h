#pragma once
// Unicode text rules over ICU, for UTF-8 texts. Characters are Unicode scalar values; white
// space is the White_Space property; case mapping is the full default (locale-independent)
// mapping, so "ß" upper-cases to "SS" and a final capital sigma lower-cases to "ς".
// Ill-formed UTF-8 is read as U+FFFD per maximal ill-formed subsequence (as repair_utf8 does).
// Texts are at most 2 GiB (ICU's UTF-8 positions are 32-bit).
#include <compare>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace corvanel::base {

std::string to_lower(std::string_view text);
std::string to_upper(std::string_view text);

bool is_white_space(char32_t c);  // White_Space: tab to CR, space, U+0085, U+00A0, U+3000, ...
bool is_alphabetic(char32_t c);   // Alphabetic property: letters of every script, and more
bool is_numeric(char32_t c);      // general category Nd, Nl or No

bool is_valid_utf8(std::string_view text);
// The text with each maximal ill-formed subsequence replaced by U+FFFD.
std::string repair_utf8(std::string_view text);
std::u32string decode_utf8(std::string_view text);
void append_utf8(std::string& out, char32_t c);

std::size_t count_scalars(std::string_view text);
// The longest prefix of at most `max` characters; never splits a character.
std::string_view truncate_scalars(std::string_view text, std::size_t max);

std::string_view trim(std::string_view text);  // White_Space removed from both ends
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);
// The text without the characters at its start (end) for which `drop` holds.
std::string_view trim_start_if(std::string_view text, bool (*drop)(char32_t));
std::string_view trim_end_if(std::string_view text, bool (*drop)(char32_t));
// The pieces between runs of White_Space, empty pieces dropped.
std::vector<std::string_view> split_white_space(std::string_view text);
// The number of maximal runs of characters that are not White_Space.
std::size_t count_words(std::string_view text);

// The character that starts at byte `i`; `i` moves past it. Ill-formed input reads as U+FFFD.
char32_t next_scalar(std::string_view text, std::size_t& i);

// Byte order: unsigned UTF-8 bytes, a prefix first (so ASCII upper case sorts before lower).
std::strong_ordering compare_bytes(std::string_view a, std::string_view b);
// Folded order: byte order of the lower-cased texts. It lower-cases on every call: a sort of
// many texts should lower-case each once and compare the results with compare_bytes.
std::strong_ordering compare_folded(std::string_view a, std::string_view b);

}  // namespace corvanel::base
