#include "providers/http_engine.h"

#include "base/async/channel.h"
#include "base/async/runtime.h"

#include <utility>

namespace corvanel::providers {

engine::EngineEvents HttpEngine::run(engine::EngineRequest request) const {
  request.model = spec_.id;  // every engine sends its own model id
  auto [sender, receiver] = base::channel<engine::EngineEvent>(engine::kEngineChannelSlots);
  std::shared_ptr<const HttpEngine> self = shared_from_this();
  // On the caller's thread when it is one of ours: every event goes from this task to the
  // caller's, and a hand-off within a thread costs no wake-up.
  base::spawn_on_strand(base::strand_here(executor_),
                        stream(std::move(self), std::move(request), CallEvents{std::move(sender), secrets_}),
                        "model call " + provider_);
  return std::move(receiver);
}

std::optional<engine::EncodedBody> HttpEngine::encode_ahead(const engine::EngineRequest& request) const {
  // The model id is the engine's own, as `run` sets it.
  if (request.model != spec_.id) return std::nullopt;
  return engine::EncodedBody{this, encode_body(request)};
}

std::string HttpEngine::take_body(engine::EngineRequest& request) const {
  std::optional<engine::EncodedBody> encoded = std::exchange(request.encoded, std::nullopt);
  if (encoded && encoded->engine == this) return std::move(encoded->body);
  return encode_body(request);
}

}  // namespace corvanel::providers
