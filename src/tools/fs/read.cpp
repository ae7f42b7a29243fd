// `read`: one attached file as a window of lines, an image, or a sentence on why not.
#include "tools/fs/file_tools.h"

#include "base/crypto.h"
#include "base/image/prepare.h"
#include "base/unicode.h"
#include "platform/files.h"

#include <fmt/core.h>
#include <sys/stat.h>

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <span>
#include <cstring>

namespace corvanel::tools::fs {

namespace {

constexpr std::uint64_t kReadMaxLines = 2000;
constexpr std::size_t kReadMaxBytes = 51200;
constexpr std::size_t kReadHeadBytes = 8192;
constexpr std::size_t kReadChunkBytes = 1 << 18;
// An image is read whole to decode it; past this size it is only named. Well above any photo a
// learner attaches, and the decoder scales what it keeps to the engines' limits.
constexpr std::uint64_t kReadMaxImageBytes = 64ull << 20;

std::string read_failure_text(std::string_view display, const std::error_code& error) {
  return fmt::format("cannot read {}: {}", display, error.message());
}

// The LF bytes in `bytes`, eight at a time: counting the lines of a large file after its window
// is most of reading it.
std::uint64_t read_count_line_feeds(std::string_view bytes) {
  constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full;
  constexpr std::uint64_t kLineFeeds = 0x0A0A0A0A0A0A0A0Aull;
  std::uint64_t count = 0;
  std::size_t at = 0;
  for (; at + 8 <= bytes.size(); at += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, bytes.data() + at, 8);
    const std::uint64_t x = word ^ kLineFeeds;  // a zero byte where there was an LF
    // The top bit of each byte set exactly where that byte of x is zero.
    const std::uint64_t zero = ~(((x & kLow7) + kLow7) | x | kLow7);
    count += static_cast<std::uint64_t>(std::popcount(zero));
  }
  for (; at < bytes.size(); ++at) count += bytes[at] == '\n' ? 1 : 0;
  return count;
}

// The window of text lines, fed the file's bytes as they stream by: only the lines it shows are
// kept (and the line being read, up to just past the byte ceiling), the rest only counted.
class LineWindow {
 public:
  LineWindow(std::uint64_t first, std::optional<std::uint64_t> limit) : first_(first), limit_(limit) {}

  void feed(std::string_view bytes) {
    while (!bytes.empty()) {
      if (done_) {
        // Past the window only the count matters.
        const std::uint64_t lf = read_count_line_feeds(bytes);
        if (lf > 0) {
          lines_ += lf;
          piece_bytes_ = bytes.size() - 1 - bytes.rfind('\n');
        } else {
          piece_bytes_ += bytes.size();
        }
        return;
      }
      const std::size_t lf = bytes.find('\n');
      const std::string_view part = bytes.substr(0, lf);
      take(part);
      if (lf == std::string_view::npos) return;
      end_line(true);
      bytes.remove_prefix(lf + 1);
    }
  }

  // The file ended: a last piece without a line feed is a line too.
  void finish() {
    if (piece_bytes_ > 0) {
      if (done_) {
        ++lines_;
      } else {
        end_line(false);
      }
    }
  }

  std::uint64_t total() const { return lines_; }
  std::uint64_t shown() const { return shown_; }
  const std::string& text() const { return text_; }
  bool line_ceiling() const { return line_ceiling_; }
  bool byte_ceiling() const { return byte_ceiling_; }
  std::optional<std::uint64_t> cut_line() const { return cut_line_; }

 private:
  bool collecting() const { return lines_ + 1 >= first_; }

  void take(std::string_view part) {
    piece_bytes_ += part.size();
    if (!collecting() || part.empty()) return;
    const std::size_t room = kReadMaxBytes + 4 > line_.size() ? kReadMaxBytes + 4 - line_.size() : 0;
    line_.append(part.substr(0, room));
  }

  void end_line(bool by_line_feed) {
    ++lines_;
    const std::uint64_t n = lines_;
    const std::uint64_t kept_bytes = line_.size();
    std::string raw = std::move(line_);
    line_.clear();
    const bool complete = piece_bytes_ == kept_bytes;
    piece_bytes_ = 0;
    if (n < first_) return;
    if (by_line_feed && complete && !raw.empty() && raw.back() == '\r') raw.pop_back();
    add_line(n, base::repair_utf8(raw));
  }

