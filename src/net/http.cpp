/*
 * Implements header lookup, target and query parsing, buffering of request bodies and the building
 * of responses. A body flows from a BodySource through BodyReader, which cuts it into blocks and
 * enforces the length limit, into Request::body, which takes budget through BudgetHold as its
 * buffer grows and keeps the result for later calls. Failures on that path come back as a
 * BodyError, which maps itself to an HTTP status.
 */
#include "net/http.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace corvanel::net {

namespace {

constexpr std::size_t kBodyBlockSize = 64 * 1024;

// A body held in memory.
class MemoryBody : public BodySource {
 public:
  explicit MemoryBody(std::string bytes) : bytes_(std::move(bytes)) {}

  // Copies out the next unread bytes and advances the offset; once all are read, n is 0, which
  // BodyReader::next takes as the end of the body.
  asio::awaitable<std::expected<std::size_t, std::string>> read_some(std::span<char> out) override {
    std::size_t n = std::min(out.size(), bytes_.size() - offset_);
    std::copy_n(bytes_.data() + offset_, n, out.data());
    offset_ += n;
    co_return n;
  }

  std::optional<std::uint64_t> content_length() const override { return bytes_.size(); }

 private:
  std::string bytes_;
  std::size_t offset_ = 0;
};

}  // namespace

std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& [n, v] : fields_)
    if (iequals_ascii(n, name)) return std::string_view(v);
  return std::nullopt;
}

std::vector<std::string_view> Headers::get_all(std::string_view name) const {
  std::vector<std::string_view> values;
  for (const auto& [n, v] : fields_)
    if (iequals_ascii(n, name)) values.emplace_back(v);
  return values;
}

// The old fields go first, while `name` is still intact, since the next step moves from it. A
// replaced field therefore ends up last in the order.
void Headers::set(std::string name, std::string value) {
  remove(name);
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

void Headers::remove(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return iequals_ascii(f.first, name); });
}

int BodyError::status() const {
  switch (kind) {
    case Kind::too_large: return 413;
    case Kind::busy: return 503;
    case Kind::read_failed: break;
  }
  return 400;
}

// Adds `bytes` to the shared count only if the total stays within the cap. The test subtracts from
// the cap rather than adding to the count, so a huge `bytes` cannot wrap around: with a cap of 100
// and 70 in use, 40 is refused because 70 > 60. A failed exchange reloads `current`, and the test
// runs again on the new value. Relaxed order is enough because the counter publishes no other
// data.
bool BodyBudget::take(std::uint64_t bytes) {
  auto current = in_use_.load(std::memory_order_relaxed);
  do {
    if (bytes > cap_ || current > cap_ - bytes) return false;
  } while (!in_use_.compare_exchange_weak(current, current + bytes, std::memory_order_relaxed));
  return true;
}

// A snapshot that reserves nothing: another request may use the room before take is called.
bool BodyBudget::has_room(std::uint64_t bytes) const { return bytes <= cap_ && in_use() <= cap_ - bytes; }

void BodyBudget::give_back(std::uint64_t bytes) { in_use_.fetch_sub(bytes, std::memory_order_relaxed); }

std::uint64_t BodyBudget::in_use() const { return in_use_.load(std::memory_order_relaxed); }

// The source's count drops to zero, so its destructor does not give the same bytes back a second
// time.
Request::BudgetHold::BudgetHold(BudgetHold&& other) noexcept
    : budget_(std::move(other.budget_)), bytes_(std::exchange(other.bytes_, 0)) {}

