#pragma once
// The learner's actions on the ChatGPT connection: sign in through the browser (a task of
// its own, one at a time, ended within 180 seconds), cancel it, answer the background-use
// question, sign out and disconnect (both revoke the refresh token remotely, best effort),
// and hand out the pending browser step. Every change publishes subscriptions-changed.
//
// The HTTP edge hands in what only it has: the loopback listener, the browser hand-over and
// the pending browser actions.
#include "app/refusal.h"
#include "base/json.h"
#include "providers/chatgpt/sign_in.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace corvanel::app {

struct Services;

inline constexpr auto kChatGptSignInLimit = std::chrono::seconds(180);
inline constexpr std::string_view kSubscriptionsLog = "corvanel_api::routes::subscriptions";

struct ChatGptEdge {
  providers::chatgpt::SignInHooks sign_in;
  // The id of the newest pending browser step of the ChatGPT sign-in.
  std::function<std::optional<std::string>()> pending_browser_action;
  std::chrono::milliseconds sign_in_limit = kChatGptSignInLimit;
};

// One sign-in task: claims the manager's sign-in flag (a second task ends at once with
// Pending), runs the attempt within the limit, records its outcome as the last error (none on
// success), logs a failure's kind and publishes subscriptions-changed.
boost::asio::awaitable<void> run_chatgpt_sign_in(std::shared_ptr<Services> services, providers::chatgpt::SignInHooks hooks,
                                                 std::chrono::milliseconds limit);

// "open", "login", "retry", "cancel", "consent" (body {"allowed": boolean}), "logout",
// "disconnect". Refusals: no manager, an unknown op, no pending browser step (not_pending),
// consent without a boolean, a failed credential write.
boost::asio::awaitable<std::expected<Json, Refusal>> handle_chatgpt_subscription(std::shared_ptr<Services> services,
                                                                                 ChatGptEdge edge, std::string op,
                                                                                 Json body);

// POST /api/subscriptions: a paired device may not start a sign-in (forbidden
// sign_in_on_server); "chatgpt" goes to handle_chatgpt_subscription, "claude" to the Claude
// connection's operations.
boost::asio::awaitable<std::expected<Json, Refusal>> change_subscription(std::shared_ptr<Services> services,
                                                                         ChatGptEdge edge, bool from_paired_device,
                                                                         Json body);

}  // namespace corvanel::app
