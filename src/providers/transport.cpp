#include "providers/transport.h"

#include "base/async/runtime.h"
#include "base/async/timeout.h"
#include "base/json_read.h"
#include "base/log.h"
#include "base/unicode.h"

#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <cctype>

namespace corvanel::providers {

namespace asio = boost::asio;
using engine::EngineError;
using engine::EngineErrorKind;

std::expected<net::HttpClient, EngineError> new_provider_http_client(asio::any_io_executor executor) {
  net::ClientOptions options;
  options.user_agent = std::string(kProviderUserAgent);
  options.connect_timeout = std::chrono::seconds(30);
  auto client = net::HttpClient::create(std::move(executor), std::move(options));
  if (!client) return std::unexpected(EngineError{"HTTP client setup failed: " + client.error().text(), EngineErrorKind::other});
  return std::move(*client);
}

std::expected<net::HttpClient, EngineError> provider_http_client(asio::any_io_executor executor,
                                                                 const net::HttpClient* shared) {
  if (shared != nullptr) return *shared;
  return new_provider_http_client(std::move(executor));
}

std::string transport_error_text(const net::ClientError& error, TransportPhase phase) {
  using K = net::ClientErrorKind;
  switch (error.kind) {
    case K::resolve:
    case K::connect:
    case K::tls:
      return "could not connect to the server";
    case K::timeout:
      return "the connection timed out";
    default:
      break;
  }
  std::string description;
  switch (error.kind) {
    case K::invalid_request: description = "builder error"; break;
    case K::too_many_redirects:
    case K::redirect_refused: description = "error following redirect"; break;
    case K::protocol: description = "error decoding response body"; break;
    default:
      description = phase == TransportPhase::sending ? "error sending request" : "request or response body error";
      break;
  }
  // The client's message names the origin; only its lower-level cause goes along.
  if (!error.cause.empty()) description += " (" + error.cause + ")";
  return description;
}

std::string sanitize_log_token(std::string_view text, std::size_t limit) {
  std::string out;
  for (char c : text) {
    if (out.size() >= limit) break;
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x80 && (std::isalnum(u) != 0 || c == '-' || c == '.' || c == '_')) out.push_back(c);
  }
  return out;
}

bool is_credential_header(std::string_view name) {
  static constexpr std::string_view kNames[] = {"authorization", "proxy-authorization", "x-api-key", "api-key",
                                                "cookie",        "set-cookie",          "x-goog-api-key"};
  std::string lower;
  for (char c : name) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  for (auto known : kNames) {
    if (lower == known) return true;
  }
  return false;
}

std::string describe_request(const net::ClientRequest& request) {
  std::string out = request.method + " " + request.url + " [";
  bool first = true;
  for (const auto& field : request.headers.fields()) {
    if (!first) out += ", ";
    first = false;
    out += field.name + ": " + (is_credential_header(field.name) ? std::string("[redacted]") : field.value);
  }
  return out + "]";
}

namespace {

struct ErrorBodyRead {
  std::string text;
  bool timed_out = false;  // the stall time-out ended it
};

// The body's reads carry the send's stall time-out.
asio::awaitable<ErrorBodyRead> read_error_body_until_idle(net::ClientBody& body, std::size_t max_bytes) {
  ErrorBodyRead out;
  std::string buffer;
  while (buffer.size() < max_bytes) {
    auto piece = co_await body.read_some();
    if (!piece) {
      out.timed_out = piece.error().kind == net::ClientErrorKind::timeout;
      break;
    }
    if (!*piece) break;
    buffer.append(**piece, 0, std::min((*piece)->size(), max_bytes - buffer.size()));
  }
  out.text = base::repair_utf8(buffer);
  co_return out;
}

}  // namespace

asio::awaitable<std::string> read_error_body(net::ClientBody& body, std::size_t max_bytes) {
  ErrorBodyRead read = co_await read_error_body_until_idle(body, max_bytes);
  co_return std::move(read.text);
}

