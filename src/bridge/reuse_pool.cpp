#include "bridge/reuse_pool.h"

#include "base/async/runtime.h"
#include "base/json.h"
#include "base/log.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <numeric>
#include <random>

namespace corvanel::bridge {
namespace {

namespace asio = boost::asio;
constexpr std::string_view kReuseLog = "corvanel_bridge::reuse";

// What woke a holder.
struct TakeArrived {
  std::optional<base::Sender<Handover>> reply;  // nullopt: the entry is gone
};
struct IdleLimitPassed {};
struct TurnAborted {};
struct HeldInput {
  std::optional<SessionInput> input;  // nullopt: every source of the session has ended
};
using HolderWake = std::variant<std::monostate, TakeArrived, IdleLimitPassed, TurnAborted, HeldInput>;

asio::awaitable<HolderWake> wait_take(const base::Receiver<base::Sender<Handover>>& take) {
  auto reply = co_await take.receive();
  co_return HolderWake{TakeArrived{std::move(reply)}};
}

asio::awaitable<HolderWake> wait_idle(const base::Clock& clock, base::Clock::time_point deadline) {
  co_await clock.sleep_until(deadline);
  co_return HolderWake{IdleLimitPassed{}};
}

asio::awaitable<HolderWake> wait_abort(base::CancelSignal cancel) {
  co_await cancel.wait();
  co_return HolderWake{TurnAborted{}};
}

asio::awaitable<HolderWake> wait_output(const base::Receiver<SessionInput>& inbox) {
  auto input = co_await inbox.receive();
  co_return HolderWake{HeldInput{std::move(input)}};
}

// Of waits ready at once the first launched wins: a new order each time gives none priority.
std::vector<int> holder_wait_order(bool with_output) {
  std::vector<int> kinds(with_output ? 4 : 3);
  std::iota(kinds.begin(), kinds.end(), 0);
  thread_local std::minstd_rand order_source{std::random_device{}()};
  std::shuffle(kinds.begin(), kinds.end(), order_source);
  return kinds;
}

// The first of the holder's waits to complete (each result says which it was); the others are
// cancelled, and the kit's waits give up nothing when cancelled (a receive that loses takes no
// item).
asio::awaitable<HolderWake> first_wake(const base::Receiver<base::Sender<Handover>>& take, const base::Clock& clock,
                                       base::Clock::time_point deadline, const base::CancelSignal& cancel,
                                       const CliSession* session) {
  namespace x = asio::experimental;
  auto ex = co_await asio::this_coro::executor;
  using Op = decltype(asio::co_spawn(ex, wait_take(take), asio::deferred));
  const std::vector<int> kinds = holder_wait_order(session != nullptr);
  std::vector<Op> ops;
  for (const int kind : kinds) {
    switch (kind) {
      case 0:
        ops.push_back(asio::co_spawn(ex, wait_take(take), asio::deferred));
        break;
      case 1:
        ops.push_back(asio::co_spawn(ex, wait_idle(clock, deadline), asio::deferred));
        break;
      case 2:
        ops.push_back(asio::co_spawn(ex, wait_abort(cancel), asio::deferred));
        break;
      default:
        ops.push_back(asio::co_spawn(ex, wait_output(session->inbox), asio::deferred));
        break;
    }
  }
  auto group = x::make_parallel_group(std::move(ops));
  auto [order, errors, results] = co_await group.async_wait(x::wait_for_one(), asio::use_awaitable);
  const std::size_t first = order.front();
  if (errors[first]) std::rethrow_exception(errors[first]);
  co_return std::move(results[first]);
}

void forget_own_entry(const std::weak_ptr<ReusePool>& pool, const ReuseKey& key, std::uint64_t id) {
  if (auto alive = pool.lock()) reuse_pool_forget(*alive, key, id);
}

// Fires the entry's end signal however the holder ends (a fault, or its runtime going).
struct HolderEndGuard {
  base::CancelSignal ended;
  ~HolderEndGuard() { ended.cancel(); }
};

asio::awaitable<void> reap_reusable_sessions(CliSession held_session, ReuseKey key, std::chrono::seconds idle_limit,
                                             std::weak_ptr<ReusePool> pool, const base::Clock* clock,
                                             base::CancelSignal cancel, std::uint64_t entry_id,
                                             base::Receiver<base::Sender<Handover>> take, base::CancelSignal ended) {
  HolderEndGuard guard{std::move(ended)};
  std::optional<CliSession> session(std::move(held_session));
  const HeldState held_copy = session->held;
  std::optional<BridgeError> failure;
  const base::Clock::time_point deadline = clock->now() + idle_limit;
  for (;;) {
    auto wake_wait = first_wake(take, *clock, deadline, cancel, session ? &*session : nullptr);
    HolderWake wake = co_await std::move(wake_wait);
    if (auto* taken = std::get_if<TakeArrived>(&wake)) {
      if (!taken->reply) {
        // Evicted, replaced or drained: no event, the close writes its own.
        if (session) co_await close_cli_session(std::move(*session));
        co_return;
      }
      if (failure) {
        (void)taken->reply->try_send(Handover{HandoverFailed{*failure, held_copy}});
      } else {
        // An answer the taker no longer waits for is dropped: the program ends with its handle.
        (void)taken->reply->try_send(Handover{HandoverSession{std::move(*session)}});
      }
      co_return;
    }
    if (std::holds_alternative<IdleLimitPassed>(wake) || std::holds_alternative<TurnAborted>(wake)) {
      if (std::holds_alternative<IdleLimitPassed>(wake)) {
        log::debug(kReuseLog, "bridge.reuse.idle_reaped session={}", key.conversation);
      } else {
        log::debug(kReuseLog, "bridge.reuse.aborted_while_held session={}", key.conversation);
      }
      forget_own_entry(pool, key, entry_id);
      if (session) co_await close_cli_session(std::move(*session));
      co_return;
    }
    auto& output = std::get<HeldInput>(wake);
    // Every source of the session ended: its output is over.
    SessionInput input = output.input ? std::move(*output.input)
                                      : SessionInput{base::LineRead{base::LineRead::Kind::end, {}}};
    auto watched = watch_held_output(*session, std::move(input));
    std::optional<BridgeError> error = co_await std::move(watched);
    if (!error) continue;
    log::debug(kReuseLog, "bridge.reuse.failed_while_held session={} error={}", key.conversation,
               error->text());
    failure = std::move(error);
    CliSession closing = std::move(*session);
    session.reset();
    co_await close_cli_session(std::move(closing));
  }
}

asio::awaitable<void> close_session_detached(CliSession session) { co_await close_cli_session(std::move(session)); }

}  // namespace

ReuseKey make_reuse_key(std::string conversation, std::vector<std::string> tool_use_ids) {
  std::stable_sort(tool_use_ids.begin(), tool_use_ids.end());
  return ReuseKey{std::move(conversation), std::move(tool_use_ids)};
}

std::size_t ReusePool::size() const {
  std::lock_guard lock(mutex);
  return entries.size();
}

bool ReusePool::contains(const ReuseKey& key) const {
  std::lock_guard lock(mutex);
  return entries.contains(key);
}

std::shared_ptr<ReusePool> shared_reuse_pool() {
  static const std::shared_ptr<ReusePool> pool = std::make_shared<ReusePool>();
  return pool;
}

asio::awaitable<void> reuse_pool_put(std::shared_ptr<ReusePool> pool, std::string conversation,
                                     std::vector<std::string> tool_use_ids, CliSession session, std::size_t capacity,
                                     std::chrono::seconds idle_limit, base::CancelSignal cancel) {
  // The holder and the detached close are tasks of their own beside the session's.
  const auto ex = base::unstranded(co_await asio::this_coro::executor);
  if (capacity == 0) {
    base::spawn(ex, close_session_detached(std::move(session)), "bridge close");
    co_return;
  }
  ReuseKey key = make_reuse_key(std::move(conversation), std::move(tool_use_ids));
  auto [take_sender, take_receiver] = base::channel<base::Sender<Handover>>(1);
  base::CancelSignal ended;
  std::vector<HeldEntry> set_aside;
  std::uint64_t id = 0;
  {
    std::lock_guard lock(pool->mutex);
    id = pool->next_id++;
    HeldEntry entry{id, std::move(take_sender), ended, pool->clock().now()};
    if (auto existing = pool->entries.find(key); existing != pool->entries.end()) {
      set_aside.push_back(std::move(existing->second));
      existing->second = std::move(entry);
    } else {
      pool->entries.emplace(key, std::move(entry));
    }
    while (pool->entries.size() > capacity) {
      // The oldest other entry; the one just held is never its own put's victim.
      auto oldest = pool->entries.end();
      for (auto it = pool->entries.begin(); it != pool->entries.end(); ++it) {
        if (it->second.id == id) continue;
        if (oldest == pool->entries.end() || it->second.held_since < oldest->second.held_since) oldest = it;
      }
      if (oldest == pool->entries.end()) break;
      log::debug(kReuseLog, "bridge.reuse.evicted (cap) session={}", oldest->first.conversation);
      set_aside.push_back(std::move(oldest->second));
      pool->entries.erase(oldest);
    }
  }
  set_aside.clear();
  // Started only now that its entry is in the pool: a holder that ends at once finds its
  // entry there to forget.
  std::weak_ptr<ReusePool> weak = pool;
  auto holder = reap_reusable_sessions(std::move(session), std::move(key), idle_limit, std::move(weak), &pool->clock(),
                                       std::move(cancel), id, std::move(take_receiver), std::move(ended));
  base::spawn(ex, std::move(holder), "bridge held session");
}

asio::awaitable<std::optional<Handover>> reuse_pool_take(std::shared_ptr<ReusePool> pool, std::string conversation,
                                                         std::vector<std::string> tool_use_ids) {
  const ReuseKey key = make_reuse_key(std::move(conversation), std::move(tool_use_ids));
  std::optional<HeldEntry> entry;
  {
    std::lock_guard lock(pool->mutex);
    if (auto found = pool->entries.find(key); found != pool->entries.end()) {
      entry = std::move(found->second);
      pool->entries.erase(found);
    }
  }
  if (!entry) co_return std::nullopt;
  auto [reply_sender, reply_receiver] = base::channel<Handover>(1);
  if (!entry->take_request.try_send(std::move(reply_sender))) co_return std::nullopt;
  auto answer = co_await reply_receiver.receive();
  if (!answer) co_return std::nullopt;
  co_return std::optional<Handover>(std::move(*answer));
}

void reuse_pool_forget(ReusePool& pool, const ReuseKey& key, std::uint64_t id) {
  std::lock_guard lock(pool.mutex);
  if (auto found = pool.entries.find(key); found != pool.entries.end() && found->second.id == id) {
    pool.entries.erase(found);
  }
}

asio::awaitable<void> reuse_pool_drain(std::shared_ptr<ReusePool> pool) {
  std::map<ReuseKey, HeldEntry> taken;
  {
    std::lock_guard lock(pool->mutex);
    taken.swap(pool->entries);
  }
  std::vector<base::CancelSignal> holders;
  for (auto& [key, entry] : taken) holders.push_back(entry.holder_ended);
  // Dropping the take channels tells every holder to close its session.
  taken.clear();
  for (const base::CancelSignal& ended : holders) co_await ended.wait();
}

}  // namespace corvanel::bridge
