/*
 * Holds pending browser actions in one map under one mutex, dropping expired ones before each
 * lookup.
 */
#include "api/browser_actions.h"

#include <utility>

namespace corvanel::api {

// The cast truncates: at 119.9 seconds the age counts as 119 and the action still lives.
bool browser_action_expired(MonotonicTime created, MonotonicTime now) {
  return std::chrono::duration_cast<std::chrono::seconds>(now - created) >= BrowserActions::kLifetime;
}

void BrowserActions::insert(std::string id, PendingBrowserAction action) {
  std::lock_guard guard(mutex_);
  actions_.insert_or_assign(std::move(id), std::move(action));
}

// Finding and erasing under one lock lets just one of two concurrent calls with the same id get
// the address.
std::optional<std::string> BrowserActions::take(std::string_view id, MonotonicTime now) {
  std::lock_guard guard(mutex_);
  prune(now);
  auto found = actions_.find(std::string(id));
  if (found == actions_.end()) return std::nullopt;
  std::string address = std::move(found->second.address);
  actions_.erase(found);
  return address;
}

std::optional<std::string> BrowserActions::find_newest(std::string_view provider, MonotonicTime now) {
  std::lock_guard guard(mutex_);
  prune(now);
  const std::pair<const std::string, PendingBrowserAction>* newest = nullptr;
  for (const auto& entry : actions_) {
    if (entry.second.provider != provider) continue;
    // On equal times the first entry met stays, in the map's unspecified order.
    if (!newest || entry.second.created > newest->second.created) newest = &entry;
  }
  if (!newest) return std::nullopt;
  return newest->first;
}

// The caller must already hold `mutex_`, which isn't recursive.
void BrowserActions::prune(MonotonicTime now) {
  std::erase_if(actions_, [now](const auto& entry) { return browser_action_expired(entry.second.created, now); });
}

}  // namespace corvanel::api
