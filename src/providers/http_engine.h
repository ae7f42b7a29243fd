#pragma once
// What the HTTP engines share: describe, capabilities and pricing from their `ModelSpec`,
// and `run`, which opens the call's channel and starts the engine's stream task with the
// secrets that every event leaving the call is masked with.
#include "engine/engine.h"
#include "net/client.h"
#include "providers/transport.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

namespace corvanel::providers {

class HttpEngine : public engine::Engine, public std::enable_shared_from_this<HttpEngine> {
 public:
  // `secrets`: what the engine was given to send (its API key), masked in every text it gives.
  HttpEngine(std::string provider, engine::ModelSpec spec, net::HttpClient client, boost::asio::any_io_executor executor,
             StreamSettings stream, SecretMask secrets = {})
      : provider_(std::move(provider)),
        spec_(std::move(spec)),
        client_(std::move(client)),
        executor_(std::move(executor)),
        stream_(stream),
        secrets_(std::move(secrets)) {}

  engine::EngineDescriptor describe() const override { return {provider_, spec_.id, spec_.label}; }
  engine::EngineCapabilities capabilities() const override { return engine::spec_capabilities(spec_); }
  std::optional<engine::ModelPricing> pricing() const override { return spec_.pricing; }
  engine::EngineEvents run(engine::EngineRequest request) const override;
  std::optional<engine::EncodedBody> encode_ahead(const engine::EngineRequest& request) const override;

  const engine::ModelSpec& spec() const { return spec_; }
  const net::HttpClient& client() const { return client_; }
  const StreamSettings& stream_settings() const { return stream_; }

 protected:
  // The call itself: sends Started, one request, then exactly one Done or Failed, each through
  // send_engine_event with `events` (which starts with the engine's secrets). The engine
  // object stays alive while it runs (it holds a shared reference).
  virtual boost::asio::awaitable<void> stream(std::shared_ptr<const HttpEngine> self, engine::EngineRequest request,
                                              CallEvents events) const = 0;
  // The request's body on the wire. Never fails: a stray byte that is not UTF-8 goes as U+FFFD.
  virtual std::string encode_body(const engine::EngineRequest& request) const = 0;
  // The body to send: the one this engine made ahead, else encoded now.
  std::string take_body(engine::EngineRequest& request) const;

 private:
  std::string provider_;
  engine::ModelSpec spec_;
  net::HttpClient client_;
  boost::asio::any_io_executor executor_;
  StreamSettings stream_;
  SecretMask secrets_;
};

// Makes an HTTP engine held by a shared pointer (run needs it to keep the engine alive).
template <class E, class... Args>
std::shared_ptr<const E> make_http_engine(Args&&... args) {
  return std::make_shared<const E>(std::forward<Args>(args)...);
}

}  // namespace corvanel::providers
