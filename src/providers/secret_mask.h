#pragma once
// SecretMask: the secrets one model call was given (an API key, a plan's access and refresh
// tokens) and the masking of the texts that leave its engine. A provider may echo the key it
// was sent ("Incorrect API key provided: Bearer sk-..."), and an engine's failure text is
// stored with the reply, published on the event streams and logged; so every occurrence of a
// known secret in it becomes "[redacted]" before the event leaves the engine. The HTTP
// engines send every event through send_engine_event (providers/transport.h), which applies
// the call's mask: no engine masks at its own call sites.
//
//   SecretMask mask;
//   mask.add("sk-abc123");
//   mask.apply("bad key: Bearer sk-abc123")  -> "bad key: Bearer [redacted]"
#include "engine/engine.h"

#include <string>
#include <string_view>
#include <vector>

namespace corvanel::providers {

inline constexpr std::string_view kRedactedSecret = "[redacted]";

class SecretMask {
 public:
  // Adds a secret and, when it differs, its form without surrounding white space (what a
  // provider may echo of a header value). Empty secrets are ignored.
  void add(std::string_view secret);
  bool empty() const { return secrets_.empty(); }

  // The text with each occurrence of a secret replaced, left to right in one pass (the
  // longest secret that starts at a position wins), so repeated echoes are all masked and
  // the replacement is never read again.
  std::string apply(std::string_view text) const;
  // The texts an event carries out of the engine from the provider: a Failed event's error
  // message. Text and thinking deltas are the model's own words and pass unchanged.
  void apply(engine::EngineEvent& event) const;

 private:
  std::vector<std::string> secrets_;  // longest first
};

}  // namespace corvanel::providers
