#pragma once
// Shared pieces of the HTTP client tests: a runtime, a client on it, a fetch that reads
// the whole body, and a gate a fake server's handler can wait on.
#include "base/async/cancel.h"
#include "base/async/runtime.h"
#include "net/client.h"
#include "support/fake_http_server.h"

#include <gtest/gtest.h>

namespace corvanel::net {

namespace asio = boost::asio;
using corvanel::testing::FakeExchange;
using corvanel::testing::FakeHttpServer;

// Options with one setting, for the tables of cases.
inline SendOptions cancelled_by(base::CancelSignal signal) {
  SendOptions options;
  options.cancel = std::move(signal);
  return options;
}
inline SendOptions with_total_timeout(std::chrono::milliseconds limit) {
  SendOptions options;
  options.total_timeout = limit;
  return options;
}
inline SendOptions with_resolver(AddressResolver resolver) {
  SendOptions options;
  options.resolver = std::move(resolver);
  return options;
}
inline SendOptions with_redirects(RedirectPolicy policy) {
  SendOptions options;
  options.redirects = std::move(policy);
  return options;
}

// A response read to its end.
struct Fetched {
  int status = 0;
  ClientHeaders headers;
  std::string body;
  Url url;
};

asio::awaitable<std::expected<Fetched, ClientError>> fetch(HttpClient client, ClientRequest request, SendOptions options = {});

// Opened by the test, or at the latest when it goes (declare it after the server, so that a
// handler waiting on it ends before the server stops).
class Gate {
 public:
  ~Gate() { open(); }
  void open() const { signal_.cancel(); }
  asio::awaitable<void> wait() const { return signal_.wait(); }
  bool is_open() const { return signal_.is_cancelled(); }

 private:
  base::CancelSignal signal_;
};

// Waits for `gate` at most `limit` (a guard against a hang, not a time assertion).
asio::awaitable<bool> opened_within(const Gate& gate, std::chrono::milliseconds limit);

class ClientTest : public ::testing::Test {
 protected:
  HttpClient make_client(ClientOptions options = {}) {
    auto client = HttpClient::create(runtime_.executor(), std::move(options));
    EXPECT_TRUE(client) << client.error().text();
    return std::move(*client);
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    return runtime_.block_on(std::move(task));
  }

  std::expected<Fetched, ClientError> get(const HttpClient& client, std::string url, SendOptions options = {}) {
    return run(fetch(client, ClientRequest("GET", std::move(url)), std::move(options)));
  }

 private:
  base::Runtime runtime_{2};
};

}  // namespace corvanel::net
