#include "api/routes/chat_inputs.h"

#include "api/turns/dismissals.h"
#include "base/async/runtime.h"
#include "base/ids.h"
#include "base/unicode.h"

#include <utility>

namespace corvanel::api {
namespace {

namespace asio = boost::asio;
using store::session::SessionRecord;

ApiError unknown_session() { return api_error(ApiStatus::not_found, "not_found", "unknown session"); }

// What every input route starts with: the body, the session's existence, then `input` (null
// when absent).
struct ChatInput {
  std::shared_ptr<AppState> state;
  std::string chat_id;
  Json input;
};

// Fails with the reply to give: the body reader's own, or an ApiError.
asio::awaitable<std::expected<ChatInput, RouteResult>> read_chat_input(const std::weak_ptr<AppState>& weak,
                                                                      net::Request& request) {
  auto body = co_await read_json_body(request);
  if (!body) co_return std::unexpected(RouteResult(std::move(body.error())));
  auto locked = lock_state(weak);
  if (!locked) co_return std::unexpected(RouteResult(std::unexpected(std::move(locked.error()))));
  ChatInput read{std::move(*locked), std::string(request.param("id")), nullptr};
  auto check = [chats = read.state->chats, id = read.chat_id] { return load_session_or_404(*chats, id); };
  auto session = co_await base::run_blocking(std::move(check));
  if (!session) co_return std::unexpected(RouteResult(std::unexpected(std::move(session.error()))));
  if (body->is_object()) {
    if (auto found = body->find("input"); found != body->end()) read.input = *found;
  }
  co_return read;
}

// The member of `input`, or null when `input` is no object or lacks it.
const Json& member(const Json& input, const char* key) {
  static const Json null_value;
  if (!input.is_object()) return null_value;
  auto found = input.find(key);
  return found == input.end() ? null_value : *found;
}
bool has_member(const Json& input, const char* key) { return input.is_object() && input.contains(key); }

std::optional<std::string> trimmed_text(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  std::string text(base::trim(value.get_ref<const std::string&>()));
  if (text.empty()) return std::nullopt;
  return text;
}

net::Response ok_response(int status = 200, bool parked = false) {
  Json body{{"ok", true}};
  if (parked) body["parked"] = true;
  return net::Response::json(status, body);
}

std::expected<SessionRecord, ApiError> reload_for_write(const AppState& state, std::string_view chat_id) {
  auto loaded = state.chats->load_session(chat_id);
  if (!loaded) {
    // The same reply as a failed save, naming the step that failed.
    return std::unexpected(api_error_plain(ApiStatus::internal_error,
                                           "your input could not be saved: the session could not be read: " +
                                               loaded.error().text()));
  }
  if (!*loaded) return std::unexpected(unknown_session());
  return std::move(**loaded);
}

// The dismissal as the input names it, or the reply that refuses it. While a turn runs the
// answer must already be a dismissal; otherwise the builders judge it against the transcript.
std::expected<turns::ParkedDismissal, ApiError> read_dismissal(const std::string& type, const Json& input,
                                                              bool turn_running) {
  if (type == "dismiss") {
    const Json& call_id = member(input, "toolCallId");
    if (!call_id.is_string()) return std::unexpected(bad_request("dismiss.toolCallId is required"));
    if (!has_member(input, "answer")) return std::unexpected(bad_request("dismiss.answer is required"));
    const Json& answer = member(input, "answer");
    if (turn_running && member(answer, "dismissed") != Json(true)) {
      return std::unexpected(bad_request("the payload must genuinely be a dismissal (dismissed: true)"));
    }
    return turns::DismissedQuestion{call_id.get<std::string>(), answer};
  }
  if (type == "dismiss-problem") {
    const Json& call_id = member(input, "problemCallId");
    if (!call_id.is_string()) return std::unexpected(bad_request("dismiss.problemCallId is required"));
    return turns::DismissedProblem{call_id.get<std::string>()};
  }
  return std::unexpected(bad_request("unknown dismissal type " + type));
}

std::expected<void, ApiError> write_dismissal(AppState& state, const std::string& chat_id,
                                              const turns::ParkedDismissal& dismissal) {
  auto lock = state.chats->lock();
  auto session = reload_for_write(state, chat_id);
  if (!session) return std::unexpected(std::move(session.error()));
  auto message = turns::dismissal_message(*session, dismissal);
  if (!message) {
    return std::unexpected(bad_request(std::holds_alternative<turns::DismissedProblem>(dismissal)
                                           ? "the target is not the active problem"
                                           : "the target is not a dangling question, or the payload is not a dismissal"));
  }
  session->messages.push_back(std::move(*message));
  session->updated_at = base::now_iso_timestamp();
  if (auto saved = state.chats->save_session(*session); !saved) {
    return std::unexpected(input_not_saved_error(saved.error()));
  }
  return {};
}

bool is_artifact_note(const store::session::MarkerMessage& marker) {
  if (marker.custom_type != "subagent-steer" || !marker.details) return false;
  const Json& kind = member(*marker.details, "kind");
  return kind == "demo" || kind == "visual";
}

std::expected<void, ApiError> write_artifact_flag(AppState& state, const std::string& chat_id,
                                                  const std::string& message_id, bool inverted) {
  auto lock = state.chats->lock();
  auto session = reload_for_write(state, chat_id);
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
    return std::unexpected(bad_request("the target message is not a demo/visual artifact"));
  }
  (*target->details)["inverted"] = inverted;
  if (auto saved = state.chats->save_session(*session); !saved) {
    return std::unexpected(input_not_saved_error(saved.error()));
  }
  return {};
}

}  // namespace

