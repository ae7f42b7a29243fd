#include "net/server_connection.h"

#include <boost/asio/ip/address.hpp>
#include <boost/beast/http/status.hpp>

#include <poll.h>

#include <chrono>

namespace corvanel::net {

using tcp = asio::ip::tcp;

void response_head(std::string& head, const Response& res, unsigned version, bool keep_alive,
                   std::optional<std::uint64_t> content_length, bool chunked) {
  head.clear();
  head.reserve(160);
  head += version >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ";
  head += std::to_string(res.status);
  head += ' ';
  head += std::string_view(boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(res.status)));
  head += "\r\n";
  for (const auto& [name, value] : res.headers) {
    if (iequals_ascii(name, "Content-Length") || iequals_ascii(name, "Transfer-Encoding") ||
        iequals_ascii(name, "Connection"))
      continue;
    head += name;
    head += ": ";
    head += value;
    head += "\r\n";
  }
  if (content_length) {
    head += "Content-Length: ";
    head += std::to_string(*content_length);
    head += "\r\n";
  }
  if (chunked) head += "Transfer-Encoding: chunked\r\n";
  if (version >= 11 && !keep_alive) head += "Connection: close\r\n";
  if (version < 11 && keep_alive) head += "Connection: keep-alive\r\n";
  head += "\r\n";
}

std::string endpoint_text(const tcp::endpoint& endpoint) {
  auto address = endpoint.address();
  std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return host + ":" + std::to_string(endpoint.port());
}

bool socket_failed(int fd) {
  pollfd watched{fd, 0, 0};  // POLLERR and POLLHUP are reported whatever is asked
  return ::poll(&watched, 1, 0) == 1 && (watched.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
}

bool ConnectionTracker::enter() {
  std::lock_guard lock(mutex_);
  if (draining_) return false;
  ++live_;
  return true;
}

void ConnectionTracker::leave() {
  std::lock_guard lock(mutex_);
  if (--live_ == 0 && draining_) all_left_.cancel();
}

namespace {

std::int64_t steady_ticks() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

}  // namespace

asio::ip::address address_group(const asio::ip::address& address) {
  if (address.is_v4()) return address;
  auto v6 = address.to_v6();
  if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6);
  auto bytes = v6.to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return asio::ip::address_v6(bytes);
}

std::uint64_t ConnectionTracker::begin_handshake(const asio::ip::address& peer, std::function<void()> push_out) {
  auto group = address_group(peer);
  std::lock_guard lock(mutex_);
  while (handshakes_by_group_[group] >= options.max_tls_handshakes_per_address && push_out_oldest_handshake(&group)) {
  }
  while (handshakes_.size() >= options.max_tls_handshakes && push_out_from_fullest_group(group)) {
  }
  auto ticket = next_ticket_++;
  handshakes_.emplace(ticket, PendingHandshake{group, std::move(push_out), steady_ticks()});
  ++handshakes_by_group_[group];
  return ticket;
}

bool ConnectionTracker::push_out_oldest_handshake(const asio::ip::address* group) {
  auto oldest = handshakes_.begin();
  while (group && oldest != handshakes_.end() && oldest->second.group != *group) ++oldest;
  if (oldest == handshakes_.end()) return false;
  oldest->second.push_out();
  forget_handshake(oldest);
  return true;
}

bool ConnectionTracker::push_out_from_fullest_group(const asio::ip::address& newcomer) {
  // Oldest first, so that of groups holding as many the first seen has the oldest handshake.
  std::optional<asio::ip::address> fullest;
  std::size_t most = 0;
  std::unordered_set<asio::ip::address> seen;
  for (const auto& [ticket, pending] : handshakes_) {
    if (!seen.insert(pending.group).second) continue;
    const std::size_t held = handshakes_by_group_[pending.group] + (pending.group == newcomer ? 1 : 0);
    if (held > most) {
      most = held;
      fullest = pending.group;
    }
  }
  return fullest && push_out_oldest_handshake(&*fullest);
}

