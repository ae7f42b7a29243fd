/*
 * Carries one outbound connection from address lookup through TCP connect and TLS handshake, and
 * names the reason when any of it fails. `open` drives the steps in order under a single watchdog.
 * The watchdog and `abort` interrupt by the same means: they set a flag and close the socket,
 * which makes the pending operation complete with an error. The code resuming from that operation
 * asks `interruption` before it looks at its own error code, so the flags decide what the caller
 * is told. These flags are never reset, so an interrupted connection stays unusable.
 */
#include "net/client_connection.h"

#include "net/completion.h"
#include "net/sockets.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/error.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <sys/socket.h>

namespace corvanel::net::detail {

namespace {

// Takes the oldest entry of OpenSSL's per-thread error queue and empties the rest, so that
// leftovers of this failure are not reported as the cause of a later one.
std::string openssl_error_text() {
  auto code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown TLS library error";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

}  // namespace

namespace {

std::expected<std::shared_ptr<ssl::context>, ClientError> new_tls_context(const std::filesystem::path& extra_ca_file) {
  auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX* native = context->native_handle();
  // These OpenSSL setters return 1 on success, hence the comparison with 1 rather than a test for
  // non-zero.
  if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1 || SSL_CTX_set_default_verify_paths(native) != 1) {
    return std::unexpected(ClientError{ClientErrorKind::tls, "could not set up TLS", openssl_error_text()});
  }
  // Adds to the store already filled with the default paths, so the extra certificates widen the
  // trusted set and do not replace it.
  if (!extra_ca_file.empty() && SSL_CTX_load_verify_locations(native, extra_ca_file.c_str(), nullptr) != 1) {
    return std::unexpected(ClientError{ClientErrorKind::tls, "could not load the CA file " + extra_ca_file.string(),
                                       openssl_error_text()});
  }
  // Without this a client context accepts whatever certificate the peer shows: OpenSSL still
  // records the verdict but lets the handshake go on.
  context->set_verify_mode(ssl::verify_peer);
  return context;
}

}  // namespace

// The shared result, context or error, is computed once, even when several threads make the first
// call together. As connections share the context, anything specific to one host must be set on
// the connection's own SSL object, as `handshake` does.
std::expected<std::shared_ptr<ssl::context>, ClientError> make_tls_context(const std::filesystem::path& extra_ca_file) {
  if (!extra_ca_file.empty()) return new_tls_context(extra_ca_file);
  // Reading the system roots takes tens of milliseconds; clients that trust only them
  // share one context, which OpenSSL allows to serve many connections at once.
  static const auto shared = new_tls_context({});
  return shared;
}

Connection::Connection(const asio::any_io_executor& io, std::shared_ptr<ssl::context> tls)
    : strand_(asio::make_strand(io)),
      socket_(strand_),
      resolver_(strand_),
      tls_context_(std::move(tls)),
      watchdog_(strand_) {
  // The TLS stream only refers to `socket_`, so closing or reopening the socket acts on the
  // transport beneath TLS as well.
  if (tls_context_) tls_.emplace(socket_, *tls_context_);
}

// Each call replaces the previous deadline. The wait holds only a weak pointer, so an armed timer
// does not keep a dropped connection alive; this requires the connection to be owned by a
// `shared_ptr`.
void Connection::set_deadline(std::optional<SteadyClock::time_point> deadline, bool connecting) {
  // Cancelling cannot recall a handler that is already queued with a success code. If the wait was
  // armed as generation 3 and the deadline moves, the counter is 4 and the old handler returns
  // without closing anything.
  auto generation = ++watchdog_generation_;
  watchdog_.cancel();
  if (!deadline) return;
  watchdog_connecting_ = connecting;
  watchdog_.expires_at(*deadline);
  watchdog_.async_wait([weak = weak_from_this(), generation](boost::system::error_code ec) {
    auto self = weak.lock();
    // A handler queued just before the deadline moved belongs to the old deadline.
    if (!self || ec || generation != self->watchdog_generation_) return;
    self->timed_out_ = true;
    self->timed_out_connecting_ = self->watchdog_connecting_;
    boost::system::error_code ignored;
    self->socket_.close(ignored);
    // A name lookup does not use the socket, so closing that would not end it.
    self->resolver_.cancel();
  });
}

void Connection::abort() {
  aborted_ = true;
  boost::system::error_code ignored;
  socket_.close(ignored);
  resolver_.cancel();
  // Keeps a watchdog handler that is already queued from marking an aborted connection as timed
  // out too.
  ++watchdog_generation_;
  watchdog_.cancel();
}

// The order matters: a connect time-out sets both time-out flags, so the narrower one is tested
// before `timed_out_`, and cancellation outranks both.
std::optional<ClientError> Connection::interruption(const Url& url) const {
  if (aborted_) return ClientError{ClientErrorKind::cancelled, "request was cancelled", {}};
  if (timed_out_connecting_) return ClientError{ClientErrorKind::connect, "timed out connecting to " + url.origin(), {}};
  if (timed_out_) return ClientError{ClientErrorKind::timeout, "request to " + url.origin() + " timed out", {}};
  return std::nullopt;
}

asio::awaitable<std::expected<void, ClientError>> Connection::open(const Url& url,
                                                                   std::optional<std::vector<asio::ip::address>> addresses,
                                                                   SteadyClock::time_point connect_deadline,
                                                                   std::optional<SteadyClock::time_point> total_deadline) {
  // The earlier deadline wins and decides the error kind. With 30 s to connect but 10 s in total,
  // the watchdog fires at 10 s and reports `timeout`; with 30 s and 60 s it fires at 30 s and
  // reports `connect`.
  bool total_first = total_deadline && *total_deadline < connect_deadline;
  set_deadline(total_first ? *total_deadline : connect_deadline, !total_first);
  auto endpoints = co_await endpoints_for(url, std::move(addresses));
  if (!endpoints) co_return std::unexpected(endpoints.error());
  auto connected = co_await connect_to(url, *endpoints);
  if (connected && tls_) connected = co_await handshake(url);
  // Lifts the connect deadline, which would otherwise close the connection in mid-response;
  // without a total deadline this disarms the watchdog.
  if (connected) set_deadline(total_deadline);
  co_return connected;
}

asio::awaitable<std::expected<std::vector<tcp::endpoint>, ClientError>> Connection::endpoints_for(
    const Url& url, std::optional<std::vector<asio::ip::address>> addresses) {
  std::vector<tcp::endpoint> endpoints;
  // An IP literal becomes a one-element address list and so skips the lookup; addresses given by
  // the caller take precedence over it.
  if (!addresses && url.host_is_ip()) addresses.emplace({asio::ip::make_address(url.host())});
  if (addresses) {
    for (const auto& address : *addresses) endpoints.emplace_back(address, url.port());
    co_return endpoints;
  }
  auto [ec, results] = co_await resolver_.async_resolve(url.host(), std::to_string(url.port()), use_tuple);
  // Tested before `ec`, since a cancelled lookup would otherwise be reported as a host that could
  // not be resolved.
  if (auto stop = interruption(url)) co_return std::unexpected(*stop);
  if (ec) co_return std::unexpected(ClientError{ClientErrorKind::resolve, "could not resolve " + url.host(), ec.message()});
  for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  if (endpoints.empty()) {
    co_return std::unexpected(ClientError{ClientErrorKind::resolve, "could not resolve " + url.host(), "no addresses"});
  }
  co_return endpoints;
}

asio::awaitable<std::expected<void, ClientError>> Connection::connect_to(const Url& url,
                                                                         const std::vector<tcp::endpoint>& endpoints) {
  // One address after the other, stopping at once when the watchdog or an abort closed the
  // socket (asio's range connect would open it again for the next address).
  boost::system::error_code last;
  for (const auto& endpoint : endpoints) {
    if (auto stop = interruption(url)) co_return std::unexpected(*stop);
    boost::system::error_code ignored;
    // A failed attempt leaves the socket open, and the next address may be of the other family
    // (IPv6, then IPv4), so each attempt starts with a fresh socket.
    socket_.close(ignored);
    // Opened here, close-on-exec: asio's connect would open it inheritable.
    if (auto opened = open_tcp_socket(socket_, endpoint.protocol())) {
      last = opened;
      continue;
    }
    auto [ec] = co_await socket_.async_connect(endpoint, use_tuple);
    if (auto stop = interruption(url)) co_return std::unexpected(*stop);
    if (!ec) {
      remote_ = endpoint;
      socket_.set_option(tcp::no_delay(true), ignored);
      co_return std::expected<void, ClientError>{};
    }
    // Only the last address's error survives to become the cause.
    last = ec;
  }
  co_return std::unexpected(ClientError{ClientErrorKind::connect, "could not connect to " + url.origin(), last.message()});
}

asio::awaitable<std::expected<void, ClientError>> Connection::handshake(const Url& url) {
  SSL* native = tls_->native_handle();
  X509_VERIFY_PARAM* param = SSL_get0_param(native);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  // Server name indication carries host names only, so an IP literal is matched against the
  // certificate's IP addresses and no name is sent. The length 0 tells OpenSSL to measure the
  // string itself.
  bool configured = url.host_is_ip() ? X509_VERIFY_PARAM_set1_ip_asc(param, url.host().c_str()) == 1
                                     : SSL_set_tlsext_host_name(native, url.host().c_str()) == 1 &&
                                           X509_VERIFY_PARAM_set1_host(param, url.host().c_str(), 0) == 1;
  if (!configured) {
    co_return std::unexpected(ClientError{ClientErrorKind::tls, "TLS handshake with " + url.origin() + " failed",
                                          "cannot verify this host name"});
  }
  auto [ec] = co_await tls_->async_handshake(ssl::stream_base::client, use_tuple);
  if (auto stop = interruption(url)) co_return std::unexpected(*stop);
  if (!ec) co_return std::expected<void, ClientError>{};
  std::string cause = ec.message();
  // The verification verdict says why a certificate was rejected (expired, wrong host), where the
  // handshake's own error gives only a general failure.
  if (auto verdict = SSL_get_verify_result(native); verdict != X509_V_OK) {
    cause = std::string("certificate verify failed: ") + X509_verify_cert_error_string(verdict);
  }
  co_return std::unexpected(ClientError{ClientErrorKind::tls, "TLS handshake with " + url.origin() + " failed", cause});
}

ClientError Connection::failure(boost::system::error_code ec, Phase phase, const Url& url) const {
  if (auto stop = interruption(url)) return *stop;
  namespace http = boost::beast::http;
  const auto origin = url.origin();
  bool closed = ec == asio::error::eof || ec == http::error::end_of_stream || ec == http::error::partial_message ||
                ec == ssl::error::stream_truncated || ec == asio::error::connection_reset ||
                ec == asio::error::broken_pipe;
  // Beast's HTTP errors share one category, which also holds `end_of_stream` and
  // `partial_message`. Those mean that the peer closed, so they are excluded: `partial_message` in
  // the body gives `network`, `bad_version` in the head gives `protocol`.
  bool malformed = ec.category() == http::make_error_code(http::error::bad_version).category() && !closed;
  switch (phase) {
    case Phase::send:
      return {ClientErrorKind::network, "error sending the request to " + origin, ec.message()};
    case Phase::receive_head:
      if (malformed) return {ClientErrorKind::protocol, "invalid response from " + origin, ec.message()};
      if (closed) return {ClientErrorKind::network, "connection to " + origin + " closed before the response arrived", ec.message()};
      return {ClientErrorKind::network, "error receiving the response from " + origin, ec.message()};
    case Phase::receive_body:
      if (malformed) return {ClientErrorKind::protocol, "invalid response body from " + origin, ec.message()};
      if (closed) return {ClientErrorKind::network, "connection to " + origin + " closed before the body was complete", ec.message()};
      return {ClientErrorKind::network, "error reading the response body from " + origin, ec.message()};
  }
  return {ClientErrorKind::network, "error talking to " + origin, ec.message()};
}

bool Connection::looks_alive() {
  // Bytes already taken off the socket, into the read buffer or decrypted inside OpenSSL, are
  // invisible to the probe below and must be ruled out first.
  if (broken() || buffer_.size() != 0 || (tls_ && SSL_pending(tls_->native_handle()) != 0)) return false;
  // An idle connection has nothing to read: a byte means the peer sent something
  // unasked, a zero-length read that it closed.
  char probe;
  // Peeks without blocking or consuming. A result of 1 is a stray byte and 0 a close; only -1 with
  // "would block" means open and quiet.
  auto got = ::recv(socket_.native_handle(), &probe, 1, MSG_PEEK | MSG_DONTWAIT);
  return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

}  // namespace corvanel::net::detail
