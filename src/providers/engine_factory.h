#pragma once
// The default engine source: usable providers, engines for model choices with every refusal
// text, and the model list. It reads keys, settings and connection state afresh on every
// call through the callbacks it is given, so a key saved or a setting changed is seen by
// the next call.
#include "base/json.h"
#include "engine/engine_source.h"
#include "providers/chatgpt/chatgpt_manager.h"
#include "providers/stream_settings.h"

#include <boost/asio/any_io_executor.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace corvanel::providers {

struct EngineSourceConfig {
  boost::asio::any_io_executor executor;
  // A stored key by name ("ANTHROPIC_API_KEY", "CORVANEL_CUSTOM_API_KEY"): the key, nothing,
  // or a read error. The credential store answers it.
  std::function<std::expected<std::optional<std::string>, std::string>(std::string_view name)> read_api_key;
  // The custom endpoint's key bound to the given binding id (the "credentialBindingId" of the
  // section whose base URL the engine is made for): nothing when the stored key belongs to
  // another binding. Unset: `read_api_key` of the custom key's name.
  std::function<std::expected<std::optional<std::string>, std::string>(std::string_view binding_id)> read_custom_api_key;
  // The `customProvider` section of the settings, when there is one.
  std::function<std::optional<Json>()> custom_provider;
  // Whether the Claude Code command-line program is connected.
  std::function<bool()> claude_connected;
  // The command-line bridge engine for a model alias; empty until the bridge is present.
  std::function<std::expected<engine::EnginePtr, std::string>(const std::string& alias)> bridge_engine;
  // The ChatGPT account manager; none when it could not be made.
  chatgpt::ChatGptManagerPtr chatgpt;
  std::string anthropic_base_url;  // empty: the public address
  StreamSettings stream{};
};

std::shared_ptr<const engine::EngineSource> make_default_engine_source(EngineSourceConfig config);

}  // namespace corvanel::providers
