/*
 * Runs one streamed chat-completions call as a coroutine and turns the endpoint's answer into
 * engine events. The call sends Started, posts the body, then parses each frame into a chunk,
 * feeds it to an accumulator and forwards the deltas that yields. The accumulator holds the reply
 * so far, so the closing event, on failure as on success, is built from it. A delta the receiver
 * no longer takes ends the call without a closing event.
 */
#include "providers/openai/openai_compat_engine.h"

#include "base/json_write.h"
#include "base/log.h"
#include "providers/http_engine.h"
#include "providers/openai/chat_wire.h"

namespace corvanel::providers::openai {

using namespace engine;
namespace asio = boost::asio;

namespace {

constexpr std::string_view kOpenAiCompatLog = "corvanel_providers::openai";

class OpenAiCompatEngine final : public HttpEngine {
 public:
  // The base class is initialized before endpoint_, so endpoint_secrets reads the key from the
  // parameter before the parameter is moved into the member.
  OpenAiCompatEngine(OpenAiCompatSettings endpoint, ModelSpec spec, net::HttpClient client, asio::any_io_executor executor,
                     StreamSettings stream)
      : HttpEngine("openai-compat", std::move(spec), std::move(client), std::move(executor), stream,
                   endpoint_secrets(endpoint)),
        endpoint_(std::move(endpoint)) {}

  // The base URL tells one endpoint's model from another's of the same name: what a refusal
  // of one taught a chat does not hold for the other.
  EngineDescriptor describe() const override {
    EngineDescriptor descriptor = HttpEngine::describe();
    descriptor.endpoint = endpoint_.base_url;
    return descriptor;
  }

 protected:
  asio::awaitable<void> stream(std::shared_ptr<const HttpEngine> self, EngineRequest request,
                               CallEvents events) const override;
  std::string encode_body(const EngineRequest& request) const override {
    return encode_chat_completions_request(spec(), request);
  }

 private:
  // Static because it runs while the base is still being built, when endpoint_ does not exist yet.
  // Without a key the mask stays empty and changes no text.
  static SecretMask endpoint_secrets(const OpenAiCompatSettings& endpoint) {
    SecretMask secrets;
    if (endpoint.api_key) secrets.add(*endpoint.api_key);
    return secrets;
  }

  OpenAiCompatSettings endpoint_;
};

// self is never read: held by value in the coroutine frame, it keeps the engine alive across
// suspensions, and with it endpoint_ and the spec that pricing refers into.
asio::awaitable<void> OpenAiCompatEngine::stream([[maybe_unused]] std::shared_ptr<const HttpEngine> self, EngineRequest request,
                                                 CallEvents events) const {
  // Events are made as locals first: g++ 12 destroys a temporary made inside a co_await twice.
  EngineEvent started{Started{}};
  // A false result means the receiver is gone, so the call ends here before any request is sent.
  if (!co_await send_engine_event(events, std::move(started))) co_return;
  const auto& pricing = spec().pricing;
  // The bound is worked out from the request before take_body is given it below.
  ChatCompletionsAccumulator accumulator(chat_completions_reply_bound(spec(), request));

  net::ClientRequest http("POST", join_base_url(endpoint_.base_url, "/chat/completions"));
  http.headers.add("accept", "text/event-stream");
  http.headers.add("content-type", "application/json");
  if (endpoint_.api_key) http.headers.add("authorization", "Bearer " + *endpoint_.api_key);
  http.body = take_body(request);

  // The connection's own signal: the idle time-out fires it without touching the caller's.
  base::CancelSignal connection = request.cancel.child();
  auto response = co_await send_streaming_request(client(), std::move(http), connection, stream_settings());
  if (!response) {
    // The error is either an EngineError, passed on as it is, or an HTTP status with its body,
    // which chat_http_error turns into one. No chunk has been applied yet, so the Failed event
    // carries no reply text.
    EngineError error = std::holds_alternative<EngineError>(response.error())
                            ? std::get<EngineError>(response.error())
                            : chat_http_error(std::get<StatusFailure>(response.error()).status,
                                              std::get<StatusFailure>(response.error()).body);
    EngineEvent failed = accumulator.failed(std::move(error), pricing);
    co_await send_engine_event(events, std::move(failed));
    co_return;
  }

  SseEventStream frames(std::move(response->body), connection, stream_settings());
  std::vector<EngineEvent> deltas;
  for (;;) {
    auto frame = co_await frames.next();
    // The result has two layers: an error here is a failed read, while a present but empty frame,
    // tested next, is the end of the body.
    if (!frame) {
      EngineEvent failed = accumulator.failed(frame.error(), pricing);
      co_await send_engine_event(events, std::move(failed));
      co_return;
    }
    if (!*frame) break;  // the end of the body counts as the end marker
    ChunkResult result = parse_chat_completions_chunk((*frame)->data);
    if (std::holds_alternative<EndMarker>(result)) break;
    // An error can arrive inside the stream after deltas went out; the Failed event then still
    // carries the text gathered so far.
    if (auto* error = std::get_if<EngineError>(&result)) {
      EngineEvent failed = accumulator.failed(std::move(*error), pricing);
      co_await send_engine_event(events, std::move(failed));
      co_return;
    }
    // The vector is reused between chunks; left uncleared, it could send the previous chunk's
    // moved-from events again.
    deltas.clear();
    accumulator.apply(std::move(std::get<ChatChunk>(result)), deltas);
    for (auto& delta : deltas) {
      if (!co_await send_engine_event(events, std::move(delta))) co_return;  // the receiver is gone
    }
    // Tested after the sends, so the part of the chunk that fitted still reaches the receiver.
    if (accumulator.cut()) break;
  }
  EngineEvent last = accumulator.finish(pricing);
  co_await send_engine_event(events, std::move(last));
  // A cut reply's connection is dropped: whatever more the endpoint sends is not read.
  if (accumulator.cut()) {
    log::warn(kOpenAiCompatLog, "the endpoint's reply passed its size bound and was cut model={}", spec().id);
    co_return;
  }
  // Comes after the last event, so the receiver does not wait for the rest of the body to get its
  // answer.
  co_await frames.finish_body();
}

}  // namespace

std::expected<EnginePtr, EngineError> build_openai_compat_engine(asio::any_io_executor executor,
                                                                 OpenAiCompatSettings endpoint, ModelSpec spec,
                                                                 StreamSettings stream, const net::HttpClient* shared) {
  // The executor is passed without a move because the engine built below takes it over.
  auto client = provider_http_client(executor, shared);
  if (!client) return std::unexpected(client.error());
  return make_http_engine<OpenAiCompatEngine>(std::move(endpoint), std::move(spec), std::move(*client),
                                              std::move(executor), stream);
}

}  // namespace corvanel::providers::openai
