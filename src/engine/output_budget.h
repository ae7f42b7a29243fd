#pragma once
// How many tokens a request may ask the model to write: never more than the context window
// leaves after the prompt, and never less than a floor, below which no useful reply fits.
// Prompts are estimated as compaction estimates them, 4 bytes of text or JSON per token; no
// tokenizer is used.
//
//   fit_output_tokens(4'096, 8'192, 7'000);  // 1'192
//   fit_output_tokens(4'096, 8'192, 8'100);  // 256, the floor
#include <algorithm>
#include <cstdint>
#include <optional>

namespace corvanel::engine {

inline constexpr std::uint64_t kBytesPerEstimatedToken = 4;

// The shortest reply a request may be given room for: one short paragraph, or one tool call
// with its arguments. Smaller would cut most replies short; larger would leave, on an
// 8,192-token window, whose tutor prompt (instructions and fifteen tools) takes some 7,300
// tokens, too little for any conversation beside it.
inline constexpr std::uint64_t kReplyFloorTokens = 256;

// The room beside the prompt under which a window is tight: requests on it are fitted, and its
// chats compacted, in the endpoint's own counts as its earlier replies reported them.
inline constexpr std::uint64_t kTightRoomTokens = 32'000;

// `asked`: the model's (or the caller's) largest reply. Without a window it stands.
inline std::uint64_t fit_output_tokens(std::uint64_t asked, std::optional<std::uint64_t> window,
                                       std::uint64_t prompt_tokens) {
  if (!window) return asked;
  const std::uint64_t room = prompt_tokens < *window ? *window - prompt_tokens : 0;
  return std::min(asked, std::max(room, kReplyFloorTokens));
}

}  // namespace corvanel::engine
