#pragma once
// A scripted HTTP/1.1 server on 127.0.0.1 for tests of outbound HTTP: a port chosen by the
// system, its own I/O thread, plain TCP or TLS with a given certificate. Every request
// goes to the handler, a coroutine that answers through a FakeExchange: a whole response,
// or a head followed by chunks written one at a time (server-sent events), with waits of
// its own in between; or raw bytes for malformed answers. Connections are kept alive
// between requests unless the handler or the client closes them. The server counts
// connections and keeps every request it read.
//
//   FakeHttpServer server([](FakeExchange& ex) -> boost::asio::awaitable<void> {
//     co_await ex.respond(200, "hello", {{"Content-Type", "text/plain"}});
//   });
//   client.send({.url = server.url("/hi")});
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace corvanel::testing {

struct FakeHeader {
  std::string name;
  std::string value;
};
using FakeHeaders = std::vector<FakeHeader>;

struct FakeRequest {
  std::string method;
  std::string target;
  FakeHeaders headers;
  std::string body;
  int connection = 0;  // 1 for the server's first connection, and so on

  // The first header of that name (ASCII case ignored).
  std::optional<std::string> header(std::string_view name) const;
};

// One request and the means to answer it. Writes after the peer has gone are ignored.
class FakeExchange {
 public:
  using Writer = std::function<boost::asio::awaitable<bool>(std::string bytes)>;
  using Closer = std::function<boost::asio::awaitable<void>()>;
  // The request is shared with the server's list of requests read (a long body is kept once).
  FakeExchange(std::shared_ptr<const FakeRequest> request, Writer writer, Closer wait_closed)
      : request_(std::move(request)), write_(std::move(writer)), wait_closed_(std::move(wait_closed)) {}

  const FakeRequest& request() const { return *request_; }

  // A whole response with its Content-Length.
  boost::asio::awaitable<void> respond(int status, std::string body, FakeHeaders headers = {});
  // The head of a chunked response; then `chunk` any number of times and `end_chunks`.
  boost::asio::awaitable<void> start_chunks(int status, FakeHeaders headers = {});
  boost::asio::awaitable<void> chunk(std::string_view data);
  boost::asio::awaitable<void> end_chunks();
  boost::asio::awaitable<void> write_raw(std::string bytes);
  // Closes the connection once the handler returns (no keep-alive).
  void close_after() { close_after_ = true; }
  bool closing() const { return close_after_; }
  // Waits until the client closes the connection (reads and drops whatever it sends).
  boost::asio::awaitable<void> wait_until_peer_closes() { return wait_closed_(); }

 private:
  boost::asio::awaitable<void> write(std::string bytes);

  std::shared_ptr<const FakeRequest> request_;
  Writer write_;
  Closer wait_closed_;
  bool close_after_ = false;
  bool broken_ = false;
};

using FakeHandler = std::function<boost::asio::awaitable<void>(FakeExchange&)>;

struct FakeTls {
  std::filesystem::path certificate_chain;  // PEM
  std::filesystem::path private_key;        // PEM
};

class FakeHttpServer {
 public:
  explicit FakeHttpServer(FakeHandler handler, std::optional<FakeTls> tls = std::nullopt);
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:<port><path>" (https with TLS).
  std::string url(std::string_view path = "/") const;
  // Connections accepted so far (TLS ones counted before their handshake).
  int connections() const;
  std::vector<FakeRequest> requests() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
  std::thread thread_;
};

}  // namespace corvanel::testing
