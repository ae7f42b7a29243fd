#pragma once
// Before a turn on the ChatGPT plan: the account's tokens are refreshed (every turn, whatever
// their remaining lifetime) under the manager's exchange lock, and the turn learns whether the
// learner must sign in again. Failures of the refresh stay in the manager's state, which the
// status object shows; the turn itself always goes on.
#include "base/async/cancel.h"

#include <boost/asio/awaitable.hpp>

#include <memory>

namespace corvanel::providers::chatgpt {
class ChatGptManager;
}

namespace corvanel::app {

// True when the account needs a new sign-in (no usable account, or the refresh showed it).
// Publishing subscriptions-changed and reconnect-required is the caller's.
boost::asio::awaitable<bool> chatgpt_turn_preflight(std::shared_ptr<providers::chatgpt::ChatGptManager> manager,
                                                    base::CancelSignal cancel);

// Whether the account can be refreshed and used: a readable and writable record, an account
// that needs no reconnection, every scope, and a refresh token.
bool chatgpt_turn_ready(providers::chatgpt::ChatGptManager& manager);

}  // namespace corvanel::app
