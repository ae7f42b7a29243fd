#pragma once
// Asynchronous ends of a child program (platform/child_process.h): its exit as an awaitable
// (through the child's pidfd, without a thread), and its output read line by line.
//
//   std::shared_ptr<platform::ChildProcess> child = ...;
//   LineReader out(ex, child->take_stdout(), 256 << 20);
//   while (true) {
//     LineRead line = co_await out.next();       // a line, the end, a failure or an overlong line
//     if (line.kind != LineRead::Kind::line) break;
//   }
//   platform::ChildExit exit = co_await wait_for_exit(child);
#include "platform/child_process.h"
#include "platform/unique_fd.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <cstddef>
#include <memory>
#include <string>

namespace corvanel::base {

namespace asio = boost::asio;

// Completes when the child has exited and reaps it. Cancelling the awaiting operation ends the
// wait with operation_aborted and leaves the child as it was.
asio::awaitable<platform::ChildExit> wait_for_exit(std::shared_ptr<platform::ChildProcess> child);

// One result of LineReader::next.
struct LineRead {
  enum class Kind { line, end, failed, too_long };
  Kind kind = Kind::end;
  std::string text;  // the line without its line feed and a carriage return before it; the failure's text
};

// Reads a non-blocking pipe line by line. A line ends at a line feed; one carriage return
// right before it is removed; bytes after the last line feed form a last line at the end of
// the stream. A line longer than `max_line` bytes ends the reading with too_long: nothing
// bounds what a peer writes before its first line feed otherwise. Bytes are not checked for
// UTF-8 here. One reader per pipe; not to be raced (a read that loses may have consumed bytes).
class LineReader {
 public:
  LineReader(const asio::any_io_executor& ex, platform::UniqueFd fd, std::size_t max_line,
             std::size_t read_size = 65536);
  asio::awaitable<LineRead> next();

 private:
  asio::posix::stream_descriptor pipe_;
  std::string buffer_;
  std::size_t scanned_ = 0;  // bytes of buffer_ known to hold no line feed
  std::size_t max_line_;
  std::size_t read_size_;
  bool ended_ = false;
};

}  // namespace corvanel::base
