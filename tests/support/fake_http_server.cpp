/*
 * Runs a small HTTP/1.1 server on an io_context driven by a single thread. The accept loop spawns
 * one coroutine per connection, which does the TLS handshake if there is one, then repeatedly
 * reads a request, records it and awaits the handler. The exchange given to the handler writes
 * through callbacks bound to that connection's stream, so one implementation serves plain and TLS
 * sockets. A handler that blocks instead of awaiting stalls every connection. The request list has
 * a mutex and the connection count is atomic because the test's thread reads them meanwhile.
 */
#include "support/fake_http_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>

namespace corvanel::testing {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;

namespace {

// Errors arrive as the first tuple element instead of as exceptions, so a peer that disconnects is
// an ordinary return path.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

bool iequals(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    // tolower is undefined for negative values, which a plain char can hold, hence the casts.
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::string status_text(int status) {
  switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

// Leaves out the blank line that ends the head; callers append it.
std::string head_text(int status, const FakeHeaders& headers) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + status_text(status) + "\r\n";
  for (const auto& field : headers) out += field.name + ": " + field.value + "\r\n";
  return out;
}

// Parses the request line and headers of `head` (without the blank line).
std::optional<FakeRequest> parse_head(std::string_view head) {
  FakeRequest request;
  auto line_end = head.find("\r\n");
  auto line = head.substr(0, line_end);
  auto first = line.find(' ');
  auto second = line.rfind(' ');
  // The target is what lies between the first and last space, so a line with no space or just one
  // is rejected.
  if (first == std::string_view::npos || second == first) return std::nullopt;
  request.method = std::string(line.substr(0, first));
  request.target = std::string(line.substr(first + 1, second - first - 1));
  // On the last header line no CRLF is found: substr then takes the rest, and the loop ends after
  // that line.
  while (line_end != std::string_view::npos) {
    head.remove_prefix(line_end + 2);
    line_end = head.find("\r\n");
    line = head.substr(0, line_end);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    request.headers.push_back({std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1)))});
  }
  return request;
}

// Larger bodies than any test sends are refused rather than allocated.
constexpr std::size_t kMaxFakeBodyBytes = std::size_t{1} << 28;

// The head goes through `buffer`; the body is read as a plain server reads it: sized once from
// its Content-Length, the bytes already buffered moved in, the rest read straight into place
// (no growing buffer, no copy of the whole body). Bytes past the body stay in `buffer` for the
// connection's next request.
template <class Stream>
asio::awaitable<std::optional<FakeRequest>> read_request(Stream& stream, std::string& buffer) {
  // The read may run past the blank line. head_size counts up to and including the four delimiter
  // bytes, so the head proper is four shorter.
  auto [ec, head_size] = co_await asio::async_read_until(stream, asio::dynamic_buffer(buffer), "\r\n\r\n", use_tuple);
  if (ec) co_return std::nullopt;
  auto request = parse_head(std::string_view(buffer).substr(0, head_size - 4));
  if (!request) co_return std::nullopt;
  // Stays 0 when the header is missing or does not start with a number, and the request then has
  // an empty body.
  std::size_t length = 0;
  if (auto value = request->header("content-length")) std::from_chars(value->data(), value->data() + value->size(), length);
  if (length > kMaxFakeBodyBytes) co_return std::nullopt;
  // With a 100-byte head, 130 bytes buffered and a length of 50, 30 bytes are moved and 20 read.
  // With a length of 10, 10 are moved and 20 stay for the next request.
  const std::size_t buffered = std::min(length, buffer.size() - head_size);
  std::string& body = request->body;
  body.resize(length);
  std::copy_n(buffer.data() + head_size, buffered, body.data());
  buffer.erase(0, head_size + buffered);
  if (buffered < length) {
    auto [read_ec, read] =
        co_await asio::async_read(stream, asio::buffer(body.data() + buffered, length - buffered), use_tuple);
    if (read_ec) co_return std::nullopt;
  }
  co_return request;
}

// Takes the bytes by value so that the coroutine frame owns them until the asynchronous write
// completes.
template <class Stream>
asio::awaitable<bool> write_all(Stream& stream, std::string bytes) {
  auto [ec, written] = co_await asio::async_write(stream, asio::buffer(bytes), use_tuple);
  co_return !ec;
}

// A close is noticed only by reading, so this reads until an error, end of stream included.
template <class Stream>
asio::awaitable<void> drain_until_closed(Stream& stream) {
  char scratch[1024];
  for (;;) {
    auto [ec, read] = co_await stream.async_read_some(asio::buffer(scratch), use_tuple);
    if (ec) co_return;
  }
}

}  // namespace

std::optional<std::string> FakeRequest::header(std::string_view name) const {
  auto it = std::ranges::find_if(headers, [&](const auto& field) { return iequals(field.name, name); });
  if (it == headers.end()) return std::nullopt;
  return it->value;
}

// The first failed write sets broken_, and later ones return at once, so a handler can run to its
// end without checking.
asio::awaitable<void> FakeExchange::write(std::string bytes) {
  if (broken_) co_return;
  broken_ = !co_await write_(std::move(bytes));
}

