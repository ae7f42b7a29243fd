#include "providers/context_refusal.h"

#include "engine/output_budget.h"

#include <algorithm>
#include <array>
#include <span>
#include <limits>
#include <string_view>

namespace corvanel::providers {

namespace {

// The decimal number that starts `text` (after blanks), when it fits 64 bits.
std::optional<std::uint64_t> leading_count(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size() && text[at] == ' ') ++at;
  std::uint64_t value = 0;
  std::size_t digits = 0;
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at, ++digits) {
    const auto digit = static_cast<std::uint64_t>(text[at] - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  if (digits == 0) return std::nullopt;
  return value;
}

// The count right after the first of `phrases` that `text` holds and that a number follows.
std::optional<std::uint64_t> count_after(std::string_view text, std::span<const std::string_view> phrases) {
  for (std::string_view phrase : phrases) {
    for (std::size_t at = text.find(phrase); at != std::string_view::npos; at = text.find(phrase, at + 1)) {
      if (auto count = leading_count(text.substr(at + phrase.size()))) return count;
    }
  }
  return std::nullopt;
}

std::optional<std::uint64_t> count_member(const Json& error, const char* key) {
  auto it = error.find(key);
  if (it == error.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

bool string_member_is(const Json& error, const char* key, std::string_view value) {
  auto it = error.find(key);
  return it != error.end() && it->is_string() && it->get_ref<const std::string&>() == value;
}

constexpr std::array<std::string_view, 3> kWindowPhrases = {
    "available context size (",     // llama.cpp
    "maximum context length is ",   // OpenAI, vLLM
    "context length of only ",      // LM Studio
};
// The prompt's own count first: vLLM's "you requested" total holds the reply's room too, and
// stands only when nothing finer is named (it errs on the large side).
constexpr std::array<std::string_view, 6> kPromptPhrases = {
    "request (",                    // llama.cpp: "request (N tokens) exceeds ..."
    "your messages resulted in ",   // OpenAI
    "your request has ",            // vLLM: "... N input tokens"
    "tokens (",                     // vLLM: "you requested T tokens (N in the messages, ..."
    "keep the first ",              // LM Studio
    "you requested ",               // vLLM, the total
};

// Anthropic's words, each a prompt and then the window after its own mark: "prompt is too long:
// N tokens > M maximum", or, the reply's room counted in, "input length and `max_tokens` exceed
// context limit: N + R > M". Only after these words: its refusal of a reply's room ("max_tokens:
// N > M, which is the maximum allowed number of output tokens") names no context.
struct AnthropicWords {
  std::string_view opening;
  std::string_view window_mark;
};
constexpr std::array<AnthropicWords, 2> kAnthropicWords = {
    AnthropicWords{"prompt is too long: ", " > "},
    AnthropicWords{"exceed context limit: ", " > "},
};

std::optional<engine::ContextRefusal> anthropic_refusal(std::string_view message) {
  for (const AnthropicWords& words : kAnthropicWords) {
    const std::size_t at = message.find(words.opening);
    if (at == std::string_view::npos) continue;
    const std::string_view rest = message.substr(at + words.opening.size());
    engine::ContextRefusal refusal;
    refusal.prompt_tokens = leading_count(rest);
    const std::array<std::string_view, 1> mark{words.window_mark};
    refusal.window = count_after(rest, mark);
    return refusal;
  }
  return std::nullopt;
}

// The statuses a refusal for the context size comes with: a bad request, or a body too large.
bool refusal_status(std::int64_t status) { return status == 400 || status == 413; }

// Whether a text holds `word`, ASCII letters compared without case.
bool holds_word(std::string_view text, std::string_view word) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  if (word.size() > text.size()) return false;
  for (std::size_t at = 0; at + word.size() <= text.size(); ++at) {
    std::size_t i = 0;
    while (i < word.size() && lower(text[at + i]) == word[i]) ++i;
    if (i == word.size()) return true;
  }
  return false;
}

// A rate limit or a quota, by its code, type or words: never the context, whatever else it names.
bool says_rate_limit(const Json& error, std::string_view message) {
  for (const char* key : {"code", "type"}) {
    auto it = error.find(key);
    if (it == error.end() || !it->is_string()) continue;
    const auto& value = it->get_ref<const std::string&>();
    if (holds_word(value, "rate_limit") || holds_word(value, "quota")) return true;
  }
  return holds_word(message, "rate limit") || holds_word(message, "per minute") || holds_word(message, "quota");
}

}  // namespace

std::optional<engine::ContextRefusal> read_context_refusal(const Json& error, std::optional<int> status) {
  if (!error.is_object()) return std::nullopt;
  if (status && !refusal_status(*status)) return std::nullopt;
  // Inside the stream a server (llama.cpp, vLLM) gives its status as the error's numeric code.
  if (auto code = error.find("code"); !status && code != error.end() && code->is_number_integer() &&
                                      !refusal_status(code->get<std::int64_t>())) {
    return std::nullopt;
  }
  std::string_view message;
  if (auto it = error.find("message"); it != error.end() && it->is_string()) message = it->get_ref<const std::string&>();
  if (says_rate_limit(error, message)) return std::nullopt;
  // A window that cannot hold even the shortest reply holds no prompt: it is no window, and an
  // endpoint that names one is not taken at its counts. Its own words tell the refusal.
  auto checked = [](engine::ContextRefusal refusal) {
    if (refusal.window && *refusal.window <= engine::kReplyFloorTokens) return engine::ContextRefusal{};
    return refusal;
  };
  if (auto anthropic = anthropic_refusal(message)) return checked(*anthropic);
  engine::ContextRefusal refusal;
  refusal.window = count_member(error, "n_ctx");
  if (!refusal.window) refusal.window = count_after(message, kWindowPhrases);
  const bool named = string_member_is(error, "code", "context_length_exceeded") ||
                     string_member_is(error, "type", "exceed_context_size_error");
  if (!named && !refusal.window) return std::nullopt;
  refusal.prompt_tokens = count_member(error, "n_prompt_tokens");
  if (!refusal.prompt_tokens) refusal.prompt_tokens = count_after(message, kPromptPhrases);
  return checked(refusal);
}

bool reads_image_refusal(const Json& error, std::optional<int> status) {
  if (status) {
    const int s = *status;
    const bool request_refused = s >= 400 && s <= 499 && s != 401 && s != 403 && s != 408 && s != 429;
    if (!request_refused && s != 500) return false;
  }
  if (!error.is_object()) return false;
  auto message = error.find("message");
  if (message == error.end() || !message->is_string()) return false;
  const std::string& text = message->get_ref<const std::string&>();
  constexpr std::array<std::string_view, 3> kImageRefusalPhrases = {
      "image input is not supported",                   // llama.cpp
      "is not a multimodal model",                      // vLLM
      "image_url is only supported by certain models",  // OpenAI
  };
  return std::ranges::any_of(kImageRefusalPhrases,
                             [&text](std::string_view phrase) { return text.find(phrase) != std::string::npos; });
}

}  // namespace corvanel::providers
