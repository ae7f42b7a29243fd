/*
 * Splits a multipart/form-data body into parts and blocks while holding only a small window of it
 * in `buffer_`. `open` takes the boundary from Content-Type; from then on `state_` decides what
 * the front of the buffer means: preamble, a part's headers, a part's body, or done. `next_part`
 * drains an unfinished body through `read_block`, passes the delimiter and parses the head, and
 * `read_block` hands out bytes until it meets the next delimiter. Both get their input through
 * `fill`, so running out of body before the closing boundary is an error in either.
 */
#include "net/multipart.h"

#include <algorithm>

namespace corvanel::net {

namespace {

constexpr std::size_t kPartBlockSize = 64 * 1024;
constexpr std::size_t kMaxPartHead = 16 * 1024;
constexpr std::size_t kMaxBoundary = 70;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

MultipartError malformed(std::string message) { return MultipartError{400, std::move(message)}; }

MultipartError from_body_error(const BodyError& e) { return MultipartError{e.status(), e.message}; }

// Used on parameter names alone: `Boundary=AbC` is found as `boundary`, while its value keeps its
// case.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The parameters after the first ';' of a header value, such as `name="a"; filename="b"`.
// Quoted values may escape characters with a backslash.
std::vector<std::pair<std::string, std::string>> header_params(std::string_view value) {
  std::vector<std::pair<std::string, std::string>> params;
  auto semi = value.find(';');
  if (semi == std::string_view::npos) return params;
  std::size_t i = semi + 1;
  while (i < value.size()) {
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t' || value[i] == ';')) ++i;
    std::size_t name_start = i;
    while (i < value.size() && value[i] != '=' && value[i] != ';') ++i;
    std::string name = lower(trim(value.substr(name_start, i - name_start)));
    std::string val;
    if (i < value.size() && value[i] == '=') {
      ++i;
      while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
      if (i < value.size() && value[i] == '"') {
        for (++i; i < value.size() && value[i] != '"'; ++i) {
          // An escaped quote is content and does not end the value: `"a\"b"` yields a"b.
          if (value[i] == '\\' && i + 1 < value.size()) ++i;
          val += value[i];
        }
        // Without a closing quote this leaves `i` one past the end, so every later use of `i` has
        // to stay behind an `i < value.size()` check.
        ++i;  // closing quote
        while (i < value.size() && value[i] != ';') ++i;
      } else {
        std::size_t start = i;
        while (i < value.size() && value[i] != ';') ++i;
        val = std::string(trim(value.substr(start, i - start)));
      }
    }
    if (!name.empty()) params.emplace_back(std::move(name), std::move(val));
  }
  return params;
}

// Takes the header lines without the empty line that ends them, so the last line has no CRLF. A
// line with no colon or an empty name fails the whole part; an empty head gives a part with no
// headers. The result owns copies of its text, which lets the caller erase the buffer afterwards.
std::expected<MultipartPart, MultipartError> parse_part_head(std::string_view head) {
  MultipartPart part;
  while (!head.empty()) {
    auto eol = head.find("\r\n");
    auto line = head.substr(0, eol);
    head = eol == std::string_view::npos ? std::string_view{} : head.substr(eol + 2);
    auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::unexpected(malformed("malformed header line in a multipart part"));
    part.headers.add(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
  }
  if (auto disposition = part.headers.get("Content-Disposition")) {
    for (auto& [name, value] : header_params(*disposition)) {
      // The first occurrence wins; a repeated `name` or `filename` is ignored.
      if (name == "name" && !part.name) part.name = std::move(value);
      else if (name == "filename" && !part.filename) part.filename = std::move(value);
    }
  }
  if (auto type = part.headers.get("Content-Type")) part.content_type = std::string(*type);
  return part;
}

}  // namespace

Response MultipartError::response() const { return Response::text(status, message); }

// The buffer starts with a CRLF the body never sent, because the delimiter includes the CRLF
// before the boundary. A body opening with `--X` thus matches `\r\n--X` like every later boundary.
MultipartReader::MultipartReader(BodyReader& body, std::string boundary)
    : body_(&body), delimiter_("\r\n--" + std::move(boundary)), buffer_("\r\n") {}

std::expected<MultipartReader, MultipartError> MultipartReader::open(Request& req) {
  auto invalid = std::unexpected(malformed("Invalid `boundary` for `multipart/form-data` request"));
  auto content_type = req.headers.get("Content-Type");
  if (!content_type) return invalid;
  auto media = trim(content_type->substr(0, content_type->find(';')));
  if (!iequals_ascii(media, "multipart/form-data")) return invalid;
  for (auto& [name, value] : header_params(*content_type)) {
    if (name != "boundary") continue;
    if (value.empty() || value.size() > kMaxBoundary) return invalid;
    return MultipartReader(req.body_reader(), std::move(value));
  }
  return invalid;
}

asio::awaitable<std::expected<bool, MultipartError>> MultipartReader::fill() {
  auto block = co_await body_->next();
  if (!block) co_return std::unexpected(from_body_error(block.error()));
  if (block->empty()) co_return false;
  // Most blocks of a large part arrive while nothing is waiting: taken over, not copied.
  if (buffer_.empty()) {
    buffer_ = std::move(*block);
  } else {
    buffer_ += *block;
  }
  co_return true;
}

asio::awaitable<std::expected<std::optional<MultipartPart>, MultipartError>> MultipartReader::next_part() {
  auto ended_early = [] { return std::unexpected(malformed("the multipart body ended before its closing boundary")); };
  // Unread blocks of the current part are dropped here; `read_block` moves the state to `headers`
  // at the delimiter, which ends the loop.
  while (state_ == State::body) {
    auto block = co_await read_block();
    if (!block) co_return std::unexpected(block.error());
  }
  while (state_ == State::preamble) {
    auto at = buffer_.find(delimiter_);
    if (at != std::string::npos) {
      buffer_.erase(0, at + delimiter_.size());
      state_ = State::headers;
      break;
    }
    // Drops the preamble but keeps one byte less than a delimiter, since a delimiter may be split
    // between two blocks. With the 5-byte `\r\n--X` and 12 buffered bytes, 8 go and 4 stay.
    if (buffer_.size() >= delimiter_.size()) buffer_.erase(0, buffer_.size() - delimiter_.size() + 1);
    auto more = co_await fill();
    if (!more) co_return std::unexpected(more.error());
    if (!*more) co_return ended_early();
  }
  // `done` is never left, so further calls keep answering that there are no more parts.
  if (state_ == State::done) co_return std::nullopt;

  // After a delimiter: "--" closes the body; otherwise optional padding, CRLF, the part's
  // header lines and an empty line. Each answer is decided on the bytes alone, never on how they
  // arrived: only the first kMaxPartHead + 4 bytes are looked at (a head must end within them),
  // and the padding is checked as soon as two bytes show that it is not "--".
  for (;;) {
    // Taken anew on each pass, because `fill` may replace or reallocate the buffer under the view.
    std::string_view seen = std::string_view(buffer_).substr(0, kMaxPartHead + 4);
    if (seen.size() >= 2) {
      if (seen.starts_with("--")) {
        state_ = State::done;
        co_return std::nullopt;
      }
      auto line_end = seen.find("\r\n");
      std::string_view padding = seen.substr(0, line_end);
      // A last CR may be half of a CRLF still to come, so it is not judged as padding yet.
      if (line_end == std::string_view::npos && padding.ends_with('\r')) padding.remove_suffix(1);
      if (!trim(padding).empty()) co_return std::unexpected(malformed("unexpected bytes after a multipart boundary"));
      if (line_end != std::string_view::npos) {
        auto head_end = seen.find("\r\n\r\n", line_end);
        if (head_end != std::string_view::npos) {
          // The empty line may be the one that ends the boundary line: a part without headers.
          std::string_view head = head_end == line_end ? std::string_view() : seen.substr(line_end + 2, head_end - line_end - 2);
          auto part = parse_part_head(head);
          if (!part) co_return std::unexpected(part.error());
          buffer_.erase(0, head_end + 4);
          state_ = State::body;
          co_return std::move(*part);
        }
      }
      if (seen.size() == kMaxPartHead + 4) co_return std::unexpected(malformed("the header of a multipart part is too large"));
    }
    auto more = co_await fill();
    if (!more) co_return std::unexpected(more.error());
    if (!*more) co_return ended_early();
  }
}

// An empty string means the end of the part, so a block with content must never be empty: the loop
// reads on until at least one byte is certain. Outside a part's body it answers empty at once,
// without reading.
asio::awaitable<std::expected<std::string, MultipartError>> MultipartReader::read_block() {
  if (state_ != State::body) co_return std::string{};
  for (;;) {
    auto at = buffer_.find(delimiter_);
    if (at == 0) {
      buffer_.erase(0, delimiter_.size());
      state_ = State::headers;
      co_return std::string{};
    }
    // Bytes that cannot be the start of a delimiter belong to the part.
    std::size_t safe = at != std::string::npos ? at
                       : buffer_.size() >= delimiter_.size() ? buffer_.size() - delimiter_.size() + 1
                                                             : 0;
    if (safe > 0) {
      std::size_t n = std::min(safe, kPartBlockSize);
      // Handing the buffer itself over and keeping only its short tail saves copying the block.
      if (buffer_.size() - n < n) {
        std::string block = std::move(buffer_);
        // The tail has to be copied before `resize` cuts it off. With 65,536 bytes buffered, a
        // 5-byte delimiter and no match, `n` is 65,532 and just 4 bytes are copied back.
        buffer_.assign(block, n);
        block.resize(n);
        co_return block;
      }
      // Here the remainder is at least as long as the block, so the block is the cheaper one to
      // copy: of 200,000 buffered bytes, 65,536 go out and 134,464 stay.
      std::string block = buffer_.substr(0, n);
      buffer_.erase(0, n);
      co_return block;
    }
    auto more = co_await fill();
    if (!more) co_return std::unexpected(more.error());
    if (!*more) co_return std::unexpected(malformed("the multipart body ended before its closing boundary"));
  }
}

}  // namespace corvanel::net
