/*
 * Checks a proposed settings section and, when it passes, writes it in place of the old one and
 * announces the change. write_settings_section picks the validator by section name; a validator
 * looks only at the members it knows and returns the first refusal, and a section without one goes
 * on to the store's write. The models validator also takes the stored document and the engine's
 * model list. It leaves the body alone and hands back thinking levels to correct, which
 * write_settings_section puts into the body before the write.
 */
#include "app/settings/actions.h"

#include "app/event_bus.h"
#include "app/services.h"
#include "base/unicode.h"
#include "engine/engine_source.h"
#include "store/settings/settings_write.h"
#include "store/thinking_level.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdlib>

namespace corvanel::app {

namespace {

namespace settings = store::settings;

// Ordered from weakest to strongest: nearest_supported_level measures distance by index, so moving
// an entry changes which level counts as nearest. The same list is the set of level names a models
// section may use.
constexpr std::array<std::string_view, 7> kThinkingLevels = {"off", "minimal", "low", "medium", "high", "xhigh", "max"};

Refusal refused_write(const store::StoreError& error) { return invalid_input(error.text()); }

// True for signed and unsigned integers but not for floats, so 12.0 is refused where 12 passes.
bool is_settings_integer(const Json& value) { return value.is_number_integer(); }

// An absent member and an explicit null both pass. `type_error` is the message for a value that is
// no string; a string that is no color gets the store's own text.
std::optional<Refusal> check_color_member(const Json& object, const char* key, std::string_view type_error) {
  const Json* value = find_member(object, key);
  if (!value || value->is_null()) return std::nullopt;
  if (!value->is_string()) return invalid_input(std::string(type_error));
  if (auto bad = settings::check_color(value->get_ref<const std::string&>())) return refused_write(*bad);
  return std::nullopt;
}

// Both bounds are inclusive, and an absent member passes. `lo` and `hi` must not be negative,
// since they are cast to unsigned for the comparison.
std::optional<Refusal> check_range(const Json& object, const char* key, std::int64_t lo, std::int64_t hi) {
  const Json* value = find_member(object, key);
  if (!value) return std::nullopt;
  if (!is_settings_integer(*value)) return invalid_input(std::string(key) + " must be an integer");
  // The parser holds a non-negative integer as unsigned, so a signed one is negative. Comparing as
  // unsigned also keeps a number above the int64 maximum from wrapping into the range. With 12 to
  // 24, 24 passes, 25 fails and -3 takes the false branch.
  const bool in_range = value->is_number_unsigned() ? value->get<std::uint64_t>() <= static_cast<std::uint64_t>(hi) &&
                                                          value->get<std::uint64_t>() >= static_cast<std::uint64_t>(lo)
                                                    : false;  // negative integers are below every range here
  if (!in_range) return invalid_input(fmt::format("{} must be between {} and {}", key, lo, hi));
  return std::nullopt;
}

// Provider and id must both match. They are read from `model` unchecked, so the caller must have
// validated its shape first. The pointer leads into `models` and is good only while that vector
// lives unchanged.
std::optional<const ListedModel*> find_listed(const std::vector<ListedModel>& models, const Json& model) {
  for (const auto& row : models) {
    if (row.provider == model["provider"].get<std::string>() && row.id == model["id"].get<std::string>()) return &row;
  }
  return std::nullopt;
}

}  // namespace

// Distance is the difference of indexes in kThinkingLevels. For "xhigh" (5) with "low" (2) and
// "high" (4) on offer, the distances are 3 and 1, so "high" is chosen. A name outside the list
// gets index 7, one past "max".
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
    // The tie rule makes the result independent of the order of `supported`: "medium" (3) lies one
    // step from both "low" (2) and "high" (4), and "low" wins whichever comes first.
    if (best.empty() || distance < best_distance ||
        (distance == best_distance && position(level) < position(best))) {
      best = level;
      best_distance = distance;
    }
  }
  return best;
}

