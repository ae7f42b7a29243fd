#pragma once
// What the learner's subscription connections look like to the page: one status object per
// connection, the ChatGPT plan first and the Claude plan second. A view: it changes nothing.
#include "base/json.h"

#include <optional>
#include <string>

namespace corvanel::app {

struct Services;

// {"id": "chatgpt", "available", "connected", "pending", "backgroundConsent", "account"
// ({"display", "planEnabled"} or null), "browserAction", "lastError" ({"code", "message"} or
// null), "revocationWarning"}; without a ChatGPT manager the short form whose "lastError" is
// "not configured". `browser_action`: the newest pending browser step of the ChatGPT sign-in.
Json chatgpt_subscription_status_json(const Services& services, const std::optional<std::string>& browser_action);

// The Claude connection's status object (see providers/connections/connect_claude_state.h);
// without a connection state (a core started without a runtime) the not-connected one.
Json claude_subscription_status_json(const Services& services);

// {"providers": [the ChatGPT object, the Claude object]}.
Json subscriptions_status_json(const Services& services, const std::optional<std::string>& browser_action);

}  // namespace corvanel::app
