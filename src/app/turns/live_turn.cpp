/*
 * Keeps each kind of per-chat state in a map or set of its own, where a missing key means the idle
 * case: no turn, no failure, nothing parked, no compaction. Lookups return copies or shared
 * pointers, so callers use them after the lock is gone. No method holds two of the locks at once,
 * so there is no lock order to keep, but the answers of two calls may belong to different moments.
 */
#include "app/turns/live_turn.h"

namespace corvanel::app::turns {

LiveTurnPtr new_live_turn(std::string chat_id, ClaimHolder holder) {
  return std::make_shared<LiveTurn>(std::move(chat_id), holder);
}

std::optional<LiveTurnPtr> LiveTurnRegistry::begin_live_turn(std::string_view chat_id, ClaimHolder holder) {
  std::lock_guard lock(turns_mutex_);
  // Test and claim are one step under the lock, so of two simultaneous callers only one gets the
  // slot. The new entry starts as a null pointer and is filled before the lock is released.
  auto [it, inserted] = turns_.try_emplace(std::string(chat_id));
  if (!inserted) return std::nullopt;
  it->second = new_live_turn(std::string(chat_id), holder);
  return it->second;
}

bool LiveTurnRegistry::held_for_deletion(std::string_view chat_id) const {
  std::lock_guard lock(turns_mutex_);
  const auto it = turns_.find(std::string(chat_id));
  return it != turns_.end() && it->second->holder == ClaimHolder::deletion;
}

void LiveTurnRegistry::end_live_turn(std::string_view chat_id) {
  LiveTurnPtr released;  // freed after the lock: the record may close its channel
  std::lock_guard lock(turns_mutex_);
  // Ending a chat that holds no slot does nothing.
  if (auto it = turns_.find(std::string(chat_id)); it != turns_.end()) {
    released = std::move(it->second);
    turns_.erase(it);
  }
}

std::optional<LiveTurnPtr> LiveTurnRegistry::find_live_turn(std::string_view chat_id) const {
  std::lock_guard lock(turns_mutex_);
  if (auto it = turns_.find(std::string(chat_id)); it != turns_.end()) return it->second;
  return std::nullopt;
}

bool LiveTurnRegistry::is_turn_running(std::string_view chat_id) const {
  std::lock_guard lock(turns_mutex_);
  // Tests for the slot alone, so a claim with ClaimHolder::deletion also answers true.
  return turns_.contains(std::string(chat_id));
}

std::vector<LiveTurnPtr> LiveTurnRegistry::running_turns() const {
  std::lock_guard lock(turns_mutex_);
  // A snapshot in no particular order: a turn in it may end before the caller reaches it, but the
  // shared pointers keep the records alive.
  std::vector<LiveTurnPtr> turns;
  turns.reserve(turns_.size());
  for (const auto& [chat_id, turn] : turns_) turns.push_back(turn);
  return turns;
}

void LiveTurnRegistry::record_turn_failure(std::string_view chat_id, std::string text) {
  std::lock_guard lock(failures_mutex_);
  failures_[std::string(chat_id)] = std::move(text);
}

std::optional<std::string> LiveTurnRegistry::last_turn_failure(std::string_view chat_id) const {
  std::lock_guard lock(failures_mutex_);
  if (auto it = failures_.find(std::string(chat_id)); it != failures_.end()) return it->second;
  return std::nullopt;
}

void LiveTurnRegistry::clear_turn_failure(std::string_view chat_id) {
  std::lock_guard lock(failures_mutex_);
  failures_.erase(std::string(chat_id));
}

void LiveTurnRegistry::queue_dismissal(std::string_view chat_id, ParkedDismissal dismissal) {
  std::lock_guard lock(dismissals_mutex_);
  dismissals_[std::string(chat_id)].push_back(std::move(dismissal));
}

std::vector<ParkedDismissal> LiveTurnRegistry::take_dismissals(std::string_view chat_id) {
  std::lock_guard lock(dismissals_mutex_);
  // Takes the whole list out in one step. A dismissal queued afterwards starts a new list, so none
  // is handed out twice or lost between reading and erasing.
  auto node = dismissals_.extract(std::string(chat_id));
  if (node.empty()) return {};
  return std::move(node.mapped());
}

void LiveTurnRegistry::forget_chat_turn_state(std::string_view chat_id) {
  {
    // The inner scope gives up this lock before clear_turn_failure takes the failures lock.
    std::lock_guard lock(dismissals_mutex_);
    dismissals_.erase(std::string(chat_id));
  }
  clear_turn_failure(chat_id);
}

void LiveTurnRegistry::set_compacting(std::string_view chat_id, bool compacting) {
  std::lock_guard lock(compacting_mutex_);
  if (compacting) {
    // A mark, not a count: after two calls with true, a single false clears it.
    compacting_.emplace(chat_id);
  } else {
    compacting_.erase(std::string(chat_id));
  }
}

bool LiveTurnRegistry::is_compacting(std::string_view chat_id) const {
  std::lock_guard lock(compacting_mutex_);
  return compacting_.contains(std::string(chat_id));
}

CompactionGate LiveTurnRegistry::compaction_gate_for_chat(std::string_view chat_id) {
  std::lock_guard lock(gates_mutex_);
  // The first call creates a null entry and fills it; later calls get the same mutex. Erasing an
  // entry while someone holds its gate would give the next caller a different mutex, and two
  // compactions could overlap.
  auto& gate = gates_[std::string(chat_id)];
  if (!gate) gate = std::make_shared<base::AsyncMutex>();
  return gate;
}

}  // namespace corvanel::app::turns
