#include "providers/chatgpt/chatgpt_manager.h"

#include "platform/clock.h"
#include "providers/chatgpt/token_endpoint.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace corvanel::providers::chatgpt {

namespace {

constexpr std::uint64_t kExpiringWithinMs = 60'000;

bool scopes_complete(const AccountRegistration& account) {
  return account.tokens && has_required_chatgpt_scopes(account.tokens->scopes);
}

CredentialRecord fresh_record(std::string host_id) {
  CredentialRecord record;
  record.schema_version = 1;
  record.host_id = std::move(host_id);
  return record;
}

}  // namespace

ChatGptManager::StateHold::~StateHold() {
  std::vector<base::CancelSignal> replaced = std::exchange(manager_.replaced_epochs_, {});
  lock_.unlock();
  for (const auto& token : replaced) token.cancel();
}

ChatGptManager::ChatGptManager(ChatGptEndpoints endpoints, store::credentials::ChatGptTokenStore token_store,
                               net::HttpClient account_client, ChatGptState state)
    : endpoints_(std::move(endpoints)),
      token_store_(std::move(token_store)),
      account_client_(std::move(account_client)),
      state_(std::move(state)) {}

std::expected<ChatGptManagerPtr, ChatGptErrorKind> new_chatgpt_manager(boost::asio::any_io_executor executor,
                                                                       ChatGptEndpoints endpoints,
                                                                       store::credentials::ChatGptTokenStore token_store) {
  if (!chatgpt_endpoints_acceptable(endpoints)) return std::unexpected(ChatGptErrorKind::Unavailable);
  auto client = new_chatgpt_account_client(std::move(executor));
  if (!client) return std::unexpected(ChatGptErrorKind::Unavailable);
  std::string host_id = new_chatgpt_host_id();
  ChatGptState state;
  auto mark_unreadable = [&] {
    state.record = fresh_record(host_id);
    state.storage_failed = true;
    state.last_error = ChatGptErrorKind::Storage;
  };
  auto loaded = token_store.load_chatgpt_record();
  if (!loaded) {
    mark_unreadable();
  } else if (!*loaded) {
    state.record = fresh_record(host_id);
  } else if (auto record = parse_credential_record(**loaded)) {
    state.record = std::move(*record);
  } else {
    mark_unreadable();
  }
  return std::make_shared<ChatGptManager>(std::move(endpoints), std::move(token_store), std::move(*client),
                                          std::move(state));
}

ChatGptAccountSnapshot ChatGptManager::chatgpt_account_snapshot() {
  const std::uint64_t now = platform::unix_millis_now();
  return with_state([&](ChatGptState& s) {
    ChatGptAccountSnapshot snapshot;
    snapshot.catalog = s.catalog;
    snapshot.revocation_warning = s.revocation_warning;
    snapshot.account_generation = s.account_generation;
    snapshot.catalog_generation = s.catalog_generation;
    snapshot.revision = s.revision;
    snapshot.last_error = s.last_error;
    snapshot.catalog_error = s.catalog_error;
    snapshot.usable = !s.storage_failed;
    snapshot.background_consent = s.record.background_consent.value_or(true);
    snapshot.sign_in_running = sign_in_running_.load();
    if (const auto& account = s.record.account) {
      snapshot.account_id = account->id;
      ChatGptAccountRow row;
      row.id = account->id;
      row.label = account->email.value_or("ChatGPT account");
      row.scopes_complete = scopes_complete(*account);
      const bool fresh = account->tokens && account->tokens->access_token && !account->tokens->access_token->empty() &&
                         account->tokens->expires_at_ms > now;
      row.ready = fresh && row.scopes_complete && snapshot.usable && !account->reconnect_required;
      row.reconnect_needed = !row.scopes_complete || account->reconnect_required;
      snapshot.rows.push_back(std::move(row));
    }
    return snapshot;
  });
}

