#pragma once
// A chat's writes sent from a task: the chat's write lock and then a writer's seat
// (ChatStore::write_seats) waited for by the task, without a thread, then the blocking job that
// reads, changes and saves the chat, lent the lock.
//
//   auto rename = [services, chat_id, title] { return rename_session(*services, chat_id, title); };
//   auto renamed = co_await run_chat_write(services->chats, chat_id, std::move(rename));
//
// On a slow disk the writers of one chat queue here, not on pool threads: at most one of them is
// in the pool at a time, flushing, and at most two chats' writers are; the other threads stay
// free for reads.
#include "base/async/mutex.h"
#include "base/async/runtime.h"
#include "base/async/semaphore.h"
#include "store/session/store.h"

#include <memory>
#include <string>
#include <type_traits>
#include <utility>

namespace corvanel::store::session {

// Runs `job` on the blocking pool holding the chat's write lock; a `ChatStore::lock` of the
// chat in the job gives the hold it was lent.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> run_chat_write(std::shared_ptr<const ChatStore> chats,
                                                               std::string chat_id, F job) {
  std::shared_ptr<base::AsyncMutex> lock = chats->write_lock_for(chat_id);
  const base::AsyncMutex::Guard held = co_await lock->lock();
  // The seat after the lock: a writer that waits for its chat holds none. The seats are never
  // closed, so the wait ends only with a seat (or the task's cancellation, thrown).
  const auto seat = co_await chats->write_seats().acquire();
  auto lent = [lock, job = std::move(job)]() mutable {
    const ChatStore::HeldHere here(*lock);
    return job();
  };
  co_return co_await base::run_blocking(std::move(lent));
}

}  // namespace corvanel::store::session
