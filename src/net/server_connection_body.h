#pragma once
// Net-private: reading a request body, closing a connection (see server_connection_impl.h).
#include "net/server_connection_impl.h"

namespace corvanel::net::connection_detail {

template <class Stream>
asio::awaitable<std::expected<std::size_t, std::string>> Connection<Stream>::ConnectionBody::read_some(
    std::span<char> out) {
  if (!conn_) co_return std::unexpected(std::string("the request is over"));
  if (parser_->is_done()) co_return 0;
  if (expects_continue_ && !continue_sent_) {
    continue_sent_ = true;
    if (!co_await conn_->write_all(asio::buffer(kContinue))) co_return std::unexpected(std::string("write failed"));
  }
  // Beast reads no more than the connection buffer's free room (at least 512 bytes), and a
  // buffer sized for the request head would bring a large body in blocks of that size, each
  // its own trip through the reader's caller: room for a whole block is made first, and given
  // back once the body has been read.
  auto& buffer = conn_->buffer_;
  if (buffer.capacity() - buffer.size() < out.size()) buffer.reserve(buffer.size() + out.size());
  while (!parser_->is_done()) {
    auto& body = parser_->get().body();
    body.data = out.data();
    body.size = out.size();
    conn_->lowest().expires_at(read_deadline());
    auto [ec, n] = co_await http::async_read_some(conn_->stream_, conn_->buffer_, *parser_, use_tuple);
    if (ec == http::error::need_buffer) ec = {};
    if (ec) co_return std::unexpected(ec.message());
    std::size_t got = out.size() - parser_->get().body().size;
    received_ += got;
    if (parser_->is_done()) buffer.shrink_to_fit();
    if (got > 0) co_return got;
  }
  co_return 0;
}

template <class Stream>
std::chrono::steady_clock::time_point Connection<Stream>::ConnectionBody::read_deadline() {
  const auto& options = conn_->core_->options;
  const auto now = std::chrono::steady_clock::now();
  if (!started_) started_ = now;
  const auto next_read = now + options.io_timeout;
  if (options.min_body_rate == 0) return next_read;
  const auto earned = std::chrono::milliseconds(received_ / options.min_body_rate * 1000 +
                                                received_ % options.min_body_rate * 1000 / options.min_body_rate);
  return std::min(next_read, *started_ + options.io_timeout + earned);
}

template <class Stream>
asio::awaitable<void> Connection<Stream>::close(bool linger) {
  boost::system::error_code ignored;
  if constexpr (kTls) {
    lowest().expires_after(kCloseLimit);
    co_await stream_.async_shutdown(use_tuple);
  } else {
    lowest().socket().shutdown(tcp::socket::shutdown_send, ignored);
    if (linger) {
      // Read what the client still sends so that our answer is not lost to a reset.
      std::vector<char> scratch(64 * 1024);
      std::uint64_t discarded = 0;
      lowest().expires_after(kCloseLimit);
      while (discarded < kLingerLimit) {
        auto [ec, n] = co_await lowest().async_read_some(asio::buffer(scratch), use_tuple);
        if (ec) break;
        discarded += n;
      }
    }
  }
  lowest().close();
}

}  // namespace corvanel::net::connection_detail
