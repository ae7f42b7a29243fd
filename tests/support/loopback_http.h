#pragma once
// A blocking HTTP/1.1 client on one kept-alive loopback connection, for tests that drive a
// server on 127.0.0.1 byte for byte (their own Host header, bodies of exact sizes).
//
//   LoopbackHttp http(port);
//   auto res = http.send("POST", "/mcp", {{"Content-Type", "application/json"}}, body);
//   res.status, res.header("Mcp-Session-Id"), res.body
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvanel::testing {

struct LoopbackResponse {
  int status = 0;  // 0: the connection closed or failed before an answer
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::optional<std::string> header(std::string_view name) const;
};

class LoopbackHttp {
 public:
  explicit LoopbackHttp(std::uint16_t port);
  // Sends one request (Host "127.0.0.1:<port>" unless given, Content-Length always) and reads
  // one answer with a Content-Length or chunked body; gives up after 10 seconds.
  LoopbackResponse send(std::string_view method, std::string_view path,
                        const std::vector<std::pair<std::string, std::string>>& headers = {}, std::string_view body = {});

 private:
  bool read_more();
  std::uint16_t port_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  std::string buffer_;
};

}  // namespace corvanel::testing
