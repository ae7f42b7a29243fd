#pragma once
// The failure kinds of the ChatGPT account code (manager, credential lease, sign-in) and the
// text and kind a model call shows for each.
#include "engine/engine.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace corvanel::providers::chatgpt {

enum class ChatGptErrorKind : std::uint8_t {
  Cancelled = 0,
  Timeout = 1,
  Storage = 2,
  Identity = 3,
  Scope = 4,
  Disconnected = 5,
  Background = 6,
  Catalog = 7,
  Expired = 8,
  SignInRejected = 9,
  Network = 10,
  Pending = 11,
  Unavailable = 12,
};

engine::EngineError chatgpt_error_to_engine_error(ChatGptErrorKind kind);
// The kind's name ("Pending"), as the status object and the log show it.
std::string_view chatgpt_error_code(ChatGptErrorKind kind);
// The sentence the learner reads for the kind.
std::string chatgpt_error_message(ChatGptErrorKind kind);

}  // namespace corvanel::providers::chatgpt
