#include "server_test_support.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <stdexcept>

namespace corvanel::net::testing {

TestServer::TestServer(Handler handler, ServerOptions options) {
  auto started = start_server(rt.executor(), {asio::ip::make_address("127.0.0.1"), 0}, std::move(handler),
                              std::move(options));
  if (!started) throw std::runtime_error("server did not start: " + started.error().message());
  server = std::move(*started);
  endpoint = server.local;
}

TestServer::~TestServer() {
  stop();
  rt.shutdown();
}

asio::awaitable<Client> Client::connect(tcp::endpoint endpoint) {
  auto ex = co_await asio::this_coro::executor;
  Client client{beast::tcp_stream(ex), {}};
  client.stream.expires_after(kLimit);
  co_await client.stream.async_connect(endpoint, asio::use_awaitable);
  co_return client;
}

asio::awaitable<Client> Client::connect_from(asio::ip::address from, tcp::endpoint endpoint) {
  auto ex = co_await asio::this_coro::executor;
  Client client{beast::tcp_stream(ex), {}};
  client.stream.socket().open(endpoint.protocol());
  client.stream.socket().bind(tcp::endpoint(from, 0));
  client.stream.expires_after(kLimit);
  co_await client.stream.async_connect(endpoint, asio::use_awaitable);
  co_return client;
}

asio::awaitable<HttpResponse> Client::send(http::request<http::string_body> req) {
  req.prepare_payload();
  stream.expires_after(kLimit);
  co_await http::async_write(stream, req, asio::use_awaitable);
  http::response_parser<http::string_body> parser;
  parser.body_limit(boost::none);
  parser.skip(req.method() == http::verb::head);
  co_await http::async_read(stream, buffer, parser, asio::use_awaitable);
  co_return parser.release();
}

asio::awaitable<HttpResponse> Client::request(http::verb verb, std::string target, std::string body) {
  co_return co_await send(make_request(verb, std::move(target), std::move(body)));
}

asio::awaitable<void> Client::write_raw(std::string bytes) {
  stream.expires_after(kLimit);
  co_await asio::async_write(stream, asio::buffer(bytes), asio::use_awaitable);
}

asio::awaitable<std::string> Client::read_until_closed() {
  std::string received(static_cast<const char*>(buffer.data().data()), buffer.size());
  buffer.consume(buffer.size());
  char chunk[4096];
  stream.expires_after(kLimit);
  for (;;) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    received.append(chunk, n);
    if (ec == asio::error::eof || ec == asio::error::connection_reset) co_return received;
    if (ec) throw boost::system::system_error(ec);
  }
}

http::request<http::string_body> make_request(http::verb verb, std::string target, std::string body) {
  http::request<http::string_body> req{verb, target, 11};
  req.set(http::field::host, "127.0.0.1");
  req.body() = std::move(body);
  return req;
}

asio::awaitable<void> wait_until(std::function<bool()> ready) {
  auto ex = co_await asio::this_coro::executor;
  for (int i = 0; i < 1000 && !ready(); ++i) {
    asio::steady_timer pause(ex, std::chrono::milliseconds(10));
    co_await pause.async_wait(asio::use_awaitable);
  }
}

}  // namespace corvanel::net::testing
