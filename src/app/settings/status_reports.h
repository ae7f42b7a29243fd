#pragma once
// What the core reports about itself for the settings view: which engine the agents' web
// search uses, and where the learner's secrets are kept. Neither reads a file or fails.
#include "base/json.h"

namespace corvanel::app {

struct Services;

// {"available": true, "engine", "reason"}: the web search backend's own description (its
// note, or "" without one). The engine is not probed.
Json web_search_status();

// {"secretStorage": "keychain" or "file", "keychainName": the keychain's name or null}: the
// keychain chosen when the core started (none: secrets stay in protected files).
Json security_report(const Services& services);

}  // namespace corvanel::app