void ConnectionTracker::forget_handshake(std::map<std::uint64_t, PendingHandshake>::iterator pending) {
  auto held = handshakes_by_group_.find(pending->second.group);
  if (--held->second == 0) handshakes_by_group_.erase(held);
  handshakes_.erase(pending);
}

void ConnectionTracker::end_handshake(std::uint64_t ticket) {
  std::lock_guard lock(mutex_);
  auto pending = handshakes_.find(ticket);
  if (pending != handshakes_.end()) forget_handshake(pending);  // else pushed out already
}

void ConnectionTracker::open_connection() {
  std::lock_guard lock(mutex_);
  ++open_;
}

void ConnectionTracker::close_connection() {
  std::lock_guard lock(mutex_);
  --open_;
  if (room_) {
    room_->cancel();
    room_.reset();
  }
}

std::size_t ConnectionTracker::open_connections() const {
  std::lock_guard lock(mutex_);
  return open_;
}

std::optional<base::CancelSignal> ConnectionTracker::wait_for_room(bool out_of_descriptors) {
  std::lock_guard lock(mutex_);
  if (open_ < options.max_connections && !out_of_descriptors) return std::nullopt;
  if (!room_) room_.emplace();
  return room_;
}

void ConnectionTracker::add_waiter(HeadWaiter* connection) {
  std::lock_guard lock(waiters_mutex_);
  waiters_.insert(connection);
}

void ConnectionTracker::remove_waiter(HeadWaiter* connection) {
  std::lock_guard lock(waiters_mutex_);
  waiters_.erase(connection);
}

// A scan, not an ordered index: it runs only at the cap with a client waiting, whereas an
// index would cost every request a lock.
bool ConnectionTracker::evict_to_make_room() {
  std::scoped_lock lock(mutex_, waiters_mutex_);
  bool tokenless = !handshakes_.empty();
  for (auto* connection : waiters_) {
    if (tokenless) break;
    tokenless = connection->waiting_since.load(std::memory_order_relaxed) != 0 &&
                !connection->holds_token.load(std::memory_order_relaxed);
  }
  struct Group {
    std::size_t held = 0;
    std::int64_t since = 0;  // of its oldest
    HeadWaiter* waiter = nullptr;
    std::map<std::uint64_t, PendingHandshake>::iterator handshake;
  };
  std::unordered_map<asio::ip::address, Group> groups;
  auto count = [&](const asio::ip::address& address, std::int64_t since) -> Group* {
    auto& group = groups[address];
    const bool oldest = group.held == 0 || since < group.since;
    ++group.held;
    if (!oldest) return nullptr;
    group.since = since;
    return &group;
  };
  for (auto* connection : waiters_) {
    auto since = connection->waiting_since.load(std::memory_order_relaxed);
    if (since == 0 || (tokenless && connection->holds_token.load(std::memory_order_relaxed))) continue;
    if (auto* group = count(connection->group, since)) {
      group->waiter = connection;
      group->handshake = handshakes_.end();
    }
  }
  for (auto pending = handshakes_.begin(); pending != handshakes_.end(); ++pending) {
    if (auto* group = count(pending->second.group, pending->second.since)) {
      group->waiter = nullptr;
      group->handshake = pending;
    }
  }
  const Group* chosen = nullptr;
  for (const auto& [address, group] : groups) {
    if (!chosen || group.held > chosen->held || (group.held == chosen->held && group.since < chosen->since))
      chosen = &group;
  }
  if (!chosen) return false;
  if (chosen->waiter) {
    chosen->waiter->waiting_since.store(0, std::memory_order_relaxed);  // not chosen twice
    chosen->waiter->evict();
  } else {
    auto pending = chosen->handshake;
    pending->second.push_out();
    forget_handshake(pending);
  }
  return true;
}

asio::awaitable<void> ConnectionTracker::drain() {
  {
    std::lock_guard lock(mutex_);
    draining_ = true;
    if (live_ == 0) all_left_.cancel();
  }
  co_await all_left_.wait();
}

}  // namespace corvanel::net
