/*
 * Decides whether a chat may be titled now and keeps the bookkeeping of its runs. A claim puts the
 * chat id in the in-flight set, and the two reporting functions decide whether it comes out again.
 * The caller must report a run that ends without a title, or the chat stays claimed.
 */
#include "agents/titles/titling.h"

#include <utility>

namespace corvanel::agents::titles {

TitlingState new_titling_state(std::vector<std::chrono::milliseconds> retry_delays, bool enabled) {
  return TitlingState{std::move(retry_delays), {}, {}, enabled};
}

std::optional<TitleInput> claim_session_titling(TitlingState& titling,
                                                           const store::session::ChatStore& chats,
                                                           std::string_view chat_id) {
  if (!titling.enabled) return std::nullopt;
  // Read after every turn: the kept record is looked at, not copied.
  auto loaded = chats.load_session_snapshot(chat_id);
  if (!loaded || !*loaded) return std::nullopt;
  const store::session::SessionRecord& record = *(*loaded)->record;
  if (record.title_source != store::session::TitleSource::prompt) return std::nullopt;
  auto input = build_title_input(record);
  if (!input) return std::nullopt;
  std::lock_guard lock(titling.in_flight.mutex);
  // Testing and marking are one step under the lock: when two callers get this far for one chat, a
  // single one receives the input.
  if (!titling.in_flight.value.emplace(chat_id).second) return std::nullopt;
  return input;
}

void titling_run_gave_no_title(TitlingState& titling, std::string_view chat_id) {
  std::uint32_t failed;
  {
    // The two locks are never held together.
    std::lock_guard lock(titling.failed_runs.mutex);
    failed = ++titling.failed_runs.value[std::string(chat_id)];
  }
  // The first failure releases the claim; the second makes the count 2 and leaves the id in the
  // set, which blocks further claims.
  if (failed == 1) titling_run_not_started(titling, chat_id);
}

void titling_run_not_started(TitlingState& titling, std::string_view chat_id) {
  std::lock_guard lock(titling.in_flight.mutex);
  titling.in_flight.value.erase(std::string(chat_id));
}

}  // namespace corvanel::agents::titles