net::Handler steer_chat_route(const std::shared_ptr<AppState>& state) {
  std::weak_ptr<AppState> weak = state;
  return api_route([weak](net::Request& request) -> asio::awaitable<RouteResult> {
    auto read = co_await read_chat_input(weak, request);
    if (!read) co_return std::move(read.error());
    const Json& input = read->input;
    if (member(input, "type") != Json("steer")) co_return std::unexpected(bad_request("input.type must be \"steer\""));
    auto id = trimmed_text(member(input, "id"));
    if (!id) co_return std::unexpected(bad_request("steer.id is required (client-minted)"));
    auto text = trimmed_text(member(input, "text"));
    if (!text) co_return std::unexpected(bad_request("steer.text must be non-empty"));

    agents::jobs::WakeCargo note;
    note.id = std::move(*id);
    note.custom_type = "learner-steer";
    note.content = std::move(*text);
    note.display = true;
    note.timestamp = base::now_iso_timestamp();
    // Only the running turn's inbox takes it: no hook, no file work.
    if (!read->state->job_registry->queue_steer_note(read->chat_id, std::move(note))) {
      co_return std::unexpected(api_error(ApiStatus::conflict, "not_running", "no turn is running for this session"));
    }
    co_return ok_response();
  });
}

net::Handler dismiss_chat_route(const std::shared_ptr<AppState>& state) {
  std::weak_ptr<AppState> weak = state;
  return api_route([weak](net::Request& request) -> asio::awaitable<RouteResult> {
    auto read = co_await read_chat_input(weak, request);
    if (!read) co_return std::move(read.error());
    const Json& type_value = member(read->input, "type");
    const std::string type = type_value.is_string() ? type_value.get<std::string>() : std::string();
    auto& state = *read->state;
    const bool running = state.live_turns.is_turn_running(read->chat_id);
    auto dismissal = read_dismissal(type, read->input, running);
    if (!dismissal) co_return std::unexpected(std::move(dismissal.error()));
    if (running) {
      // Written when the turn settles, so that the turn's own save cannot overwrite it.
      state.live_turns.queue_dismissal(read->chat_id, std::move(*dismissal));
      co_return ok_response(202, true);
    }
    auto write = [state = read->state, chat_id = read->chat_id, dismissal = std::move(*dismissal)] {
      return write_dismissal(*state, chat_id, dismissal);
    };
    auto written = co_await base::run_blocking(std::move(write));
    if (!written) co_return std::unexpected(std::move(written.error()));
    publish_event(state.events, app_event::RecordChanged{read->chat_id});
    co_return ok_response();
  });
}

net::Handler artifact_ui_route(const std::shared_ptr<AppState>& state) {
  std::weak_ptr<AppState> weak = state;
  return api_route([weak](net::Request& request) -> asio::awaitable<RouteResult> {
    auto read = co_await read_chat_input(weak, request);
    if (!read) co_return std::move(read.error());
    const Json& message_id = member(read->input, "messageId");
    if (!message_id.is_string()) co_return std::unexpected(bad_request("input.messageId is required"));
    const Json& inverted = member(read->input, "inverted");
    if (!inverted.is_boolean()) co_return std::unexpected(bad_request("input.inverted must be a boolean"));
    auto write = [state = read->state, chat_id = read->chat_id, id = message_id.get<std::string>(),
                  flag = inverted.get<bool>()] { return write_artifact_flag(*state, chat_id, id, flag); };
    auto written = co_await base::run_blocking(std::move(write));
    if (!written) co_return std::unexpected(std::move(written.error()));
    co_return ok_response();
  });
}

}  // namespace corvanel::api
