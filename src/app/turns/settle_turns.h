#pragma once
// The core's stop ends the running turns as the learner's abort does: each turn's signal is
// cancelled, so its step loop stores the partial reply as an aborted reply and the turn
// settles ("turn-finished", "done", the claim released). A claim still held by an admission
// ends the same way: its compaction stops and its turn starts already aborted.
//
//   co_await settle_running_turns(state, 3s);   // in the core's wind-down
#include "base/async/clock.h"

#include <boost/asio/awaitable.hpp>

#include <memory>

namespace corvanel::app {
struct Services;
}

namespace corvanel::app::turns {

// Aborts every running turn and waits until each has released its claim, at most `limit` of
// `clock` time: true when all settled in time (the rest are left to end with the process).
boost::asio::awaitable<bool> settle_running_turns(std::shared_ptr<Services> state, base::Clock::duration limit,
                                                  const base::Clock& clock = base::real_clock());

// At start, before the first request: a turn that a stop cut off (its start's mark is left,
// store/session/store.h, and its record holds no settled reply after the marked message) is
// settled as the turn task settles a crashed one: its failure is recorded with the crash text,
// which the chat's stream shows until the chat's next turn starts. The mark stays until that
// turn's reply is saved, so a later start says it again. A mark that reads empty (its content
// lost to a power loss) names the turn after the record's last learner message. Marks of chats
// that are gone, or whose turn did settle (a crash after its save), go; an unreadable record
// keeps its mark. Reads only
// the marked chats. Blocking.
void settle_cut_off_turns_at_start(Services& state);

}  // namespace corvanel::app::turns
