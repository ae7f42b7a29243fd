#pragma once
// The page behind the loopback address that the browser returns to at the end of a ChatGPT
// sign-in. Given the text of one request head it decides whether this is a genuine callback
// of the sign-in in progress (method, target, Host and state all checked), hands the outcome
// of the first genuine one to the waiting sign-in, and builds the plain-text answer. Only the
// first genuine callback counts; everything after it is answered "Not found.".
#include "base/async/channel.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace corvanel::providers::chatgpt {

struct CallbackOutcome {
  std::optional<std::string> code;
  std::optional<std::string> client_id;
  std::optional<std::string> error;
};

struct CallbackState {
  CallbackState(std::string expected_state, std::string authority, base::Sender<CallbackOutcome> outcome)
      : expected_state(std::move(expected_state)), authority(std::move(authority)), outcome(std::move(outcome)) {}

  const std::string expected_state;
  const std::string authority;  // "127.0.0.1:<port>"
  const base::Sender<CallbackOutcome> outcome;  // a channel of one slot
  std::mutex mutex;
  bool done = false;  // under `mutex`
};

// The bytes hold CR LF CR LF, or else LF LF.
bool request_head_complete(std::string_view received);
std::string callback_response(int status, std::string_view body);
std::string serve_oauth_callback(std::string_view request, CallbackState& state);

}  // namespace corvanel::providers::chatgpt
