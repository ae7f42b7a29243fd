#pragma once
// A refusal as the JSON object its answer carries: "error" (a store failure's reason after
// its message), "code" when given, then the extra members. For tables that compare whole
// answers.
#include "app/refusal.h"

namespace corvanel::app {

inline Json refusal_json(const Refusal& refusal) {
  Json body = Json::object();
  body["error"] = refusal_text(refusal);
  if (refusal.code) body["code"] = *refusal.code;
  for (const auto& [key, value] : refusal.extra.items()) body[key] = value;
  return body;
}

}  // namespace corvanel::app
