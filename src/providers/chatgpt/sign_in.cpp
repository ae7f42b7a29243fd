/*
 * Runs a sign-in from a snapshot of the stored account to an installed new one. The browser's
 * callback yields a code, the code yields tokens, and the identity token must verify before
 * anything is stored. The network steps run without the exchange lock; it is taken only for the
 * last part, where the record is built, written to disk and then put into the manager's state. The
 * snapshot's generation is compared before and after the write, so an account changed in the
 * meantime is not overwritten by this attempt.
 */
#include "providers/chatgpt/sign_in.h"

#include "base/async/runtime.h"
#include "base/unicode.h"
#include "platform/clock.h"
#include "providers/chatgpt/id_token.h"
#include "providers/chatgpt/oauth_client.h"
#include "providers/chatgpt/sign_in_random.h"
#include "providers/chatgpt/token_endpoint.h"

#include <utility>
#include <variant>

namespace corvanel::providers::chatgpt {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kSignInClientIdMax = 512;

// What the attempt knows of the stored account when it starts.
struct SignInSnapshot {
  // Compared again before the record is built and after it is written; a different value in the
  // manager means the account changed during the attempt.
  std::uint64_t account_generation = 0;
  std::string host_id;
  std::optional<std::string> client_id;
  std::optional<std::string> subject;
  std::optional<std::string> email;
  std::optional<std::string> id_token;
};

bool sign_in_client_id_text_ok(std::string_view id) {
  if (id.empty() || id.size() > kSignInClientIdMax || id == kBootstrapClientId) return false;
  // Works on decoded code points, not bytes: in UTF-8 the letter U+00C5 holds the byte 0x85, which
  // a bytewise test would take for a control character.
  for (char32_t c : base::decode_utf8(id)) {
    if (base::is_white_space(c) || c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return false;
  }
  return true;
}

// The install may go ahead: the account was not changed under the attempt, nor was it cancelled.
bool sign_in_still_current(const ChatGptState& s, const SignInSnapshot& snapshot, const base::CancelSignal& cancel) {
  return s.account_generation == snapshot.account_generation && !cancel.is_cancelled();
}

asio::awaitable<std::optional<ChatGptErrorKind>> persist_sign_in(ChatGptManagerPtr manager, CredentialRecord record) {
  // The job owns its copies of the manager pointer and the record, so it refers to nothing in the
  // caller's frame. An empty result means the record was written.
  auto write = [manager, record = std::move(record)] { return manager->persist_credential_record(record); };
  co_return co_await base::run_blocking(std::move(write));
}

}  // namespace

std::optional<std::string> sign_in_client_id(const std::optional<std::string>& returned,
                                             const std::optional<std::string>& stored) {
  // A returned id takes precedence and there is no falling back: if it is malformed, or differs
  // from the stored one, the result is nothing even when the stored id is usable. With returned
  // absent and stored "a" the result is "a"; with returned "b" and stored "a" it is nothing.
  const std::optional<std::string>& candidate = returned ? returned : stored;
  if (!candidate || !sign_in_client_id_text_ok(*candidate)) return std::nullopt;
  if (stored && *stored != *candidate) return std::nullopt;
  return candidate;
}

asio::awaitable<std::optional<ChatGptErrorKind>> chatgpt_sign_in(ChatGptManagerPtr manager, SignInHooks hooks,
                                                                base::CancelSignal cancel) {
  // Read in a single with_state call so that the generation and the account fields belong to the
  // same moment.
  const SignInSnapshot snapshot = manager->with_state([](ChatGptState& s) {
    SignInSnapshot out{s.account_generation, s.record.host_id, {}, {}, {}, {}};
    if (const auto& account = s.record.account) {
      out.client_id = account->client_id;
      out.subject = account->subject;
      out.email = account->email;
      if (account->tokens) out.id_token = account->tokens->id_token;
    }
    return out;
  });
  // Three separate secrets: the verifier stays here until the code exchange and only its challenge
  // goes into the address, the state must come back on the redirect, and the nonce is expected in
  // the identity token.
  const std::string verifier = random_urlsafe_token();
  const std::string state = random_urlsafe_token();
  const std::string nonce = random_urlsafe_token();

  // Held to the end of the attempt: the listener stops when the attempt ends, however it ends.
  auto loopback = hooks.open_loopback(state);
  if (!loopback) co_return ChatGptErrorKind::Unavailable;
  AuthorizeParams params{snapshot.host_id, loopback->redirect_uri, state, nonce, pkce_challenge(verifier),
                         snapshot.client_id, snapshot.id_token, snapshot.email};
  auto address = build_authorize_url(manager->endpoints(), params);
  if (!address) co_return ChatGptErrorKind::Unavailable;
  hooks.show_page(std::move(*address));

  auto callback = co_await loopback->outcome.receive(cancel);
  if (!callback) {
    // A channel that ends for a reason other than cancellation means no callback will arrive,
    // which is reported as a network failure.
    co_return callback.error() == base::ChannelError::cancelled ? ChatGptErrorKind::Cancelled : ChatGptErrorKind::Network;
  }
  // "access_denied" means that consent was declined, so it counts as a cancellation and not as a
  // fault.
  if (callback->error) co_return *callback->error == "access_denied" ? ChatGptErrorKind::Cancelled : ChatGptErrorKind::Identity;
  // Settled before the exchange, because the same id goes into the token form, the identity
  // token's expectations and the stored account.
  auto client_id = sign_in_client_id(callback->client_id, snapshot.client_id);
  if (!client_id || !callback->code) co_return ChatGptErrorKind::Identity;

  // The redirect address must be the one sent in the authorization address, and the verifier the
  // one behind its challenge, or the token endpoint refuses the code.
  FormPairs form{{"grant_type", "authorization_code"},
                 {"client_id", *client_id},
                 {"code", *callback->code},
                 {"code_verifier", verifier},
                 {"redirect_uri", loopback->redirect_uri}};
  auto answer = co_await post_token_form(manager->account_client(), manager->endpoints(), std::move(form), cancel);
  if (!answer) {
    switch (answer.error()) {
      case TokenRequestError::Cancelled: co_return ChatGptErrorKind::Cancelled;
      case TokenRequestError::Rejected: co_return ChatGptErrorKind::SignInRejected;
      case TokenRequestError::Failed: co_return ChatGptErrorKind::Network;
    }
  }
  if (!answer->id_token) co_return ChatGptErrorKind::Identity;
  auto document = co_await fetch_chatgpt_jwks(manager->account_client(), manager->endpoints(), cancel);
  if (!document) co_return cancel.is_cancelled() ? ChatGptErrorKind::Cancelled : ChatGptErrorKind::Network;
  auto keys = parse_jwks(*document);
  if (!keys) co_return ChatGptErrorKind::Network;
  IdTokenExpectations expected{manager->endpoints().issuer, *client_id, nonce, snapshot.subject, platform::unix_millis_now()};
  auto identity = verify_id_token(*keys, *answer->id_token, expected);
  if (!identity) co_return ChatGptErrorKind::Identity;

  // Read from the manager now and not from the snapshot, since the tokens may have been replaced
  // while the browser was open.
  auto previous = manager->with_state([](ChatGptState& s) -> std::optional<TokenSet> {
    if (s.record.account && s.record.account->tokens) return s.record.account->tokens;
    return std::nullopt;
  });
  auto grant = validate_token_response(previous, *answer, *answer->id_token, platform::unix_millis_now());
  if (!grant) co_return ChatGptErrorKind::Identity;
  // Missing plan permission does not stop the install; it is remembered here and reported once the
  // account is in place.
  const bool plan_missing = std::holds_alternative<PlanScopeMissingGrant>(*grant);

  // Held until the coroutine returns, so it covers the build, the write, the install and, if
  // needed, the write that restores the current record.
  auto guard = co_await manager->exchange_lock().lock(cancel);
  if (!guard) co_return ChatGptErrorKind::Cancelled;
  auto record = manager->with_state([&](ChatGptState& s) -> std::optional<CredentialRecord> {
    if (!sign_in_still_current(s, snapshot, cancel)) return std::nullopt;
    // Changes are made on a copy. The manager's state stays as it was until the disk write has
    // succeeded, so a failed write leaves the previous account in use.
    CredentialRecord next = s.record;
    AccountRegistration account;
    // Signing in again keeps the account's id; a new one is drawn only when no account is stored.
    account.id = s.record.account ? s.record.account->id : random_prefixed_id("acct");
    account.client_id = *client_id;
    account.issuer = manager->endpoints().issuer;
    account.subject = identity->subject;
    account.email = identity->email;
    account.tokens = grant_tokens(*grant);
    next.account = std::move(account);
    return next;
  });
  if (!record) co_return ChatGptErrorKind::Cancelled;
  if (auto failed = co_await persist_sign_in(manager, *record)) co_return *failed;
  // The account may have changed during the write (a disconnect that does not wait for this
  // lock, a refused refresh): then the disk must again hold what the manager holds now, not
  // the record from before the write, which could bring back what the change removed.
  auto current = manager->with_state([&](ChatGptState& s) -> std::optional<CredentialRecord> {
    if (!sign_in_still_current(s, snapshot, cancel)) return s.record;
    s.record = std::move(*record);
    s.storage_failed = false;
    s.revocation_warning.reset();
    manager->invalidate_chatgpt_catalog(s);
    ++s.revision;
    return std::nullopt;
  });
  // The result of this second write is dropped: the attempt ends as cancelled whether or not it
  // succeeds.
  if (current) {
    (void)co_await persist_sign_in(manager, std::move(*current));
    co_return ChatGptErrorKind::Cancelled;
  }
  if (plan_missing) co_return ChatGptErrorKind::Scope;
  co_return std::nullopt;
}

}  // namespace corvanel::providers::chatgpt
