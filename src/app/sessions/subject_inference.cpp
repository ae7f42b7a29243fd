#include "app/sessions/subject_inference.h"

#include "agents/roles/role_model.h"
#include "agents/text/record_helpers.h"
#include "agents/turn/chat_window.h"
#include "app/catalog/book_list.h"
#include "app/background_use.h"
#include "app/services.h"
#include "app/sessions/titling.h"
#include "base/async/runtime.h"
#include "base/log.h"
#include "engine/engine_source.h"
#include "engine/single_reply.h"
#include "store/session/chat_write.h"
#include "store/session/store.h"

#include <utility>

namespace corvanel::app {

namespace {

namespace asio = boost::asio;
namespace session = store::session;

constexpr std::string_view kSubjectingLog = "corvanel_api::subjecting";

}  // namespace

void spawn_subject_inference(const std::shared_ptr<Services>& state, const session::SessionRecord& record,
                             const asio::any_io_executor& executor) {
  if (!state->subjecting.infer_subjects || record.subject) return;
  if (!agents::subjects::has_single_user_message(record)) return;
  auto first = agents::subjects::first_user_message_text(record);
  if (!first) return;
  {
    std::lock_guard hold(state->subjecting.inferring.mutex);
    if (!state->subjecting.inferring.value.insert(record.id).second) return;
  }
  base::spawn(executor, infer_session_subject(state, record.id, std::move(*first)), "subject inference");
}

void release_subject_slot(SubjectingState& subjecting, std::string_view chat_id) {
  std::lock_guard hold(subjecting.inferring.mutex);
  subjecting.inferring.value.erase(std::string(chat_id));
}

namespace {

asio::awaitable<void> infer_subject_round(std::shared_ptr<Services> state, std::string chat_id,
                                          std::string first_message) {
  // The learner's first message goes to no model, of any provider, while the chat's own plan
  // forbids background use.
  auto ask = [state, chat_id] { return background_use_allowed(std::weak_ptr<const Services>(state), chat_id); };
  const bool allowed = co_await base::run_blocking(std::move(ask));
  if (!allowed) {
    log::info(kSubjectingLog, "subject inference skipped: background use is off chat={}", chat_id);
    co_return;
  }
  auto open = [state]() -> std::expected<engine::EnginePtr, agents::roles::RoleModelFailure> {
    if (!state->engines) {
      return std::unexpected(agents::refusal::Refusal{agents::refusal::ModelsNotConfigured{{agents::refusal::ModelTier::cheap}}});
    }
    return agents::roles::resolve_role_model(*state->engines, load_settings(*state),
                                             agents::roles::ModelRole::subject_inference);
  };
  auto opened = co_await base::run_blocking(std::move(open));
  if (!opened) {
    log::info(kSubjectingLog, "subject inference skipped: {} chat={} code={}",
              agents::roles::role_model_failure_text(opened.error()), chat_id,
              agents::roles::role_model_failure_code(opened.error()));
    co_return;
  }
  const engine::EnginePtr model = std::move(*opened);
  const engine::EngineDescriptor descriptor = model->describe();
  auto listed = co_await get_book_list(state);
  std::vector<corvanel::tools::openstax::BookEntry> books;
  if (listed) {
    books = std::move(*listed);
  } else {
    // The model is told the list is unavailable, and no book it names is then accepted.
    log::info(kSubjectingLog, "subject inference runs without the book list chat={} error={}", chat_id, listed.error());
  }
  auto request = engine::single_text_request(*model, std::string(agents::subjects::subject_system_prompt),
                                             agents::subjects::subject_user_prompt(first_message, books), chat_id);
  const agents::turn::ChatWindowPtr window = co_await agents::turn::open_chat_window(state->chats, chat_id);
  auto reply =
      co_await agents::turn::reply_in_window(*model, std::move(request), window.get(), background_call_bounds(*state));
  if (!reply) {
    log::info(kSubjectingLog, "subject inference failed; subject left unset chat={} error={}", chat_id, reply.error());
    co_return;
  }
  SubjectRound round{descriptor.provider + ":" + descriptor.model,
                     agents::subjects::parse_subject_answer(engine::reply_text(*reply), books, first_message),
                     agents::text::call_usage_from_engine(reply->usage)};
  auto apply = [chats = state->chats, chat_id, round] { return apply_inferred_subject(*chats, chat_id, round); };
  auto applied = co_await store::session::run_chat_write(state->chats, chat_id, std::move(apply));
  if (!applied) {
    log::info(kSubjectingLog, "subject save failed; subject left unset chat={} error={}", chat_id, applied.error().text());
  } else if (*applied == SubjectApplied::applied) {
    publish_event(state->events, app_event::ChatsChanged{});
    publish_event(state->events, app_event::RecordChanged{chat_id});
  }
}

}  // namespace

asio::awaitable<void> infer_session_subject(std::shared_ptr<Services> state, std::string chat_id,
                                           std::string first_message) {
  // The chat is free again however the round ends (a crash of the round included): the
  // spawner's own conditions keep a session that got its subject, or a second message, from
  // being inferred again.
  struct ReleaseSlot {
    std::shared_ptr<Services> state;
    std::string chat_id;
    ~ReleaseSlot() { release_subject_slot(state->subjecting, chat_id); }
  } release{state, chat_id};
  co_await infer_subject_round(std::move(state), std::move(chat_id), std::move(first_message));
}

std::expected<SubjectApplied, store::StoreError> apply_inferred_subject(const session::ChatStore& chats,
                                                                        std::string_view chat_id,
                                                                        const SubjectRound& round) {
  auto guard = chats.lock(chat_id);
  auto loaded = chats.load_session(chat_id);
  if (!loaded) return std::unexpected(loaded.error());
  if (!*loaded) return SubjectApplied::session_gone;
  session::SessionRecord record = std::move(**loaded);
  record.subject_usage = session::StageUsage{round.model_label, {round.usage}, {}};
  const auto* current = session::known_value(record.subject);
  bool applied = false;
  // A subject this build cannot read is kept as well: it may be the learner's.
  if (record.subject && (current == nullptr || current->source == store::SubjectSource::user)) {
    log::info(kSubjectingLog, "inferred subject dropped: the learner chose one chat={}", chat_id);
  } else {
    record.subject = store::SessionSubject{round.subject.discipline, round.subject.book, round.subject.kind,
                                           store::SubjectSource::inferred};
    applied = true;
  }
  if (auto saved = chats.save_session(record); !saved) return std::unexpected(saved.error());
  return applied ? SubjectApplied::applied : SubjectApplied::not_applied;
}

}  // namespace corvanel::app
