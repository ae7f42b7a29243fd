#pragma once
// The engine of the learner's ChatGPT plan (provider "chatgpt-subscription"): POST
// <api base>/responses with the account's bearer token under a credential lease. The end of
// the account epoch, or for background work of the background epoch, stops a running request.
// No failure ever falls back to an API key.
#include "engine/engine.h"
#include "providers/chatgpt/chatgpt_manager.h"
#include "providers/stream_settings.h"

#include <boost/asio/any_io_executor.hpp>

#include <expected>
#include <memory>

namespace corvanel::net {
class HttpClient;
}  // namespace corvanel::net

namespace corvanel::providers::chatgpt {

// `client`: the HTTP client to send through, copied; a source's engines share one, so that
// their connections are kept for the next call. None: a client of the engine's own.
std::expected<engine::EnginePtr, engine::EngineError> build_chatgpt_engine(boost::asio::any_io_executor executor,
                                                                           ChatGptManagerPtr manager,
                                                                           engine::ModelSpec spec, bool background,
                                                                           StreamSettings stream = {},
                                                                           const net::HttpClient* client = nullptr);

}  // namespace corvanel::providers::chatgpt
