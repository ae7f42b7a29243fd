#pragma once
// The engine of the learner's OpenAI-compatible endpoint (provider "openai-compat"): POST
// <base>/chat/completions, streamed, with "Bearer <key>" only when the endpoint has a key.
#include "engine/engine.h"
#include "providers/stream_settings.h"

#include <boost/asio/any_io_executor.hpp>

#include <expected>
#include <optional>
#include <string>

namespace corvanel::net {
class HttpClient;
}  // namespace corvanel::net

namespace corvanel::providers::openai {

struct OpenAiCompatSettings {
  std::string base_url;
  std::optional<std::string> api_key;
};

// `client`: the HTTP client to send through, copied; a source's engines share one, so that
// their connections are kept for the next call. None: a client of the engine's own.
std::expected<engine::EnginePtr, engine::EngineError> build_openai_compat_engine(boost::asio::any_io_executor executor,
                                                                                 OpenAiCompatSettings endpoint,
                                                                                 engine::ModelSpec spec,
                                                                                 StreamSettings stream = {},
                                                                                 const net::HttpClient* client = nullptr);

}  // namespace corvanel::providers::openai
