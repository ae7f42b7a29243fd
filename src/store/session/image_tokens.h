#pragma once
// What an image costs a model: about a page of text (some 1,600 tokens for a picture of
// 1,200 x 1,200 on the common vision wires), not its base64 bytes. Shared by the estimate of a
// stored message and that of a request (engine/output_budget.h), so that a chat holding a
// picture is planned, fitted and refused by one rule.
#include <cstdint>

namespace corvanel::store::session {

inline constexpr std::uint64_t kImagePromptTokens = 1'600;

}  // namespace corvanel::store::session
