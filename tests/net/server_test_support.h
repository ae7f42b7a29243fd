#pragma once
// A server on 127.0.0.1 (port 0) on its own runtime, and a small Beast client whose every
// operation gives up after a minute, so a broken server fails a test instead of hanging it.
#include "base/async/runtime.h"
#include "net/server.h"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace corvanel::net::testing {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using HttpResponse = http::response<http::string_body>;

// Only a guard against a hang: the 24 MiB upload test alone ran past 10 seconds in the
// sanitizer build on a loaded machine.
inline constexpr auto kLimit = std::chrono::seconds(60);

class TestServer {
 public:
  explicit TestServer(Handler handler, ServerOptions options = {});
  ~TestServer();

  // Runs a task on the server's runtime and waits for its result.
  template <class T>
  T run(asio::awaitable<T> task) {
    if constexpr (std::is_void_v<T>) {
      rt.block_on(std::move(task));
    } else {
      return std::move(*rt.block_on(optional_of(std::move(task))));
    }
  }
  // Stops the server and waits for it; true when it ended within the limit.
  bool stop() { return server.shutdown_blocking(kLimit); }

  base::Runtime rt{2};
  RunningServer server;
  tcp::endpoint endpoint;

 private:
  // Results travel through a future, which needs a default-constructible type.
  template <class T>
  static asio::awaitable<std::optional<T>> optional_of(asio::awaitable<T> task) {
    co_return co_await std::move(task);
  }
};

// One client connection; `send` keeps it open between requests.
class Client {
 public:
  static asio::awaitable<Client> connect(tcp::endpoint endpoint);
  // From a loopback address of its own (any of 127.0.0.0/8), as a client on another host.
  static asio::awaitable<Client> connect_from(asio::ip::address from, tcp::endpoint endpoint);

  asio::awaitable<HttpResponse> send(http::request<http::string_body> req);
  asio::awaitable<HttpResponse> request(http::verb verb, std::string target, std::string body = {});
  asio::awaitable<void> write_raw(std::string bytes);
  // Reads until the server closes the connection; the bytes it sent meanwhile.
  asio::awaitable<std::string> read_until_closed();
  tcp::endpoint local_endpoint() const { return stream.socket().local_endpoint(); }

  beast::tcp_stream stream;
  beast::flat_buffer buffer;
};

http::request<http::string_body> make_request(http::verb verb, std::string target, std::string body = {});

// Waits until `ready` holds, looking every 10 ms, for at most 10 seconds.
asio::awaitable<void> wait_until(std::function<bool()> ready);

}  // namespace corvanel::net::testing
