#pragma once
// The HTTP server kit's request and response, without Beast.
//
// A handler is a coroutine `Handler` that takes a `Request` (method, target, path and its
// decoded parameters, query pairs, case-insensitive headers, peer address, a slot for the
// caller's identity, and the body, read whole or as a stream) and answers a `Response`
// (status, headers, and a body of bytes, an open file or a server-sent event stream).
// A `Layer` wraps a handler in another one (authentication, origin policy, ...).
#include "base/async/cancel.h"
#include "base/json.h"
#include "net/http_text.h"
#include "net/sse.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <any>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

namespace corvanel::net {

namespace asio = boost::asio;

// Bodies read whole are refused beyond this many bytes unless the route sets its own limit.
inline constexpr std::uint64_t kDefaultBodyLimit = 2'097'152;

// Header fields in arrival order; names compare without regard to ASCII case.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first field of that name.
  std::optional<std::string_view> get(std::string_view name) const;
  std::vector<std::string_view> get_all(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name).has_value(); }
  // Replaces every field of that name by one.
  void set(std::string name, std::string value);
  void add(std::string name, std::string value);
  void remove(std::string_view name);

  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }
  std::size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

class Response;

// Why a body could not be read: more bytes than the limit (413), the connection failed
// (400), or the server holds too many body bytes in memory already (503).
struct BodyError {
  enum class Kind { too_large, read_failed, busy };
  Kind kind;
  std::string message;  // "length limit exceeded", "the server is busy" or the cause

  int status() const;
  // Plain text: "Failed to buffer the request body: " and the message.
  Response response() const;
};

// The request-body bytes a server holds in memory at once (bodies read whole), under a cap
// shared by all its connections. Thread-safe.
class BodyBudget {
 public:
  explicit BodyBudget(std::uint64_t cap) : cap_(cap) {}
  // Counts `bytes` in; false, counting nothing, when that would pass the cap.
  bool take(std::uint64_t bytes);
  // Whether `bytes` more would fit now (counting nothing).
  bool has_room(std::uint64_t bytes) const;
  void give_back(std::uint64_t bytes);
  std::uint64_t in_use() const;
  std::uint64_t cap() const { return cap_; }

 private:
  const std::uint64_t cap_;
  std::atomic<std::uint64_t> in_use_{0};
};

// Where body bytes come from: the connection, or memory for requests made in-process.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Reads some bytes into `out`; 0 at the end of the body.
  virtual asio::awaitable<std::expected<std::size_t, std::string>> read_some(std::span<char> out) = 0;
  // The announced length, when the client announced one.
  virtual std::optional<std::uint64_t> content_length() const = 0;
  // The budget that bodies read whole from this source count against; none in-process.
  virtual std::shared_ptr<BodyBudget> budget() const { return nullptr; }
};

// The request body as a stream of blocks, under a byte limit.
class BodyReader {
 public:
  BodyReader() = default;
  explicit BodyReader(std::shared_ptr<BodySource> source) : source_(std::move(source)) {}

  // The next block (at most 64 KiB); an empty block once the body has ended. Fails with
  // `too_large` as soon as the announced length or the bytes received pass the limit.
  asio::awaitable<std::expected<std::string, BodyError>> next();

  std::uint64_t limit() const { return limit_; }
  void set_limit(std::uint64_t bytes) { limit_ = bytes; }
  std::optional<std::uint64_t> content_length() const;
  bool finished() const { return finished_; }
  std::shared_ptr<BodyBudget> budget() const;

 private:
  std::shared_ptr<BodySource> source_;
  std::uint64_t limit_ = kDefaultBodyLimit;
  std::uint64_t received_ = 0;
  bool finished_ = false;
};

// Whether the client of a request is still there; the server sets one per request.
class ClientPresence {
 public:
  virtual ~ClientPresence() = default;
  // See Request::client_gone.
  virtual base::CancelSignal gone() = 0;
};

// A query member given twice: "duplicate field `name`".
struct QueryError {
  std::string message;
  // 400, plain text: "Failed to deserialize query string: " and the message.
  Response response() const;
};

class Request {
 public:
  Request() = default;
  Request(Request&&) = default;
  Request& operator=(Request&&) = default;

  // A request whose whole body is in memory, for calling handlers in-process.
  static Request make(std::string method, std::string target, Headers headers = {}, std::string body = {});

  std::string method;  // as sent, such as "GET"
  std::string target;  // path and query, still percent-encoded
  std::string path;    // the target before '?', "/" when empty, still percent-encoded
  std::string query;   // the target after the first '?', still encoded
  Headers headers;
  // Decoded `{name}` segments of the matched route, in pattern order (set by the router).
  std::vector<std::pair<std::string, std::string>> params;
  // The connection's peer; absent for requests made in-process.
  std::optional<asio::ip::tcp::endpoint> peer;
  // Who is calling, set by an authentication layer for the handlers behind it
  // (`std::any_cast<const Caller>(&req.caller)`).
  std::any caller;

  // The parameter of that name, empty when the route has none.
  std::string_view param(std::string_view name) const;
  // The query as form-encoded pairs in order.
  std::vector<std::pair<std::string, std::string>> query_pairs() const;
  // The one value of a query member: absent when not given, refused when given twice.
  std::expected<std::optional<std::string>, QueryError> query_value(std::string_view name) const;

