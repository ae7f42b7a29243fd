#pragma once
// A chat's own model choice. `ModelRef` keeps no unknown keys (they are dropped on reading);
// the settings record does.
#include "base/json.h"
#include "base/json_record.h"

#include <optional>
#include <string>

namespace corvanel::store::session {

struct ModelRef {
  std::string provider;
  std::string id;
  bool operator==(const ModelRef&) const = default;

  template <class V>
  void fields(V& v) {
    v("provider", provider);
    v("id", id);
  }
};

struct SessionModelSettings {
  std::optional<ModelRef> model;
  std::optional<std::string> thinking_level;  // held as stored, not checked
  base::JsonExtra extra;

  template <class V>
  void fields(V& v) {
    v("model", model);
    v("thinkingLevel", thinking_level);
    v.extra(extra);
  }
};

}  // namespace corvanel::store::session
