#pragma once
// GET /api/settings and PUT /api/settings/{section}: the settings document, and the
// replacement of one whole section after its checks ({} clears it). A successful PUT
// publishes "settings-changed".
#include "api/error.h"
#include "api/state.h"
#include "net/http.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvanel::api {

// One row of the model list: provider, id and the thinking levels the model offers, in the
// catalogue's order.
struct ListedModel {
  std::string provider;
  std::string id;
  std::vector<std::string> supported_levels;
};

// (slot name, corrected thinking level)
using LevelCorrections = std::vector<std::pair<std::string, std::string>>;

std::optional<ApiError> validate_agent_settings(const Json& body);
std::optional<ApiError> validate_appearance_settings(const Json& body);
std::optional<ApiError> validate_graph_settings(const Json& body);
std::optional<ApiError> validate_compaction_settings(const Json& body);
// `models` absent: no model list is known, so neither the listing check nor the level
// correction runs (the slot and level-name checks still do).
std::optional<ApiError> validate_models_settings(const std::optional<std::vector<ListedModel>>& models,
                                                 const std::optional<Json>& stored_document, const Json& body,
                                                 LevelCorrections& corrections);
// The requested level when offered; "off" when nothing is; else the nearest offered level,
// the lower one on a tie.
std::string nearest_supported_level(std::string_view requested, const std::vector<std::string>& supported);

net::Handler get_settings_route(const std::shared_ptr<AppState>& state);
net::Handler put_settings_section_route(const std::shared_ptr<AppState>& state);

}  // namespace corvanel::api
