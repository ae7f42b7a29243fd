#pragma once
// Private to the HTTP client: one outbound connection (TCP, optionally TLS) with its read
// buffer, its watchdog and its abort path. Every operation except the constructor and
// `looks_alive` runs on the connection's strand, so the watchdog and an abort never race
// the I/O they end.
#include "net/client.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>

namespace corvanel::net::detail {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;
using Strand = asio::strand<asio::any_io_executor>;

// The TLS client context: system roots plus `extra_ca_file`, peer verification, TLS 1.2+.
// Without an extra CA file every caller gets the same context.
std::expected<std::shared_ptr<ssl::context>, ClientError> make_tls_context(const std::filesystem::path& extra_ca_file);

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // `tls` null makes a plain TCP connection.
  Connection(const asio::any_io_executor& io, std::shared_ptr<ssl::context> tls);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  const Strand& strand() const { return strand_; }

  // Resolves (unless `addresses` are given), connects to the first address that answers
  // and makes the TLS handshake, all before `connect_deadline` (or `total_deadline` when
  // that comes first, which then counts as the request's time-out).
  asio::awaitable<std::expected<void, ClientError>> open(const Url& url,
                                                         std::optional<std::vector<asio::ip::address>> addresses,
                                                         SteadyClock::time_point connect_deadline,
                                                         std::optional<SteadyClock::time_point> total_deadline);

  // Closes the connection when `deadline` passes; nullopt disarms the watchdog.
  void set_deadline(std::optional<SteadyClock::time_point> deadline, bool connecting = false);

  // Closes the connection; pending operations end and report cancellation.
  void abort();

  // Runs `op` on the TLS stream or the plain socket.
  template <class Op>
  auto with_stream(Op&& op) {
    return tls_ ? op(*tls_) : op(socket_);
  }
  boost::beast::flat_buffer& buffer() { return buffer_; }

  // The error for a failed operation, given what was being done; cancellation and
  // time-outs take precedence over the operation's own error.
  enum class Phase { send, receive_head, receive_body };
  ClientError failure(boost::system::error_code ec, Phase phase, const Url& url) const;

  // Whether the connection can carry another request: not ended, and for an idle one, no
  // close or stray bytes from the peer. Called only while no operation is pending.
  bool looks_alive();
  bool broken() const { return aborted_ || timed_out_ || !socket_.is_open(); }
  asio::ip::address remote_address() const { return remote_.address(); }

 private:
  asio::awaitable<std::expected<std::vector<tcp::endpoint>, ClientError>> endpoints_for(
      const Url& url, std::optional<std::vector<asio::ip::address>> addresses);
  asio::awaitable<std::expected<void, ClientError>> connect_to(const Url& url, const std::vector<tcp::endpoint>& endpoints);
  asio::awaitable<std::expected<void, ClientError>> handshake(const Url& url);
  std::optional<ClientError> interruption(const Url& url) const;

  Strand strand_;
  tcp::socket socket_;
  tcp::resolver resolver_;
  std::shared_ptr<ssl::context> tls_context_;
  std::optional<ssl::stream<tcp::socket&>> tls_;
  asio::steady_timer watchdog_;
  std::uint64_t watchdog_generation_ = 0;
  bool watchdog_connecting_ = false;
  boost::beast::flat_buffer buffer_;
  tcp::endpoint remote_;
  bool aborted_ = false;
  bool timed_out_ = false;
  bool timed_out_connecting_ = false;
};

}  // namespace corvanel::net::detail
