#include "app/turns/settle_turns.h"

#include "app/services.h"
#include "base/log.h"

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

namespace corvanel::app::turns {

namespace {

constexpr std::string_view kSettleLog = "corvanel_api::turns";
// A turn's end is seen by looking again: the stop is rare and the wait short.
constexpr auto kSettlePoll = std::chrono::milliseconds(10);

// The turns among `turns` that still hold their chat's claim.
std::vector<LiveTurnPtr> still_running(const LiveTurnRegistry& registry, std::vector<LiveTurnPtr> turns) {
  std::erase_if(turns, [&](const LiveTurnPtr& turn) {
    auto current = registry.find_live_turn(turn->chat_id);
    return !current || *current != turn;
  });
  return turns;
}

}  // namespace

boost::asio::awaitable<bool> settle_running_turns(std::shared_ptr<Services> state, base::Clock::duration limit,
                                                  const base::Clock& clock) {
  auto turns = state->live_turns.running_turns();
  if (turns.empty()) co_return true;
  log::info(kSettleLog, "stopping: aborting running turns count={}", turns.size());
  for (const auto& turn : turns) turn->cancel.cancel();
  const auto deadline = clock.now() + limit;
  while (!(turns = still_running(state->live_turns, std::move(turns))).empty()) {
    const auto now = clock.now();
    if (now >= deadline) {
      log::warn(kSettleLog, "stopping: turns did not settle in time count={}", turns.size());
      co_return false;
    }
    co_await clock.sleep_for(std::min<base::Clock::duration>(kSettlePoll, deadline - now));
  }
  co_return true;
}

}  // namespace corvanel::app::turns
