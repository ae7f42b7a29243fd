#include "app/turns/settle_turns.h"

#include "app/services.h"
#include "app/turns/turn_task.h"
#include "base/log.h"
#include "store/session/record_json.h"
#include "store/session/store.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <variant>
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

// Whether the record holds the settlement of the turn that followed the message `after`: a
// turn's settlement stores its usage, naming its first reply, which stands after that message.
// A message the record does not hold is an input whose save never happened: no turn to settle.
bool settled_after(const store::session::SessionRecord& record, std::string_view after) {
  const auto& messages = record.messages;
  std::size_t at = messages.size();
  while (at > 0 && store::session::stored_message_id(messages[at - 1]) != after) --at;
  if (at == 0) return true;
  std::unordered_set<std::string_view> later;
  for (std::size_t i = at; i < messages.size(); ++i) {
    if (auto id = store::session::stored_message_id(messages[i])) later.insert(*id);
  }
  return std::ranges::any_of(record.turns, [&later](const store::session::TurnUsage& turn) {
    return turn.message_id && later.contains(*turn.message_id);
  });
}

// The message the turn of a mark that names none followed: the content of a mark can be lost
// (a power loss before the system wrote it) while its name stays, and it still says that a
// turn started. The turn is taken to follow the record's last learner message (its last
// message when it holds none of the learner's); none for a record without messages.
std::optional<std::string_view> message_an_empty_mark_follows(const store::session::SessionRecord& record) {
  const auto& messages = record.messages;
  for (auto at = messages.rbegin(); at != messages.rend(); ++at) {
    if (std::holds_alternative<store::session::UserMessage>(*at)) {
      if (auto id = store::session::stored_message_id(*at)) return id;
    }
  }
  for (auto at = messages.rbegin(); at != messages.rend(); ++at) {
    if (auto id = store::session::stored_message_id(*at)) return id;
  }
  return std::nullopt;
}

}  // namespace

void settle_cut_off_turns_at_start(Services& state) {
  const store::session::ChatStore& chats = *state.chats;
  auto marks = chats.turn_marks_left();
  if (!marks) {
    log::warn(kSettleLog, "the marks of turns a stop may have cut off could not be listed error={}",
              marks.error().text());
    return;
  }
  for (const auto& mark : *marks) {
    auto loaded = chats.load_session(mark.chat_id);
    if (!loaded) {
      log::warn(kSettleLog, "a turn a stop may have cut off was not checked chat={} error={}", mark.chat_id,
                loaded.error().text());
      continue;
    }
    if (!*loaded) {
      // A record written by a newer build keeps its mark; a chat that is gone takes it along.
      if (chats.session_file_present(mark.chat_id).value_or(true)) continue;
      chats.clear_turn_mark(mark.chat_id);
      continue;
    }
    std::optional<std::string_view> after = mark.after_message_id;
    if (mark.after_message_id.empty()) after = message_an_empty_mark_follows(**loaded);
    if (!after || settled_after(**loaded, *after)) {
      chats.clear_turn_mark(mark.chat_id);
      continue;
    }
    log::warn(kSettleLog, "a turn a stop cut off was settled as crashed chat={}", mark.chat_id);
    state.live_turns.record_turn_failure(mark.chat_id, std::string(kTurnCrashUnsavedText));
  }
}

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