Request::BudgetHold& Request::BudgetHold::operator=(BudgetHold&& other) noexcept {
  if (this != &other) {
    // What this hold already counts must go back to its own budget before the pointer to that
    // budget is overwritten.
    release();
    budget_ = std::move(other.budget_);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

Request::BudgetHold::~BudgetHold() { release(); }

// Successive takes add up and are given back in one sum, so they must name the same budget.
// Without a budget nothing is recorded and the take succeeds; a refused take leaves the hold as it
// was.
bool Request::BudgetHold::take(const std::shared_ptr<BodyBudget>& budget, std::uint64_t bytes) {
  if (!budget) return true;
  if (!budget->take(bytes)) return false;
  budget_ = budget;
  bytes_ += bytes;
  return true;
}

void Request::BudgetHold::release() {
  if (budget_ && bytes_ > 0) budget_->give_back(bytes_);
  bytes_ = 0;
  budget_.reset();
}

Response BodyError::response() const {
  return Response::text(status(), "Failed to buffer the request body: " + message);
}

Response QueryError::response() const {
  return Response::text(400, "Failed to deserialize query string: " + message);
}

std::shared_ptr<BodyBudget> BodyReader::budget() const { return source_ ? source_->budget() : nullptr; }

// Having no source means a known length of zero, whereas nullopt from a source means the length
// was not announced.
std::optional<std::uint64_t> BodyReader::content_length() const {
  return source_ ? source_->content_length() : std::optional<std::uint64_t>(0);
}

// Returns the next non-empty block; an empty string marks the end, and calls after it keep
// returning empty without touching the source. An announced length over the limit is refused
// before any read, and the running total catches bodies that announce nothing or send more than
// they said. A body of exactly the limit passes.
asio::awaitable<std::expected<std::string, BodyError>> BodyReader::next() {
  auto too_large = [] { return std::unexpected(BodyError{BodyError::Kind::too_large, "length limit exceeded"}); };
  if (finished_ || !source_) {
    finished_ = true;
    co_return std::string{};
  }
  if (auto announced = source_->content_length(); announced && *announced > limit_) co_return too_large();
  // No larger than the rest of an announced body needs (one byte more to see its end).
  std::size_t size = kBodyBlockSize;
  // With 10 bytes announced and none received the block is 11 bytes; after those 10 arrive the
  // next read asks for 1 byte, not 0, so a result of 0 really means the end.
  if (auto announced = source_->content_length(); announced && *announced - received_ < kBodyBlockSize)
    size = static_cast<std::size_t>(*announced - received_) + 1;
  std::string block(size, '\0');
  auto n = co_await source_->read_some(block);
  if (!n) co_return std::unexpected(BodyError{BodyError::Kind::read_failed, n.error()});
  if (*n == 0) {
    finished_ = true;
    co_return std::string{};
  }
  received_ += *n;
  if (received_ > limit_) co_return too_large();
  block.resize(*n);
  co_return block;
}

Request Request::make(std::string method, std::string target, Headers headers, std::string body) {
  Request req;
  req.method = std::move(method);
  req.set_target(std::move(target));
  req.headers = std::move(headers);
  req.set_body_source(std::make_shared<MemoryBody>(std::move(body)));
  return req;
}

// Splits at the first question mark only: "/a?b?c" gives path "/a" and query "b?c", and "?x=1"
// gives path "/". Nothing is percent-decoded here, and `target` keeps the full text.
void Request::set_target(std::string text) {
  target = std::move(text);
  auto q = target.find('?');
  path = target.substr(0, q);
  query = q == std::string::npos ? std::string{} : target.substr(q + 1);
  if (path.empty()) path = "/";
}

// Without a presence to ask, one signal is made on first use and kept, so repeated calls return
// the same one.
base::CancelSignal Request::client_gone() {
  if (presence_) return presence_->gone();
  if (!never_gone_) never_gone_.emplace();
  return *never_gone_;
}

// The limit belongs to the reader being replaced, so it is carried over; otherwise a limit set
// before the source would be lost.
void Request::set_body_source(std::shared_ptr<BodySource> source) {
  auto limit = reader_.limit();
  reader_ = BodyReader(std::move(source));
  reader_.set_limit(limit);
}

// An absent parameter and one with an empty value both give an empty view.
std::string_view Request::param(std::string_view name) const {
  for (const auto& [n, v] : params)
    if (n == name) return v;
  return {};
}

std::vector<std::pair<std::string, std::string>> Request::query_pairs() const { return parse_form_urlencoded(query); }

// Walks all pairs even after a match, because a repeat is an error: "a=1&a=2" fails for `a`, while
// a missing name gives nullopt.
std::expected<std::optional<std::string>, QueryError> Request::query_value(std::string_view name) const {
  std::optional<std::string> value;
  for (auto& [n, v] : query_pairs()) {
    if (n != name) continue;
    if (value) return std::unexpected(QueryError{"duplicate field `" + std::string(name) + "`"});
    value = std::move(v);
  }
  return value;
}

// The first successful call drains the reader into `body_`; later calls return a view of the same
// string, which the request owns, so the view must not outlive it.
asio::awaitable<std::expected<std::string_view, BodyError>> Request::body() {
  if (!body_) {
    auto budget = reader_.budget();
    auto busy = [] { return std::unexpected(BodyError{BodyError::Kind::busy, "the server is busy"}); };
    // A body that cannot fit beside what the server holds now is refused without being
    // received. One that may fit is counted only as its bytes arrive: clients that announce
    // large bodies and send them slowly must not hold the budget that others need.
    auto announced = reader_.content_length();
    // An announced length over the limit skips this test on purpose of the order: the reader then
    // answers too_large (413) instead of busy (503).
    if (budget && announced && *announced <= reader_.limit() && !budget->has_room(*announced)) co_return busy();
    std::string whole;
    for (;;) {
      auto block = co_await reader_.next();
      if (!block) co_return std::unexpected(block.error());
      if (block->empty()) break;
      if (!make_body_room(whole, whole.size() + block->size(), announced, budget)) co_return busy();
      whole += *block;
    }
    body_ = std::move(whole);
  }
  co_return std::string_view(*body_);
}

// The capacity doubles, but never past the limit or an announced length that holds
// `needed`; the new buffer is reserved on an empty string, whose capacity is then what was
// asked, so that the count is the memory held.
bool Request::make_body_room(std::string& whole, std::size_t needed, std::optional<std::uint64_t> announced,
                             const std::shared_ptr<BodyBudget>& budget) {
  // Say 100000 bytes are announced under a larger limit and the first block brings 65536: the
  // target is 65536. At the second block 100000 are needed, doubling would give 131072, and the
  // announced length cuts that to 100000. Both caps stay at or above `needed`, so the block about
  // to be appended fits.
  if (needed <= whole.capacity()) return true;
  std::uint64_t target = std::max<std::uint64_t>(needed, 2 * std::uint64_t{whole.capacity()});
  if (announced && *announced >= needed) target = std::min(target, *announced);
  target = std::min(target, std::max<std::uint64_t>(needed, reader_.limit()));
  // Only the growth over what is already held is taken, 34464 in that example, and it is taken
  // before the memory is allocated.
  if (budget && target > held_.bytes() && !held_.take(budget, target - held_.bytes())) return false;
  std::string grown;
  grown.reserve(static_cast<std::size_t>(target));
  grown.append(whole);
  whole.swap(grown);
  return true;
}

// Can lower the limit but not raise it, and the lower limit stays on the reader. Once the body is
// buffered, `at_most` has no effect.
asio::awaitable<std::expected<std::string_view, BodyError>> Request::body(std::uint64_t at_most) {
  if (!body_ && at_most < reader_.limit()) reader_.set_limit(at_most);
  co_return co_await body();
}

OpenFile::~OpenFile() {
  if (fd >= 0) ::close(fd);
}

Response Response::text(int status, std::string body) {
  return bytes(status, std::move(body), "text/plain; charset=utf-8");
}

Response Response::bytes(int status, std::string body, std::string content_type) {
  Response res(status);
  res.headers.set("Content-Type", std::move(content_type));
  res.body = std::move(body);
  return res;
}

Response Response::json(int status, const Json& value) {
  // Invalid UTF-8 in a string is replaced with U+FFFD; the default handler would throw instead.
  return bytes(status, value.dump(-1, ' ', false, Json::error_handler_t::replace), "application/json");
}

std::expected<Response, std::error_code> Response::file(int status, const std::filesystem::path& path,
                                                        std::string content_type, bool follow_links) {
  // O_NOFOLLOW makes the open fail if the last path component is a symbolic link; links in the
  // directories before it are still followed.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (follow_links ? 0 : O_NOFOLLOW));
  if (fd < 0) return std::unexpected(std::error_code(errno, std::system_category()));
  // The descriptor gets its owner before the checks below, so each early return closes it. Type
  // and size are then read from the descriptor rather than the path, and so describe the file that
  // was opened even if the path is replaced meanwhile.
  auto file = std::make_shared<OpenFile>(fd, 0);
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::unexpected(std::error_code(errno, std::system_category()));
  if (!S_ISREG(info.st_mode)) {
    auto why = S_ISDIR(info.st_mode) ? std::errc::is_a_directory : std::errc::invalid_argument;
    return std::unexpected(std::make_error_code(why));
  }
  file->size = static_cast<std::uint64_t>(info.st_size);
  Response res(status);
  res.headers.set("Content-Type", std::move(content_type));
  res.body = std::move(file);
  return res;
}

Response Response::streamed(int status, StreamedBody body, std::string content_type) {
  Response res(status);
  res.headers.set("Content-Type", std::move(content_type));
  res.body = std::move(body);
  return res;
}

Response Response::event_stream(SseProducer producer, std::chrono::milliseconds keep_alive) {
  Response res(200);
  res.headers.set("Content-Type", "text/event-stream");
  res.headers.set("Cache-Control", "no-cache");
  res.body = EventStream{std::move(producer), keep_alive, {}};
  return res;
}

// Signals add up, and a response whose body is not an event stream ignores the call.
void Response::end_stream_on(base::CancelSignal signal) {
  if (auto* stream = std::get_if<EventStream>(&body)) stream->end_signals.push_back(std::move(signal));
}

// Gives text only for a body held in memory; file and streamed bodies yield an empty view. The
// view points into this response.
std::string_view Response::body_text() const {
  if (auto* text = std::get_if<std::string>(&body)) return *text;
  return {};
}

}  // namespace corvanel::net
