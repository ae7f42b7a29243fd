/*
 * Turns the state of the two connections into the JSON the page reads. The ChatGPT object is built
 * here field by field from a snapshot of its manager, while the Claude object comes from the
 * connection state when there is one. A connection without its manager or state still yields an
 * object, so the list always holds both entries.
 */
#include "app/subscriptions/status.h"

#include "app/services.h"
#include "providers/chatgpt/chatgpt_manager.h"
#include "providers/connections/connect_claude_state.h"

#include <algorithm>

namespace corvanel::app {

namespace {

// The Claude Code release the Connect Claude install pins (for the status without a state).
constexpr std::string_view kPinnedClaudeVersion = "2.1.318";

}  // namespace

Json chatgpt_subscription_status_json(const Services& services, const std::optional<std::string>& browser_action) {
  Json out = Json::object();
  out["id"] = "chatgpt";
  if (!services.chatgpt) {
    out["available"] = false;
    out["connected"] = false;
    out["pending"] = false;
    out["backgroundConsent"] = false;
    out["account"] = nullptr;
    out["lastError"] = "not configured";
    return out;
  }
  // One snapshot feeds the fields below, so account, pending flag and errors come from a single
  // read of the manager.
  const auto snapshot = services.chatgpt->chatgpt_account_snapshot();
  Json account = nullptr;
  bool connected = false;
  if (snapshot.account_id) {
    // The current account id may match no row: account then stays null and connected false. With a
    // matching row the account is shown even if it needs reconnecting, and only connected turns
    // false.
    auto row = std::ranges::find(snapshot.rows, *snapshot.account_id, &providers::chatgpt::ChatGptAccountRow::id);
    if (row != snapshot.rows.end()) {
      account = Json::object();
      account["display"] = row->label;
      account["planEnabled"] = row->scopes_complete;
      connected = !row->reconnect_needed;
    }
  }
  out["available"] = snapshot.usable;
  out["connected"] = connected;
  out["pending"] = snapshot.sign_in_running;
  out["backgroundConsent"] = snapshot.background_consent;
  out["account"] = std::move(account);
  out["browserAction"] = browser_action ? Json(*browser_action) : Json(nullptr);
  if (snapshot.last_error) {
    // An object here and null without an error, but plain text in the form without a manager, so a
    // reader of lastError must accept all three.
    out["lastError"] = Json{{"code", providers::chatgpt::chatgpt_error_code(*snapshot.last_error)},
                            {"message", providers::chatgpt::chatgpt_error_message(*snapshot.last_error)}};
  } else {
    out["lastError"] = nullptr;
  }
  out["revocationWarning"] = snapshot.revocation_warning ? Json(*snapshot.revocation_warning) : Json(nullptr);
  return out;
}

Json claude_subscription_status_json(const Services& services) {
  if (services.claude) return providers::connections::claude_subscription_status_json(*services.claude);
  Json out = Json::object();
  out["id"] = "claude";
  out["available"] = false;
  out["connected"] = false;
  out["pending"] = false;
  out["phase"] = nullptr;
  out["installOk"] = false;
  out["installDetail"] = nullptr;
  out["subscriptionType"] = nullptr;
  out["loginExpiresAt"] = nullptr;
  out["lastError"] = nullptr;
  out["pinnedVersion"] = kPinnedClaudeVersion;
  return out;
}

Json subscriptions_status_json(const Services& services, const std::optional<std::string>& browser_action) {
  return Json{{"providers", Json::array({chatgpt_subscription_status_json(services, browser_action),
                                         claude_subscription_status_json(services)})}};
}

}  // namespace corvanel::app
