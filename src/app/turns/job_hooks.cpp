#include "app/turns/job_hooks.h"

#include "app/services.h"
#include "app/turns/compaction.h"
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
  auto session = load_chat(state, chat_id);
  if (!session) return false;
  return !store::learning::pending_learner_question(*session) && !store::learning::last_message_is_dismissal(*session);
}

bool chat_allows_background_use(const Services& state, std::string_view chat_id) {
  auto session = load_chat(state, chat_id);
  return session && session_allows_background_use(state, *session);
}

void ack_job_delivery(const Services& state, std::string_view chat_id, const agents::jobs::WakeCargo& note) {
  (void)chat_id;
  if (!note.details || !note.details->is_object()) return;
  auto job_id = note.details->find("jobId");
  if (job_id == note.details->end() || !job_id->is_string()) return;
  const std::string id = job_id->get<std::string>();
  auto loaded = state.jobs->load_job(id);
  if (!loaded) {
    log::warn(kJobHooksLog, "delivery ack load failed job={} error={}", id, loaded.error().text());
    return;
  }
  if (!*loaded) return;
  const std::string now = base::now_iso_timestamp();
  auto saved = state.jobs->update_job(id, [&](store::JobRecord& job) { return store::mark_job_delivered(job, now); });
  if (!saved) log::warn(kJobHooksLog, "delivery ack save failed job={} error={}", id, saved.error().text());
}

agents::jobs::JobRegistryHooks job_registry_hooks(std::weak_ptr<const Services> state) {
  agents::jobs::JobRegistryHooks hooks;
  hooks.chat_exists = [state](std::string_view chat_id) {
    auto alive = state.lock();
    return alive && alive->chats->session_exists(chat_id);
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
  hooks.background_use_allowed = [state](std::string_view chat_id) {
    auto alive = state.lock();
    return alive && chat_allows_background_use(*alive, chat_id);
  };
  hooks.ack_job_delivery = [state](std::string_view chat_id, const agents::jobs::WakeCargo& note) {
    if (auto alive = state.lock()) ack_job_delivery(*alive, chat_id, note);
  };
  return hooks;
}

}  // namespace corvanel::app::turns
