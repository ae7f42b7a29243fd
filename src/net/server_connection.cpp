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

bool ConnectionTracker::begin_handshake() {
  std::lock_guard lock(mutex_);
  if (handshakes_ >= options.max_tls_handshakes) return false;
  ++handshakes_;
  return true;
}

void ConnectionTracker::end_handshake() {
  std::lock_guard lock(mutex_);
  --handshakes_;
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
