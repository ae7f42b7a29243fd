#pragma once
// The pool of held sessions: a step that stops for tools leaves its program waiting on its
// open MCP calls, held here under the chat and the tool-use ids it asked for; the next step
// of the same chat takes it back, answers those calls with the results and reads on.
//
// Each held session has a holder task that owns it while it is held and watches it: a
// program that dies or writes what it must not, the turn's abort and the idle limit close it
// at once. A take, an eviction beyond the capacity, a replacement under the same key and the
// drain at shutdown reach the holder through its entry's take channel.
#include "base/async/cancel.h"
#include "base/async/channel.h"
#include "base/async/clock.h"
#include "bridge/errors.h"
#include "bridge/session.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace corvanel::bridge {

// The chat and the tool-use ids of the held step, sorted by byte value (duplicates kept).
struct ReuseKey {
  std::string conversation;
  std::vector<std::string> tool_use_ids;
  auto operator<=>(const ReuseKey&) const = default;
};
ReuseKey make_reuse_key(std::string conversation, std::vector<std::string> tool_use_ids);

// The holder's answer to a take.
struct HandoverSession {
  CliSession session;
};
// The session failed while held and is closed already; its held state tells the step
// whether the request belonged to it.
struct HandoverFailed {
  BridgeError error;
  HeldState held;
};
using Handover = std::variant<HandoverSession, HandoverFailed>;

struct HeldEntry {
  std::uint64_t id = 0;
  // A take sends the holder where to answer; dropping it tells the holder to close.
  base::Sender<base::Sender<Handover>> take_request;
  // Fired when the holder task has ended (also by a fault); the drain waits on it.
  base::CancelSignal holder_ended;
  base::Clock::time_point held_since;
};

class ReusePool {
 public:
  // The clock of the idle limit and of the eviction order (tests pass a ManualClock, which
  // must outlive the holder tasks).
  explicit ReusePool(const base::Clock& clock = base::real_clock()) : clock_(&clock) {}

  const base::Clock& clock() const { return *clock_; }
  std::size_t size() const;
  bool contains(const ReuseKey& key) const;

  // The map work below runs under the pool lock; nothing is awaited while it is held.
  mutable std::mutex mutex;
  std::map<ReuseKey, HeldEntry> entries;
  std::uint64_t next_id = 0;

 private:
  const base::Clock* clock_;
};

// The process-wide pool, made on first use and kept until the process ends.
std::shared_ptr<ReusePool> shared_reuse_pool();

// Holds the session under (conversation, sorted ids). The entry is in the pool before its
// holder starts, so a holder that ends at once (an abort that already fired) forgets its own
// entry and leaves no dead one behind. A capacity of 0 closes the session instead.
// Returns without waiting for anything; the holder runs as a task of its own.
boost::asio::awaitable<void> reuse_pool_put(std::shared_ptr<ReusePool> pool, std::string conversation,
                                            std::vector<std::string> tool_use_ids, CliSession session,
                                            std::size_t capacity, std::chrono::seconds idle_limit,
                                            base::CancelSignal cancel);

// Removes the entry under the key and asks its holder for the session; nothing when there is
// no entry or the holder ended without answering.
boost::asio::awaitable<std::optional<Handover>> reuse_pool_take(std::shared_ptr<ReusePool> pool,
                                                                std::string conversation,
                                                                std::vector<std::string> tool_use_ids);

// Removes the key's entry only while it still carries `id`.
void reuse_pool_forget(ReusePool& pool, const ReuseKey& key, std::uint64_t id);

// Empties the pool and waits until every removed entry's holder has closed its session.
boost::asio::awaitable<void> reuse_pool_drain(std::shared_ptr<ReusePool> pool);

}  // namespace corvanel::bridge
