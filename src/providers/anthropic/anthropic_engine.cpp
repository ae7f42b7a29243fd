#include "providers/anthropic/anthropic_engine.h"

#include "base/log.h"
#include "providers/anthropic/anthropic_wire.h"
#include "providers/http_engine.h"

namespace corvanel::providers::anthropic {

using namespace engine;
namespace asio = boost::asio;

namespace {

class AnthropicEngine final : public HttpEngine {
 public:
  AnthropicEngine(AnthropicConfig config, ModelSpec spec, net::HttpClient client, asio::any_io_executor executor,
                  StreamSettings stream)
      : HttpEngine("anthropic-api", std::move(spec), std::move(client), std::move(executor), stream,
                   key_secrets(config.api_key)),
        config_(std::move(config)) {}

 protected:
  asio::awaitable<void> stream(std::shared_ptr<const HttpEngine> self, EngineRequest request,
                               CallEvents events) const override;
  std::string encode_body(const EngineRequest& request) const override { return encode_anthropic_request(spec(), request); }

 private:
  static SecretMask key_secrets(std::string_view api_key) {
    SecretMask secrets;
    secrets.add(api_key);
    return secrets;
  }

  AnthropicConfig config_;
};

asio::awaitable<void> AnthropicEngine::stream([[maybe_unused]] std::shared_ptr<const HttpEngine> self, EngineRequest request,
                                              CallEvents events) const {
  // Events are made as locals first: g++ 12 destroys a temporary made inside a co_await twice.
  EngineEvent started{Started{}};
  if (!co_await send_engine_event(events, std::move(started))) co_return;
  const auto& pricing = spec().pricing;
  AnthropicAccumulator accumulator(anthropic_reply_bound(spec(), request));

  net::ClientRequest http("POST", join_base_url(config_.base_url, "/v1/messages"));
  http.headers.add("x-api-key", config_.api_key);
  http.headers.add("anthropic-version", "2023-06-01");
  http.headers.add("accept", "text/event-stream");
  http.headers.add("content-type", "application/json");
  http.body = take_body(request);

  base::CancelSignal connection = request.cancel.child();
  auto response = co_await send_streaming_request(client(), std::move(http), connection, stream_settings());
  if (!response) {
    EngineError error = std::holds_alternative<EngineError>(response.error())
                            ? std::get<EngineError>(response.error())
                            : anthropic_http_error(std::get<StatusFailure>(response.error()).status,
                                                   std::get<StatusFailure>(response.error()).body);
    EngineEvent failed = accumulator.failed(std::move(error), pricing);
    co_await send_engine_event(events, std::move(failed));
    co_return;
  }

  SseEventStream frames(std::move(response->body), connection, stream_settings());
  for (;;) {
    auto frame = co_await frames.next();
    if (!frame) {
      EngineEvent failed = accumulator.failed(frame.error(), pricing);
      co_await send_engine_event(events, std::move(failed));
      co_return;
    }
    if (!*frame) {
      EngineError error{"the stream ended before the message finished", EngineErrorKind::other};
      EngineEvent failed = accumulator.failed(std::move(error), pricing);
      co_await send_engine_event(events, std::move(failed));
      co_return;
    }
    auto step = accumulator.apply(parse_anthropic_event(**frame), pricing);
    if (step.delta && !co_await send_engine_event(events, std::move(*step.delta))) co_return;
    if (step.ending) {
      const bool cut = accumulator.cut();
      co_await send_engine_event(events, std::move(*step.ending));
      // A cut reply's connection is dropped: whatever more the provider sends is not read.
      if (cut) {
        log::warn("corvanel_providers::anthropic", "the provider's reply passed its size bound and was cut model={}",
                  spec().id);
        co_return;
      }
      co_await frames.finish_body();  // no event after the end is read
      co_return;
    }
  }
}

}  // namespace

std::expected<EnginePtr, EngineError> build_anthropic_engine(asio::any_io_executor executor, AnthropicConfig config,
                                                             ModelSpec spec, StreamSettings stream,
                                                             const net::HttpClient* shared) {
  auto client = provider_http_client(executor, shared);
  if (!client) return std::unexpected(client.error());
  return make_http_engine<AnthropicEngine>(std::move(config), std::move(spec), std::move(*client), std::move(executor),
                                           stream);
}

}  // namespace corvanel::providers::anthropic
