#pragma once
// The ChatGPT account as the engines see it: the connected account and its access token, the
// live model catalogue, background consent, generation counters that tell a request the
// account changed under it, and the signals fired when the account changes or background
// consent is withdrawn. A request is bound to a `LeaseScope` when it starts and takes a
// `CredentialLease` before it sends; a lease whose scope no longer matches is stale.
//
// This holds the account in memory only. Sign-in, token refresh, the catalogue fetch and
// storing the record belong to the sign-in work, which fills this state through the setters.
#include "base/async/cancel.h"
#include "engine/engine.h"

#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvanel::providers::chatgpt {

inline constexpr std::string_view kChatGptApiBase = "https://chatgpt.com/backend-api/codex/v1";
inline constexpr std::string_view kChatGptUsagePage = "https://chatgpt.com/codex/settings/usage";

struct ChatGptEndpoints {
  std::string api_base = std::string(kChatGptApiBase);
  // Named in the usage-limit text; a setting, so that it follows the service if it moves.
  std::string usage_page = std::string(kChatGptUsagePage);
};

struct ChatGptCatalogEntry {
  enum class Inputs { text_only, text_and_image, unstated };
  std::string slug;
  std::string display_name;
  std::optional<std::uint64_t> context_window;
  std::optional<std::vector<engine::ThinkingLevel>> reasoning_levels;
  Inputs inputs = Inputs::unstated;
};

struct LeaseScope {
  std::string account_id;
  std::string model_id;
  std::uint64_t account_generation = 0;
  std::uint64_t catalog_generation = 0;
};

struct CredentialLease {
  std::string access_token;
  std::string account_id;
  std::uint64_t account_generation = 0;
  std::uint64_t catalog_generation = 0;
};

// Why a lease could not be had.
enum class LeaseFailure { no_account, scope_missing, model_unavailable, background_off, expired };

class ChatGptAccount {
 public:
  explicit ChatGptAccount(ChatGptEndpoints endpoints = {});

  // Filled by the sign-in work. Installing or removing an account moves the account
  // generation on and fires the account signal; consent changes fire the background signal.
  void install_account(std::string account_id, std::string access_token, std::uint64_t expires_at_ms);
  void disconnect();
  void set_catalog(std::vector<ChatGptCatalogEntry> entries);
  void set_background_consent(std::optional<bool> consent);

  const ChatGptEndpoints& endpoints() const { return endpoints_; }
  // The API base with trailing "/" removed, then "/responses".
  std::string responses_url() const;
  std::optional<ChatGptCatalogEntry> catalog_entry(std::string_view slug) const;
  std::vector<ChatGptCatalogEntry> catalog() const;
  // An account is connected and holds an access token.
  bool ready() const;
  std::optional<LeaseScope> request_scope(std::string_view model) const;
  bool scope_current(const LeaseScope& scope) const;
  bool background_consent_off() const;
  base::CancelSignal account_signal() const;
  base::CancelSignal background_signal() const;
  // `now_ms`: milliseconds since the Unix epoch. A token that expires within a minute
  // cannot be refreshed here and counts as expired.
  std::expected<CredentialLease, LeaseFailure> lease(const LeaseScope& scope, bool background, std::uint64_t now_ms) const;

 private:
  ChatGptEndpoints endpoints_;
  mutable std::mutex mutex_;
  std::optional<std::string> account_id_;
  std::string access_token_;
  std::uint64_t expires_at_ms_ = 0;
  std::vector<ChatGptCatalogEntry> catalog_;
  std::optional<bool> background_consent_;
  std::uint64_t account_generation_ = 0;
  std::uint64_t catalog_generation_ = 0;
  base::CancelSignal account_signal_;
  base::CancelSignal background_signal_;
};

// A lease is stale unless its token is usable as a bearer token and it still matches the scope.
bool lease_is_stale(const CredentialLease& lease, const LeaseScope& scope);

}  // namespace corvanel::providers::chatgpt
