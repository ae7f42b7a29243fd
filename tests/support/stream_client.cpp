#include "support/stream_client.h"

#include <boost/asio/write.hpp>

#include <poll.h>

#include <chrono>

namespace corvanel::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;

StreamClient::StreamClient(std::uint16_t port, std::string_view path, std::string_view bearer_token) : socket_(io_) {
  socket_.connect({asio::ip::make_address("127.0.0.1"), port});
  const std::string request = "GET " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                              std::string(bearer_token) + "\r\n\r\n";
  asio::write(socket_, asio::buffer(request));
}

bool StreamClient::read_until(const std::function<bool(const std::string&)>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!done(received_)) {
    if (ended_) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return false;
    pollfd pfd{socket_.native_handle(), POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[65536];
    boost::system::error_code ec;
    const std::size_t n = socket_.read_some(asio::buffer(buffer), ec);
    if (ec) {
      ended_ = true;
      return done(received_);
    }
    received_.append(buffer, n);
  }
  return true;
}

bool StreamClient::read_until_contains(std::string_view text) {
  return read_until([text](const std::string& got) { return got.find(text) != std::string::npos; });
}

bool StreamClient::read_to_end() {
  read_until([this](const std::string& got) { return ended_ || got.ends_with("\r\n0\r\n\r\n"); });
  return ended_ || received_.ends_with("\r\n0\r\n\r\n");
}

std::size_t count_of(std::string_view text, std::string_view needle) {
  std::size_t count = 0;
  for (auto at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size())) ++count;
  return count;
}

}  // namespace corvanel::testing
