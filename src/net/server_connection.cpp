#include "net/server_connection.h"

#include <boost/asio/ip/address.hpp>
#include <boost/beast/http/status.hpp>

#include <poll.h>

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

// What one client holds at most: its address, or for IPv6 its /64, which one host commonly
// has whole.
asio::ip::address address_group(const asio::ip::address& address) {
  if (address.is_v4()) return address;
  auto v6 = address.to_v6();
  if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6);
  auto bytes = v6.to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return asio::ip::address_v6(bytes);
}

}  // namespace

std::uint64_t ConnectionTracker::begin_handshake(const asio::ip::address& peer, std::function<void()> push_out) {
  auto group = address_group(peer);
  std::lock_guard lock(mutex_);
  while (handshakes_by_group_[group] >= options.max_tls_handshakes_per_address && push_out_oldest_handshake(&group)) {
  }
  while (handshakes_.size() >= options.max_tls_handshakes && push_out_oldest_handshake(nullptr)) {
  }
  auto ticket = next_ticket_++;
  handshakes_.emplace(ticket, PendingHandshake{group, std::move(push_out)});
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
  if (room_ && open_ < options.max_connections) {
    room_->cancel();
    room_.reset();
  }
}

std::size_t ConnectionTracker::open_connections() const {
  std::lock_guard lock(mutex_);
  return open_;
}

std::optional<base::CancelSignal> ConnectionTracker::wait_for_room() {
  std::lock_guard lock(mutex_);
  if (open_ < options.max_connections) return std::nullopt;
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
bool ConnectionTracker::evict_longest_waiting() {
  std::lock_guard lock(waiters_mutex_);
  HeadWaiter* longest = nullptr;
  std::int64_t since = 0;
  for (auto* connection : waiters_) {
    auto t = connection->waiting_since.load(std::memory_order_relaxed);
    if (t != 0 && (!longest || t < since)) {
      longest = connection;
      since = t;
    }
  }
  if (!longest) return false;
  longest->waiting_since.store(0, std::memory_order_relaxed);  // not chosen twice
  longest->evict();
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