// Absent members pass, and a member not named here is not examined.
std::optional<Refusal> validate_agent_settings(const Json& body) {
  if (const Json* tools = find_member(body, "tools")) {
    if (!tools->is_object()) return invalid_input("agent.tools must be an object");
    // The names are checked before the values, so a refused tool name is reported ahead of a value
    // that is no boolean.
    if (auto bad = settings::check_tool_keys(*tools)) return refused_write(*bad);
    for (const auto& [key, value] : tools->items()) {
      if (!value.is_boolean()) return invalid_input("agent.tools." + key + " must be a boolean");
    }
  }
  if (const Json* models = find_member(body, "models")) {
    if (!models->is_object()) return invalid_input("agent.models must be an object");
    if (auto bad = settings::check_agent_roles(*models)) return refused_write(*bad);
  }
  if (const Json* style = find_member(body, "citationStyle")) {
    // The store's text is prefixed with the member's path here, while refused_write passes such
    // texts on as they are.
    if (auto bad = settings::check_citation_style(*style)) return invalid_input("agent.citationStyle: " + bad->text());
  }
  for (const char* key : {"graphTools", "remoteReader"}) {
    const Json* object = find_member(body, key);
    if (!object || !object->is_object()) continue;
    if (const Json* enabled = find_member(*object, "enabled"); enabled && !enabled->is_boolean()) {
      return invalid_input(std::string("agent.") + key + ".enabled must be a boolean");
    }
  }
  return std::nullopt;
}

std::optional<Refusal> validate_appearance_settings(const Json& body) {
  if (const Json* mode = find_member(body, "mode")) {
    if (!mode->is_string()) return invalid_input("appearance.mode must be a string");
    // The match is exact and case-sensitive, so "Dark" is refused.
    if (*mode != "dark" && *mode != "light") return invalid_input("appearance.mode must be \"dark\" or \"light\"");
  }
  if (auto bad = check_color_member(body, "background", "background must be a hex color or null")) return bad;
  if (auto bad = check_range(body, "proseFontSize", 12, 24)) return bad;
  if (const Json* md = find_member(body, "mdRendering")) {
    if (!md->is_object()) return invalid_input("mdRendering must be an object");
    // Any whole number in the range passes, 450 as well as 400.
    if (auto bad = check_range(*md, "headingWeight", 100, 900)) return bad;
    for (const char* key : {"boldColor", "italicColor"}) {
      if (auto bad = check_color_member(*md, key, std::string(key) + " must be a hex color or null")) return bad;
    }
  }
  return std::nullopt;
}

std::optional<Refusal> validate_graph_settings(const Json& body) {
  if (const Json* tokens = find_member(body, "extractionChunkTokens")) {
    // Besides text and fractions this refuses negative numbers, so the unsigned read below cannot
    // change the value.
    if (!tokens->is_number_unsigned()) return invalid_input("extractionChunkTokens must be an integer");
    if (auto bad = settings::check_extraction_chunk_floor(tokens->get<std::uint64_t>())) return refused_write(*bad);
  }
  for (const char* key : {"enabled", "rendering"}) {
    if (const Json* value = find_member(body, key); value && !value->is_boolean()) {
      return invalid_input(std::string("graph.") + key + " must be a boolean");
    }
  }
  return std::nullopt;
}

std::optional<Refusal> validate_compaction_settings(const Json& body) {
  if (const Json* tokens = find_member(body, "thresholdTokens")) {
    // As for the graph's chunk size, a negative number is refused here as no integer; the floor
    // itself is the store's to decide.
    if (!tokens->is_number_unsigned()) return invalid_input("thresholdTokens must be an integer");
    if (auto bad = settings::check_compaction_threshold_floor(tokens->get<std::uint64_t>())) return refused_write(*bad);
  }
  return std::nullopt;
}

