#include "app/subscriptions/turn_preflight.h"

#include "providers/chatgpt/credential_lease.h"

namespace corvanel::app {

bool chatgpt_turn_ready(providers::chatgpt::ChatGptManager& manager) { return manager.chatgpt_connection_state(); }

boost::asio::awaitable<bool> chatgpt_turn_preflight(std::shared_ptr<providers::chatgpt::ChatGptManager> manager,
                                                    base::CancelSignal cancel) {
  auto guard = co_await manager->exchange_lock().lock(cancel);
  if (!guard) co_return !chatgpt_turn_ready(*manager);
  if (chatgpt_turn_ready(*manager)) {
    // Its failures are its own: the readiness read afterwards tells what the learner must do.
    (void)co_await providers::chatgpt::acquire_chatgpt_lease(manager, cancel, false);
  }
  co_return !chatgpt_turn_ready(*manager);
}

}  // namespace corvanel::app
