/*
 * Keeps idle connections in one mutex-guarded list in the order they were put in. Taking walks it
 * from the newest end and sweeps out expired entries on the way; putting evicts to stay within
 * both bounds, then appends. Expiry is checked only in take, so an expired connection can stay
 * listed until then.
 */
#include "net/client_pool.h"

#include "net/client_connection.h"

#include <algorithm>

namespace corvanel::net::detail {

IdlePool::IdlePool(std::size_t max_per_key, std::size_t max_total, std::chrono::steady_clock::duration idle_timeout)
    : max_per_key_(max_per_key), max_total_(max_total), idle_timeout_(idle_timeout) {}

std::shared_ptr<Connection> IdlePool::take(const PoolKey& key,
                                           const std::optional<std::vector<boost::asio::ip::address>>& addresses,
                                           TimePoint now) {
  std::vector<std::shared_ptr<Connection>> dropped;  // closed outside the lock
  std::shared_ptr<Connection> found;
  std::lock_guard lock(mutex_);
  // erase returns the entry after the removed one, so the next decrement lands on the next older
  // entry. The walk continues after a match so that expired entries of every key are swept.
  for (auto it = idle_.end(); it != idle_.begin();) {
    --it;
    if (now - it->since >= idle_timeout_) {
      dropped.push_back(std::move(it->connection));
      it = idle_.erase(it);
      continue;
    }
    if (found || !(it->key == key)) continue;
    if (addresses && std::ranges::find(*addresses, it->connection->remote_address()) == addresses->end()) continue;
    auto candidate = std::move(it->connection);
    it = idle_.erase(it);
    if (candidate->looks_alive()) {
      found = std::move(candidate);
    } else {
      dropped.push_back(std::move(candidate));
    }
  }
  return found;
}

void IdlePool::put(PoolKey key, std::shared_ptr<Connection> connection, TimePoint now) {
  if (max_per_key_ == 0 || max_total_ == 0) return;
  std::vector<std::shared_ptr<Connection>> dropped;
  std::lock_guard lock(mutex_);
  auto same_key = std::ranges::count_if(idle_, [&](const Idle& idle) { return idle.key == key; });
  if (static_cast<std::size_t>(same_key) >= max_per_key_) {
    auto oldest = std::ranges::find_if(idle_, [&](const Idle& idle) { return idle.key == key; });
    dropped.push_back(std::move(oldest->connection));
    idle_.erase(oldest);
  }
  // Checked after the per-key eviction, which may already have made room: at 4 of 4, replacing a
  // key's oldest leaves 3, and no second connection is dropped.
  if (idle_.size() >= max_total_) {
    dropped.push_back(std::move(idle_.front().connection));
    idle_.pop_front();
  }
  idle_.push_back({std::move(key), std::move(connection), now});
}

}  // namespace corvanel::net::detail
