#pragma once
// ChatGptManager: the one shared object through which the system knows the learner's ChatGPT
// sign-in. It holds the stored sign-in record in memory and writes it back through the token
// storage whenever it changes, caches the account's live model catalogue, and keeps the
// generation counters and cancellation epochs by which every ChatGPT request tells that the
// account under it changed since it started.
//
//   auto manager = new_chatgpt_manager(executor, endpoints, token_store);  // or Unavailable
//   auto copy = (*manager)->with_state([&](ChatGptState& s) {  // short, in memory only
//     s.record.account->tokens = fresh;
//     (*manager)->invalidate_chatgpt_catalog(s);
//     return s.record;
//   });
//   (*manager)->persist_credential_record(copy);                 // never under the lock
//
// The state lock is held only for work in memory, never across a network call, a store write
// or a suspension. Epoch tokens sit behind locks of their own, taken after the state lock; the
// tokens an invalidation replaces are cancelled once the state lock is released, so no
// cancellation callback ever runs under it. `exchange_lock` is the asynchronous lock that
// callers hold while they work with the account (the sign-in's install, a turn's pre-flight
// refresh, the catalogue fetch, consent and disconnect); no operation here takes it, nor does
// the credential lease of a model request.
#include "base/async/cancel.h"
#include "base/async/mutex.h"
#include "engine/engine.h"
#include "net/client.h"
#include "providers/chatgpt/chatgpt_endpoints.h"
#include "providers/chatgpt/chatgpt_error.h"
#include "providers/chatgpt/credential_record.h"
#include "providers/chatgpt/token_grant.h"
#include "store/credentials/chatgpt_tokens.h"

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvanel::providers::chatgpt {

// One entry of the account's live model catalogue.
struct ChatGptCatalogEntry {
  enum class Inputs { text_only, text_and_image, unstated };
  std::string slug;
  std::string display_name;
  std::optional<std::uint64_t> context_window;
  std::optional<std::vector<engine::ThinkingLevel>> reasoning_levels;
  Inputs inputs = Inputs::unstated;
};

inline constexpr std::string_view kRevocationUnconfirmed =
    "Disconnected locally; remote revocation of the ChatGPT session is unconfirmed.";

struct ChatGptState {
  CredentialRecord record;
  std::vector<ChatGptCatalogEntry> catalog;
  std::uint64_t account_generation = 1;  // bumped by every invalidation
  // Bumped when a non-empty cached catalogue is dropped and when a fetch stores a new one.
  std::uint64_t catalog_generation = 1;
  std::uint64_t revision = 1;  // bumped whenever the status a route shows changes
  std::optional<std::string> revocation_warning;
  std::uint64_t catalog_fetch_seq = 0;  // the catalogue fetch that may still record its outcome
  bool storage_failed = false;          // set for the life of the manager
  std::optional<ChatGptErrorKind> catalog_error;
  std::optional<ChatGptErrorKind> last_error;
};

// What a request remembers of the account it started under.
struct ChatGptLeaseTicket {
  std::string account_id;
  std::string model_slug;
  std::uint64_t account_generation = 0;
  std::uint64_t catalog_generation = 0;
  bool operator==(const ChatGptLeaseTicket&) const = default;
};

struct ChatGptAccountRow {
  std::string id;
  std::string label;  // the email, else "ChatGPT account"
  bool ready = false;
  bool scopes_complete = false;
  bool reconnect_needed = false;
};

struct ChatGptAccountSnapshot {
  std::vector<ChatGptAccountRow> rows;  // one when an account is registered
  std::vector<ChatGptCatalogEntry> catalog;
  std::optional<std::string> account_id;
  std::optional<std::string> revocation_warning;
  std::uint64_t account_generation = 0;
  std::uint64_t catalog_generation = 0;
  std::uint64_t revision = 0;
  std::optional<ChatGptErrorKind> last_error;
  std::optional<ChatGptErrorKind> catalog_error;
  bool usable = false;              // the stored record is readable and writable
  bool background_consent = true;   // an unset consent counts as given
  bool sign_in_running = false;     // a sign-in task runs
};

// The account epoch token, and the background epoch token when asked for.
struct ChatGptEpochTokens {
  base::CancelSignal account;
  std::optional<base::CancelSignal> background;
};

class ChatGptManager {
 public:
  // Use new_chatgpt_manager.
  ChatGptManager(ChatGptEndpoints endpoints, store::credentials::ChatGptTokenStore token_store,
                 net::HttpClient account_client, ChatGptState state);
  ChatGptManager(const ChatGptManager&) = delete;
  ChatGptManager& operator=(const ChatGptManager&) = delete;

  const ChatGptEndpoints& endpoints() const { return endpoints_; }
  const net::HttpClient& account_client() const { return account_client_; }
  const base::AsyncMutex& exchange_lock() const { return exchange_lock_; }

  // Runs `fn(state)` under the state lock, which it must not leave (no suspension, no store
  // write); tokens replaced by invalidate_chatgpt_catalog inside it are cancelled afterwards.
  template <class F>
  auto with_state(F&& fn) {
    StateHold hold(*this);
    return fn(state_);
  }

  ChatGptAccountSnapshot chatgpt_account_snapshot();
  std::optional<ChatGptLeaseTicket> take_chatgpt_lease_ticket(std::string_view model_slug);
  // None: the ticket holds.
  std::optional<ChatGptErrorKind> check_chatgpt_lease_ticket(const ChatGptLeaseTicket& ticket, bool background,
                                                             bool check_catalog);
  bool chatgpt_ticket_current(const ChatGptLeaseTicket& ticket);
  // A non-empty access token expires within a minute.
  bool chatgpt_token_expiring();
  // Usable, registered, not marked for reconnection, with complete scopes and a refresh token.
  bool chatgpt_connection_state();
  // Background consent is stored as false.
  bool chatgpt_background_withheld();
  ChatGptEpochTokens chatgpt_epoch_tokens(bool background);

  // Only inside with_state, on the state it hands in: moves the account generation on, drops
  // the cached catalogue and replaces both epochs.
  void invalidate_chatgpt_catalog(ChatGptState& state);
  void renew_chatgpt_background_epoch();
  std::optional<ChatGptErrorKind> record_chatgpt_catalog_failure(std::uint64_t fetch_seq, ChatGptErrorKind kind);
  void mark_chatgpt_storage_failed();
  // Writes the record through the token storage (a blocking store write; never under the state
  // lock). None: written; Storage: the manager is now marked as failed.
  std::optional<ChatGptErrorKind> persist_credential_record(const CredentialRecord& record);
  // Writes the record as the state holds it at the moment of writing, after every write that
  // began before it: a writer that holds no exchange lock (the credential lease) never puts back
  // a copy older than one a sign-out or a sign-in wrote meanwhile.
  std::optional<ChatGptErrorKind> persist_current_credential_record();
  // A refreshed identity that does not check out: the account keeps its newest refresh token
  // but must reconnect. Identity, or Storage when writing failed.
  ChatGptErrorKind record_chatgpt_identity_failure(const TokenSet& previous, const TokenEndpointResponse& answer);

  // The sign-in that is running: its token, cancelled by cancel_pending_chatgpt_sign_in.
  void set_pending_chatgpt_sign_in(base::CancelSignal token);
  void clear_pending_chatgpt_sign_in();
  void cancel_pending_chatgpt_sign_in();
  // One sign-in task at a time: true when this call claimed the flag; the claimer ends it.
  bool try_begin_chatgpt_sign_in();
  void end_chatgpt_sign_in();

 private:
  class StateHold {
   public:
    explicit StateHold(ChatGptManager& manager) : manager_(manager), lock_(manager.state_mutex_) {}
    ~StateHold();

   private:
    ChatGptManager& manager_;
    std::unique_lock<std::mutex> lock_;
  };

  const ChatGptEndpoints endpoints_;
  const store::credentials::ChatGptTokenStore token_store_;
  const net::HttpClient account_client_;
  base::AsyncMutex exchange_lock_;
  std::mutex write_mutex_;  // one record write at a time; taken before the state mutex

  std::mutex state_mutex_;
  ChatGptState state_;
  std::vector<base::CancelSignal> replaced_epochs_;  // under state_mutex_; cancelled after it

  std::atomic<bool> sign_in_running_{false};
  std::mutex pending_sign_in_mutex_;
  std::optional<base::CancelSignal> pending_sign_in_;
  std::mutex account_epoch_mutex_;
  base::CancelSignal account_epoch_;
  std::mutex background_epoch_mutex_;
  base::CancelSignal background_epoch_;
};

using ChatGptManagerPtr = std::shared_ptr<ChatGptManager>;

// Builds the account client and loads the stored record (a fresh record when nothing is
// stored; a fresh record with storage marked failed when it cannot be read or parsed, leaving
// the stored data as it is). Unavailable when the client cannot be built or an address is
// neither https nor a loopback http one (tokens would travel in clear).
std::expected<ChatGptManagerPtr, ChatGptErrorKind> new_chatgpt_manager(boost::asio::any_io_executor executor,
                                                                       ChatGptEndpoints endpoints,
                                                                       store::credentials::ChatGptTokenStore token_store);

// Usable, with an account whose scopes are complete and that needs no reconnection. An access
// token that ran out does not matter: the credential lease refreshes it.
bool chatgpt_account_ready(const ChatGptAccountSnapshot& snapshot);

}  // namespace corvanel::providers::chatgpt
