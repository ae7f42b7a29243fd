#pragma once
// The server-sent event reader of the provider engines: turns a response body's byte chunks,
// cut anywhere, into complete events. Lines end at a line feed (a CR before it is dropped);
// `data` and `event` fields are kept, comments and every other field ignored; a blank line
// dispatches. It never waits and does no I/O.
//
// Text is decoded as UTF-8 as it arrives: only an incomplete sequence at the very end of
// what has arrived is held back for the next chunk; bytes that can never decode become
// U+FFFD, so one bad byte never stalls the stream. A line or an event over the size cap
// stops the reader for good (`overflowed`), so a hostile or broken peer cannot make it grow
// without bound. What is still held when the body ends is dropped.
#include "providers/stream_settings.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvanel::providers {

struct SseFrame {
  std::string data;  // data lines joined with "\n"
  std::optional<std::string> event;
  bool operator==(const SseFrame&) const = default;
};

class SseReader {
 public:
  // `max_line` caps one line, `max_event` the joined data of one event.
  explicit SseReader(std::size_t max_line = kSseMaxBytes, std::size_t max_event = kSseMaxBytes)
      : max_line_(max_line), max_event_(max_event) {}

  // Appends the events this chunk completed to `out`, in stream order. False once the
  // reader has overflowed (then it reads nothing more).
  bool feed(std::string_view chunk, std::vector<SseFrame>& out) {
    std::vector<SseFrame> frames;
    std::size_t n = feed_into(chunk, frames);
    for (std::size_t i = 0; i < n; ++i) out.push_back(std::move(frames[i]));
    return !overflowed_;
  }
  // The same into out[0, n), keeping the elements' storage for reuse; returns n. A stream
  // reader that keeps one vector allocates nothing per event once it has warmed up.
  std::size_t feed_into(std::string_view chunk, std::vector<SseFrame>& out);
  std::vector<SseFrame> parse(std::string_view chunk) {
    std::vector<SseFrame> out;
    feed(chunk, out);
    return out;
  }
  bool overflowed() const { return overflowed_; }

 private:
  void take_bytes(std::string_view bytes);
  void take_decoded(std::string_view text);
  void take_valid(std::string_view text);
  void take_text(std::string_view text);
  // Takes every complete line of `text`; returns where the unfinished rest starts.
  std::size_t take_lines(std::string_view text);
  void take_line(const char* line, std::size_t size);
  // The frame of the event being read, opened in out[count_] on its first field.
  SseFrame& open_frame();
  void grow_out();
  void dispatch();

  std::vector<SseFrame>* out_ = nullptr;  // during feed_into
  std::size_t count_ = 0;
  // out[count_] while an event is being read in this call (null between events). The vector
  // grows only when a frame is opened, never while one is open, so the pointer stays valid.
  SseFrame* frame_ = nullptr;

  std::size_t max_line_;
  std::size_t max_event_;
  std::string held_;  // an incomplete UTF-8 sequence at the end of the bytes so far
  std::string line_;  // an unfinished line
  // An event not finished by the end of a call waits here for the next one; its fields are
  // written straight into the caller's frame otherwise, so a finished event is never copied.
  SseFrame unfinished_;
  bool has_data_ = false;
  bool has_event_ = false;
  bool mark_checked_ = false;
  bool overflowed_ = false;
  std::string joined_;  // scratch: the held bytes completed from the next chunk
  std::string repaired_;  // scratch: text with invalid bytes replaced
};

}  // namespace corvanel::providers
