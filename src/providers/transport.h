#pragma once
// What the three HTTP engines share on the way to their providers: the client settings,
// the texts of transport failures, the streaming send (raced against the call's
// cancellation, with the error body of a refused request read under a cap) and the event
// stream of a response body (every read raced against cancellation and an idle time-out).
#include "base/async/cancel.h"
#include "base/async/channel.h"
#include "base/async/clock.h"
#include "engine/engine.h"
#include "net/client.h"
#include "providers/secret_mask.h"
#include "providers/sse_reader.h"
#include "providers/stream_settings.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <deque>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace corvanel::providers {

inline constexpr std::string_view kProviderUserAgent = "corvanel/0.1.0";
inline constexpr std::size_t kErrorBodyMax = 64 * 1024;

// User-Agent corvanel/0.1.0, 30 s to connect, no total time-out, no redirects followed.
// Failure: "HTTP client setup failed: " and the client's text, kind other.
std::expected<net::HttpClient, engine::EngineError> new_provider_http_client(boost::asio::any_io_executor executor);
// `shared` when given (a copy shares its connections), else a new provider client.
std::expected<net::HttpClient, engine::EngineError> provider_http_client(boost::asio::any_io_executor executor,
                                                                         const net::HttpClient* shared);

enum class TransportPhase { sending, streaming };
// "could not connect to the server", "the connection timed out", or the failure's
// description with its cause; never the request's address.
std::string transport_error_text(const net::ClientError& error, TransportPhase phase);

// The ASCII letters, digits, "-", "." and "_" of `text`, at most `limit` of them.
std::string sanitize_log_token(std::string_view text, std::size_t limit);

// Whether a header carries a credential (authorization, x-api-key, cookies, ...).
bool is_credential_header(std::string_view name);
// "POST <url> [name: value, ...]" with every credential header's value shown as "[redacted]".
std::string describe_request(const net::ClientRequest& request);

struct StatusFailure {
  int status = 0;
  std::string body;  // at most 64 KiB, invalid UTF-8 replaced
};
// Aborted and transport failures are already their EngineError.
using SendFailure = std::variant<engine::EngineError, StatusFailure>;

// The client's stall time-out is the settings' idle time-out, for the response head and for
// every read of the body: a provider that sends no byte for that long before its head is
// dropped ("request failed: the connection timed out"); one that stalls inside an error body
// is dropped, and its status is answered with the body read so far.
boost::asio::awaitable<std::expected<net::ClientResponse, SendFailure>> send_streaming_request(
    const net::HttpClient& client, net::ClientRequest request, base::CancelSignal cancel, const StreamSettings& settings);

// The body up to `max_bytes`; a read failure, or a read that waits past the send's stall
// time-out, ends it quietly with what was read.
boost::asio::awaitable<std::string> read_error_body(net::ClientBody& body, std::size_t max_bytes = kErrorBodyMax);

// The frames of one streamed response body.
// `cancel` is the signal given to send_streaming_request; the idle time-out is the body's own
// (the send's stall time-out).
class SseEventStream {
 public:
  SseEventStream(net::ClientBody body, base::CancelSignal cancel, const StreamSettings& settings);

  // The next frame, nullopt at the end of the body (an unfinished last event is dropped),
  // or the call's error: "request was aborted" (cancelled), "connection lost mid-stream: "
  // and the transport text, the idle time-out as "connection lost mid-stream: the
  // connection timed out", or an oversized line or event.
  boost::asio::awaitable<std::expected<std::optional<SseFrame>, engine::EngineError>> next();
  // After the stream's own end (its last event): reads what is left of the body, so that its
  // connection serves the next call. A well-made stream has only the body's end left; past
  // 64 KiB or a second of waiting the rest is dropped, and the connection with it.
  boost::asio::awaitable<void> finish_body();

 private:
  net::ClientBody body_;
  base::CancelSignal cancel_;
  StreamSettings settings_;
  SseReader reader_;
  std::vector<SseFrame> frames_;  // [0, frame_count_) are ready; storage is reused
  std::size_t frame_count_ = 0;
  std::size_t next_frame_ = 0;
  bool ended_ = false;
};

// The way out of one model call: its channel and the secrets the call was given (a call
// that learns a secret on the way, such as a leased token, adds it before it sends again).
struct CallEvents {
  engine::EngineEventSender sender;
  SecretMask secrets;
};

// Sends one event with every known secret masked (SecretMask), waiting while the channel is
// full; false when the receiver is gone.
boost::asio::awaitable<bool> send_engine_event(const CallEvents& events, engine::EngineEvent event);

// The base address with every trailing "/" removed, then `path`.
std::string join_base_url(std::string_view base, std::string_view path);

// The JSON value of a frame's data: exactly one value, white space around it allowed, a
// number that no double holds read as null, a lone surrogate escape as U+FFFD; otherwise "the
// stream sent malformed data (not JSON)", kind other.
std::expected<Json, engine::EngineError> parse_frame_json(std::string_view data);
// Exactly one JSON value, read strictly (tool-call arguments, answers whose numbers are used):
// nullopt when the text is not one value.
std::optional<Json> parse_json_value(std::string_view text);
// An endpoint's error body, read leniently so that its words survive: a number that no double
// holds (1e400) reads as null and a lone surrogate escape as U+FFFD, as in a stream's frames;
// nullopt when the text is not one value.
std::optional<Json> parse_error_body(std::string_view text);

}  // namespace corvanel::providers
