#pragma once
// How many tokens a request may ask the model to write: never more than the context window
// leaves after the prompt, and never less than a floor, below which no useful reply fits.
// Prompts are estimated as compaction estimates them, 4 bytes of text or JSON per token; no
// tokenizer is used.
//
//   fit_output_tokens(4'096, 8'192, 7'000);  // 1'192
//   fit_output_tokens(4'096, 8'192, 8'100);  // 256, the floor
#include "engine/engine.h"
#include "store/session/image_tokens.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <variant>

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

// The window a request's reply is fitted in: the smaller of the model's stated one and the one
// the request names (EngineRequest::context_window), either when only one is known.
inline std::optional<std::uint64_t> fitting_window(std::optional<std::uint64_t> stated,
                                                   std::optional<std::uint64_t> requested) {
  if (!stated) return requested;
  return requested ? std::min(*stated, *requested) : stated;
}

// What an image costs a model: about a page of text, not its base64 bytes.
using store::session::kImagePromptTokens;

// The prompt of a request body of `body_bytes` in estimated tokens: its bytes / 4, with each
// image it carries (its own or a tool result's: every wire sends both) counted as a page
// instead of its data, or the caller's count when it gives one: the endpoint's own counts,
// believed both ways (a sparser tokenizer leaves its reply the room it counts).
inline std::uint64_t estimated_prompt_tokens(std::size_t body_bytes, const EngineRequest& request) {
  if (request.counted_prompt_tokens) return *request.counted_prompt_tokens;
  std::size_t image_bytes = 0;
  std::uint64_t images = 0;
  for (const auto& message : request.messages) {
    if (message.role != MessageRole::user) continue;
    for (const auto& part : message.parts) {
      if (const auto* image = std::get_if<ImagePart>(&part)) {
        image_bytes += image->data.size();
        ++images;
      } else if (const auto* result = std::get_if<ToolResultPart>(&part); result) {
        for (const auto& item : result->content) {
          if (const auto* shown = std::get_if<ToolResultImage>(&item)) {
            image_bytes += shown->data.size();
            ++images;
          }
        }
      }
    }
  }
  const std::size_t text_bytes = body_bytes > image_bytes ? body_bytes - image_bytes : 0;
  return text_bytes / kBytesPerEstimatedToken + images * kImagePromptTokens;
}

// A message's estimated tokens as a request carries it: its texts, signed thinking (the only
// thinking a wire sends back), calls and results, bytes / 4, and each image, its own or a
// result's, as kImagePromptTokens (engine.cpp).
std::uint64_t estimated_message_tokens(const EngineMessage& message);

// The request's shares (RequestShares, in engine.h): those it carries, made from it ahead,
// else measured now.
RequestShares request_shares(const EngineRequest& request);

// `asked`: the model's (or the caller's) largest reply. Without a window it stands.
inline std::uint64_t fit_output_tokens(std::uint64_t asked, std::optional<std::uint64_t> window,
                                       std::uint64_t prompt_tokens) {
  if (!window) return asked;
  const std::uint64_t room = prompt_tokens < *window ? *window - prompt_tokens : 0;
  return std::min(asked, std::max(room, kReplyFloorTokens));
}

}  // namespace corvanel::engine
