// The detached compaction after a saved turn: it chooses the chat's engine for background work
// itself. Kept apart from compaction.cpp so that the admission path links without the engine
// resolution.
#include "app/turns/compaction.h"

#include "app/background_use.h"
#include "app/services.h"
#include "base/async/runtime.h"
#include "store/session/store.h"

namespace corvanel::app::turns {

boost::asio::awaitable<void> compact_conversation(std::shared_ptr<Services> state, std::string chat_id,
                                                  std::shared_ptr<const store::session::SessionRecord> saved,
                                                  std::size_t spent) {
  auto decide = [state, chat_id, saved = std::move(saved)]() -> std::optional<ResolvedEngine> {
    // The learner's next message reads the chat right after the turn: a second read here
    // would compete with it for a record the turn has just written.
    std::optional<store::session::SessionRecord> loaded_record;
    const store::session::SessionRecord* session = saved.get();
    if (session == nullptr) {
      auto loaded = state->chats->load_session(chat_id);
      if (!loaded || !*loaded) return std::nullopt;
      loaded_record = std::move(**loaded);
      session = &*loaded_record;
    }
    if (!background_use_allowed(*state, session->settings)) return std::nullopt;
    auto resolved = resolve_turn_engine(*state, session->settings, /*foreground=*/false);
    if (!resolved) return std::nullopt;  // a refusal is nobody's business after the turn
    // Under the limit (the common verdict), the chat's compaction gate is not even taken: the
    // next message's admission finds it free.
    if (!compaction_may_be_due(*state, *session, *resolved)) return std::nullopt;
    return std::move(*resolved);
  };
  auto resolved = co_await base::run_blocking(std::move(decide));
  if (!resolved) co_return;
  auto compaction = compact_with_engine(std::move(state), std::move(chat_id), std::move(*resolved), /*after_turn=*/true,
                                       base::real_clock(), spent);
  co_await std::move(compaction);
}

}  // namespace corvanel::app::turns
