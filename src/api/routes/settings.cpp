#include "api/routes/settings.h"

#include "api/route.h"
#include "api/event_bus.h"
#include "api/events.h"
#include "base/async/runtime.h"
#include "base/json_read.h"
#include "base/json_write.h"
#include "base/log.h"
#include "base/unicode.h"

#include <fmt/format.h>
#include "store/settings/settings_write.h"

#include <algorithm>
#include <array>

namespace corvanel::api {

namespace {

namespace asio = boost::asio;
namespace settings = store::settings;

constexpr std::array<std::string_view, 7> kThinkingLevels = {"off", "minimal", "low", "medium", "high", "xhigh", "max"};

ApiError refused(const store::StoreError& error) { return bad_request(error.text()); }

bool is_integer(const Json& value) { return value.is_number_integer(); }

std::optional<ApiError> check_color_member(const Json& object, const char* key, std::string_view type_error) {
  const Json* value = find_member(object, key);
  if (!value || value->is_null()) return std::nullopt;
  if (!value->is_string()) return bad_request(std::string(type_error));
  if (auto bad = settings::check_color(value->get_ref<const std::string&>())) return refused(*bad);
  return std::nullopt;
}

std::optional<ApiError> check_range(const Json& object, const char* key, std::int64_t lo, std::int64_t hi) {
  const Json* value = find_member(object, key);
  if (!value) return std::nullopt;
  if (!is_integer(*value)) return bad_request(std::string(key) + " must be an integer");
  const bool in_range = value->is_number_unsigned() ? value->get<std::uint64_t>() <= static_cast<std::uint64_t>(hi) &&
                                                          value->get<std::uint64_t>() >= static_cast<std::uint64_t>(lo)
                                                    : false;  // negative integers are below every range here
  if (!in_range) return bad_request(fmt::format("{} must be between {} and {}", key, lo, hi));
  return std::nullopt;
}

std::optional<const ListedModel*> find_listed(const std::vector<ListedModel>& models, const Json& model) {
  for (const auto& row : models) {
    if (row.provider == model["provider"].get<std::string>() && row.id == model["id"].get<std::string>()) return &row;
  }
  return std::nullopt;
}

}  // namespace

std::string nearest_supported_level(std::string_view requested, const std::vector<std::string>& supported) {
  if (std::ranges::find(supported, requested) != supported.end()) return std::string(requested);
  if (supported.empty()) return "off";
  const auto position = [](std::string_view level) {
    return static_cast<int>(std::ranges::find(kThinkingLevels, level) - kThinkingLevels.begin());
  };
  const int wanted = position(requested);
  std::string best;
  int best_distance = 0;
  for (const auto& level : supported) {
    const int distance = std::abs(position(level) - wanted);
    if (best.empty() || distance < best_distance ||
        (distance == best_distance && position(level) < position(best))) {
      best = level;
      best_distance = distance;
    }
  }
  return best;
}

std::optional<ApiError> validate_agent_settings(const Json& body) {
  if (const Json* tools = find_member(body, "tools")) {
    if (!tools->is_object()) return bad_request("agent.tools must be an object");
    if (auto bad = settings::check_tool_keys(*tools)) return refused(*bad);
    for (const auto& [key, value] : tools->items()) {
      if (!value.is_boolean()) return bad_request("agent.tools." + key + " must be a boolean");
    }
  }
  if (const Json* models = find_member(body, "models")) {
    if (!models->is_object()) return bad_request("agent.models must be an object");
    if (auto bad = settings::check_agent_roles(*models)) return refused(*bad);
  }
  if (const Json* style = find_member(body, "citationStyle")) {
    if (auto bad = settings::check_citation_style(*style)) return bad_request("agent.citationStyle: " + bad->text());
  }
  for (const char* key : {"graphTools", "remoteReader"}) {
    const Json* object = find_member(body, key);
    if (!object || !object->is_object()) continue;
    if (const Json* enabled = find_member(*object, "enabled"); enabled && !enabled->is_boolean()) {
      return bad_request(std::string("agent.") + key + ".enabled must be a boolean");
    }
  }
  return std::nullopt;
}

std::optional<ApiError> validate_appearance_settings(const Json& body) {
  if (const Json* mode = find_member(body, "mode")) {
    if (!mode->is_string()) return bad_request("appearance.mode must be a string");
    if (*mode != "dark" && *mode != "light") return bad_request("appearance.mode must be \"dark\" or \"light\"");
  }
  if (auto bad = check_color_member(body, "background", "background must be a hex color or null")) return bad;
  if (auto bad = check_range(body, "proseFontSize", 12, 24)) return bad;
  if (const Json* md = find_member(body, "mdRendering")) {
    if (!md->is_object()) return bad_request("mdRendering must be an object");
    if (auto bad = check_range(*md, "headingWeight", 100, 900)) return bad;
    for (const char* key : {"boldColor", "italicColor"}) {
      if (auto bad = check_color_member(*md, key, std::string(key) + " must be a hex color or null")) return bad;
    }
  }
  return std::nullopt;
}

std::optional<ApiError> validate_graph_settings(const Json& body) {
  if (const Json* tokens = find_member(body, "extractionChunkTokens")) {
    if (!tokens->is_number_unsigned()) return bad_request("extractionChunkTokens must be an integer");
    if (auto bad = settings::check_extraction_chunk_floor(tokens->get<std::uint64_t>())) return refused(*bad);
  }
  for (const char* key : {"enabled", "rendering"}) {
    if (const Json* value = find_member(body, key); value && !value->is_boolean()) {
      return bad_request(std::string("graph.") + key + " must be a boolean");
    }
  }
  return std::nullopt;
}

std::optional<ApiError> validate_compaction_settings(const Json& body) {
  if (const Json* tokens = find_member(body, "thresholdTokens")) {
    if (!tokens->is_number_unsigned()) return bad_request("thresholdTokens must be an integer");
    if (auto bad = settings::check_compaction_threshold_floor(tokens->get<std::uint64_t>())) return refused(*bad);
  }
  return std::nullopt;
}

namespace {

// The models the learner can pick now, with their thinking levels; none without an engine source.
std::optional<std::vector<ListedModel>> listed_models(const engine::EngineSource* engines) {
  if (engines == nullptr) return std::nullopt;
  std::vector<ListedModel> models;
  for (const auto& info : engines->list_models()) {
    ListedModel listed{info.provider, info.id, {}};
    for (auto level : info.thinking_levels) listed.supported_levels.emplace_back(store::thinking_level_name(level));
    models.push_back(std::move(listed));
  }
  return models;
}

}  // namespace

std::optional<ApiError> validate_models_settings(const std::optional<std::vector<ListedModel>>& models,
                                                 const std::optional<Json>& stored_document, const Json& body,
                                                 LevelCorrections& corrections) {
  for (const char* slot_name : {"strong", "cheap", "vision"}) {
    const Json* slot = find_member(body, slot_name);
    if (!slot) continue;
    if (auto bad = settings::check_slot_model(*slot)) return refused(*bad);
    const Json& model = (*slot)["model"];
    const ListedModel* listed = nullptr;
    if (models) {
      if (auto found = find_listed(*models, model)) listed = *found;
      const Json* stored_model = nullptr;
      if (stored_document) {
        const Json* section = find_member(*stored_document, "models");
        const Json* stored_slot = section && section->is_object() ? find_member(*section, slot_name) : nullptr;
        stored_model = stored_slot && stored_slot->is_object() ? find_member(*stored_slot, "model") : nullptr;
      }
      if (!listed && !(stored_model && *stored_model == model)) {
        std::string supported;
        for (const auto& row : *models) {
          if (!supported.empty()) supported += ", ";
          supported += row.provider + ":" + row.id;
        }
        return bad_request(fmt::format("unknown model {}:{}; supported: {}", model["provider"].get<std::string>(),
                                       model["id"].get<std::string>(), supported));
      }
    }
    if (const Json* level = find_member(*slot, "thinkingLevel"); level && level->is_string()) {
      const auto& text = level->get_ref<const std::string&>();
      if (std::ranges::find(kThinkingLevels, text) == kThinkingLevels.end()) {
        return bad_request("unknown thinking level " + settings::quoted_text(text));
      }
      if (listed && std::ranges::find(listed->supported_levels, text) == listed->supported_levels.end()) {
        corrections.emplace_back(slot_name, nearest_supported_level(text, listed->supported_levels));
      }
    }
  }
  if (const Json* fallback = find_member(body, "studentFallback"); fallback && !fallback->is_boolean()) {
    return bad_request("studentFallback must be a boolean");
  }
  return std::nullopt;
}

net::Handler get_settings_route(const std::shared_ptr<AppState>& state) {
  return api_route([path = state->settings_path](net::Request&) -> asio::awaitable<RouteResult> {
    auto read = [path] { return settings::read_settings_document(path); };  // a local: see run_blocking
    auto document = co_await base::run_blocking(std::move(read));
    co_return net::Response::json(200, Json{{"settings", document ? std::move(*document) : Json()}});
  });
}

net::Handler put_settings_section_route(const std::shared_ptr<AppState>& state) {
  return state_json_route(state, [](net::Request& request, std::shared_ptr<AppState> state,
                                     Json body) -> asio::awaitable<RouteResult> {
    const std::string section(request.param("section"));
    if (!settings::is_settings_section(section)) {
      co_return std::unexpected(api_error_plain(ApiStatus::not_found, settings::unknown_section_text(section)));
    }
    if (section == "customProvider") {
      co_return std::unexpected(bad_request("customProvider is managed by /api/custom-provider, not the section PUT"));
    }
    if (!body.is_object()) {
      co_return std::unexpected(bad_request("the body must be the complete desired section object ({} clears it)"));
    }
    std::optional<ApiError> refusal;
    if (section == "agent") refusal = validate_agent_settings(body);
    if (section == "graph") refusal = validate_graph_settings(body);
    if (section == "compaction") refusal = validate_compaction_settings(body);
    if (section == "appearance") refusal = validate_appearance_settings(body);
    if (section == "models") {
      auto read = [path = state->settings_path] { return settings::read_settings_document(path); };
      auto stored = co_await base::run_blocking(std::move(read));
      auto list = [engines = state->engines] { return listed_models(engines.get()); };  // reads keys: off the I/O thread
      auto models = co_await base::run_blocking(std::move(list));
      LevelCorrections corrections;
      refusal = validate_models_settings(models, stored, body, corrections);
      for (const auto& [slot, level] : corrections) {
        if (body[slot].is_object()) body[slot]["thinkingLevel"] = level;
      }
    }
    if (refusal) co_return std::unexpected(*refusal);
    auto write = [path = state->settings_path, section, value = std::move(body)]() mutable {
      return settings::apply_settings_write(path, section, std::move(value));
    };
    auto written = co_await base::run_blocking(std::move(write));
    if (!written) co_return std::unexpected(api_error_plain(ApiStatus::internal_error, written.error().text()));
    publish_event(state->events, app_event::SettingsChanged{});
    co_return net::Response::json(200, Json{{"settings", std::move(*written)}});
  });
}

}  // namespace corvanel::api
