/*
 * Sends one request over a connected loopback socket and parses the answer by hand. The
 * constructor connects, send() writes the request and then calls read_more() until the head and
 * body it needs have arrived. The received bytes gather in buffer_, which outlives a call:
 * whatever follows the parsed answer stays there for the next one, so each answer must be cut out
 * of it exactly.
 */
#include "support/loopback_http.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>

namespace corvanel::testing {
namespace {

// Header names compare without regard to case. The casts matter because std::tolower is undefined
// for negative char values.
bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

std::optional<std::string> LoopbackResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (same_name(key, name)) return value;
  }
  return std::nullopt;
}

LoopbackHttp::LoopbackHttp(std::uint16_t port) : port_(port), socket_(io_) {
  socket_.connect({boost::asio::ip::address_v4::loopback(), port});
}

// Appends what one read brings to buffer_. False means ten seconds without data, a closed
// connection or an error. The limit is for each read, so an answer that trickles in can take
// longer overall.
bool LoopbackHttp::read_more() {
  char block[16384];
  boost::system::error_code ec;
  std::size_t n = 0;
  bool done = false;
  socket_.async_read_some(boost::asio::buffer(block), [&](boost::system::error_code e, std::size_t got) {
    ec = e;
    n = got;
    done = true;
  });
  // A context that ran out of work stays stopped, and run_for would return at once without this
  // restart.
  io_.restart();
  io_.run_for(std::chrono::seconds(10));
  if (!done) {
    // The pending handler refers to this function's locals, so the cancelled read must run to its
    // completion before returning.
    socket_.cancel();
    io_.restart();
    io_.run();
    return false;
  }
  if (ec || n == 0) return false;
  buffer_.append(block, n);
  return true;
}

LoopbackResponse LoopbackHttp::send(std::string_view method, std::string_view path,
                                    const std::vector<std::pair<std::string, std::string>>& headers,
                                    std::string_view body) {
  std::string request = std::string(method) + " " + std::string(path) + " HTTP/1.1\r\n";
  bool has_host = std::any_of(headers.begin(), headers.end(), [](const auto& h) { return same_name(h.first, "Host"); });
  if (!has_host) request += "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  for (const auto& [name, value] : headers) request += name + ": " + value + "\r\n";
  request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  request += body;
  boost::system::error_code ec;
  // A server may answer (413) and close before the whole body is written: read its answer anyway.
  boost::asio::write(socket_, boost::asio::buffer(request), ec);
  LoopbackResponse res;

  std::size_t head_end;
  while ((head_end = buffer_.find("\r\n\r\n")) == std::string::npos) {
    if (!read_more()) return res;
  }
  std::string head = buffer_.substr(0, head_end);
  buffer_.erase(0, head_end + 4);
  std::size_t line_end = head.find("\r\n");
  std::string status_line = head.substr(0, line_end);
  // In "HTTP/1.1 200 OK" the first space is at 8, so the three characters from 9 give 200.
  res.status = std::stoi(status_line.substr(status_line.find(' ') + 1, 3));
  std::size_t at = line_end == std::string::npos ? head.size() : line_end + 2;
  while (at < head.size()) {
    std::size_t end = head.find("\r\n", at);
    if (end == std::string::npos) end = head.size();
    std::string line = head.substr(at, end - at);
    std::size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      // For a value that is blank, find_first_not_of gives npos and the erase leaves it empty.
      value.erase(0, value.find_first_not_of(' '));
      res.headers.emplace_back(line.substr(0, colon), value);
    }
    at = end + 2;
  }
  if (auto length = res.header("Content-Length")) {
    const std::size_t size = std::stoul(*length);
    while (buffer_.size() < size) {
      // If the connection ends early, the part of the body that came is still returned.
      if (!read_more()) break;
    }
    res.body = buffer_.substr(0, std::min(size, buffer_.size()));
    buffer_.erase(0, res.body.size());
  } else if (auto encoding = res.header("Transfer-Encoding"); encoding && *encoding == "chunked") {
    for (;;) {
      std::size_t size_end;
      while ((size_end = buffer_.find("\r\n")) == std::string::npos) {
        if (!read_more()) return res;
      }
      const std::size_t size = std::stoul(buffer_.substr(0, size_end), nullptr, 16);
      // A chunk is its size line, CRLF, the data and CRLF. For "1a" size_end is 2 and size is 26,
      // so 32 bytes must be present.
      while (buffer_.size() < size_end + 2 + size + 2) {
        if (!read_more()) return res;
      }
      res.body += buffer_.substr(size_end + 2, size);
      buffer_.erase(0, size_end + 2 + size + 2);
      if (size == 0) break;
    }
  }
  return res;
}

}  // namespace corvanel::testing
