#pragma once
// Net-private: the queue between an event stream's producer and the connection that writes
// it. Every call happens on the connection's strand, so it needs no lock; waits use a timer
// that is cancelled to wake the waiter (the producer waits on `writable_`, the writer on
// `readable_`).
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

namespace corvanel::net {

// An event's wire text, shared with every other stream that sends the same event.
using SseWire = std::shared_ptr<const std::string>;

class SseQueue {
 public:
  SseQueue(const boost::asio::any_io_executor& ex, std::size_t capacity);

  // Producer side: queues wire text, waiting while `capacity` items are unwritten; dropped
  // once the queue is closed.
  boost::asio::awaitable<void> push(SseWire wire);
  // Waits until nothing is queued or being written, or the queue is closed.
  boost::asio::awaitable<void> drained();
  // No more events will come; the writer ends after the queued ones.
  void finish();

  // Writer side, without a coroutine of its own (an idle stream's writer waits here): the next
  // wire text, or the keep-alive comment once nothing was queued or written for `idle`. The
  // text counts as being written until mark_written. Null when the stream is `over()`
  // (finished and empty, or closed), or else when there is nothing yet: then `readable()`
  // completes once there may be.
  SseWire take(std::chrono::steady_clock::duration idle);
  bool over() const { return closed_ || (finished_ && queued() == 0); }
  boost::asio::awaitable<std::tuple<boost::system::error_code>> readable();
  void mark_written();
  // The stream has ended: wakes the writer and a waiting producer, drops later events.
  void close();
  bool closed() const { return closed_; }

  // The producer's task, which runs apart from the writer: started with `producer_slot()` as
  // its cancellation slot, it calls producer_ended() when it is over. end_producer() cancels it
  // if it still runs (`producer_cancelled()` from then on) and completes once it has ended.
  void producer_started() { producer_running_ = true; }
  boost::asio::cancellation_slot producer_slot() { return producer_cancel_.slot(); }
  bool producer_cancelled() const { return producer_cancelled_; }
  void producer_ended();
  boost::asio::awaitable<void> end_producer();

 private:
  std::size_t capacity_;
  // Queued wire texts from `head_` on. A vector rather than a deque: an idle stream's queue
  // holds no block of its own until an event comes.
  std::vector<SseWire> items_;
  std::size_t head_ = 0;
  std::size_t queued() const { return items_.size() - head_; }
  bool writing_ = false;
  bool finished_ = false;
  bool closed_ = false;
  bool producer_running_ = false;
  bool producer_cancelled_ = false;
  std::chrono::steady_clock::time_point last_write_ = std::chrono::steady_clock::now();
  boost::asio::steady_timer readable_;
  boost::asio::steady_timer writable_;
  boost::asio::cancellation_signal producer_cancel_;
};

}  // namespace corvanel::net
