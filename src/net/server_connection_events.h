#pragma once
// Net-private: Writing event streams (see server_connection_impl.h).
//
// An idle stream is what a server holds most of (a desktop keeps its change stream open all
// day), so what it holds while waiting is kept small: the producer runs on a task of its own
// and the writer loops here, on the connection's task, rather than both under a race of two
// further tasks; the head's buffers are released; the stream's end is watched by one
// registration per signal.
#include "net/server_connection_impl.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>

#include <cstdio>

namespace corvanel::net::connection_detail {

template <class Stream>
asio::awaitable<bool> Connection<Stream>::write_event_stream(EventStream& events, bool chunked) {
  // Read bytes meanwhile are of no use: the connection closes after the stream. Nor is the
  // head's text, already written.
  buffer_.clear();
  buffer_.shrink_to_fit();
  std::string().swap(head_);
  // A stop closes the stream below; the watch for a connection waiting for its next head has
  // nothing more to do.
  stop_registration_.reset();

  auto queue = std::make_shared<SseQueue>(stream_.get_executor(), kSseQueueSlots);
  bool ended = core_->stop.is_cancelled();
  for (const auto& signal : events.end_signals) ended = ended || signal.is_cancelled();
  const auto registrations = watch_stream_end(events, queue);

  bool write_failed = false;
  if (!ended) {
    watch_client(queue);
    SseWriter writer(queue);
    start_producer(events.producer, queue, writer);
    try {
      for (;;) {
        SseWire wire = queue->take(events.keep_alive);
        if (!wire) {
          if (queue->over()) break;
          co_await queue->readable();
          continue;
        }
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
          write_failed = true;
          break;
        }
        queue->mark_written();
      }
    } catch (const std::exception& e) {
      log::warn(core_->options.log_target, "event stream ended with an error error={}", e.what());
      write_failed = true;
    }
    queue->close();
    boost::system::error_code ignored;
    lowest().socket().cancel(ignored);  // the client watch
    // The producer refers to the writer and to its own function object: both stay until it
    // has ended.
    co_await queue->end_producer();
  }
  if (write_failed || !chunked) co_return !write_failed;
  co_return co_await write_all(asio::buffer(std::string_view("0\r\n\r\n")));
}

template <class Stream>
std::vector<base::CancelSignal::Registration> Connection<Stream>::watch_stream_end(
    const EventStream& events, const std::shared_ptr<SseQueue>& queue) {
  std::vector<base::CancelSignal::Registration> registrations;
  registrations.reserve(events.end_signals.size() + 1);
  const auto end_stream = [weak = std::weak_ptr(queue), ex = stream_.get_executor()] {
    asio::post(ex, [weak] {
      if (auto queue = weak.lock()) queue->close();
    });
  };
  registrations.push_back(core_->stop.on_cancel(end_stream));
  for (const auto& signal : events.end_signals) registrations.push_back(signal.on_cancel(end_stream));
  return registrations;
}

template <class Stream>
void Connection<Stream>::start_producer(SseProducer& producer, const std::shared_ptr<SseQueue>& queue,
                                        SseWriter& writer) {
  asio::awaitable<void> task;
  try {
    task = producer(writer);
  } catch (...) {
    log::error(core_->options.log_target, "event stream producer crashed error={}",
               base::describe_exception(std::current_exception()));
    queue->finish();
    return;
  }
  queue->producer_started();
  // When the producer returns, the queue is finished and the writer ends the stream after the
  // queued events; when the stream ends first, the producer is cancelled at its current wait.
  asio::co_spawn(stream_.get_executor(), std::move(task),
                 asio::bind_cancellation_slot(queue->producer_slot(), [queue, core = core_](std::exception_ptr error) {
                   if (!queue->producer_cancelled()) {
                     if (error) {
                       log::error(core->options.log_target, "event stream producer crashed error={}",
                                  base::describe_exception(error));
                     }
                     queue->finish();
                   }
                   queue->producer_ended();
                 }));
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
      if (read_ec == asio::error::eof) {
        // The client's FIN: it has finished sending and still reads the stream.
        self->watch_failure_after_fin([queue = std::move(queue)](bool failed) {
          if (failed && !queue->closed()) queue->close();
        });
        return;
      }
    }
    queue->close();
  });
}

}  // namespace corvanel::net::connection_detail
