#pragma once
// How much of one streamed reply a model call keeps. A provider, the learner's own endpoint
// among them, may stream far more than the request asked for; every wire keeps a reply's text,
// thinking and tool calls together under one bound tied to the reply's max_tokens, and a reply
// that passes it is cut there and ends as a length stop with what came.
//
//   ReplyBudget budget(reply_byte_bound(4'096));     // 128 KiB
//   std::string_view kept = budget.fit_text(piece);  // all of it, or the part that fits
//   if (budget.cut()) ...                            // stop reading: Done, stop reason length
//
// 32 bytes a token: ordinary text runs near 4 bytes a token and scripts of three-byte
// characters near 6 to 9; 32 leaves room for tokens of long runs (indentation, rules) and for
// the arguments of a tool call, so that no reply a model actually writes within max_tokens is
// cut. The ceiling of 4 MiB holds the largest reply that any model's own output limit allows at
// that rate (128,000 tokens) and caps a reply whose max_tokens is unknown.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace corvanel::engine {

inline constexpr std::uint64_t kReplyBytesPerToken = 32;
inline constexpr std::size_t kReplyCeilingBytes = std::size_t{4} << 20;
// What each part of a reply (a text or thinking part, a tool call, an open block) costs
// beside its bytes: a stream of empty parts is still bounded.
inline constexpr std::size_t kReplyPartBytes = 64;

// The bytes a reply may hold when the request asked for at most `max_tokens` (none: not known).
inline std::size_t reply_byte_bound(std::optional<std::uint64_t> max_tokens) {
  if (!max_tokens || *max_tokens >= kReplyCeilingBytes / kReplyBytesPerToken) return kReplyCeilingBytes;
  return static_cast<std::size_t>(*max_tokens * kReplyBytesPerToken);
}

// The bytes one reply has left. Once a piece does not fit whole, the reply is cut: the piece
// keeps the part that fits (whole characters) and every later piece is refused.
class ReplyBudget {
 public:
  explicit ReplyBudget(std::size_t bound) : left_(bound) {}

  // All of `piece`, or its longest prefix that fits and ends between two UTF-8 characters.
  std::string_view fit_text(std::string_view piece) {
    if (cut_) return {};
    if (piece.size() <= left_) {
      left_ -= piece.size();
      return piece;
    }
    std::size_t end = left_;
    while (end > 0 && (static_cast<unsigned char>(piece[end]) & 0xC0) == 0x80) --end;
    cut_ = true;
    left_ = 0;
    return piece.substr(0, end);
  }
  // Whether `bytes` more fit whole; they are spent when they do, and the reply is cut when not.
  bool fit(std::size_t bytes) {
    if (cut_) return false;
    if (bytes <= left_) {
      left_ -= bytes;
      return true;
    }
    cut_ = true;
    left_ = 0;
    return false;
  }
  bool cut() const { return cut_; }

 private:
  std::size_t left_;
  bool cut_ = false;
};

}  // namespace corvanel::engine
