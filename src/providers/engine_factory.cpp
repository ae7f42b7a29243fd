/*
 * Answers which model providers can be used, lists their models and builds an engine for a chosen
 * one. Readiness checks and engine building both branch on the provider id string, so an id has to
 * be spelled alike in each. Keys, the custom section and the ChatGPT account are read through
 * small helpers or a snapshot at the time of the call. The engines built directly here are offered
 * one shared HTTP client, while the command-line bridge makes its own engine from the model id.
 * Failures come back as text in the `std::expected`.
 */
#include "providers/engine_factory.h"

#include "engine/model_catalog.h"
#include "providers/anthropic/anthropic_engine.h"
#include "providers/chatgpt/chatgpt_engine.h"
#include "providers/chatgpt/chatgpt_models.h"
#include "providers/openai/openai_compat_engine.h"
#include "providers/transport.h"

namespace corvanel::providers {

using namespace engine;

namespace {

class DefaultEngineSource final : public EngineSource {
 public:
  explicit DefaultEngineSource(EngineSourceConfig config) : config_(std::move(config)) {
    // One client for every engine made here: a turn's model call finds the connection the
    // last one kept (no new connection, nor TLS handshake, per message).
    if (auto client = new_provider_http_client(config_.executor)) client_.emplace(std::move(*client));
  }

  // True says that the provider is set up, not that a given model will open: `make_engine` still
  // looks the model id up in that provider's list. The custom endpoint needs only a base URL here,
  // since its key may be optional. An unknown provider id is false.
  bool provider_is_configured(std::string_view provider) const override {
    if (provider == "claude-cli") return claude_connected();
    if (provider == "chatgpt-subscription") {
      return config_.chatgpt && chatgpt::chatgpt_account_ready(config_.chatgpt->chatgpt_account_snapshot());
    }
    if (provider == "anthropic-api") {
      auto key = read_key("ANTHROPIC_API_KEY");
      return key && !key->empty();
    }
    if (provider == "openai-compat") return base_url().has_value();
    return false;
  }

  std::expected<EnginePtr, std::string> open_background_engine(const ModelRef& model) const override {
    return make_engine(model, true);
  }
  std::expected<EnginePtr, std::string> open_engine(const ModelRef& model) const override {
    return make_engine(model, false);
  }

  // Rows come in a fixed order: Anthropic, Claude command line, ChatGPT, custom endpoint. The
  // first group is assigned and the later ones appended, so a group put ahead of it would be
  // overwritten. Equal ids from two providers both stay.
  std::vector<ModelInfo> list_models() const override {
    std::vector<ModelInfo> rows;
    if (provider_is_configured("anthropic-api")) rows = anthropic_builtin_models();
    if (claude_connected()) {
      for (auto& row : claude_cli_model_rows()) rows.push_back(std::move(row));
    }
    // Weaker than the provider check: an account that needs reconnecting still lists its models.
    if (config_.chatgpt) {
      auto snapshot = config_.chatgpt->chatgpt_account_snapshot();
      if (snapshot.usable) {
        for (const auto& entry : snapshot.catalog) rows.push_back(chatgpt::chatgpt_model_row(entry));
      }
    }
    auto section = custom_section();
    for (auto& row : read_custom_endpoint_models(section ? &*section : nullptr)) rows.push_back(std::move(row));
    return rows;
  }

 private:
  bool claude_connected() const { return config_.claude_connected && config_.claude_connected(); }

  std::optional<std::string> read_key(std::string_view name) const {
    if (!config_.read_api_key) return std::nullopt;
    // The result has two layers: the outer test catches a read error, the inner one a key that is
    // not stored, and `**key` unwraps both. An empty stored key passes through as a present one,
    // which is why the Anthropic readiness check tests for it.
    auto key = config_.read_api_key(name);
    if (!key || !*key) return std::nullopt;  // a read error counts as no key
    return **key;
  }

  // The key for the section in hand, never one bound to a section a save wrote since.
  std::optional<std::string> read_custom_key(const Json& section) const {
    if (!config_.read_custom_api_key) return read_key("CORVANEL_CUSTOM_API_KEY");
    const auto id = section.find("credentialBindingId");
    // A missing or non-text binding id is passed on as an empty view, so the callback is still
    // asked. The view points into `section`, which has to outlive the call.
    auto key = config_.read_custom_api_key(id != section.end() && id->is_string() ? id->get_ref<const std::string&>()
                                                                                  : std::string_view());
    if (!key || !*key) return std::nullopt;  // a read error counts as no key
    return **key;
  }

