#include "api/routes/chat.h"

#include "api/attach_import.h"
#include "api/route.h"
#include "api/routes/chat_input.h"
#include "api/subjecting.h"
#include "api/turns/compaction.h"
#include "api/turns/turn_engine.h"
#include "api/turns/turn_task.h"
#include "base/async/runtime.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

namespace corvanel::api {

namespace {

namespace asio = boost::asio;

// The chat's turn slot while admission holds it. Released when admission ends without
// handing it to a turn, however it ends (a refusal, or the request dropped while it waits).
class AdmissionClaim {
 public:
  AdmissionClaim(std::shared_ptr<AppState> state, std::string chat_id)
      : state_(std::move(state)), chat_id_(std::move(chat_id)) {}
  AdmissionClaim(const AdmissionClaim&) = delete;
  AdmissionClaim& operator=(const AdmissionClaim&) = delete;
  ~AdmissionClaim() { release(); }

  bool held() const { return turn_.has_value(); }
  // Claims the slot unless it is held already; false when another turn holds it.
  bool claim() {
    if (!turn_) turn_ = state_->live_turns.begin_live_turn(chat_id_);
    return turn_.has_value();
  }
  void release() {
    if (turn_) state_->live_turns.end_live_turn(chat_id_);
    turn_.reset();
  }
  // The claim goes to the turn, which releases it when it ends.
  turns::LiveTurnPtr hand_over() {
    turns::LiveTurnPtr turn = std::move(*turn_);
    turn_.reset();
    return turn;
  }

 private:
  std::shared_ptr<AppState> state_;
  std::string chat_id_;
  std::optional<turns::LiveTurnPtr> turn_;
};

// What admission learns before it claims the chat's turn.
struct FirstCheck {
  store::session::SessionSnapshot chat;  // as read, for the append to take unless it changed
  bool starts_turn = true;               // the verdict of the first check
  turns::ResolvedEngine resolved;
};

asio::awaitable<void> run_detached_turn(turns::TurnStart start) { (void)co_await turns::run_turn_task(std::move(start)); }

}  // namespace

net::Handler post_chat_route(const std::shared_ptr<AppState>& state) {
  return state_json_route(state, [](net::Request&, std::shared_ptr<AppState> state,
                                     Json body) -> asio::awaitable<RouteResult> {
    const Json* chat_member = body.is_object() && body.contains("chatId") ? &body["chatId"] : nullptr;
    if (chat_member == nullptr || !chat_member->is_string()) {
      co_return std::unexpected(api_error_plain(ApiStatus::bad_request, "chatId is required"));
    }
    if (!body.contains("input")) co_return std::unexpected(api_error_plain(ApiStatus::bad_request, "input is required"));
    const std::string chat_id = chat_member->get<std::string>();

    // The session, the input's first check and the engine, in one trip to the blocking pool.
    auto check = [state, chat_id, body]() -> std::expected<FirstCheck, ApiError> {
      auto loaded = load_session_snapshot_or_404(*state->chats, chat_id);
      if (!loaded) return std::unexpected(std::move(loaded.error()));
      auto first_check = validate_chat_input(loaded->record, body, body["input"]);
      if (!first_check) return std::unexpected(std::move(first_check.error()));
      // Every input needs a usable model, also one that starts no turn.
      auto resolved = turns::resolve_turn_engine(*state, loaded->record.settings, true);
      if (!resolved) return std::unexpected(std::move(resolved.error()));
      return FirstCheck{std::move(*loaded), first_check->starts_turn, std::move(*resolved)};
    };
    auto checked = co_await base::run_blocking(std::move(check));
    if (!checked) co_return std::unexpected(std::move(checked.error()));
    auto& resolved = checked->resolved;

    // Shared with the store call below, which may outlive this frame if the request is dropped.
    auto claim = std::make_shared<AdmissionClaim>(state, chat_id);
    if (checked->starts_turn) {
      if (!claim->claim()) co_return std::unexpected(turn_in_flight_error());
      // Holding the claim, so no turn of the chat changes the transcript under the summary;
      // the input is stored after it, into the compacted record.
      co_await turns::compact_on_admit(state, chat_id, resolved);
    }

    // The last check runs under the store's lock; it claims the slot itself when the verdict
    // changed to a turn, before anything is written. The chat as read above spares a second
    // parse when nothing (compaction included) wrote it meanwhile.
    auto append = [chats = state->chats, chat_id, body, claim, earlier = std::move(checked->chat)]() mutable {
      return append_learner_input(*chats, chat_id, body, body["input"], [&claim] { return claim->claim(); },
                                  std::move(earlier));
    };
    auto appended = co_await base::run_blocking(std::move(append));
    if (!appended) co_return std::unexpected(std::move(appended.error()));
    auto* stored = std::get_if<StoredInput>(&*appended);
    if (stored == nullptr) co_return std::unexpected(api_error(ApiStatus::not_found, "not_found", "unknown session"));
    if (!stored->starts_turn) {
      claim->release();
      publish_event(state->events, app_event::RecordChanged{chat_id});
      co_return net::Response::json(200, Json{{"ok", true}, {"turnStarted", false}});
    }

    auto executor = co_await asio::this_coro::executor;
    std::vector<AttachmentImportRow> imports;
    // Listing the marked attachments' folders is store work; most messages mark none.
    if (std::ranges::any_of(stored->attachments, &AttachmentChoice::import_to_notes)) {
      auto start_imports = [state, executor = base::unstranded(executor), chat_id,
                            attachments = stored->session.attachments.items, choices = stored->attachments] {
        return start_attachment_imports(state, executor, chat_id, attachments, choices);
      };
      imports = co_await base::run_blocking(std::move(start_imports));
    }
    spawn_subject_inference(state, stored->session, base::unstranded(executor));
    turns::TurnStart start{std::move(resolved), std::move(stored->session), state, claim->hand_over(), stored->retry};
    base::spawn(base::unstranded(executor), run_detached_turn(std::move(start)), "chat turn");
    Json reply{{"ok", true}};
    if (!imports.empty()) reply["imports"] = attachment_import_rows_json(imports);
    co_return net::Response::json(200, std::move(reply));
  });
}

}  // namespace corvanel::api
