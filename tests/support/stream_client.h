#pragma once
// A plain HTTP/1.1 client on a blocking socket that sends one GET and reads the raw answer
// (chunk framing included: the server writes each server-sent event in one chunk, so event
// texts appear whole), for the tests of the event-stream routes.
//
//   StreamClient client(port, "/api/events", launch_token);
//   ASSERT_TRUE(client.read_until_contains("event: done\n"));
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace corvanel::testing {

class StreamClient {
 public:
  StreamClient(std::uint16_t port, std::string_view path, std::string_view bearer_token);

  // Reads until `done(received)` holds; false when 10 seconds pass first, or the answer ended
  // before it held.
  bool read_until(const std::function<bool(const std::string&)>& done);
  bool read_until_contains(std::string_view text);
  // Reads until the server closes the connection or ends the chunked body; false after 10 s.
  bool read_to_end();
  const std::string& received() const { return received_; }
  void close() { socket_.close(); }
  // Half-closes: sends the FIN and goes on reading, as some clients and proxies do.
  void finish_sending() { socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_send); }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  std::string received_;
  bool ended_ = false;
};

// How often `needle` occurs in `text`.
std::size_t count_of(std::string_view text, std::string_view needle);

}  // namespace corvanel::testing