// Call close_after before this or start_chunks if the client should see the Connection header;
// called later, it still closes the connection but is not announced.
asio::awaitable<void> FakeExchange::respond(int status, std::string body, FakeHeaders headers) {
  headers.push_back({"Content-Length", std::to_string(body.size())});
  if (close_after_) headers.push_back({"Connection", "close"});
  co_await write(head_text(status, headers) + "\r\n" + body);
}

asio::awaitable<void> FakeExchange::start_chunks(int status, FakeHeaders headers) {
  headers.push_back({"Transfer-Encoding", "chunked"});
  if (close_after_) headers.push_back({"Connection", "close"});
  co_await write(head_text(status, headers) + "\r\n");
}

// The size is in hexadecimal: 26 bytes are announced as 1a. Empty data produces a zero size, which
// ends the body just as end_chunks does.
asio::awaitable<void> FakeExchange::chunk(std::string_view data) {
  char size[32];
  auto end = std::to_chars(size, size + sizeof size, data.size(), 16).ptr;
  co_await write(std::string(size, end) + "\r\n" + std::string(data) + "\r\n");
}

asio::awaitable<void> FakeExchange::end_chunks() { co_await write("0\r\n\r\n"); }

asio::awaitable<void> FakeExchange::write_raw(std::string bytes) { co_await write(std::move(bytes)); }

struct FakeHttpServer::State {
  // Declared first, so it is destroyed last and outlives the acceptor built on it.
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::optional<ssl::context> tls;
  FakeHandler handler;
  std::atomic<int> connections = 0;
  mutable std::mutex mutex;
  std::vector<std::shared_ptr<const FakeRequest>> requests;

  template <class Stream>
  asio::awaitable<void> serve(Stream& stream, int connection) {
    std::string buffer;
    for (;;) {
      auto request = co_await read_request(stream, buffer);
      if (!request) co_return;
      request->connection = connection;
      auto kept = std::make_shared<const FakeRequest>(std::move(*request));
      {
        // Recorded before the handler runs, so a request shows up even if it is never answered.
        // The lock is released before the handler is awaited.
        std::lock_guard lock(mutex);
        requests.push_back(kept);
      }
      // Copied out here because `kept` is moved into the exchange next.
      auto wants_close = kept->header("connection");
      FakeExchange exchange(
          std::move(kept), [&stream](std::string bytes) { return write_all(stream, std::move(bytes)); },
          [&stream] { return drain_until_closed(stream); });
      co_await handler(exchange);
      if (exchange.closing() || (wants_close && iequals(*wants_close, "close"))) co_return;
    }
  }

  asio::awaitable<void> session(tcp::socket socket, int connection) {
    if (!tls) {
      co_await serve(socket, connection);
      boost::system::error_code ignored;
      socket.shutdown(tcp::socket::shutdown_both, ignored);
      co_return;
    }
    ssl::stream<tcp::socket> stream(std::move(socket), *tls);
    auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, use_tuple);
    if (ec) co_return;
    co_await serve(stream, connection);
    boost::system::error_code ignored;
    stream.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
      if (ec) co_return;
      boost::system::error_code ignored;
      // Sends small chunks at once instead of letting the system hold them back to merge them.
      socket.set_option(tcp::no_delay(true), ignored);
      // Spawned rather than awaited, so the loop can accept the next connection while this one is
      // served.
      asio::co_spawn(io, session(std::move(socket), ++connections), asio::detached);
    }
  }
};

FakeHttpServer::FakeHttpServer(FakeHandler handler, std::optional<FakeTls> tls) : state_(std::make_unique<State>()) {
  state_->handler = std::move(handler);
  if (tls) {
    state_->tls.emplace(ssl::context::tls_server);
    state_->tls->use_certificate_chain_file(tls->certificate_chain.string());
    state_->tls->use_private_key_file(tls->private_key.string(), ssl::context::pem);
  }
  // Port 0 lets the system choose. The socket is listening before the constructor returns, so a
  // client may connect immediately.
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  state_->acceptor.open(endpoint.protocol());
  state_->acceptor.bind(endpoint);
  state_->acceptor.listen();
  // Queued before the thread starts, since run returns as soon as it has no work.
  asio::co_spawn(state_->io, state_->accept_loop(), asio::detached);
  thread_ = std::thread([state = state_.get()] { state->io.run(); });
}

// Stopping leaves waiting coroutines unresumed, so a handler in a long wait does not delay the
// join. The thread must end before state_ is destroyed, as it uses it through a raw pointer.
FakeHttpServer::~FakeHttpServer() {
  state_->io.stop();
  thread_.join();
}

std::uint16_t FakeHttpServer::port() const { return state_->acceptor.local_endpoint().port(); }

std::string FakeHttpServer::url(std::string_view path) const {
  return std::string(state_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port()) + std::string(path);
}

int FakeHttpServer::connections() const { return state_->connections; }

std::vector<FakeRequest> FakeHttpServer::requests() const {
  std::lock_guard lock(state_->mutex);
  std::vector<FakeRequest> copies;
  copies.reserve(state_->requests.size());
  for (const auto& request : state_->requests) copies.push_back(*request);
  return copies;
}

}  // namespace corvanel::testing