bool chatgpt_account_ready(const ChatGptAccountSnapshot& snapshot) {
  if (!snapshot.usable || !snapshot.account_id) return false;
  return std::ranges::any_of(snapshot.rows, [&](const ChatGptAccountRow& row) {
    return row.id == *snapshot.account_id && row.scopes_complete && !row.reconnect_needed;
  });
}

std::optional<ChatGptLeaseTicket> ChatGptManager::take_chatgpt_lease_ticket(std::string_view model_slug) {
  return with_state([&](ChatGptState& s) -> std::optional<ChatGptLeaseTicket> {
    if (!s.record.account) return std::nullopt;
    return ChatGptLeaseTicket{s.record.account->id, std::string(model_slug), s.account_generation, s.catalog_generation};
  });
}

std::optional<ChatGptErrorKind> ChatGptManager::check_chatgpt_lease_ticket(const ChatGptLeaseTicket& ticket, bool background,
                                                                           bool check_catalog) {
  return with_state([&](ChatGptState& s) -> std::optional<ChatGptErrorKind> {
    const auto& account = s.record.account;
    if (s.storage_failed || !account || account->reconnect_required || !account->tokens ||
        s.account_generation != ticket.account_generation) {
      return ChatGptErrorKind::Disconnected;
    }
    const auto& access = account->tokens->access_token;
    if (!access || access->empty() || !scopes_complete(*account)) return ChatGptErrorKind::Scope;
    if (account->id != ticket.account_id) return ChatGptErrorKind::Catalog;
    if (check_catalog) {
      const bool listed = std::ranges::any_of(s.catalog, [&](const auto& e) { return e.slug == ticket.model_slug; });
      if (s.catalog_generation != ticket.catalog_generation || !listed) return ChatGptErrorKind::Catalog;
    }
    if (background && s.record.background_consent == false) return ChatGptErrorKind::Background;
    return std::nullopt;
  });
}

bool ChatGptManager::chatgpt_ticket_current(const ChatGptLeaseTicket& ticket) {
  return with_state([&](ChatGptState& s) {
    return s.account_generation == ticket.account_generation && s.catalog_generation == ticket.catalog_generation &&
           s.record.account && s.record.account->id == ticket.account_id;
  });
}

bool ChatGptManager::chatgpt_token_expiring() {
  const std::uint64_t now = platform::unix_millis_now();
  const std::uint64_t limit =
      now > std::numeric_limits<std::uint64_t>::max() - kExpiringWithinMs ? std::numeric_limits<std::uint64_t>::max()
                                                                          : now + kExpiringWithinMs;
  return with_state([&](ChatGptState& s) {
    const auto& account = s.record.account;
    if (!account || !account->tokens || !account->tokens->access_token || account->tokens->access_token->empty()) return false;
    return account->tokens->expires_at_ms < limit;
  });
}

bool ChatGptManager::chatgpt_connection_state() {
  return with_state([&](ChatGptState& s) {
    const auto& account = s.record.account;
    return !s.storage_failed && account && !account->reconnect_required && account->tokens && scopes_complete(*account) &&
           account->tokens->refresh_token.has_value();
  });
}

bool ChatGptManager::chatgpt_background_withheld() {
  return with_state([](ChatGptState& s) { return s.record.background_consent == false; });
}

ChatGptEpochTokens ChatGptManager::chatgpt_epoch_tokens(bool background) {
  ChatGptEpochTokens tokens;
  {
    std::lock_guard lock(account_epoch_mutex_);
    tokens.account = account_epoch_;
  }
  if (background) {
    std::lock_guard lock(background_epoch_mutex_);
    tokens.background = background_epoch_;
  }
  return tokens;
}

void ChatGptManager::invalidate_chatgpt_catalog(ChatGptState& state) {
  ++state.account_generation;
  if (!state.catalog.empty()) {
    ++state.catalog_generation;
    state.catalog.clear();
  }
  {
    std::lock_guard lock(account_epoch_mutex_);
    replaced_epochs_.push_back(std::exchange(account_epoch_, base::CancelSignal()));
  }
  std::lock_guard lock(background_epoch_mutex_);
  replaced_epochs_.push_back(std::exchange(background_epoch_, base::CancelSignal()));
}

