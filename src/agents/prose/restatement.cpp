/*
 * Compares texts by their words alone: a text becomes lower-cased word tokens, the tokens become
 * counts of adjacent word pairs, and the share of common pairs decides whether one text restates
 * another. The removal step gathers the texts already delivered together with the step's own
 * `send_to_user` messages, then tests each text part against that list. No state survives a call,
 * but the pair maps and paragraph lists are views into strings their callers hold.
 */
#include "agents/prose/restatement.h"

#include "base/unicode.h"

#include <algorithm>
#include <unordered_map>

namespace corvanel::agents::prose {
namespace {

constexpr std::size_t kMinTokens = 6;
constexpr double kMinSharedPairs = 0.6;
constexpr double kMinParagraphOverlap = 0.25;

bool is_word_char(char32_t c) {
  return (c < 128 && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) ||
         (c >= 128 && (base::is_alphabetic(c) || base::is_numeric(c)));
}

struct PairHash {
  std::size_t operator()(const std::pair<std::string_view, std::string_view>& pair) const {
    const std::size_t a = std::hash<std::string_view>{}(pair.first);
    // The mix is asymmetric on purpose: a plain xor would give "a b" and "b a" the same hash.
    return a ^ (std::hash<std::string_view>{}(pair.second) + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
  }
};
using BigramCounts = std::unordered_map<std::pair<std::string_view, std::string_view>, std::size_t, PairHash>;

// The keys view the strings in `tokens`, so the vector must outlive the map unchanged. n tokens
// give n - 1 pairs; zero or one token gives none.
BigramCounts word_bigram_counts(const std::vector<std::string>& tokens) {
  BigramCounts counts;
  for (std::size_t i = 1; i < tokens.size(); ++i) ++counts[{tokens[i - 1], tokens[i]}];
  return counts;
}

std::size_t bigram_overlap(const BigramCounts& a, const BigramCounts& b) {
  std::size_t shared = 0;
  for (const auto& [pair, count] : a) {
    const auto it = b.find(pair);
    // A pair counts as often as both sides hold it: 3 times in `a` and once in `b` adds 1, so
    // repetition cannot inflate the score.
    if (it != b.end()) shared += std::min(count, it->second);
  }
  return shared;
}

// Returns at least one piece, possibly empty, and the pieces are views into `text`. With three
// newlines in a row the third opens the next piece, which tokenizing ignores.
std::vector<std::string_view> paragraphs_of(std::string_view text) {
  std::vector<std::string_view> out;
  for (std::size_t from = 0;;) {
    const std::size_t end = text.find("\n\n", from);
    out.push_back(text.substr(from, end == std::string_view::npos ? std::string_view::npos : end - from));
    if (end == std::string_view::npos) return out;
    from = end + 2;
  }
}

bool is_blank_string(const Json& value) {
  return value.is_string() && base::trim(value.get_ref<const std::string&>()).empty();
}

}  // namespace

std::vector<std::string> prose_word_tokens(std::string_view text) {
  std::vector<std::string> tokens;
  std::string current;
  const auto flush = [&] {
    if (current.empty()) return;
    tokens.push_back(base::to_lower(current));
    current.clear();
  };
  for (char32_t c : base::decode_utf8(text)) {
    if (is_word_char(c)) {
      base::append_utf8(current, c);
    } else {
      flush();
    }
  }
  // A text that ends inside a word has no separator after it, so the last token is flushed here.
  flush();
  return tokens;
}

bool restates(std::string_view prose, std::string_view delivered) {
  const std::vector<std::string> prose_tokens = prose_word_tokens(prose);
  const std::vector<std::string> delivered_tokens = prose_word_tokens(delivered);
  // Without this test two texts holding no words at all would compare equal below.
  if (prose_tokens.empty() || delivered_tokens.empty()) return false;
  // Equality comes before the length floor, so a short "Well done!" still matches a delivered
  // "well done".
  if (prose_tokens == delivered_tokens) return true;
  if (prose_tokens.size() < kMinTokens || delivered_tokens.size() < kMinTokens) return false;
  const BigramCounts prose_pairs = word_bigram_counts(prose_tokens);
  const BigramCounts delivered_pairs = word_bigram_counts(delivered_tokens);
  const double shared = static_cast<double>(bigram_overlap(prose_pairs, delivered_pairs));
  const double total = static_cast<double>(prose_tokens.size() - 1 + delivered_tokens.size() - 1);
  // With 11 words on each side the total is 20 pairs: 6 shared give 12 / 20 = 0.6 and pass, 5 give
  // 0.5 and fail. The length floor keeps the total at 10 or more.
  if (2.0 * shared / total < kMinSharedPairs) return false;
  // A high overall score can hide one new paragraph, so each long one must also overlap. Of the 8
  // pairs in 9 words, 2 shared are enough and 1 is not.
  for (std::string_view paragraph : paragraphs_of(prose)) {
    const std::vector<std::string> tokens = prose_word_tokens(paragraph);
    if (tokens.size() < kMinTokens) continue;
    const BigramCounts pairs = word_bigram_counts(tokens);
    const double overlap = static_cast<double>(bigram_overlap(pairs, delivered_pairs));
    if (overlap / static_cast<double>(tokens.size() - 1) < kMinParagraphOverlap) return false;
  }
  return true;
}

std::size_t drop_restating_text_blocks(engine::EngineReply& step, const std::vector<std::string>& delivered) {
  std::vector<std::string> entries = delivered;
  for (const engine::EnginePart& part : step.parts) {
    const auto* call = std::get_if<engine::ToolCallPart>(&part);
    if (call == nullptr || call->name != "send_to_user" || !call->arguments.is_object()) continue;
    const auto it = call->arguments.find("message");
    if (it != call->arguments.end() && it->is_string() && !is_blank_string(*it)) entries.push_back(it->get<std::string>());
  }
  if (entries.empty()) return 0;
  // One block may repeat several messages at once and match none of them singly, so their
  // concatenation, in order, is an entry too.
  if (entries.size() >= 2) {
    std::string joined = entries[0];
    for (std::size_t i = 1; i < entries.size(); ++i) joined += "\n\n" + entries[i];
    entries.push_back(std::move(joined));
  }
  const std::size_t before = step.parts.size();
  std::erase_if(step.parts, [&](const engine::EnginePart& part) {
    const auto* text = std::get_if<engine::TextPart>(&part);
    return text != nullptr && std::any_of(entries.begin(), entries.end(),
                                          [&](const std::string& entry) { return restates(text->text, entry); });
  });
  return before - step.parts.size();
}

bool mentions_learner_in_third_person(std::string_view text) {
  const std::vector<std::string> tokens = prose_word_tokens(text);
  for (std::size_t i = 1; i < tokens.size(); ++i) {
    // Tokens drop punctuation, so "The learner's" arrives as "the", "learner", "s" and matches.
    if (tokens[i - 1] != "the") continue;
    const std::string& next = tokens[i];
    if (next == "learner" || next == "learners" || next == "student" || next == "user") return true;
  }
  return false;
}

}  // namespace corvanel::agents::prose
