#include "app/chat/actions.h"

#include "agents/steer/turn_inbox.h"
#include "app/event_bus.h"
#include "app/services.h"
#include "app/sessions/actions.h"
#include "app/turns/dismissals.h"
#include "base/ids.h"
#include "base/json_record.h"
#include "base/unicode.h"
#include "store/session/record_json.h"
#include "store/session/store.h"

#include <optional>
#include <string>
#include <utility>

namespace corvanel::app {
namespace {

using store::session::SessionRecord;

// The member of `input`, or null when `input` is no object or lacks it.
const Json& input_member(const Json& input, const char* key) {
  static const Json null_value;
  if (!input.is_object()) return null_value;
  auto found = input.find(key);
  return found == input.end() ? null_value : *found;
}
bool input_has_member(const Json& input, const char* key) { return input.is_object() && input.contains(key); }

std::optional<std::string> trimmed_input_text(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  std::string text(base::trim(value.get_ref<const std::string&>()));
  if (text.empty()) return std::nullopt;
  return text;
}

std::expected<SessionRecord, Refusal> reload_for_write(const Services& services, std::string_view chat_id) {
  auto loaded = services.chats->load_session(chat_id);
  // The same refusal as a failed save.
  if (!loaded) return std::unexpected(input_not_saved(loaded.error()));
  if (!*loaded) return std::unexpected(refuse(RefusalKind::not_found, "not_found", "unknown session"));
  return std::move(**loaded);
}

// The dismissal as the input names it, or the refusal. While a turn runs the answer must
// already be a dismissal; otherwise the builders judge it against the transcript.
std::expected<turns::ParkedDismissal, Refusal> read_dismissal(const std::string& type, const Json& input,
                                                             bool turn_running) {
  if (type == "dismiss") {
    const Json& call_id = input_member(input, "toolCallId");
    if (!call_id.is_string()) return std::unexpected(invalid_input("dismiss.toolCallId is required"));
    if (!input_has_member(input, "answer")) return std::unexpected(invalid_input("dismiss.answer is required"));
    const Json& answer = input_member(input, "answer");
    if (turn_running && input_member(answer, "dismissed") != Json(true)) {
      return std::unexpected(invalid_input("the payload must genuinely be a dismissal (dismissed: true)"));
    }
    return turns::DismissedQuestion{call_id.get<std::string>(), answer};
  }
  if (type == "dismiss-problem") {
    const Json& call_id = input_member(input, "problemCallId");
    if (!call_id.is_string()) return std::unexpected(invalid_input("dismiss.problemCallId is required"));
    return turns::DismissedProblem{call_id.get<std::string>()};
  }
  // Quoted as JSON: the type is the learner's text, shown back escaped.
  return std::unexpected(invalid_input("unknown dismissal type " + base::encode_json_compact(Json(type))));
}

std::expected<void, Refusal> write_dismissal(const Services& services, std::string_view chat_id,
                                             const turns::ParkedDismissal& dismissal) {
  auto lock = services.chats->lock(chat_id);
  auto session = reload_for_write(services, chat_id);
  if (!session) return std::unexpected(std::move(session.error()));
  auto message = turns::dismissal_message(*session, dismissal);
  if (!message) {
    return std::unexpected(invalid_input(std::holds_alternative<turns::DismissedProblem>(dismissal)
                                             ? "the target is not the active problem"
                                             : "the target is not a dangling question, or the payload is not a dismissal"));
  }
  session->messages.push_back(std::move(*message));
  session->updated_at = base::now_iso_timestamp();
  if (auto saved = services.chats->save_session(*session); !saved) return std::unexpected(input_not_saved(saved.error()));
  return {};
}

bool is_artifact_note(const store::session::MarkerMessage& marker) {
  if (marker.custom_type != "subagent-steer" || !marker.details) return false;
  const Json& kind = input_member(*marker.details, "kind");
  return kind == "demo" || kind == "visual";
}

std::expected<void, Refusal> write_artifact_flag(const Services& services, std::string_view chat_id,
                                                 const std::string& message_id, bool inverted) {
  auto lock = services.chats->lock(chat_id);
  auto session = reload_for_write(services, chat_id);
  if (!session) return std::unexpected(std::move(session.error()));
  store::session::MarkerMessage* target = nullptr;
  for (auto& message : session->messages) {
    auto* marker = std::get_if<store::session::MarkerMessage>(&message);
    if (marker && marker->id == message_id) {
      target = marker;
      break;
    }
  }
  if (!target || !is_artifact_note(*target)) {
    return std::unexpected(invalid_input("the target message is not a demo/visual artifact"));
  }
  (*target->details)["inverted"] = inverted;
  if (auto saved = services.chats->save_session(*session); !saved) return std::unexpected(input_not_saved(saved.error()));
  return {};
}

// Appends the steering note to the chat's record as the learner's message, unless the record
// holds its id: the answer that takes a note means it is on the disk, and a crash before the
// turn saves its reply keeps it. The turn's saves merge what others stored, so it stays; the
// turn that drains it skips it by id when its own transcript holds it already.
std::expected<void, Refusal> keep_steer_note(const Services& services, std::string_view chat_id,
                                             const agents::jobs::WakeCargo& note) {
  auto guard = services.chats->lock(chat_id);
  auto loaded = services.chats->reload_to_append(chat_id, store::session::SessionSnapshot{});
  if (!loaded) return std::unexpected(input_not_saved(loaded.error()));
  if (!*loaded) return std::unexpected(refuse(RefusalKind::not_found, "not_found", "unknown session"));
  store::session::ChatStore::Append& draft = **loaded;
  if (store::session::find_message(draft.record(), note.id)) return {};
  draft.append(agents::steer::transcript_message_from_note(note));
  if (auto saved = services.chats->save_appended(std::move(draft)); !saved) {
    return std::unexpected(input_not_saved(saved.error()));
  }
  return {};
}

}  // namespace

std::expected<void, Refusal> steer_turn(Services& services, std::string_view chat_id, const Json& input) {
  if (auto found = find_session(*services.chats, chat_id); !found) return std::unexpected(std::move(found.error()));
  if (input_member(input, "type") != Json("steer")) return std::unexpected(invalid_input("input.type must be \"steer\""));
  auto id = trimmed_input_text(input_member(input, "id"));
  if (!id) return std::unexpected(invalid_input("steer.id is required (client-minted)"));
  auto text = trimmed_input_text(input_member(input, "text"));
  if (!text) return std::unexpected(invalid_input("steer.text must be non-empty"));

  // Asked first: a note is taken only while a turn runs, and only then written.
  if (!services.job_registry->turn_inbox_registered(chat_id)) {
    return std::unexpected(refuse(RefusalKind::conflict, "not_running", "no turn is running for this session"));
  }
  agents::jobs::WakeCargo note;
  note.id = std::move(*id);
  note.custom_type = "learner-steer";
  note.content = std::move(*text);
  note.display = true;
  note.timestamp = base::now_iso_timestamp();
  if (auto kept = keep_steer_note(services, chat_id, note); !kept) return std::unexpected(std::move(kept.error()));
  // The running turn takes it at its next step; one that ended meanwhile left it to the next
  // turn, which reads it in the record.
  if (!services.job_registry->queue_steer_note(std::string(chat_id), std::move(note))) {
    publish_event(services.events, app_event::RecordChanged{std::string(chat_id)});
  }
  return {};
}

std::expected<Dismissal, Refusal> dismiss_in_chat(Services& services, std::string_view chat_id, const Json& input) {
  if (auto found = find_session(*services.chats, chat_id); !found) return std::unexpected(std::move(found.error()));
  const Json& type_value = input_member(input, "type");
  const std::string type = type_value.is_string() ? type_value.get<std::string>() : std::string();
  const bool running = services.live_turns.is_turn_running(chat_id);
  auto dismissal = read_dismissal(type, input, running);
  if (!dismissal) return std::unexpected(std::move(dismissal.error()));
  if (running) {
    // Written when the turn settles, so that the turn's own save cannot overwrite it.
    services.live_turns.queue_dismissal(chat_id, std::move(*dismissal));
    return Dismissal::parked;
  }
  if (auto written = write_dismissal(services, chat_id, *dismissal); !written) return std::unexpected(std::move(written.error()));
  publish_event(services.events, app_event::RecordChanged{std::string(chat_id)});
  return Dismissal::written;
}

std::expected<void, Refusal> set_artifact_inversion(Services& services, std::string_view chat_id, const Json& input) {
  if (auto found = find_session(*services.chats, chat_id); !found) return std::unexpected(std::move(found.error()));
  const Json& message_id = input_member(input, "messageId");
  if (!message_id.is_string()) return std::unexpected(invalid_input("input.messageId is required"));
  const Json& inverted = input_member(input, "inverted");
  if (!inverted.is_boolean()) return std::unexpected(invalid_input("input.inverted must be a boolean"));
  return write_artifact_flag(services, chat_id, message_id.get<std::string>(), inverted.get<bool>());
}

}  // namespace corvanel::app