void ChatGptManager::renew_chatgpt_background_epoch() {
  base::CancelSignal old;
  {
    std::lock_guard lock(background_epoch_mutex_);
    old = std::exchange(background_epoch_, base::CancelSignal());
  }
  old.cancel();
}

std::optional<ChatGptErrorKind> ChatGptManager::record_chatgpt_catalog_failure(std::uint64_t fetch_seq, ChatGptErrorKind kind) {
  return with_state([&](ChatGptState& s) -> std::optional<ChatGptErrorKind> {
    if (fetch_seq != s.catalog_fetch_seq) return std::nullopt;
    if (!s.catalog.empty()) {
      ++s.catalog_generation;
      s.catalog.clear();
    }
    s.catalog_error = ChatGptErrorKind::Catalog;
    ++s.revision;
    return kind;
  });
}

void ChatGptManager::mark_chatgpt_storage_failed() {
  with_state([&](ChatGptState& s) {
    s.storage_failed = true;
    s.last_error = ChatGptErrorKind::Storage;
    ++s.revision;
    invalidate_chatgpt_catalog(s);
  });
}

std::optional<ChatGptErrorKind> ChatGptManager::persist_credential_record(const CredentialRecord& record) {
  std::lock_guard writing(write_mutex_);
  auto value = serialize_credential_record(record);
  if (!value || !token_store_.save_chatgpt_record(*value)) {
    mark_chatgpt_storage_failed();
    return ChatGptErrorKind::Storage;
  }
  return std::nullopt;
}

std::optional<ChatGptErrorKind> ChatGptManager::persist_current_credential_record() {
  std::lock_guard writing(write_mutex_);
  const CredentialRecord record = with_state([](ChatGptState& s) { return s.record; });
  auto value = serialize_credential_record(record);
  if (!value || !token_store_.save_chatgpt_record(*value)) {
    mark_chatgpt_storage_failed();
    return ChatGptErrorKind::Storage;
  }
  return std::nullopt;
}

ChatGptErrorKind ChatGptManager::record_chatgpt_identity_failure(const TokenSet& previous, const TokenEndpointResponse& answer) {
  with_state([&](ChatGptState& s) {
    if (auto& account = s.record.account) {
      account->reconnect_required = true;
      account->tokens = TokenSet{previous.id_token, {}, 0, std::nullopt,
                                 answer.refresh_token ? answer.refresh_token : previous.refresh_token};
    }
    invalidate_chatgpt_catalog(s);
    s.last_error = ChatGptErrorKind::Identity;
    ++s.revision;
  });
  if (auto failed = persist_current_credential_record()) return *failed;
  return ChatGptErrorKind::Identity;
}

void ChatGptManager::set_pending_chatgpt_sign_in(base::CancelSignal token) {
  std::lock_guard lock(pending_sign_in_mutex_);
  pending_sign_in_ = std::move(token);
}

void ChatGptManager::clear_pending_chatgpt_sign_in() {
  std::lock_guard lock(pending_sign_in_mutex_);
  pending_sign_in_.reset();
}

bool ChatGptManager::try_begin_chatgpt_sign_in() {
  bool expected = false;
  return sign_in_running_.compare_exchange_strong(expected, true);
}

void ChatGptManager::end_chatgpt_sign_in() { sign_in_running_.store(false); }

void ChatGptManager::cancel_pending_chatgpt_sign_in() {
  std::optional<base::CancelSignal> token;
  {
    std::lock_guard lock(pending_sign_in_mutex_);
    token = std::exchange(pending_sign_in_, std::nullopt);
  }
  if (token) token->cancel();
}

}  // namespace corvanel::providers::chatgpt