namespace {

// The models the learner can pick now, with their thinking levels; none without an engine source.
std::optional<std::vector<ListedModel>> listed_models(const engine::EngineSource* engines) {
  // Absent differs from empty: without a list validate_models_settings skips the listing check,
  // while with an empty one it refuses every model but the one already stored in the slot.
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

// Slots missing from `body` are skipped, so a section may name just some of them. A refusal can
// come after earlier slots have already added corrections; the caller then drops the body along
// with them.
std::optional<Refusal> validate_models_settings(const std::optional<std::vector<ListedModel>>& models,
                                                 const std::optional<Json>& stored_document, const Json& body,
                                                 LevelCorrections& corrections) {
  for (const char* slot_name : {"strong", "cheap", "vision"}) {
    const Json* slot = find_member(body, slot_name);
    if (!slot) continue;
    // Has to come first: the lines below index the slot's model, provider and id without checking
    // them.
    if (auto bad = settings::check_slot_model(*slot)) return refused_write(*bad);
    const Json& model = (*slot)["model"];
    const ListedModel* listed = nullptr;
    if (models) {
      if (auto found = find_listed(*models, model)) listed = *found;
      // The slot's stored model is looked up so that a model which has left the list can still be
      // saved again unchanged. `listed` then stays null, and the level is not corrected, as its
      // supported levels are unknown.
      const Json* stored_model = nullptr;
      if (stored_document) {
        const Json* section = find_member(*stored_document, "models");
        const Json* stored_slot = section && section->is_object() ? find_member(*section, slot_name) : nullptr;
        stored_model = stored_slot && stored_slot->is_object() ? find_member(*stored_slot, "model") : nullptr;
      }
      // The stored model excuses the slot only when the whole model value is equal, and only for
      // the same slot.
      if (!listed && !(stored_model && *stored_model == model)) {
        std::string supported;
        for (const auto& row : *models) {
          if (!supported.empty()) supported += ", ";
          supported += row.provider + ":" + row.id;
        }
        return invalid_input(fmt::format("unknown model {}:{}; supported: {}", model["provider"].get<std::string>(),
                                       model["id"].get<std::string>(), supported));
      }
    }
    if (const Json* level = find_member(*slot, "thinkingLevel"); level && level->is_string()) {
      const auto& text = level->get_ref<const std::string&>();
      // Runs with or without a model list, so an unknown name is refused rather than corrected.
      if (std::ranges::find(kThinkingLevels, text) == kThinkingLevels.end()) {
        return invalid_input("unknown thinking level " + settings::quoted_text(text));
      }
      // A known level the model lacks is corrected, not refused: "max" on a model with "low" and
      // "high" becomes "high", and on a model with no levels "off".
      if (listed && std::ranges::find(listed->supported_levels, text) == listed->supported_levels.end()) {
        corrections.emplace_back(slot_name, nearest_supported_level(text, listed->supported_levels));
      }
    }
  }
  if (const Json* fallback = find_member(body, "studentFallback"); fallback && !fallback->is_boolean()) {
    return invalid_input("studentFallback must be a boolean");
  }
  return std::nullopt;
}

std::expected<Json, Refusal> write_settings_section(Services& services, const std::string& section, Json body) {
  if (!settings::is_settings_section(section)) {
    return std::unexpected(refuse_plain(RefusalKind::not_found, settings::unknown_section_text(section)));
  }
  // This section names the binding of a stored key, and the custom endpoint's own save keeps the
  // two in step; a plain section write would not touch the key store.
  if (section == "customProvider") {
    return std::unexpected(invalid_input("customProvider is managed by /api/custom-provider, not the section PUT"));
  }
  if (!body.is_object()) {
    return std::unexpected(invalid_input("the body must be the complete desired section object ({} clears it)"));
  }
  // The names exclude one another, so at most one validator runs; for other sections `refusal`
  // stays empty.
  std::optional<Refusal> refusal;
  if (section == "agent") refusal = validate_agent_settings(body);
  if (section == "graph") refusal = validate_graph_settings(body);
  if (section == "compaction") refusal = validate_compaction_settings(body);
  if (section == "appearance") refusal = validate_appearance_settings(body);
  if (section == "models") {
    const auto stored = settings::read_settings_document(services.settings_path);
    LevelCorrections corrections;
    refusal = validate_models_settings(listed_models(services.engines.get()), stored, body, corrections);
    // Done before the write, so the stored document and the answer carry the corrected level. Each
    // slot name here was found in the body by the validator.
    for (const auto& [slot, level] : corrections) {
      if (body[slot].is_object()) body[slot]["thinkingLevel"] = level;
    }
  }
  if (refusal) return std::unexpected(std::move(*refusal));
  auto written = settings::apply_settings_write(services.settings_path, section, std::move(body));
  if (!written) return std::unexpected(input_not_saved(std::move(written.error())));
  // Published after the write has succeeded, so a listener that rereads the settings finds the new
  // section.
  publish_event(services.events, app_event::SettingsChanged{});
  return std::move(*written);
}

}  // namespace corvanel::app
