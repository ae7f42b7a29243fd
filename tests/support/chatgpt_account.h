#pragma once
// A ChatGPT account signed in to a manager's state, with every scope and a live access token,
// and the learner's answer to the background-use question (none when never asked); with
// `reconnect_required`, one that waits for a new sign-in.
#include "providers/chatgpt/chatgpt_manager.h"
#include "providers/chatgpt/token_grant.h"

#include <iterator>
#include <optional>

namespace corvanel::testing {

inline void sign_in_chatgpt_account(providers::chatgpt::ChatGptManager& manager, std::optional<bool> background_consent,
                                    bool reconnect_required = false) {
  manager.with_state([&](providers::chatgpt::ChatGptState& s) {
    providers::chatgpt::TokenSet tokens;
    tokens.scopes.assign(std::begin(providers::chatgpt::kRequiredChatGptScopes),
                         std::end(providers::chatgpt::kRequiredChatGptScopes));
    tokens.access_token = "access";
    tokens.refresh_token = "refresh";
    providers::chatgpt::AccountRegistration account;
    account.id = "acct_1";
    account.reconnect_required = reconnect_required;
    account.tokens = std::move(tokens);
    s.record.account = std::move(account);
    s.record.background_consent = background_consent;
  });
}

}  // namespace corvanel::testing
