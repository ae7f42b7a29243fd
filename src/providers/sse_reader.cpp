#include "providers/sse_reader.h"

#include "base/unicode.h"

#include <simdjson.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

#if defined(__SSE2__)
// Bit i is set when block[i] is a line feed.
std::uint64_t line_feeds_in_block(const char* block) {
  const __m128i lf = _mm_set1_epi8('\n');
  std::uint64_t mask = 0;
  for (int i = 0; i < 4; ++i) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * i));
    mask |= static_cast<std::uint64_t>(static_cast<std::uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, lf)))) << (16 * i);
  }
  return mask;
}
#endif

}  // namespace

std::size_t SseReader::feed_into(std::string_view chunk, std::vector<SseFrame>& out) {
  out_ = &out;
  count_ = 0;
  if (overflowed_) return 0;
  if (!held_.empty()) {
    // The held sequence continues with the chunk's first continuation bytes (a sequence is at
    // most 4 bytes). When a byte that can only start a character follows them, the held bytes
    // decode on their own and the rest of the chunk needs no copy.
    const std::size_t room = 4 - held_.size();
    std::size_t take = 0;
    while (take < room && take < chunk.size() && (static_cast<unsigned char>(chunk[take]) & 0xC0) == 0x80) ++take;
    joined_.assign(held_);
    joined_.append(chunk.substr(0, take));
    held_.clear();
    chunk.remove_prefix(take);
    if (chunk.empty()) {  // a chunk of continuation bytes alone: the sequence may still be open
      take_bytes(joined_);
    } else {
      take_decoded(joined_);
      if (!overflowed_) take_bytes(chunk);
    }
  } else {
    take_bytes(chunk);
  }
  out_ = nullptr;
  return count_;
}

void SseReader::take_bytes(std::string_view bytes) {
  const std::size_t cut = incomplete_tail(bytes);
  take_decoded(bytes.substr(0, cut));
  held_.assign(bytes.substr(cut));  // `bytes` is the chunk or `joined_`, never `held_`
}

void SseReader::take_decoded(std::string_view text) {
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
  take_text(text);
}

std::size_t SseReader::take_lines(std::string_view text) {
  std::size_t line_start = 0;
  // Takes the line that ends at `at`; false once the reader has overflowed.
  auto line_ending_at = [&](std::size_t at) {
    if (at - line_start > max_line_) {
      overflowed_ = true;
      return false;
    }
    take_line(text.substr(line_start, at - line_start));
    line_start = at + 1;
    return !overflowed_;
  };
  std::size_t block = 0;
#if defined(__SSE2__)
  // Every line feed of a 64-byte block at once: a search per line costs more than the line.
  for (; block + 64 <= text.size(); block += 64) {
    std::uint64_t feeds = line_feeds_in_block(text.data() + block);
    for (; feeds != 0; feeds &= feeds - 1) {
      if (!line_ending_at(block + static_cast<std::size_t>(std::countr_zero(feeds)))) return line_start;
    }
  }
#endif
  for (std::size_t from = std::max(block, line_start); from < text.size();) {
    const void* lf = std::memchr(text.data() + from, '\n', text.size() - from);
    if (lf == nullptr) break;
    if (!line_ending_at(static_cast<const char*>(lf) - text.data())) return line_start;
    from = line_start;
  }
  return line_start;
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
    take_line(line_);
    line_.clear();  // keeps its storage for the next line cut by a chunk
    if (overflowed_) return;
    text.remove_prefix(at + 1);
  }
  text.remove_prefix(take_lines(text));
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
    if (event_ != value) event_.assign(value);  // most events repeat the name the buffer already holds
    has_event_ = true;
  }
  // Every other field ("id" and "retry" included) is ignored.
}

}  // namespace corvanel::providers