  void add_line(std::uint64_t n, std::string line) {
    if (limit_ && shown_ == *limit_) {
      done_ = true;
      return;
    }
    if (shown_ == kReadMaxLines) {
      line_ceiling_ = true;
      done_ = true;
      return;
    }
    const std::size_t grown = text_.size() + (shown_ > 0 ? 1 : 0) + line.size();
    if (grown > kReadMaxBytes) {
      byte_ceiling_ = true;
      done_ = true;
      if (shown_ > 0) return;
      // A line longer than the whole window is shown cut at a character boundary, so that a
      // one-line file over 50 KB can still be read.
      std::size_t cut = kReadMaxBytes;
      while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
      line.resize(cut);
      cut_line_ = n;
    }
    if (shown_ > 0) text_.push_back('\n');
    text_ += line;
    ++shown_;
  }

  std::uint64_t first_;
  std::optional<std::uint64_t> limit_;
  std::uint64_t lines_ = 0;        // complete lines so far
  std::uint64_t piece_bytes_ = 0;  // bytes of the line being read
  std::string line_;               // its kept bytes, while it is in the window
  std::string text_;
  std::uint64_t shown_ = 0;
  bool done_ = false;
  bool line_ceiling_ = false;
  bool byte_ceiling_ = false;
  std::optional<std::uint64_t> cut_line_;
};

std::string read_trailer(const LineWindow& window, std::uint64_t first, std::uint64_t last) {
  const std::uint64_t total = window.total();
  const std::uint64_t next = last + 1;
  if (auto cut = window.cut_line()) {
    std::string trailer = fmt::format("\n[Showing lines {}\u2013{} of {}. Line {} is longer than 50 KB: only its first "
                                      "50 KB are shown.",
                                      first, last, total, *cut);
    if (next <= total) trailer += fmt::format(" Continue with offset {}.", next);
    return trailer + "]";
  }
  if (window.byte_ceiling() || window.line_ceiling())
    return fmt::format("\n[Showing lines {}\u2013{} of {}. Stopped at the {}. Continue with offset {}.]", first, last,
                       total, window.byte_ceiling() ? "50 KB output limit" : "2000-line limit", next);
  if (total > last)
    return fmt::format("\n[Showing lines {}\u2013{} of {}; {} lines remain. Continue with offset {}.]", first, last,
                       total, total - last, next);
  return {};
}

// Reads until `out` holds `want` bytes or the file ends.
std::expected<void, std::error_code> read_up_to(int fd, std::string& out, std::size_t want) {
  while (out.size() < want) {
    const std::size_t before = out.size();
    out.resize(want);
    auto n = platform::read_some(fd, std::span<char>(out.data() + before, want - before));
    if (!n) {
      out.resize(before);
      return std::unexpected(n.error());
    }
    out.resize(before + *n);
    if (*n == 0) break;
  }
  return {};
}

std::optional<ToolReply> read_image(const ReadRequest& request, int fd, std::string& head, std::string_view type,
                                    std::uint64_t size) {
  Json details{{"path", request.display}, {"image", type}};
  if (size > kReadMaxImageBytes) {
    details["bytes"] = size;
    details["omitted"] = true;
    return text_reply(fmt::format("{} is an image ({}, {} bytes), too large to look at. Ask the learner for a smaller "
                                  "version if it matters.",
                                  request.display, type, size),
                      std::move(details));
  }
  if (!read_up_to(fd, head, static_cast<std::size_t>(size))) return std::nullopt;
  const auto* data = reinterpret_cast<const std::uint8_t*>(head.data());
  // Only bytes that decode are handed on: a text file that happens to begin with "BM" is read
  // as text, and an image no engine takes is converted rather than failing every later turn.
  auto prepared = base::image::prepare_for_model(std::span<const std::uint8_t>(data, head.size()));
  if (!prepared) return std::nullopt;
  if (request.image_mode == ReadImageMode::omit) {
    details["omitted"] = true;
    return text_reply(omitted_image_text(request.display, type), std::move(details));
  }
  details["image"] = prepared->mime_type;
  details["bytes"] = size;
  const std::string_view bytes(reinterpret_cast<const char*>(prepared->bytes.data()), prepared->bytes.size());
  ToolReply reply =
      text_reply(fmt::format("{}: image ({}, {} bytes) attached.", request.display, prepared->mime_type, size),
                 std::move(details));
  return with_images(std::move(reply), {ImagePart{prepared->mime_type, base::encode_base64(bytes)}});
}

}  // namespace

