// The scripted server the outbound HTTP tests talk to: what it reads must be what was sent,
// byte for byte, however the bytes arrive.
#include "support/fake_http_server.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <string>

namespace corvanel::testing {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// A body with no repeating stretch shorter than its length: a byte misplaced shows.
std::string numbered_body(std::size_t bytes) {
  std::string body;
  body.reserve(bytes + 16);
  for (std::size_t i = 0; body.size() < bytes; ++i) body += std::to_string(i) + ',';
  body.resize(bytes);
  return body;
}

std::string post(std::string_view path, std::string_view body, std::string_view extra = "") {
  return "POST " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n" + std::string(extra) + "\r\n" + std::string(body);
}

FakeHttpServer sized_echo_server() {
  return FakeHttpServer([](FakeExchange& ex) -> asio::awaitable<void> {
    co_await ex.respond(200, std::to_string(ex.request().body.size()));
  });
}

// Everything the server writes until it closes the connection.
std::string send_raw(std::uint16_t port, const std::string& bytes) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  asio::write(socket, asio::buffer(bytes));
  std::string answer;
  boost::system::error_code ec;
  asio::read(socket, asio::dynamic_buffer(answer), ec);
  return answer;
}

// Requests sent back to back in one write: the bytes after one body are the next request's,
// whether they came in the read that ended the head, the one that ended the body, or later.
TEST(FakeHttpServer, RequestsSentTogetherAreReadWholeAndInOrder) {
  struct Case {
    std::size_t first_body;
    std::size_t second_body;
  };
  for (const Case c : {Case{0, 0}, Case{10, 3}, Case{700, 0}, Case{3'000'000, 70'000}, Case{65'536, 1}}) {
    SCOPED_TRACE(std::to_string(c.first_body) + "+" + std::to_string(c.second_body));
    FakeHttpServer server = sized_echo_server();
    const std::string first = numbered_body(c.first_body);
    const std::string second = numbered_body(c.second_body);
    const std::string answer =
        send_raw(server.port(), post("/one", first) + post("/two", second, "Connection: close\r\n"));
    EXPECT_NE(answer.find("\r\n\r\n" + std::to_string(c.first_body) + "HTTP/1.1 200"), std::string::npos) << answer;
    EXPECT_TRUE(answer.ends_with("\r\n\r\n" + std::to_string(c.second_body))) << answer;
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].target, "/one");
    EXPECT_TRUE(requests[0].body == first);
    EXPECT_EQ(requests[1].target, "/two");
    EXPECT_TRUE(requests[1].body == second);
  }
}

// A body cut short by the peer's close is no request: the handler never sees a part of it.
TEST(FakeHttpServer, ABodyCutShortReachesNoHandler) {
  FakeHttpServer server = sized_echo_server();
  const std::string body = numbered_body(200'000);
  std::string bytes = post("/cut", body);
  bytes.resize(bytes.size() - 1000);
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port()));
  asio::write(socket, asio::buffer(bytes));
  socket.shutdown(tcp::socket::shutdown_send);
  std::string answer;
  boost::system::error_code ec;
  asio::read(socket, asio::dynamic_buffer(answer), ec);
  EXPECT_EQ(answer, "");
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace corvanel::testing
