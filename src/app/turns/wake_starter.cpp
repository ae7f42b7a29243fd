// The wake starter the state installs: the wake turn with the turn body's own task. Apart from
// wake_turn.cpp so that the wake turn's admission links (and is tested) without the turn body.
#include "app/turns/wake_turn.h"

#include "app/turns/turn_task.h"

#include <utility>

namespace corvanel::app::turns {

agents::jobs::WakeStarter wake_starter(std::weak_ptr<Services> state) {
  return [state = std::move(state)](std::string chat_id, std::vector<agents::jobs::WakeCargo> notes) {
    return run_wake_turn(state, std::move(chat_id), std::move(notes));
  };
}

boost::asio::awaitable<agents::jobs::WakeOutcome> run_wake_turn(std::weak_ptr<Services> state, std::string chat_id,
                                                                std::vector<agents::jobs::WakeCargo> notes) {
  return run_wake_turn_with(std::move(state), std::move(chat_id), std::move(notes), &run_turn_task);
}

}  // namespace corvanel::app::turns
