#pragma once
// The character-level LaTeX vocabulary of the MathML converter, also used by the LaTeX export
// when it escapes plain text: the symbol table, math- and text-mode escapes, operator and fence
// texts, accents, the fonts of `mathvariant`, and the fixed word lists. Pure functions over
// constant tables; texts are UTF-8, characters Unicode scalar values.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvanel::tools::openstax::mathml {

// The LaTeX of one character (188 entries); an entry may be the empty text (the character
// vanishes), which is a result, not an absence.
std::optional<std::string_view> unicode_to_latex_symbol(char32_t c);

// Math-mode form of one character: LaTeX specials escaped ("\\" gives "\backslash ").
std::string escape_math_char(char32_t c);
// Text-mode form of one character ("\\" gives "\textbackslash ").
std::string escape_text_char(char32_t c);

// Appends `piece`, with one space first when a letter would otherwise run on from a control
// word at the end of `text` ("\alpha" + "x" gives "\alpha x").
void push_latex(std::string& text, std::string_view piece);

// Character by character: the symbol-table entry, else the math-mode escape.
std::string math_text_to_latex(std::string_view text);
// One character's symbol or escape; a longer text as math_text_to_latex.
std::string char_text_to_latex(std::string_view text);
// The text of an operator element: function names get a backslash, "{" and "}" escapes, the
// double bars "\|", anything else character by character.
std::string operator_text_to_latex(std::string_view text);

// The delimiter after \left (opening) or \right: "" gives ".", an unknown fence "(" or ")".
std::string_view latex_fence(std::string_view text, bool opening);
// (narrow, wide) accent commands over a base, for the whole trimmed accent text.
std::optional<std::pair<std::string_view, std::string_view>> over_accent_commands(std::string_view text);
std::optional<std::string_view> under_accent_command(std::string_view text);
// The content in the font of a `mathvariant` value ("bold" gives \mathbf{x}, or \boldsymbol
// for content that begins with a backslash); an unknown value leaves it unchanged.
std::string apply_mathvariant(std::string_view variant, std::string_view content);

// Whether the text is one or more brace groups back to back and nothing else ("{a}{b}").
bool is_brace_group_sequence(std::string_view text);
// The characters of the text that are not White_Space, in order, each as its UTF-8 bytes.
std::vector<std::string_view> separator_chars(std::string_view text);

bool is_function_name(std::string_view word);      // "sin", "log", "lim", ... (32 words)
bool is_spaced_operator(std::string_view latex);   // "=", "+", "\times", "\to", ... (39)
bool is_big_operator(std::string_view latex);      // "\sum", "\int", "\lim", ... (23)
// Whether the text, after leading White_Space, begins with a relation ("=", "\le", "\to", ...)
// that is not followed by an ASCII letter ("\left" does not begin with "\le").
bool begins_with_relation(std::string_view text);
// The characters kept inside a \text{...} run instead of being looked up as symbols.
bool is_text_kept(char32_t c);

}  // namespace corvanel::tools::openstax::mathml
