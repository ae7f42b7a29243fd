/*
 * Supplies a model request with the account's tokens, refreshing them first when they are about to
 * expire. lease_chatgpt_credentials checks the ticket, runs acquire_chatgpt_lease if needed,
 * checks the ticket again and copies the tokens out under the state lock. A refresh copies what it
 * needs, goes to the network without a lock, and compares the stored token set with its copy
 * before it replaces or removes tokens. Store writes run on the blocking pool. lease_is_stale then
 * compares a finished lease with its ticket.
 */
#include "providers/chatgpt/credential_lease.h"

#include "base/async/runtime.h"
#include "platform/clock.h"
#include "providers/chatgpt/id_token.h"
#include "providers/chatgpt/token_endpoint.h"

namespace corvanel::providers::chatgpt {

namespace asio = boost::asio;

namespace {

// What the lease copied of the account before it went to the network.
struct RefreshStart {
  std::string account_id;
  std::string client_id;
  std::string subject;
  TokenSet tokens;
};

// A write-back applies only to the token set it started from: a sign-in or another refresh
// that replaced the set meanwhile holds newer tokens, which an older answer must not undo.
bool same_account(const ChatGptState& s, const RefreshStart& start) {
  return s.record.account && s.record.account->id == start.account_id && s.record.account->client_id == start.client_id &&
         s.record.account->tokens == start.tokens;
}

// Writes the state's record through the token storage on the blocking pool. The lease holds no
// exchange lock, so it writes the record as it is when the write runs, not a copy taken before.
asio::awaitable<std::optional<ChatGptErrorKind>> persist(ChatGptManagerPtr manager) {
  // The lambda holds its own shared pointer, so the manager outlives the write even though it runs
  // on another thread.
  auto write = [manager] { return manager->persist_current_credential_record(); };
  co_return co_await base::run_blocking(std::move(write));
}

// Used when a refreshed identity or grant fails its check. The manager does the marking and the
// write in one blocking call, hence the pool, and its answer (Identity or Storage) becomes the
// result of the refresh.
asio::awaitable<ChatGptErrorKind> mark_unverified(ChatGptManagerPtr manager, TokenSet previous, TokenEndpointResponse answer) {
  auto mark = [manager, previous = std::move(previous), answer = std::move(answer)] {
    return manager->record_chatgpt_identity_failure(previous, answer);
  };
  co_return co_await base::run_blocking(std::move(mark));
}

}  // namespace

asio::awaitable<std::optional<ChatGptErrorKind>> acquire_chatgpt_lease(ChatGptManagerPtr manager, base::CancelSignal cancel,
                                                                      bool background) {
  enum class Start { none, nothing_to_refresh, go };
  RefreshStart start;
  const Start began = manager->with_state([&](ChatGptState& s) {
    const auto& account = s.record.account;
    if (!account || !account->tokens) return Start::none;
    if (!account->tokens->refresh_token) return Start::nothing_to_refresh;
    // Everything the network steps need is copied here, because references into the state must not
    // be used once the lock is released.
    start = {account->id, account->client_id, account->subject, *account->tokens};
    return Start::go;
  });
  if (began == Start::none) co_return ChatGptErrorKind::Disconnected;
  // Success without a refresh: the caller goes on, and lease_chatgpt_credentials itself then
  // answers Scope for the missing refresh token.
  if (began == Start::nothing_to_refresh) co_return std::nullopt;

  // Background work also stops when the account state is invalidated under it.
  const base::CancelSignal refresh_cancel = cancel.child();
  base::CancelSignal::Registration background_link;
  if (background) {
    const base::CancelSignal epoch = *manager->chatgpt_epoch_tokens(true).background;
    background_link = epoch.on_cancel([refresh_cancel] { refresh_cancel.cancel(); });
  }
  auto refreshed = co_await refresh_chatgpt_tokens(manager->account_client(), manager->endpoints(), start.client_id,
                                                   *start.tokens.refresh_token, refresh_cancel);
  // The link covers the token request only; once that has ended, the epoch has nothing left to
  // stop here.
  background_link.reset();
  if (!refreshed) {
    switch (refreshed.error()) {
      case TokenRequestError::Cancelled: co_return ChatGptErrorKind::Disconnected;
      case TokenRequestError::Failed: co_return ChatGptErrorKind::Network;
      case TokenRequestError::Rejected: break;
    }
    manager->with_state([&](ChatGptState& s) {
      // Only the tokens go, while the account stays registered. A later refresh then finds no
      // token set and answers Disconnected at its first step.
      if (same_account(s, start)) s.record.account->tokens.reset();
      manager->invalidate_chatgpt_catalog(s);
      s.last_error = ChatGptErrorKind::Expired;
      ++s.revision;
    });
    if (auto failed = co_await persist(manager)) co_return *failed;
    co_return ChatGptErrorKind::Expired;
  }

  // An answer may come without a new identity token; the stored one is then kept and the key set
  // is not fetched.
  std::string id_token = start.tokens.id_token;
  if (refreshed->id_token) {
    auto document = co_await fetch_chatgpt_jwks(manager->account_client(), manager->endpoints(), cancel);
    if (!document) co_return ChatGptErrorKind::Network;
    auto keys = parse_jwks(*document);
    if (!keys) co_return ChatGptErrorKind::Network;
    // The expected client id and subject are those copied at the start, so the new token is
    // measured against the account that asked for the refresh, not against whatever the state
    // holds by now.
    IdTokenExpectations expected{manager->endpoints().issuer, start.client_id, std::nullopt, start.subject,
                                 platform::unix_millis_now()};
    if (!verify_id_token(*keys, *refreshed->id_token, expected)) {
      co_return co_await mark_unverified(manager, start.tokens, *refreshed);
    }
    id_token = *refreshed->id_token;
  }
  auto grant = validate_token_response(start.tokens, *refreshed, id_token, platform::unix_millis_now());
  if (!grant) co_return co_await mark_unverified(manager, start.tokens, *refreshed);

  manager->with_state([&](ChatGptState& s) {
    // Say two requests both start from set A and the first stores B. The second finds B instead of
    // A, leaves it alone and still succeeds; its persist writes the record with B, and its lease
    // copies B.
    if (same_account(s, start)) s.record.account->tokens = grant_tokens(*grant);
    ++s.revision;
  });
  co_return co_await persist(manager);
}

asio::awaitable<std::expected<CredentialLease, ChatGptErrorKind>> lease_chatgpt_credentials(ChatGptManagerPtr manager,
                                                                                            ChatGptLeaseTicket ticket,
                                                                                            base::CancelSignal linked,
                                                                                            bool background) {
  if (ticket.account_id.empty() || ticket.model_slug.empty()) co_return std::unexpected(ChatGptErrorKind::Catalog);
  // No exchange lock: the catalogue fetch holds it across its model list request, and a turn's
  // request must not wait behind that. Each write-back checks the tokens it started from.
  if (auto refused = manager->check_chatgpt_lease_ticket(ticket, background, true)) co_return std::unexpected(*refused);
  if (manager->chatgpt_token_expiring()) {
    if (auto failed = co_await acquire_chatgpt_lease(manager, linked, background)) co_return std::unexpected(*failed);
    // The refresh suspends, so a sign-out or a new catalogue may have come in between; the first
    // check no longer proves anything.
    if (auto refused = manager->check_chatgpt_lease_ticket(ticket, background, true)) co_return std::unexpected(*refused);
  }
  if (linked.is_cancelled()) co_return std::unexpected(ChatGptErrorKind::Disconnected);
  // The generation is compared and the tokens are copied under one hold of the lock, so a lease
  // cannot pair the ticket's generation with tokens of a later account. The catalogue generation
  // is only copied here; lease_is_stale compares it.
  co_return manager->with_state([&](ChatGptState& s) -> std::expected<CredentialLease, ChatGptErrorKind> {
    const auto& account = s.record.account;
    if (s.storage_failed || !account || s.account_generation != ticket.account_generation) {
      return std::unexpected(ChatGptErrorKind::Disconnected);
    }
    if (!account->tokens || !account->tokens->access_token || !account->tokens->refresh_token) {
      return std::unexpected(ChatGptErrorKind::Scope);
    }
    return CredentialLease{*account->tokens->access_token, *account->tokens->refresh_token, account->id,
                           s.account_generation, s.catalog_generation};
  });
}

bool lease_is_stale(const CredentialLease& lease, const ChatGptLeaseTicket& ticket) {
  if (lease.access_token.empty() || lease.access_token.starts_with(kApiKeyPrefix)) return true;
  // Read as unsigned char: where char is signed, bytes from 0x80 up would be negative and count as
  // below 0x20.
  for (unsigned char c : lease.access_token) {
    if (c < 0x20 || c == 0x7F) return true;
  }
  // Writing the bound as `i + 1 < size` avoids the wrap-around of `size - 1` at zero. The pair C2
  // 85 (U+0085) is refused, while C2 A0 (U+00A0) passes.
  for (std::size_t i = 0; i + 1 < lease.access_token.size(); ++i) {  // U+0080 to U+009F in UTF-8
    auto a = static_cast<unsigned char>(lease.access_token[i]);
    auto b = static_cast<unsigned char>(lease.access_token[i + 1]);
    if (a == 0xC2 && b >= 0x80 && b <= 0x9F) return true;
  }
  return lease.account_id != ticket.account_id || lease.account_generation != ticket.account_generation ||
         lease.catalog_generation != ticket.catalog_generation;
}

}  // namespace corvanel::providers::chatgpt
