/*
 * Waits for a child's exit and splits its output into lines, working on duplicates of the
 * descriptors it is given. The reader alternates between searching its buffer and reading another
 * chunk, so one chunk holding several lines serves several calls without touching the pipe.
 */
#include "base/async/child_io.h"

#include "base/async/runtime.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <unistd.h>

#include <cstring>

namespace corvanel::base {

asio::awaitable<platform::ChildExit> wait_for_exit(std::shared_ptr<platform::ChildProcess> child) {
  if (child->exit_fd() >= 0 && !child->has_exited()) {
    auto ex = co_await asio::this_coro::executor;
    // asio owns a copy of the pidfd; the handle keeps its own.
    asio::posix::stream_descriptor exit_fd(ex, platform::dup_close_on_exec(child->exit_fd()));
    // A pidfd turns readable when its process exits; nothing is read from it, and the reap is left
    // to the wait() below.
    co_await exit_fd.async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable);
  } else if (child->exit_fd() < 0) {
    // Without a pidfd the wait itself blocks, so it is handed to run_blocking; the captured
    // pointer keeps the child alive meanwhile.
    auto reap = [child] { return child->wait(); };
    co_return co_await run_blocking(std::move(reap));
  }
  co_return child->wait();  // it has exited: the reap does not block
}

LineReader::LineReader(const asio::any_io_executor& ex, platform::UniqueFd fd, std::size_t max_line,
                       std::size_t read_size)
    : pipe_(ex), max_line_(max_line), read_size_(read_size) {
  // An invalid descriptor leaves the pipe closed, which makes next() report the end at once.
  if (fd.valid()) pipe_.assign(platform::dup_close_on_exec(fd.get()));
}

asio::awaitable<LineRead> LineReader::next() {
  for (;;) {
    const std::size_t feed = buffer_.find('\n', scanned_);
    if (feed != std::string::npos) {
      std::size_t end = feed;
      if (end > 0 && buffer_[end - 1] == '\r') --end;
      if (end > max_line_) co_return LineRead{LineRead::Kind::too_long, {}};
      LineRead line{LineRead::Kind::line, buffer_.substr(0, end)};
      buffer_.erase(0, feed + 1);
      scanned_ = 0;
      co_return line;
    }
    scanned_ = buffer_.size();
    // The spare byte allows for a carriage return whose line feed has not arrived: with a limit of
    // 4, "abcd\r" is kept, while a sixth byte without a line feed ends in too_long.
    if (buffer_.size() > max_line_ + 1) co_return LineRead{LineRead::Kind::too_long, {}};
    if (ended_ || !pipe_.is_open()) {
      if (buffer_.empty()) co_return LineRead{LineRead::Kind::end, {}};
      std::string last = std::move(buffer_);
      buffer_.clear();
      scanned_ = 0;
      if (!last.empty() && last.back() == '\r') last.pop_back();
      if (last.size() > max_line_) co_return LineRead{LineRead::Kind::too_long, {}};
      co_return LineRead{LineRead::Kind::line, std::move(last)};
    }
    const std::size_t old_size = buffer_.size();
    buffer_.resize(old_size + read_size_);
    boost::system::error_code error;
    const std::size_t got = co_await pipe_.async_read_some(asio::buffer(buffer_.data() + old_size, read_size_),
                                                           asio::redirect_error(asio::use_awaitable, error));
    // Cuts the buffer back to the bytes received, so the unused tail is never searched as text.
    buffer_.resize(old_size + got);
    if (error == asio::error::eof) {
      // Loops once more instead of returning, so that an unterminated last line is delivered
      // before the end.
      ended_ = true;
    } else if (error) {
      if (error == asio::error::operation_aborted) throw boost::system::system_error(error);
      co_return LineRead{LineRead::Kind::failed, error.message()};
    }
  }
}

}  // namespace corvanel::base