asio::awaitable<std::expected<net::ClientResponse, SendFailure>> send_streaming_request(const net::HttpClient& client,
                                                                                       net::ClientRequest request,
                                                                                       base::CancelSignal cancel,
                                                                                       const StreamSettings& settings) {
  log::debug("corvanel_providers::transport", "provider request {}", describe_request(request));
  if (cancel.is_cancelled()) co_return std::unexpected(SendFailure{engine::aborted_request_error()});
  net::SendOptions options;
  options.cancel = cancel;
  // The idle time-out, for the head and for every read of the body.
  options.stall_timeout = settings.idle_timeout;
  options.stall_clock = settings.clock;
  auto response = co_await client.send(std::move(request), std::move(options));
  if (!response) {
    if (response.error().kind == net::ClientErrorKind::cancelled || cancel.is_cancelled()) {
      co_return std::unexpected(SendFailure{engine::aborted_request_error()});
    }
    co_return std::unexpected(SendFailure{EngineError{
        "request failed: " + transport_error_text(response.error(), TransportPhase::sending), EngineErrorKind::other}});
  }
  if (response->status >= 200 && response->status <= 299) co_return std::move(*response);
  ErrorBodyRead body = co_await read_error_body_until_idle(response->body, kErrorBodyMax);
  // A stalled error body is no cancellation: the status with what was read is the answer.
  if (!body.timed_out && cancel.is_cancelled()) co_return std::unexpected(SendFailure{engine::aborted_request_error()});
  co_return std::unexpected(SendFailure{StatusFailure{response->status, std::move(body.text)}});
}

SseEventStream::SseEventStream(net::ClientBody body, base::CancelSignal cancel, const StreamSettings& settings)
    : body_(std::move(body)),
      cancel_(std::move(cancel)),
      settings_(settings),
      reader_(settings.max_line_bytes, settings.max_event_bytes) {}

asio::awaitable<std::expected<std::optional<SseFrame>, EngineError>> SseEventStream::next() {
  for (;;) {
    if (next_frame_ < frame_count_) co_return std::optional<SseFrame>(frames_[next_frame_++]);
    frame_count_ = 0;
    next_frame_ = 0;
    if (ended_) co_return std::optional<SseFrame>();
    if (cancel_.is_cancelled()) co_return std::unexpected(engine::aborted_request_error());

    // The read carries the send's stall time-out: a stall is a timeout error, worded by
    // transport_error_text as "the connection timed out".
    auto piece = co_await body_.read_some();
    if (cancel_.is_cancelled()) co_return std::unexpected(engine::aborted_request_error());
    if (!piece) {
      if (piece.error().kind == net::ClientErrorKind::cancelled) co_return std::unexpected(engine::aborted_request_error());
      co_return std::unexpected(EngineError{
          "connection lost mid-stream: " + transport_error_text(piece.error(), TransportPhase::streaming),
          EngineErrorKind::other});
    }
    if (!*piece) {
      ended_ = true;
      continue;
    }
    frame_count_ = reader_.feed_into(**piece, frames_);
    if (reader_.overflowed()) {
      co_return std::unexpected(EngineError{"the stream sent a line or event over the 16 MiB limit", EngineErrorKind::other});
    }
  }
}

asio::awaitable<void> SseEventStream::finish_body() {
  constexpr std::size_t kLeftBytes = 64 * 1024;
  constexpr auto kLeftWait = std::chrono::seconds(1);
  std::size_t read = 0;
  while (!ended_ && !cancel_.is_cancelled()) {
    auto piece = co_await base::with_timeout(body_.read_some(), kLeftWait);
    if (!piece || !*piece) co_return;  // dropping the body ends the connection
    if (!**piece) {
      ended_ = true;
      co_return;
    }
    read += (**piece)->size();
    if (read > kLeftBytes) co_return;
  }
}

asio::awaitable<bool> send_engine_event(const CallEvents& events, engine::EngineEvent event) {
  events.secrets.apply(event);
  auto sent = co_await events.sender.send(std::move(event));
  co_return sent.has_value();
}

std::string join_base_url(std::string_view base, std::string_view path) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string url(base);
  url += path;
  return url;
}

std::expected<Json, EngineError> parse_frame_json(std::string_view data) {
  // A number no double holds is valid JSON: a frame's numbers are counts and indexes, and
  // such a one is unknown (null), not a broken stream. Half a surrogate pair in a delta's
  // escapes is one character that cannot be: U+FFFD, as for bytes that cannot be UTF-8, and
  // the rest of the reply stands.
  if (auto value = base::parse_json(data, base::UnheldNumbers::as_null, base::LoneSurrogates::as_replacement))
    return std::move(*value);
  return std::unexpected(EngineError{"the stream sent malformed data (not JSON)", EngineErrorKind::other});
}

std::optional<Json> parse_json_value(std::string_view text) {
  auto value = base::parse_json(text);
  if (!value) return std::nullopt;
  return std::move(*value);
}

std::optional<Json> parse_error_body(std::string_view text) {
  auto value = base::parse_json(text, base::UnheldNumbers::as_null, base::LoneSurrogates::as_replacement);
  if (!value) return std::nullopt;
  return std::move(*value);
}

}  // namespace corvanel::providers