  // The whole body, read once under the body limit and kept. The memory that holds it
  // counts against the server's body budget, as its bytes arrive, until the request ends; a
  // body announced longer than the room left in the budget is refused before it is read.
  asio::awaitable<std::expected<std::string_view, BodyError>> body();
  // The same under `at_most` bytes when that is below the route's limit: for a handler that
  // can use only a small body. Beyond it nothing more is read (`too_large`); the server then
  // closes the connection after the response instead of reading the rest.
  asio::awaitable<std::expected<std::string_view, BodyError>> body(std::uint64_t at_most);
  // The body as a stream, for uploads. Do not mix with `body()`.
  BodyReader& body_reader() { return reader_; }
  void set_body_limit(std::uint64_t bytes) { reader_.set_limit(bytes); }

  // A signal that fires when the client goes while the handler still works on the request:
  // its connection is reset or fails. A FIN is not its going: a client that half-closes after
  // its request still reads the answer (one that closed its socket sends the same FIN, and
  // shows only by the reset its socket answers the first write with, after the handler). For
  // work that nobody waits for once the client has gone (the answer would be dropped). The
  // watch starts with the first call, and only once the body has been read to its end (before
  // that, a client that goes shows in the body's reads); later calls give the same signal. It
  // never fires for requests made in-process, nor, since the connection cannot look past them,
  // once the client has sent more bytes (a pipelined request, a TLS close notice).
  base::CancelSignal client_gone();
  void set_client_presence(std::shared_ptr<ClientPresence> presence) { presence_ = std::move(presence); }

  // Sets `target` and the `path` and `query` taken from it.
  void set_target(std::string target);
  // Where the body comes from (the server sets the connection); the limit is kept.
  void set_body_source(std::shared_ptr<BodySource> source);

 private:
  // Bytes counted against a body budget, given back when the request ends.
  class BudgetHold {
   public:
    BudgetHold() = default;
    BudgetHold(BudgetHold&& other) noexcept;
    BudgetHold& operator=(BudgetHold&& other) noexcept;
    ~BudgetHold();
    bool take(const std::shared_ptr<BodyBudget>& budget, std::uint64_t bytes);
    void release();
    std::uint64_t bytes() const { return bytes_; }

   private:
    std::shared_ptr<BodyBudget> budget_;
    std::uint64_t bytes_ = 0;
  };

  // Grows `whole` to hold `needed` bytes, counting the memory it takes against `budget`;
  // false when the budget has no room for it.
  bool make_body_room(std::string& whole, std::size_t needed, std::optional<std::uint64_t> announced,
                      const std::shared_ptr<BodyBudget>& budget);

  BodyReader reader_;
  std::optional<std::string> body_;
  BudgetHold held_;
  std::shared_ptr<ClientPresence> presence_;
  std::optional<base::CancelSignal> never_gone_;
};

// An opened file to send as a body; the descriptor is closed when the last holder goes.
struct OpenFile {
  explicit OpenFile(int fd, std::uint64_t size) : fd(fd), size(size) {}
  ~OpenFile();
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  // Hands the descriptor over (the server's file writer closes it); -1 afterwards.
  int release() { return std::exchange(fd, -1); }
  int fd;
  std::uint64_t size;
};

// A body of known length made while it is sent, block by block (a download read from files).
class BodyProducer {
 public:
  virtual ~BodyProducer() = default;
  // The next block, valid until the next call; an empty block once the body is complete.
  // None ends the response unfinished: the connection closes before the announced length is
  // reached, so that no client takes a cut body for a whole one. So does a body that comes
  // out shorter or longer than announced.
  virtual asio::awaitable<std::optional<std::string_view>> next() = 0;
};

struct StreamedBody {
  std::uint64_t size = 0;
  std::shared_ptr<BodyProducer> producer;
};

// The body of a server-sent event stream (see sse.h).
struct EventStream {
  SseProducer producer;
  std::chrono::milliseconds keep_alive;
  std::vector<base::CancelSignal> end_signals;
};

class Response {
 public:
  using Body = std::variant<std::string, std::shared_ptr<OpenFile>, EventStream, StreamedBody>;

  Response() = default;
  explicit Response(int status) : status(status) {}

  // Plain text with "text/plain; charset=utf-8".
  static Response text(int status, std::string body);
  static Response bytes(int status, std::string body, std::string content_type);
  // Compact JSON with "application/json"; invalid UTF-8 in texts is replaced.
  static Response json(int status, const Json& value);
  // The file's bytes; fails when it cannot be opened as a regular file. With `follow_links`
  // false, a link in the last component is not followed (too_many_symbolic_link_levels).
  static std::expected<Response, std::error_code> file(int status, const std::filesystem::path& path,
                                                       std::string content_type, bool follow_links = true);
  // `size` bytes from the producer, sent as they come.
  static Response streamed(int status, StreamedBody body, std::string content_type);
  // 200, "text/event-stream", "Cache-Control: no-cache"; the producer's events, with a
  // keep-alive comment after `keep_alive` without any write.
  static Response event_stream(SseProducer producer,
                               std::chrono::milliseconds keep_alive = std::chrono::seconds(25));

  int status = 200;
  Headers headers;
  Body body;

  bool is_event_stream() const { return std::holds_alternative<EventStream>(body); }
  // Ends an event stream when `signal` fires (at once when it already has); other bodies
  // are left alone.
  void end_stream_on(base::CancelSignal signal);
  // The bytes of a byte body; empty for file, streamed and event-stream bodies.
  std::string_view body_text() const;
};

using Handler = std::function<asio::awaitable<Response>(Request&)>;
using Layer = std::function<Handler(Handler)>;

}  // namespace corvanel::net
