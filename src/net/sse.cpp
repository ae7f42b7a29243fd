#include "net/sse.h"

#include "net/completion.h"
#include "net/sse_queue.h"

namespace corvanel::net {

namespace asio = boost::asio;

asio::awaitable<void> SseWriter::send(std::string_view event, std::string_view data) {
  co_await queue_->push(format_sse_event(event, data));
}

std::string format_sse_event(std::string_view event, std::string_view data) {
  std::string wire;
  wire.reserve(event.size() + data.size() + 16);
  if (!event.empty()) {
    wire += "event: ";
    for (char c : event)
      if (c != '\n' && c != '\r') wire += c;
    wire += '\n';
  }
  for (;;) {
    auto nl = data.find('\n');
    auto line = data.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    wire += "data: ";
    wire += line;
    wire += '\n';
    if (nl == std::string_view::npos) break;
    data.remove_prefix(nl + 1);
  }
  wire += '\n';
  return wire;
}

SseQueue::SseQueue(const asio::any_io_executor& ex, std::size_t capacity)
    : capacity_(capacity), readable_(ex), writable_(ex) {}

asio::awaitable<void> SseQueue::push(std::string wire) {
  while (!closed_ && items_.size() >= capacity_) {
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

asio::awaitable<std::optional<std::string>> SseQueue::pop(std::chrono::steady_clock::duration idle) {
  for (;;) {
    if (!items_.empty()) {
      std::string wire = std::move(items_.front());
      items_.pop_front();
      writable_.cancel();
      co_return wire;
    }
    if (finished_ || closed_) co_return std::nullopt;
    // The timer wakes the writer both for a queued event (cancelled) and for the keep-alive.
    const auto due = last_write_ + idle;
    if (due <= std::chrono::steady_clock::now()) co_return std::string(kSseKeepAlive);
    readable_.expires_at(due);
    co_await readable_.async_wait(use_tuple);
  }
}

void SseQueue::close() {
  closed_ = true;
  readable_.cancel();
  writable_.cancel();
}

}  // namespace corvanel::net