std::string omitted_image_text(std::string_view display, std::string_view type) {
  return fmt::format("{} is an image ({}). The active model does not accept image input, so the image will be "
                     "omitted from the request.",
                     display, type);
}

ToolReply read_file_window(const ReadRequest& request) {
  auto fd = platform::open_regular_for_reading(request.path);
  if (!fd) return error_reply(read_failure_text(request.display, fd.error()));
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return error_reply(read_failure_text(request.display, platform::last_os_error()));
  const auto size = static_cast<std::uint64_t>(st.st_size);

  std::string head;
  if (auto read = read_up_to(fd->get(), head, kReadHeadBytes); !read)
    return error_reply(read_failure_text(request.display, read.error()));

  const std::span head_bytes(reinterpret_cast<const std::uint8_t*>(head.data()), head.size());
  if (const std::string type = base::image::sniff_image_type(head_bytes); !type.empty()) {
    if (auto reply = read_image(request, fd->get(), head, type, size)) return std::move(*reply);
    // Not an image after all: the bytes read so far are rewound for the tests below.
    if (::lseek(fd->get(), 0, SEEK_SET) != 0)
      return error_reply(read_failure_text(request.display, platform::last_os_error()));
    head.clear();
    if (auto read = read_up_to(fd->get(), head, kReadHeadBytes); !read)
      return error_reply(read_failure_text(request.display, read.error()));
  }

  if (head.starts_with("%PDF-")) {
    Json details{{"path", request.display}, {"pdf", true}};
    if (request.pdf_reader_enabled)
      return text_reply(fmt::format("{} is a PDF. Read it with the PDF reader: the `pdf` tool, given this path and "
                                    "your question.",
                                    request.display),
                        std::move(details));
    return text_reply(fmt::format("{} is a PDF — the PDF reader is switched off in Settings, so it can't be read right "
                                  "now. Tell the learner if it matters.",
                                  request.display),
                      std::move(details));
  }
  if (std::string_view(head).substr(0, kReadHeadBytes).find('\0') != std::string_view::npos)
    return text_reply(fmt::format("{} is a binary file (for example a Word, PowerPoint or archive file) that Corvanel "
                                  "can't read yet. Tell the learner you can't open this type; a PDF or text version "
                                  "would work.",
                                  request.display),
                      Json{{"path", request.display}, {"unsupported", true}});

  const std::uint64_t first = request.offset.value_or(1);
  LineWindow window(first, request.limit);
  window.feed(head);
  std::string chunk(kReadChunkBytes, '\0');
  while (true) {
    if (request.abort.is_cancelled())
      return error_reply(fmt::format("aborted while reading {}", request.display));
    auto n = platform::read_some(fd->get(), chunk);
    if (!n) return error_reply(read_failure_text(request.display, n.error()));
    if (*n == 0) break;
    window.feed(std::string_view(chunk.data(), *n));
  }
  window.finish();

  const std::uint64_t total = window.total();
  if (total == 0) return text_reply("[file is empty]", Json{{"path", request.display}, {"totalLines", 0}});
  if (first > total)
    return error_reply(
        fmt::format("offset {} is beyond the end of {} ({} lines total)", first, request.display, total));
  const std::uint64_t last = window.shown() == 0 ? first : first + window.shown() - 1;
  std::string text = window.text() + read_trailer(window, first, last);
  return text_reply(std::move(text), Json{{"path", request.display},
                                          {"firstLine", first},
                                          {"lastLine", last},
                                          {"totalLines", total}});
}

}  // namespace corvanel::tools::fs
