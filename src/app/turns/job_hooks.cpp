#include "app/turns/job_hooks.h"

#include "agents/jobs/job_lifecycle.h"
#include "agents/steer/turn_inbox.h"
#include "app/background_use.h"
#include "app/event_bus.h"
#include "app/services.h"
#include "base/log.h"
#include "base/ids.h"
#include "store/job_store.h"
#include "store/learning/transcript_state.h"
#include "store/session/record_json.h"
#include "store/session/store.h"

#include <utility>

namespace corvanel::app::turns {

namespace {

constexpr std::string_view kJobHooksLog = "corvanel_api::turns";

std::optional<store::session::SessionRecord> load_chat(const Services& state, std::string_view chat_id) {
  auto loaded = state.chats->load_session(chat_id);
  if (!loaded) return std::nullopt;
  return std::move(*loaded);
}

}  // namespace

bool chat_ready_for_wake(const Services& state, std::string_view chat_id) {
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

void keep_learner_notes(const Services& state, std::string_view chat_id,
                        const std::vector<agents::jobs::WakeCargo>& notes) {
  auto failed = [&](const store::StoreError& error) {
    log::warn(kJobHooksLog, "steering notes left in memory only chat={} error={}", chat_id, error.text());
  };
  {
    auto guard = state.chats->lock(chat_id);
    auto loaded = state.chats->load_session(chat_id);
    if (!loaded) return failed(loaded.error());
    if (!*loaded) return;  // the chat is gone
    store::session::SessionRecord record = std::move(**loaded);
    bool added = false;
    for (const agents::jobs::WakeCargo& note : notes) {
      if (store::session::find_message(record, note.id)) continue;
      record.messages.push_back(agents::steer::transcript_message_from_note(note));
      added = true;
    }
    if (!added) return;
    if (auto saved = state.chats->save_session(record); !saved) return failed(saved.error());
  }
  publish_event(state.events, app_event::RecordChanged{std::string(chat_id)});
}

agents::jobs::JobRegistryHooks job_registry_hooks(std::weak_ptr<const Services> state) {
  agents::jobs::JobRegistryHooks hooks;
  hooks.chat_exists = [state](std::string_view chat_id) {
    using agents::jobs::ChatPresence;
    auto alive = state.lock();
    if (!alive) return ChatPresence::unknown;
    auto present = alive->chats->session_file_present(chat_id);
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
    auto session = load_chat(*alive, chat_id);
    return session && store::session::find_message(*session, message_id);
  };
  hooks.background_use_allowed = [state](std::string_view chat_id) { return background_use_allowed(state, chat_id); };
  hooks.ack_job_delivery = [state](std::string_view chat_id, const agents::jobs::WakeCargo& note) {
    if (auto alive = state.lock()) ack_job_delivery(*alive, chat_id, note);
  };
  hooks.keep_learner_notes = [state](std::string_view chat_id, const std::vector<agents::jobs::WakeCargo>& notes) {
    if (auto alive = state.lock()) keep_learner_notes(*alive, chat_id, notes);
  };
  return hooks;
}

}  // namespace corvanel::app::turns
