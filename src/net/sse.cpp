/*
 * Hands event text from a producer coroutine to the connection's writer through a bounded queue.
 * The writer calls take, then mark_written after the write, and waits on readable when take gives
 * null before the stream is over. Two timers serve as wake-ups: state changes first, then the
 * timer is cancelled, and the woken side looks at the state again.
 */
#include "net/sse.h"

#include "net/completion.h"
#include "net/sse_queue.h"

namespace corvanel::net {

namespace asio = boost::asio;

asio::awaitable<void> SseWriter::send(std::string_view event, std::string_view data) {
  co_await queue_->push(std::make_shared<const std::string>(format_sse_event(event, data)));
}

asio::awaitable<void> SseWriter::send_wire(std::shared_ptr<const std::string> wire) {
  co_await queue_->push(std::move(wire));
}

asio::awaitable<void> SseWriter::drained() { co_await queue_->drained(); }

namespace {

const std::shared_ptr<const std::string>& sse_keep_alive_wire() {
  static const auto wire = std::make_shared<const std::string>(kSseKeepAlive);
  return wire;
}

}  // namespace

SseQueue::SseQueue(const asio::any_io_executor& ex, std::size_t capacity)
    : capacity_(capacity), readable_(ex), writable_(ex) {}

asio::awaitable<void> SseQueue::push(SseWire wire) {
  while (!closed_ && queued() >= capacity_) {
    // With no reachable expiry only a cancel ends this wait; the loop rechecks because a cancel
    // does not promise a free slot.
    writable_.expires_at(asio::steady_timer::time_point::max());
    co_await writable_.async_wait(use_tuple);
  }
  if (closed_ || finished_) co_return;
  items_.push_back(std::move(wire));
  readable_.cancel();
}

void SseQueue::finish() {
  finished_ = true;
  readable_.cancel();
}

asio::awaitable<void> SseQueue::drained() {
  while (!closed_ && (writing_ || queued() != 0)) {
    writable_.expires_at(asio::steady_timer::time_point::max());
    co_await writable_.async_wait(use_tuple);
  }
}

SseWire SseQueue::take(std::chrono::steady_clock::duration idle) {
  if (queued() != 0) {
    SseWire wire = std::move(items_[head_++]);
    if (head_ == items_.size()) {
      items_.clear();
      head_ = 0;
    } else if (head_ >= capacity_) {
      // A writer that never empties the queue: the taken slots go before the vector grows on.
      items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
    }
    // Set before the text leaves, so drained() keeps waiting although queued() may already be 0.
    writing_ = true;
    writable_.cancel();
    return wire;
  }
  if (over()) return nullptr;
  // With idle 15 s and the last write at 100 s, a call at 110 s arms the timer for 115 s; the call
  // after that returns the keep-alive.
  const auto due = last_write_ + idle;
  if (due <= std::chrono::steady_clock::now()) {
    writing_ = true;
    return sse_keep_alive_wire();
  }
  // The timer wakes the writer both for a queued event (cancelled) and for the keep-alive.
  readable_.expires_at(due);
  return nullptr;
}

asio::awaitable<std::tuple<boost::system::error_code>> SseQueue::readable() { return readable_.async_wait(use_tuple); }

void SseQueue::mark_written() {
  last_write_ = std::chrono::steady_clock::now();
  writing_ = false;
  writable_.cancel();
}

void SseQueue::close() {
  closed_ = true;
  readable_.cancel();
  writable_.cancel();
}

void SseQueue::producer_ended() {
  producer_running_ = false;
  readable_.cancel();
}

asio::awaitable<void> SseQueue::end_producer() {
  if (producer_running_ && !producer_cancelled_) {
    producer_cancelled_ = true;
    producer_cancel_.emit(asio::cancellation_type::all);
  }
  while (producer_running_) {
    // Uses the writer's timer, whose pending wait this ends, so the writer must have stopped
    // waiting; producer_ended() cancels it.
    readable_.expires_at(asio::steady_timer::time_point::max());
    co_await readable_.async_wait(use_tuple);
  }
}

}  // namespace corvanel::net
