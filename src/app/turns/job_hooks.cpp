/*
 * Builds the callbacks through which the job registry asks about a chat. Each captures a weak
 * pointer, so the hooks do not keep the services alive, and those that lock it here hold the
 * services only for one call. The answers come from the live turn slots and from the chat store,
 * read afresh each time, so they hold for that moment only.
 */
#include "app/turns/job_hooks.h"

#include "agents/jobs/job_lifecycle.h"
#include "app/background_use.h"
#include "app/services.h"
#include "base/ids.h"
#include "store/job_store.h"
#include "store/learning/transcript_state.h"
#include "store/session/record_json.h"
#include "store/session/store.h"

#include <utility>

namespace corvanel::app::turns {

namespace {

// A failed read and a missing chat both come back as nothing, so callers cannot tell them apart.
std::optional<store::session::SessionRecord> load_chat(const Services& state, std::string_view chat_id) {
  auto loaded = state.chats->load_session(chat_id);
  if (!loaded) return std::nullopt;
  return std::move(*loaded);
}

}  // namespace

bool chat_ready_for_wake(const Services& state, std::string_view chat_id) {
  // Asked first because it needs only memory: a busy chat is turned down without touching its
  // file. A claim held for the chat's deletion counts as running too.
  if (state.live_turns.is_turn_running(chat_id)) return false;
  // The end of the transcript decides (from its last assistant message on): on a long chat the
  // rest is never converted.
  auto tail = state.chats->load_session_tail(chat_id);
  if (!tail || !*tail) return false;
  store::session::SessionRecord ending;
  ending.messages = std::move((*tail)->messages);
  return !store::learning::pending_learner_question(ending) && !store::learning::last_message_is_dismissal(ending);
}

void ack_job_delivery(const Services& state, std::string_view chat_id, const agents::jobs::WakeCargo& note) {
  agents::jobs::ack_job_delivery(*state.jobs, chat_id, note);
}

agents::jobs::JobRegistryHooks job_registry_hooks(std::weak_ptr<const Services> state) {
  agents::jobs::JobRegistryHooks hooks;
  hooks.chat_exists = [state](std::string_view chat_id) {
    using agents::jobs::ChatPresence;
    auto alive = state.lock();
    if (!alive) return ChatPresence::unknown;
    auto present = alive->chats->session_file_present(chat_id);
    // A failed lookup is unknown, not absent, so that a read error is not taken for a deleted
    // chat. Services already gone give the same answer.
    if (!present) return ChatPresence::unknown;
    return *present ? ChatPresence::present : ChatPresence::absent;
  };
  hooks.turn_in_flight = [state](std::string_view chat_id) {
    auto alive = state.lock();
    return alive && alive->live_turns.is_turn_running(chat_id);
  };
  hooks.ready_for_wake = [state](std::string_view chat_id) {
    auto alive = state.lock();
    return alive && chat_ready_for_wake(*alive, chat_id);
  };
  hooks.holds_message = [state](std::string_view chat_id, std::string_view message_id) {
    auto alive = state.lock();
    if (!alive) return false;
    // Loads the whole chat, since the message may lie anywhere in it; a failed load answers false.
    auto session = load_chat(*alive, chat_id);
    return session && store::session::find_message(*session, message_id);
  };
  hooks.background_use_allowed = [state](std::string_view chat_id) { return background_use_allowed(state, chat_id); };
  hooks.ack_job_delivery = [state](std::string_view chat_id, const agents::jobs::WakeCargo& note) {
    if (auto alive = state.lock()) ack_job_delivery(*alive, chat_id, note);
  };
  return hooks;
}

}  // namespace corvanel::app::turns
