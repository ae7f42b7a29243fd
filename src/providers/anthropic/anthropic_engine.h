#pragma once
// The engine of the Anthropic Messages API with the learner's key (provider "anthropic-api"):
// POST <base>/v1/messages, streamed.
#include "engine/engine.h"
#include "providers/stream_settings.h"

#include <boost/asio/any_io_executor.hpp>

#include <expected>
#include <string>

namespace corvanel::net {
class HttpClient;
}  // namespace corvanel::net

namespace corvanel::providers::anthropic {

inline constexpr std::string_view kAnthropicBaseUrl = "https://api.anthropic.com";

struct AnthropicConfig {
  std::string api_key;
  std::string base_url = std::string(kAnthropicBaseUrl);
};

// `client`: the HTTP client to send through, copied; a source's engines share one, so that
// their connections are kept for the next call. None: a client of the engine's own.
std::expected<engine::EnginePtr, engine::EngineError> build_anthropic_engine(boost::asio::any_io_executor executor,
                                                                             AnthropicConfig config, engine::ModelSpec spec,
                                                                             StreamSettings stream = {},
                                                                             const net::HttpClient* client = nullptr);

}  // namespace corvanel::providers::anthropic
