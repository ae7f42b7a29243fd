#pragma once
// Private to the HTTP client: idle connections kept for reuse, keyed by scheme, host, port
// and whether the request pinned its addresses (a pinned request only reuses a connection
// to one of its own addresses). Bounded per key and in total, oldest dropped first; an idle
// connection older than the idle time-out, or one the peer closed, is dropped when met.
#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace corvanel::net::detail {

class Connection;

struct PoolKey {
  std::string scheme;
  std::string host;
  std::uint16_t port = 0;
  bool pinned = false;
  friend bool operator==(const PoolKey&, const PoolKey&) = default;
};

class IdlePool {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  IdlePool(std::size_t max_per_key, std::size_t max_total, std::chrono::steady_clock::duration idle_timeout);

  // The most recently used live connection for `key` whose peer is one of `addresses`
  // (any peer when nullopt), or null.
  std::shared_ptr<Connection> take(const PoolKey& key, const std::optional<std::vector<boost::asio::ip::address>>& addresses,
                                   TimePoint now);
  void put(PoolKey key, std::shared_ptr<Connection> connection, TimePoint now);

 private:
  struct Idle {
    PoolKey key;
    std::shared_ptr<Connection> connection;
    TimePoint since;
  };

  std::size_t max_per_key_;
  std::size_t max_total_;
  std::chrono::steady_clock::duration idle_timeout_;
  std::mutex mutex_;
  std::list<Idle> idle_;  // oldest first
};

}  // namespace corvanel::net::detail
