#pragma once
// Net-private: Writing event streams (see server_connection_impl.h).
#include "net/server_connection_impl.h"

#include <cstdio>

namespace corvanel::net::connection_detail {

template <class Stream>
asio::awaitable<bool> Connection<Stream>::write_event_stream(EventStream& events, bool chunked) {
  // Read bytes meanwhile are of no use: the connection closes after the stream.
  buffer_.clear();
  buffer_.shrink_to_fit();
  auto queue = std::make_shared<SseQueue>(stream_.get_executor(), kSseQueueSlots);
  base::CancelSignal ended = core_->stop.child();
  std::vector<base::CancelSignal::Registration> registrations;
  for (const auto& signal : events.end_signals) registrations.push_back(signal.on_cancel([ended] { ended.cancel(); }));
  registrations.push_back(ended.on_cancel([weak = std::weak_ptr(queue), ex = stream_.get_executor()] {
    asio::post(ex, [weak] {
      if (auto queue = weak.lock()) queue->close();
    });
  }));

  bool write_failed = false;
  if (!ended.is_cancelled()) {
    watch_client(queue);
    try {
      co_await (produce(events.producer, queue) || write_events(*queue, chunked, events.keep_alive, write_failed));
    } catch (const std::exception& e) {
      log::warn(core_->options.log_target, "event stream ended with an error error={}", e.what());
      write_failed = true;
    }
    queue->close();
    boost::system::error_code ignored;
    lowest().socket().cancel(ignored);  // the client watch
  }
  if (write_failed || !chunked) co_return !write_failed;
  co_return co_await write_all(asio::buffer(std::string_view("0\r\n\r\n")));
}

template <class Stream>
asio::awaitable<void> Connection<Stream>::produce(SseProducer producer, std::shared_ptr<SseQueue> queue) {
  SseWriter writer(queue);
  std::string failure;
  try {
    co_await producer(writer);
  } catch (...) {
    failure = base::describe_exception(std::current_exception());
  }
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) co_return;
  if (!failure.empty()) log::error(core_->options.log_target, "event stream producer crashed error={}", failure);
  queue->finish();
  co_await base::CancelSignal().wait();  // the writer decides when the stream ends
}

template <class Stream>
asio::awaitable<void> Connection<Stream>::write_events(SseQueue& queue, bool chunked,
                                                       std::chrono::milliseconds keep_alive, bool& failed) {
  for (;;) {
    auto wire = co_await queue.pop(keep_alive);
    if (!wire) co_return;
    bool written;
    if (chunked) {
      char size[20];
      auto length = std::snprintf(size, sizeof size, "%zx\r\n", wire->size());
      written = co_await write_all(asio::buffer(size, static_cast<std::size_t>(length)), asio::buffer(*wire),
                                   asio::buffer(std::string_view("\r\n")));
    } else {
      written = co_await write_all(asio::buffer(*wire));
    }
    if (!written) {
      failed = true;
      co_return;
    }
    queue.mark_written();
  }
}

template <class Stream>
void Connection<Stream>::watch_client(std::shared_ptr<SseQueue> queue) {
  auto& socket = lowest().socket();
  socket.async_wait(tcp::socket::wait_read, [self = this->shared_from_this(),
                                             queue = std::move(queue)](const boost::system::error_code& ec) mutable {
    if (queue->closed()) return;
    if (!ec) {
      std::array<char, 512> scratch;
      boost::system::error_code read_ec;
      auto& socket = self->lowest().socket();
      socket.non_blocking(true, read_ec);
      std::size_t n = read_ec ? 0 : socket.read_some(asio::buffer(scratch), read_ec);
      if (read_ec == asio::error::would_block || read_ec == asio::error::try_again || (!read_ec && n > 0)) {
        self->watch_client(std::move(queue));
        return;
      }
    }
    queue->close();
  });
}

}  // namespace corvanel::net::connection_detail
