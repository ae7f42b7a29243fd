#pragma once
// Net-private: writing responses (see server_connection_impl.h). Heads are written as text
// (`response_head`) and every write goes through `write_all`, so that no Beast serializer is
// instantiated: they made this the slowest file of the kit to compile, and cost an
// allocation of a field table per response.
#include "net/server_connection_impl.h"

#include <sys/sendfile.h>
#include <unistd.h>

#include <cerrno>

namespace corvanel::net::connection_detail {

template <class Stream>
Connection<Stream>::WaitingForRoom::WaitingForRoom(Connection& conn) : conn(conn) {
  conn.write_waiting_ = true;
  if (!conn.holds_token.load(std::memory_order_relaxed)) {
    conn.waiting_since.store(std::max<std::int64_t>(std::chrono::steady_clock::now().time_since_epoch().count(), 1),
                             std::memory_order_relaxed);
  }
}

template <class Stream>
Connection<Stream>::WaitingForRoom::~WaitingForRoom() {
  conn.write_waiting_ = false;
  conn.waiting_since.store(0, std::memory_order_relaxed);
}

template <class Stream>
std::chrono::milliseconds Connection<Stream>::write_wait_limit() const {
  const auto& options = core_->options;
  if (holds_token.load(std::memory_order_relaxed)) return options.io_timeout;
  return std::min(options.io_timeout, options.tokenless_io_timeout);
}

template <class Stream>
asio::awaitable<bool> Connection<Stream>::write_all(asio::const_buffer first, asio::const_buffer second,
                                                    asio::const_buffer third) {
  std::array<asio::const_buffer, 3> buffers{first, second, third};
  if constexpr (!kTls) {
    // Most writes fit the socket's send buffer: one send without waiting does them, with no
    // asynchronous operation, no timer and no trip of the completion through the scheduler.
    // What is left waits for the socket below.
    boost::system::error_code ec;
    std::size_t sent = lowest().socket().write_some(buffers, ec);
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) co_return false;
    for (auto& buffer : buffers) {
      const auto skip = std::min(sent, buffer.size());
      buffer += skip;
      sent -= skip;
    }
    if (asio::buffer_size(buffers) == 0) co_return true;
  }
  WaitingForRoom waiting(*this);
  lowest().expires_after(write_wait_limit());
  auto [ec, n] = co_await asio::async_write(stream_, buffers, use_tuple);
  co_return !ec;
}

template <class Stream>
asio::awaitable<bool> Connection<Stream>::send_file(const OpenFile& file) {
  // The kernel copies from the page cache into the socket: the bytes never pass through this
  // process, which is what lets a large attachment go out as fast as a static file server.
  auto& socket = lowest().socket();
  off_t offset = 0;
  const auto size = static_cast<off_t>(file.size);
  while (offset < size) {
    const auto want = static_cast<std::size_t>(std::min<off_t>(size - offset, kSendFileBlock));
    const ssize_t sent = ::sendfile(socket.native_handle(), file.fd, &offset, want);
    if (sent > 0) continue;
    if (sent == 0) co_return false;  // the file shrank: the length sent cannot be kept
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) co_return false;
    asio::steady_timer limit(socket.get_executor());
    limit.expires_after(write_wait_limit());
    WaitingForRoom waiting(*this);
    auto ready = co_await (socket.async_wait(tcp::socket::wait_write, use_tuple) || limit.async_wait(use_tuple));
    if (ready.index() != 0 || std::get<0>(std::get<0>(ready))) co_return false;
  }
  co_return true;
}

template <class Stream>
asio::awaitable<bool> Connection<Stream>::write_response(Response res, unsigned version, bool keep, bool head_only) {
  const bool has_body = res.status >= 200 && res.status != 204 && res.status != 304;
  if (auto* file = std::get_if<std::shared_ptr<OpenFile>>(&res.body)) {
    auto open = *file;
    response_head(head_, res, version, keep, has_body ? std::optional(open->size) : std::nullopt, false);
    if (!co_await write_all(asio::buffer(head_))) co_return false;
    if (head_only || !has_body) co_return true;
    if constexpr (!kTls) {
      co_return co_await send_file(*open);
    }
    // The file's bytes in blocks, never more than its size at opening.
    std::vector<char> block(static_cast<std::size_t>(std::min<std::uint64_t>(open->size, 64 * 1024)));
    std::uint64_t sent = 0;
    while (sent < open->size) {
      auto want = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), open->size - sent));
      auto got = ::pread(open->fd, block.data(), want, static_cast<off_t>(sent));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) co_return false;  // the file shrank or failed: the length sent cannot be kept
      if (!co_await write_all(asio::buffer(block.data(), static_cast<std::size_t>(got)))) co_return false;
      sent += static_cast<std::uint64_t>(got);
    }
    co_return true;
  }
  if (auto* streamed = std::get_if<StreamedBody>(&res.body)) {
    const StreamedBody body = std::move(*streamed);
    response_head(head_, res, version, keep, has_body ? std::optional(body.size) : std::nullopt, false);
    if (!co_await write_all(asio::buffer(head_))) co_return false;
    if (head_only || !has_body) co_return true;
    std::uint64_t sent = 0;
    for (;;) {
      auto block = co_await body.producer->next();
      if (!block || block->size() > body.size - sent) co_return false;
      if (block->empty()) co_return sent == body.size;
      if (!co_await write_all(asio::buffer(block->data(), block->size()))) co_return false;
      sent += block->size();
    }
  }
  const auto& text = std::get<std::string>(res.body);
  response_head(head_, res, version, keep, has_body ? std::optional<std::uint64_t>(text.size()) : std::nullopt, false);
  if (head_only || !has_body) co_return co_await write_all(asio::buffer(head_));
  co_return co_await write_all(asio::buffer(head_), asio::buffer(text));
}

template <class Stream>
asio::awaitable<bool> Connection<Stream>::write_event_stream_head(const Response& res, unsigned version) {
  response_head(head_, res, version, false, std::nullopt, version >= 11);
  co_return co_await write_all(asio::buffer(head_));
}

}  // namespace corvanel::net::connection_detail
