#include "providers/chatgpt/chatgpt_account.h"

#include "providers/transport.h"

namespace corvanel::providers::chatgpt {

ChatGptAccount::ChatGptAccount(ChatGptEndpoints endpoints) : endpoints_(std::move(endpoints)) {}

void ChatGptAccount::install_account(std::string account_id, std::string access_token, std::uint64_t expires_at_ms) {
  base::CancelSignal old;
  {
    std::lock_guard lock(mutex_);
    account_id_ = std::move(account_id);
    access_token_ = std::move(access_token);
    expires_at_ms_ = expires_at_ms;
    ++account_generation_;
    old = std::exchange(account_signal_, base::CancelSignal());
  }
  old.cancel();  // outside the lock: callbacks run on this thread
}

void ChatGptAccount::disconnect() {
  base::CancelSignal old;
  {
    std::lock_guard lock(mutex_);
    account_id_.reset();
    access_token_.clear();
    catalog_.clear();
    ++account_generation_;
    ++catalog_generation_;
    old = std::exchange(account_signal_, base::CancelSignal());
  }
  old.cancel();
}

void ChatGptAccount::set_catalog(std::vector<ChatGptCatalogEntry> entries) {
  std::lock_guard lock(mutex_);
  catalog_ = std::move(entries);
  ++catalog_generation_;
}

void ChatGptAccount::set_background_consent(std::optional<bool> consent) {
  base::CancelSignal old;
  {
    std::lock_guard lock(mutex_);
    background_consent_ = consent;
    old = std::exchange(background_signal_, base::CancelSignal());
  }
  old.cancel();
}

std::string ChatGptAccount::responses_url() const { return join_base_url(endpoints_.api_base, "/responses"); }

std::optional<ChatGptCatalogEntry> ChatGptAccount::catalog_entry(std::string_view slug) const {
  std::lock_guard lock(mutex_);
  for (const auto& entry : catalog_) {
    if (entry.slug == slug) return entry;
  }
  return std::nullopt;
}

std::vector<ChatGptCatalogEntry> ChatGptAccount::catalog() const {
  std::lock_guard lock(mutex_);
  return catalog_;
}

bool ChatGptAccount::ready() const {
  std::lock_guard lock(mutex_);
  return account_id_.has_value() && !access_token_.empty();
}

std::optional<LeaseScope> ChatGptAccount::request_scope(std::string_view model) const {
  std::lock_guard lock(mutex_);
  if (!account_id_) return std::nullopt;
  return LeaseScope{*account_id_, std::string(model), account_generation_, catalog_generation_};
}

bool ChatGptAccount::scope_current(const LeaseScope& scope) const {
  std::lock_guard lock(mutex_);
  return account_id_ == scope.account_id && account_generation_ == scope.account_generation &&
         catalog_generation_ == scope.catalog_generation;
}

bool ChatGptAccount::background_consent_off() const {
  std::lock_guard lock(mutex_);
  return background_consent_ == false;
}

base::CancelSignal ChatGptAccount::account_signal() const {
  std::lock_guard lock(mutex_);
  return account_signal_;
}

base::CancelSignal ChatGptAccount::background_signal() const {
  std::lock_guard lock(mutex_);
  return background_signal_;
}

std::expected<CredentialLease, LeaseFailure> ChatGptAccount::lease(const LeaseScope& scope, bool background,
                                                                  std::uint64_t now_ms) const {
  std::lock_guard lock(mutex_);
  if (scope.account_id.empty() || scope.model_id.empty()) return std::unexpected(LeaseFailure::model_unavailable);
  if (!account_id_ || account_generation_ != scope.account_generation) return std::unexpected(LeaseFailure::no_account);
  if (access_token_.empty()) return std::unexpected(LeaseFailure::scope_missing);
  bool listed = false;
  for (const auto& entry : catalog_) listed = listed || entry.slug == scope.model_id;
  if (*account_id_ != scope.account_id || catalog_generation_ != scope.catalog_generation || !listed) {
    return std::unexpected(LeaseFailure::model_unavailable);
  }
  if (background && background_consent_ == false) return std::unexpected(LeaseFailure::background_off);
  if (expires_at_ms_ <= now_ms + 60'000) return std::unexpected(LeaseFailure::expired);
  return CredentialLease{access_token_, *account_id_, account_generation_, catalog_generation_};
}

bool lease_is_stale(const CredentialLease& lease, const LeaseScope& scope) {
  if (lease.access_token.empty() || lease.access_token.starts_with("sk-")) return true;  // an API key is no plan token
  for (unsigned char c : lease.access_token) {
    if (c < 0x20 || c == 0x7F) return true;
  }
  for (std::size_t i = 0; i + 1 < lease.access_token.size(); ++i) {  // U+0080 to U+009F in UTF-8
    auto a = static_cast<unsigned char>(lease.access_token[i]);
    auto b = static_cast<unsigned char>(lease.access_token[i + 1]);
    if (a == 0xC2 && b >= 0x80 && b <= 0x9F) return true;
  }
  return lease.account_id != scope.account_id || lease.account_generation != scope.account_generation ||
         lease.catalog_generation != scope.catalog_generation;
}

}  // namespace corvanel::providers::chatgpt
