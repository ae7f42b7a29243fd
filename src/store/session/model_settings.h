#pragma once
// A chat's own model choice. `ModelRef` keeps no unknown keys; the settings record does.
#include "base/json.h"

#include <optional>
#include <string>

namespace corvanel::store::session {

struct ModelRef {
  std::string provider;
  std::string id;
  bool operator==(const ModelRef&) const = default;
};

struct SessionModelSettings {
  std::optional<ModelRef> model;
  std::optional<std::string> thinking_level;  // held as stored, not checked
  Json extra = Json::object();
};

}  // namespace corvanel::store::session
