#pragma once
// One ChatGPT sign-in attempt: a loopback listener for the browser's redirect, the
// authorization address with PKCE shown to the learner, the code exchanged at the token
// endpoint, the identity token verified against the service's key set, the grant checked,
// and the account written and installed under the manager's exchange lock. The listener is
// dropped with the attempt, whatever its outcome.
//
//   SignInHooks hooks{open_loopback, show_page};
//   auto failed = co_await chatgpt_sign_in(manager, hooks, cancel);  // none: signed in
//
// The hooks come from the HTTP edge, which owns the listener and the browser hand-over.
#include "base/async/cancel.h"
#include "base/async/channel.h"
#include "providers/chatgpt/chatgpt_manager.h"
#include "providers/chatgpt/sign_in_callback.h"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace corvanel::providers::chatgpt {

// Where the browser's redirect arrives: the redirect address, the first genuine callback's
// outcome, and the listener, which stops when the last holder drops it.
struct SignInLoopback {
  std::string redirect_uri;
  base::Receiver<CallbackOutcome> outcome;
  std::shared_ptr<void> listener;
};

struct SignInHooks {
  // Binds 127.0.0.1 on a free port, expecting `state` on the redirect; the error is dropped.
  std::function<std::expected<SignInLoopback, std::string>(std::string state)> open_loopback;
  // Puts the authorization address before the learner (browser action, host hand-over).
  std::function<void(std::string address)> show_page;
};

// The client id a redirect hands back, or the stored one; nothing when neither may be used
// (the bootstrap id, over 512 bytes, white space or control characters, or not the stored one).
std::optional<std::string> sign_in_client_id(const std::optional<std::string>& returned,
                                             const std::optional<std::string>& stored);

// None when the account is installed; otherwise the kind that ended the attempt (Scope: the
// account is installed without plan permission).
boost::asio::awaitable<std::optional<ChatGptErrorKind>> chatgpt_sign_in(ChatGptManagerPtr manager, SignInHooks hooks,
                                                                       base::CancelSignal cancel);

}  // namespace corvanel::providers::chatgpt
