#pragma once
// The replacement of one whole settings section ({} clears it) after its checks, and the
// checks themselves. A write that succeeds publishes "settings-changed".
#include "app/refusal.h"
#include "base/json.h"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvanel::app {

struct Services;

// One row of the model list: provider, id and the thinking levels the model offers, in the
// catalogue's order.
struct ListedModel {
  std::string provider;
  std::string id;
  std::vector<std::string> supported_levels;
};

// (slot name, corrected thinking level)
using LevelCorrections = std::vector<std::pair<std::string, std::string>>;

// Each answers the invalid_input refusal of the first check the section fails, or nothing.
std::optional<Refusal> validate_agent_settings(const Json& body);
std::optional<Refusal> validate_appearance_settings(const Json& body);
std::optional<Refusal> validate_graph_settings(const Json& body);
std::optional<Refusal> validate_compaction_settings(const Json& body);
// `models` absent: no model list is known, so neither the listing check nor the level
// correction runs (the slot and level-name checks still do).
std::optional<Refusal> validate_models_settings(const std::optional<std::vector<ListedModel>>& models,
                                                const std::optional<Json>& stored_document, const Json& body,
                                                LevelCorrections& corrections);
// The requested level when offered; "off" when nothing is; else the nearest offered level,
// the lower one on a tie.
std::string nearest_supported_level(std::string_view requested, const std::vector<std::string>& supported);

// Checks `body` as the whole new `section` and writes it; answers the settings document as
// written. Refusals: not_found for an unknown section (its text names it); invalid_input for
// "customProvider" (it has routes of its own), a body that is no object, or a failed check; a
// store failure when the write fails. Reads the settings and the model list and writes the
// file: run it on the blocking pool.
[[nodiscard]] std::expected<Json, Refusal> write_settings_section(Services& services, const std::string& section,
                                                                  Json body);

}  // namespace corvanel::app
