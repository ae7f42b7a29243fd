// The end-to-end HTTP helper against a one-shot server on 127.0.0.1 that answers canned
// bytes, so that the helper's own parsing is known to be right.
#include "e2e/http.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace corvanel::e2e {
namespace {

// Accepts one connection, reads the request head, answers `reply` and closes.
class CannedServer {
 public:
  // The address keeps port 0, so the kernel picks a free port and getsockname reads it back into
  // port_. The socket listens before the constructor returns, so a client may connect at once: the
  // connection waits in the backlog until serve() accepts it.
  explicit CannedServer(std::string reply) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), size);
    ::listen(fd_, 1);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    // Started last, because serve() uses fd_ and reply_ from the new thread.
    thread_ = std::thread([this] { serve(); });
  }
  // The join comes before the close because serve() still uses fd_. It returns only after accept()
  // does, so a test has to connect once or the destructor blocks.
  ~CannedServer() {
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  // Filled by the server thread without a lock. Read it only after the reply has arrived: serve()
  // makes its last append before it sends.
  const std::string& request() const { return request_; }

 private:
  void serve() {
    int client = ::accept(fd_, nullptr, nullptr);
    if (client < 0) return;
    char buffer[4096];
    // The whole text is searched after each read, so a blank line split across two reads is still
    // found. If the peer closes early the loop ends and the reply is sent anyway.
    while (request_.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      request_.append(buffer, static_cast<std::size_t>(n));
    }
    ::send(client, reply_.data(), reply_.size(), MSG_NOSIGNAL);
    ::close(client);
  }

  std::string reply_;
  std::string request_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

TEST(HttpHelper, SendsTheRequestAndReadsStatusHeadersAndBody) {
  // Content-Length counts the 14 characters of the JSON plus its newline.
  CannedServer server("HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\nContent-Length: 15\r\n\r\n"
                      "{\"error\":\"no\"}\n");
  auto response = http_request(server.port(), {"GET", "/api/remote/hello", {{"Authorization", "Bearer t"}}, ""});
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->status, 404);
  EXPECT_EQ(response->header("content-type"), "application/json");
  EXPECT_EQ(response->body, "{\"error\":\"no\"}\n");
  EXPECT_EQ(server.request().substr(0, server.request().find("\r\n")), "GET /api/remote/hello HTTP/1.1");
  EXPECT_NE(server.request().find("\r\nAuthorization: Bearer t\r\n"), std::string::npos);
}

TEST(HttpHelper, DecodesAChunkedBody) {
  // Chunks of 5 and 7 bytes join to the 12 bytes of "hello, world"; the zero-size chunk ends the
  // body.
  CannedServer server("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n7\r\n, world\r\n0\r\n\r\n");
  auto response = http_request(server.port(), {});
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "hello, world");
}

TEST(HttpHelper, AStreamAnswersAtItsHeadAndThenWaitsForTheEndOfItsBody) {
  struct Case {
    std::string reply;
    bool ends_whole;
  };
  // ": ping\n" is 7 bytes. The second reply closes without the zero-size chunk, so its end counts
  // as a break; the third declares no length or chunking, so the close itself ends the body.
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n"
       "7\r\n: ping\n\r\n0\r\n\r\n",
       true},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n7\r\n: ping\n\r\n", false},  // cut short
      {"HTTP/1.1 200 OK\r\n\r\nuntil the end", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    // A fresh server for each case, since one serves a single connection.
    CannedServer server(c.reply);
    auto stream = HttpStream::open(server.port(), {}, std::chrono::seconds(10));
    ASSERT_TRUE(stream.has_value());
    EXPECT_EQ(stream->head().status, 200);
    EXPECT_EQ(stream->wait_end(std::chrono::seconds(10)), c.ends_whole) << stream->raw_body();
  }
}

TEST(HttpHelper, APortWithoutAServerGivesNoResponse) {
  // Bound but not listening: the port stays ours and every connection is refused.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  // Port 0 again lets the kernel choose; the number is read back below.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), size), 0);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  EXPECT_FALSE(http_request(ntohs(address.sin_port), {}).has_value());
  ::close(fd);
}

}  // namespace
}  // namespace corvanel::e2e