  std::optional<Json> custom_section() const {
    if (!config_.custom_provider) return std::nullopt;
    auto section = config_.custom_provider();
    // A section of another JSON type counts as none, so the code that looks up members can rely on
    // an object.
    if (section && !section->is_object()) return std::nullopt;
    return section;
  }

  std::optional<std::string> base_url() const { return base_url_in(custom_section()); }

  // Takes a section already read, so that `make_engine` can use one copy throughout. A section
  // with {"baseUrl": ""} or {"baseUrl": 5} yields nothing, and the endpoint then counts as not
  // configured.
  static std::optional<std::string> base_url_in(const std::optional<Json>& section) {
    if (!section) return std::nullopt;
    auto it = section->find("baseUrl");
    if (it == section->end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
    return it->get<std::string>();
  }

  // Each branch returns for its own provider, so reaching the end means an unknown one.
  // `background` matters only to the ChatGPT builder; for the other providers both public open
  // methods do the same.
  std::expected<EnginePtr, std::string> make_engine(const ModelRef& model, bool background) const {
    if (model.provider == "chatgpt-subscription") {
      if (!config_.chatgpt) return std::unexpected("the ChatGPT connection is not configured");
      // The search result points into this local copy of the snapshot, so the copy has to live
      // until the engine has been built from the entry.
      const auto snapshot = config_.chatgpt->chatgpt_account_snapshot();
      auto entry = std::ranges::find_if(snapshot.catalog, [&](const auto& e) { return e.slug == model.id; });
      if (entry == snapshot.catalog.end()) return std::unexpected(model.id + " is not in the live account catalog");
      auto engine = chatgpt::build_chatgpt_engine(config_.executor, config_.chatgpt, chatgpt::chatgpt_model_info(*entry).spec,
                                                  background, config_.stream, shared_client());
      if (!engine) return std::unexpected(engine.error().message);
      return *engine;
    }
    if (model.provider == "anthropic-api") {
      auto rows = anthropic_builtin_models();
      auto row = std::find_if(rows.begin(), rows.end(), [&](const ModelInfo& r) { return r.id == model.id; });
      if (row == rows.end()) return std::unexpected("unknown Anthropic model " + model.id);
      auto key = read_key("ANTHROPIC_API_KEY");
      if (!key) return std::unexpected("the Anthropic API key is missing");
      anthropic::AnthropicConfig config{*key};
      if (!config_.anthropic_base_url.empty()) config.base_url = config_.anthropic_base_url;
      auto engine = anthropic::build_anthropic_engine(config_.executor, std::move(config), resolve_model_spec(*row),
                                                      config_.stream, shared_client());
      if (!engine) return std::unexpected(engine.error().message);
      return *engine;
    }
    if (model.provider == "openai-compat") {
      // One read of the section: the base URL, the models and the key's binding agree.
      auto section = custom_section();
      auto url = base_url_in(section);
      if (!url) return std::unexpected("no custom endpoint is configured");
      // Dereferencing is valid because a URL was found, which needs a section that is present.
      auto rows = read_custom_endpoint_models(&*section);
      auto row = std::find_if(rows.begin(), rows.end(), [&](const ModelInfo& r) { return r.id == model.id; });
      if (row == rows.end()) return std::unexpected(model.id + " is not offered by the custom endpoint");
      std::optional<std::string> key;
      // The key is looked up only when the mode is exactly "apiKey". If none is found, `key` stays
      // empty and the engine is still built, whereas the Anthropic branch refuses.
      if (auto mode = section->find("authMode"); mode != section->end() && mode->is_string() && *mode == "apiKey") {
        key = read_custom_key(*section);
      }
      auto engine = openai::build_openai_compat_engine(config_.executor, {*url, std::move(key)}, resolve_model_spec(*row),
                                                       config_.stream, shared_client());
      if (!engine) return std::unexpected(engine.error().message);
      return *engine;
    }
    if (model.provider == "claude-cli") {
      if (!config_.bridge_engine) return std::unexpected("the Claude Code bridge is not available");
      return config_.bridge_engine(model.id);
    }
    return std::unexpected("unknown provider " + model.provider);
  }

  // The pointer leads into this object. `client_` is set only in the constructor, so the address
  // holds for as long as the source lives.
  const net::HttpClient* shared_client() const { return client_ ? &*client_ : nullptr; }

  EngineSourceConfig config_;
  std::optional<net::HttpClient> client_;  // none when it could not be made: each engine makes its own
};

}  // namespace

std::shared_ptr<const EngineSource> make_default_engine_source(EngineSourceConfig config) {
  return std::make_shared<const DefaultEngineSource>(std::move(config));
}

}  // namespace corvanel::providers
