#include "providers/sse_reader.h"

#include "base/unicode.h"

#include <simdjson.h>

#include <cstring>

namespace corvanel::providers {

namespace {

// Where an incomplete but so far well-formed UTF-8 sequence starts at the end of `bytes`
// (bytes.size() when there is none).
std::size_t incomplete_tail(std::string_view bytes) {
  const std::size_t n = bytes.size();
  const std::size_t lookback = n < 3 ? n : 3;
  for (std::size_t back = 1; back <= lookback; ++back) {
    const auto lead = static_cast<unsigned char>(bytes[n - back]);
    if ((lead & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    std::size_t length = 0;
    if (lead >= 0xC2 && lead <= 0xDF) length = 2;
    else if (lead >= 0xE0 && lead <= 0xEF) length = 3;
    else if (lead >= 0xF0 && lead <= 0xF4) length = 4;
    if (length <= back) return n;  // ASCII, an invalid lead, or a sequence already whole
    if (back >= 2) {                // the second byte's range depends on the lead
      const auto second = static_cast<unsigned char>(bytes[n - back + 1]);
      const bool ok = lead == 0xE0 ? second >= 0xA0 : lead == 0xED ? second <= 0x9F
                    : lead == 0xF0 ? second >= 0x90 : lead == 0xF4 ? second <= 0x8F : true;
      if (!ok) return n;
    }
    return n - back;
  }
  return n;
}

}  // namespace

std::size_t SseReader::feed_into(std::string_view chunk, std::vector<SseFrame>& out) {
  out_ = &out;
  count_ = 0;
  if (overflowed_) return 0;
  std::string_view bytes = chunk;
  if (!held_.empty()) {
    joined_.assign(held_);
    joined_.append(chunk);
    held_.clear();
    bytes = joined_;
  }
  const std::size_t cut = incomplete_tail(bytes);
  std::string_view text = bytes.substr(0, cut);
  if (!simdjson::validate_utf8(text.data(), text.size())) {
    repaired_ = base::repair_utf8(text);
    text = repaired_;
  }
  // Decided on the first text that arrives: a chunk may end inside the mark, which is then
  // held back whole as an incomplete sequence.
  if (!mark_checked_ && !text.empty()) {
    mark_checked_ = true;
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  }
  // The held bytes are copied before `joined_` may be reused by the next call.
  std::string tail(bytes.substr(cut));
  take_text(text);
  held_ = std::move(tail);
  out_ = nullptr;
  return count_;
}

void SseReader::take_text(std::string_view text) {
  if (!line_.empty()) {
    const void* lf = std::memchr(text.data(), '\n', text.size());
    if (lf == nullptr) {
      line_.append(text);
      if (line_.size() > max_line_) overflowed_ = true;
      return;
    }
    const std::size_t at = static_cast<const char*>(lf) - text.data();
    line_.append(text.substr(0, at));
    if (line_.size() > max_line_) {
      overflowed_ = true;
      return;
    }
    std::string line = std::move(line_);
    line_.clear();
    take_line(line);
    text.remove_prefix(at + 1);
  }
  while (!overflowed_) {
    const void* lf = std::memchr(text.data(), '\n', text.size());
    if (lf == nullptr) break;
    const std::size_t at = static_cast<const char*>(lf) - text.data();
    if (at > max_line_) {
      overflowed_ = true;
      return;
    }
    take_line(text.substr(0, at));
    text.remove_prefix(at + 1);
  }
  if (overflowed_) return;
  line_.append(text);
  if (line_.size() > max_line_) overflowed_ = true;
}

void SseReader::take_line(std::string_view line) {
  while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty()) {
    if (has_data_ || has_event_) {
      if (count_ == out_->size()) out_->emplace_back();
      SseFrame& frame = (*out_)[count_++];
      frame.data.swap(data_);  // the old frame's storage becomes the next event's buffer
      data_.clear();
      if (has_event_) {
        if (!frame.event) frame.event.emplace();
        frame.event->swap(event_);
      } else {
        frame.event.reset();
      }
      has_event_ = false;
      has_data_ = false;
    }
    return;
  }
  if (line.front() == ':') return;
  // The two fields of interest, tested by their prefix before any general field split.
  std::string_view value;
  if (line.starts_with("data")) {
    if (line.size() == 4) {
      value = {};
    } else if (line[4] == ':') {
      value = line.substr(5);
    } else {
      return;  // another field whose name starts with "data"
    }
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    if (has_data_) data_.push_back('\n');
    data_.append(value);
    has_data_ = true;
    if (data_.size() > max_event_) overflowed_ = true;
    return;
  }
  if (line.starts_with("event")) {
    if (line.size() == 5) {
      value = {};
    } else if (line[5] == ':') {
      value = line.substr(6);
    } else {
      return;
    }
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    event_.assign(value);
    has_event_ = true;
  }
  // Every other field ("id" and "retry" included) is ignored.
}

}  // namespace corvanel::providers
