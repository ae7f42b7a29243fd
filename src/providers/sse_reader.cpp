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

// Whether `text` holds the `size` bytes at `bytes`: an event name is a few words, too short
// for a call to memcmp to pay.
inline bool same_bytes(const std::string& text, const char* bytes, std::size_t size) {
  if (text.size() != size) return false;
  const char* ours = text.data();
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  std::size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    std::memcpy(&a, ours + i, 8);
    std::memcpy(&b, bytes + i, 8);
    if (a != b) return false;
  }
  for (; i < size; ++i) {
    if (ours[i] != bytes[i]) return false;
  }
  return true;
}

#if defined(__SSE2__)
// Bit i is set when block[i] is a line feed.
inline std::uint64_t line_feeds_in_block(const char* block) {
  const __m128i lf = _mm_set1_epi8('\n');
  auto feeds16 = [&](int at) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + at));
    return static_cast<std::uint64_t>(static_cast<std::uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, lf))));
  };
  return feeds16(0) | feeds16(16) << 16 | feeds16(32) << 32 | feeds16(48) << 48;
}
#endif

}  // namespace

std::size_t SseReader::feed_into(std::string_view chunk, std::vector<SseFrame>& out) {
  out_ = &out;
  count_ = 0;
  frame_ = nullptr;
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
  if (frame_ != nullptr) {  // an event continues in the next chunk: park it (storage swaps, no copy)
    unfinished_.data.swap(frame_->data);
    unfinished_.event.swap(frame_->event);
    frame_ = nullptr;
  }
  out_ = nullptr;
  return count_;
}

[[gnu::always_inline]] inline SseFrame& SseReader::open_frame() {
  if (frame_ != nullptr) return *frame_;
  if (count_ == out_->size()) grow_out();
  frame_ = &(*out_)[count_];
  if (has_data_ || has_event_) {  // the event parked at the end of the last call
    frame_->data.swap(unfinished_.data);
    frame_->event.swap(unfinished_.event);
  } else {
    frame_->data.clear();  // keeps the storage of the event this element held before
  }
  return *frame_;
}

void SseReader::grow_out() { out_->emplace_back(); }

[[gnu::always_inline]] inline void SseReader::dispatch() {
  if (!has_data_ && !has_event_) return;
  SseFrame& frame = open_frame();
  if (!has_event_) frame.event.reset();
  ++count_;
  frame_ = nullptr;
  has_data_ = false;
  has_event_ = false;
}

void SseReader::take_bytes(std::string_view bytes) {
  // Nearly every chunk is whole UTF-8, which ends in no incomplete sequence: validated front
  // to back first, it is read as it stands, and the look at its last bytes (a cache miss on
  // a chunk just received) is left to the chunks that fail.
  if (simdjson::validate_utf8(bytes.data(), bytes.size())) {
    take_valid(bytes);
    return;
  }
  const std::size_t cut = incomplete_tail(bytes);
  take_decoded(bytes.substr(0, cut));
  held_.assign(bytes.substr(cut));  // `bytes` is the chunk or `joined_`, never `held_`
}

void SseReader::take_decoded(std::string_view text) {
  if (!simdjson::validate_utf8(text.data(), text.size())) {
    repaired_ = base::repair_utf8(text);
    text = repaired_;
  }
  take_valid(text);
}

void SseReader::take_valid(std::string_view text) {
  // Decided on the first text that arrives: a chunk may end inside the mark, which is then
  // held back whole as an incomplete sequence.
  if (!mark_checked_ && !text.empty()) {
    mark_checked_ = true;
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  }
  take_text(text);
}

// Inlined into the line loops: a call per line costs about what reading the line does.
[[gnu::always_inline]] inline void SseReader::take_line(const char* line, std::size_t size) {
  while (size != 0 && line[size - 1] == '\r') --size;
  if (size == 0) {
    dispatch();
    return;
  }
  // The two fields of interest, told apart by their first byte and compared whole (fixed-size
  // compares the compiler inlines) before any general field split; comments start with ':'.
  if (line[0] == 'd') {
    if (size > 4 && std::memcmp(line, "data:", 5) == 0) {
      line += 5;
      size -= 5;
      if (size != 0 && line[0] == ' ') ++line, --size;
    } else if (size == 4 && std::memcmp(line, "data", 4) == 0) {
      size = 0;
    } else {
      return;  // another field whose name starts with "d"
    }
    SseFrame& frame = open_frame();
    if (has_data_) frame.data.push_back('\n');
    frame.data.append(line, size);
    has_data_ = true;
    if (frame.data.size() > max_event_) overflowed_ = true;
    return;
  }
  if (line[0] == 'e') {
    if (size > 5 && std::memcmp(line, "event:", 6) == 0) {
      line += 6;
      size -= 6;
      if (size != 0 && line[0] == ' ') ++line, --size;
    } else if (size == 5 && std::memcmp(line, "event", 5) == 0) {
      size = 0;
    } else {
      return;
    }
    SseFrame& frame = open_frame();
    if (!frame.event) {
      frame.event.emplace(line, size);
    } else if (!same_bytes(*frame.event, line, size)) {
      frame.event->assign(line, size);  // in the storage the element's last event left
    }
    has_event_ = true;
  }
  // Every other field ("id" and "retry" included) is ignored.
}

std::size_t SseReader::take_lines(std::string_view text) {
  const char* const base = text.data();
  std::size_t line_start = 0;
  // Takes the line that ends at `at`; false once the reader has overflowed.
  auto line_ending_at = [&](std::size_t at) __attribute__((always_inline)) {
    if (at - line_start > max_line_) {
      overflowed_ = true;
      return false;
    }
    take_line(base + line_start, at - line_start);
    line_start = at + 1;
    return !overflowed_;
  };
  std::size_t block = 0;
#if defined(__SSE2__)
  // Every line feed of a 64-byte block at once: a search per line costs more than the line.
  for (; block + 64 <= text.size(); block += 64) {
    std::uint64_t feeds = line_feeds_in_block(base + block);
    for (; feeds != 0; feeds &= feeds - 1) {
      if (!line_ending_at(block + static_cast<std::size_t>(std::countr_zero(feeds)))) return line_start;
    }
  }
#endif
  for (std::size_t from = std::max(block, line_start); from < text.size();) {
    const void* lf = std::memchr(base + from, '\n', text.size() - from);
    if (lf == nullptr) break;
    if (!line_ending_at(static_cast<const char*>(lf) - base)) return line_start;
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
    take_line(line_.data(), line_.size());
    line_.clear();  // keeps its storage for the next line cut by a chunk
    if (overflowed_) return;
    text.remove_prefix(at + 1);
  }
  text.remove_prefix(take_lines(text));
  if (overflowed_) return;
  line_.append(text);
  if (line_.size() > max_line_) overflowed_ = true;
}

}  // namespace corvanel::providers
