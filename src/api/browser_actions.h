#pragma once
// Pending one-time browser actions of a provider sign-in: an address that a browser is sent
// to once, through GET /api/subscriptions/browser?id=... An action lives less than 120
// seconds; expired actions are pruned by the next take or find. Times are passed in, so
// callers read them from their clock.
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace corvanel::api {

using MonotonicTime = std::chrono::steady_clock::time_point;

struct PendingBrowserAction {
  std::string address;
  std::string provider;  // "chatgpt"
  MonotonicTime created;
};

class BrowserActions {
 public:
  static constexpr auto kLifetime = std::chrono::seconds(120);

  // Stores the action under `id`, replacing one stored under the same id. Prunes nothing.
  void insert(std::string id, PendingBrowserAction action);
  // Prunes, then removes the action and gives its address; nothing when unknown or expired.
  std::optional<std::string> take(std::string_view id, MonotonicTime now);
  // Prunes, then gives the id of the newest action of `provider` (exact bytes), left in place.
  std::optional<std::string> find_newest(std::string_view provider, MonotonicTime now);

 private:
  void prune(MonotonicTime now);

  std::mutex mutex_;
  std::unordered_map<std::string, PendingBrowserAction> actions_;
};

// Whether an action created at `created` has expired at `now`: 120 whole seconds or more.
bool browser_action_expired(MonotonicTime created, MonotonicTime now);

}  // namespace corvanel::api
