#include "app/sessions/titling.h"

#include "agents/refusal/refusal.h"
#include "agents/roles/role_model.h"
#include "agents/text/record_helpers.h"
#include "agents/titles/titling.h"
#include "agents/turn/chat_window.h"
#include "app/background_use.h"
#include "app/services.h"
#include "app/turns/compaction.h"
#include "base/async/runtime.h"
#include "base/log.h"
#include "engine/engine_source.h"
#include "engine/single_reply.h"
#include "store/session/chat_write.h"
#include "store/session/store.h"

#include <utility>
#include <variant>

namespace corvanel::app {

namespace {

namespace asio = boost::asio;
namespace session = store::session;

constexpr std::string_view kTitlingLog = "corvanel_api::titling";

// Whether the stored session still carries the title taken from the learner's first message.
bool title_still_from_prompt(const session::ChatStore& chats, const std::string& chat_id) {
  auto loaded = chats.load_session(chat_id);
  return loaded && *loaded && (*loaded)->title_source == session::TitleSource::prompt;
}

}  // namespace

engine::ReplyBounds background_call_bounds(const Services& state) {
  return engine::ReplyBounds{kBackgroundCallLimit, state.background_calls};
}

void spawn_session_titling(const std::shared_ptr<Services>& state, std::string_view chat_id,
                           const asio::any_io_executor& executor) {
  auto input = agents::titles::claim_session_titling(state->titling, *state->chats, chat_id);
  if (!input) return;
  base::spawn(executor, generate_session_title(state, std::string(chat_id), std::move(*input)), "session titling");
}

asio::awaitable<void> generate_session_title(std::shared_ptr<Services> state, std::string chat_id,
                                            agents::titles::TitleInput input) {
  // The opening exchange goes to no model, of any provider, while the chat's own plan forbids
  // background use.
  auto ask = [state, chat_id] { return background_use_allowed(std::weak_ptr<const Services>(state), chat_id); };
  const bool allowed = co_await base::run_blocking(std::move(ask));
  if (!allowed) {
    log::info(kTitlingLog, "title generation skipped: background use is off chat={}", chat_id);
    agents::titles::titling_run_not_started(state->titling, chat_id);
    co_return;
  }
  auto open = [state] {
    if (!state->engines) {
      return std::expected<engine::EnginePtr, agents::roles::RoleModelFailure>(
          std::unexpected(agents::refusal::Refusal{agents::refusal::ModelsNotConfigured{{agents::refusal::ModelTier::cheap}}}));
    }
    return agents::roles::resolve_role_model(*state->engines, load_settings(*state), agents::roles::ModelRole::titling);
  };
  auto opened = co_await base::run_blocking(std::move(open));
  if (!opened) {
    log::info(kTitlingLog, "title generation skipped: {} chat={} code={}",
              agents::roles::role_model_failure_text(opened.error()), chat_id,
              agents::roles::role_model_failure_code(opened.error()));
    agents::titles::titling_run_not_started(state->titling, chat_id);
    co_return;
  }
  const engine::EnginePtr model = std::move(*opened);
  const engine::EngineDescriptor descriptor = model->describe();
  TitleRound round{descriptor.provider + ":" + descriptor.model, {}, std::nullopt};
  const agents::turn::ChatWindowPtr window = co_await agents::turn::open_chat_window(state->chats, chat_id);

  const auto& pauses = state->titling.retry_delays;
  for (std::size_t attempt = 1; attempt <= pauses.size() + 1; ++attempt) {
    if (attempt > 1) {
      // The core's stop ends the pause too: no new attempt starts after it.
      if (!co_await base::real_clock().sleep_for(pauses[attempt - 2], state->background_calls)) break;
      auto check = [chats = state->chats, chat_id] { return title_still_from_prompt(*chats, chat_id); };
      if (!co_await base::run_blocking(std::move(check))) break;
    }
    auto request = engine::single_text_request(*model, std::string(agents::titles::kTitleInstruction),
                                               agents::titles::title_request_text(input), chat_id);
    auto reply =
        co_await agents::turn::reply_in_window(*model, std::move(request), window.get(), background_call_bounds(*state));
    if (!reply) {
      log::warn(kTitlingLog, "title generation call failed chat={} attempt={} error={}", chat_id, attempt, reply.error());
      continue;
    }
    round.steps.push_back(agents::text::call_usage_from_engine(reply->usage));
    if (auto title = agents::titles::tidy_title(engine::reply_text(*reply))) {
      round.title = std::move(*title);
      break;
    }
    log::info(kTitlingLog, "title model answer unusable chat={} attempt={}", chat_id, attempt);
  }
  if (!round.title) agents::titles::titling_run_gave_no_title(state->titling, chat_id);
  if (round.steps.empty()) {
    log::warn(kTitlingLog, "title generation failed on every try; title kept chat={}", chat_id);
    co_return;
  }
  auto apply = [chats = state->chats, chat_id, round] { return apply_generated_title(*chats, chat_id, round); };
  auto applied = co_await store::session::run_chat_write(state->chats, chat_id, std::move(apply));
  if (!applied) {
    log::info(kTitlingLog, "title save failed; title kept chat={} error={}", chat_id, applied.error().text());
  } else if (*applied == TitleApplied::applied) {
    publish_event(state->events, app_event::ChatsChanged{});
    publish_event(state->events, app_event::RecordChanged{chat_id});
  }
}

std::expected<TitleApplied, store::StoreError> apply_generated_title(const session::ChatStore& chats,
                                                                     std::string_view chat_id, const TitleRound& round) {
  auto guard = chats.lock(chat_id);
  auto loaded = chats.load_session(chat_id);
  if (!loaded) return std::unexpected(loaded.error());
  if (!*loaded) return TitleApplied::session_gone;
  session::SessionRecord record = std::move(**loaded);
  record.title_usage = session::StageUsage{round.model_label, round.steps, {}};
  bool applied = false;
  if (!round.title) {
    log::warn(kTitlingLog, "title model answer unusable on every try; title kept chat={}", chat_id);
  } else if (record.title_source != session::TitleSource::prompt) {
    log::info(kTitlingLog, "generated title dropped: the learner renamed chat={}", chat_id);
  } else {
    record.title = *round.title;
    record.title_source = session::TitleSource::generated;
    applied = true;
  }
  if (auto saved = chats.save_session(record); !saved) return std::unexpected(saved.error());
  return applied ? TitleApplied::applied : TitleApplied::not_applied;
}

}  // namespace corvanel::app
