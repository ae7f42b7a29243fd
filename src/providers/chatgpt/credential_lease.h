#pragma once
// The credential lease of a ChatGPT model request: the access token it sends as its bearer
// token, refreshed first at the token endpoint when it expires within a minute. It takes no
// lock across the refresh (nor the manager's exchange lock at all): requests that find the
// same token about to expire each refresh, and a write-back lands only on the token set it
// started from, so an older answer never undoes a newer one. No failure ever falls back to an
// API key.
#include "base/async/cancel.h"
#include "providers/chatgpt/chatgpt_manager.h"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>

namespace corvanel::providers::chatgpt {

struct CredentialLease {
  std::string access_token;
  std::string refresh_token;  // never sent by the request; known so that none of its texts shows it
  std::string account_id;
  std::uint64_t account_generation = 0;
  std::uint64_t catalog_generation = 0;
};

// One refresh of the account's tokens: the refresh grant, the check of a new identity token
// against the account service's key set, the grant check, and the write-back with persisting.
// None: refreshed and stored, or nothing to refresh (no refresh token). Otherwise Disconnected
// (no account, or cancelled; for background work also when the background epoch ends),
// Network (not reachable, refused without classification, key set unavailable), Expired (the
// refresh token was rejected: the tokens are removed), Identity (the grant did not check out:
// the account must reconnect) or Storage (the new state could not be written).
boost::asio::awaitable<std::optional<ChatGptErrorKind>> acquire_chatgpt_lease(ChatGptManagerPtr manager,
                                                                             base::CancelSignal cancel, bool background);

// The lease of one request bound to `ticket`: checked against the manager's state, refreshed
// once when the token is about to expire, checked again, and copied. `linked` is the request's
// combined cancellation.
boost::asio::awaitable<std::expected<CredentialLease, ChatGptErrorKind>> lease_chatgpt_credentials(
    ChatGptManagerPtr manager, ChatGptLeaseTicket ticket, base::CancelSignal linked, bool background);

// Stale unless the token can be sent as a plan bearer token (not empty, not API-key-shaped, no
// control character) and the lease still matches the ticket.
bool lease_is_stale(const CredentialLease& lease, const ChatGptLeaseTicket& ticket);

}  // namespace corvanel::providers::chatgpt
