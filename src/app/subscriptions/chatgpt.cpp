/*
 * Carries out the learner's changes to a subscription: change_subscription picks the provider, and
 * the ChatGPT operations are handled here. Sign-in runs as a task of its own, so its request is
 * answered before the outcome is known; the outcome reaches the shared state as `last_error`.
 * Consent and sign-out hold the manager's exchange lock from their first state change through the
 * disk write. The state itself is touched only inside with_state, which hands back a copy to save,
 * so no file or network wait happens under the state lock.
 */
#include "app/subscriptions/chatgpt.h"

#include "agents/jobs/job_registry.h"
#include "app/services.h"
#include "app/subscriptions/claude.h"
#include "base/async/runtime.h"
#include "base/log.h"
#include "providers/chatgpt/chatgpt_manager.h"
#include "providers/chatgpt/revocation.h"
#include "store/paths.h"
#include "store/session/store.h"

#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <filesystem>
#include <system_error>
#include <utility>

namespace corvanel::app {

namespace asio = boost::asio;
using providers::chatgpt::ChatGptErrorKind;
using providers::chatgpt::ChatGptManagerPtr;
using providers::chatgpt::ChatGptState;
using providers::chatgpt::CredentialRecord;

namespace {

constexpr std::string_view kNotPendingText = "no browser step is pending";

// A missing member, one that is not text and a body that is not an object all read as empty text,
// which callers then refuse as an unknown provider or op.
std::string json_text_member(const Json& body, std::string_view key) {
  if (!body.is_object()) return {};
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Json subscription_ok() { return Json{{"ok", true}}; }

void subscriptions_changed(const Services& services) { publish_event(services.events, app_event::SubscriptionsChanged{}); }

// Writes a copy of the record on the blocking pool. An empty result means success; a value is the
// error.
asio::awaitable<std::optional<ChatGptErrorKind>> persist_subscription_record(ChatGptManagerPtr manager,
                                                                             CredentialRecord record) {
  auto write = [manager, record = std::move(record)] { return manager->persist_credential_record(record); };
  co_return co_await base::run_blocking(std::move(write));
}

Refusal chatgpt_storage_refusal(RefusalKind kind) {
  return refuse_plain(kind, providers::chatgpt::chatgpt_error_message(ChatGptErrorKind::Storage));
}

// The time limit of one sign-in attempt: fires `attempt` once `limit` has passed, unless
// `done` fired first.
struct SignInDeadline {
  base::CancelSignal attempt;
  base::CancelSignal done;
  std::chrono::milliseconds limit{0};
  // Tells a timeout from a cancel by the learner, since both fire `attempt`.
  std::atomic<bool> expired{false};
};

asio::awaitable<void> watch_sign_in_deadline(std::shared_ptr<SignInDeadline> deadline) {
  const base::CancelSignal done = deadline->done;
  const bool came = co_await base::real_clock().sleep_for(deadline->limit, done);
  // False means that `done` ended the sleep early. `expired` is set before the cancel, so it is
  // already true when the attempt sees its signal.
  if (came) {
    deadline->expired = true;
    deadline->attempt.cancel();
  }
}

// What revoking needs of the account, copied under the state lock.
struct RevocationStart {
  bool account = false;
  std::string client_id;
  std::optional<std::string> refresh_token;
};

// With no refresh token there is nothing to revoke, which counts as confirmed and gives no
// warning. `start` is held by reference, so the caller must keep it alive until this has been
// awaited.
asio::awaitable<bool> revoke_if_held(ChatGptManagerPtr manager, const RevocationStart& start) {
  if (!start.refresh_token) co_return true;
  co_return co_await providers::chatgpt::revoke_chatgpt_refresh_token(manager->account_client(), manager->endpoints(),
                                                                      start.client_id, *start.refresh_token);
}

void set_revocation_warning(ChatGptState& s, bool confirmed) {
  if (confirmed) {
    s.revocation_warning.reset();
  } else {
    s.revocation_warning = std::string(providers::chatgpt::kRevocationUnconfirmed);
  }
}

Json revocation_answer(bool confirmed) {
  return Json{{"ok", true},
              {"warning", confirmed ? Json(nullptr) : Json(std::string(providers::chatgpt::kRevocationUnconfirmed))}};
}

// Sign-out ("logout": the account stays, its tokens go) and disconnect (the account goes and
// the installation gets a new identifier): the refresh token revoked remotely first, best
// effort, all under the exchange lock so that no refresh or sign-in install falls in between.
asio::awaitable<std::expected<Json, Refusal>> chatgpt_sign_out(std::shared_ptr<Services> services, bool disconnect) {
  auto manager = services->chatgpt;
  // Done before waiting for the lock, so that a running sign-in is told to stop first. A plain
  // logout leaves a pending sign-in alone.
  if (disconnect) manager->cancel_pending_chatgpt_sign_in();
  auto guard = co_await manager->exchange_lock().lock();
  const RevocationStart start = manager->with_state([&](ChatGptState& s) {
    RevocationStart out;
    const auto& account = s.record.account;
    // Nothing to do without an account, or on a logout whose tokens are already gone. Disconnect
    // goes on even without tokens, because the account itself must still be removed.
    if (!account || (!disconnect && !account->tokens)) return out;
    out.account = true;
    out.client_id = account->client_id;
    if (account->tokens) out.refresh_token = account->tokens->refresh_token;
    manager->invalidate_chatgpt_catalog(s);
    ++s.revision;
    return out;
  });
  if (!start.account) {
    subscriptions_changed(*services);
    co_return revocation_answer(true);
  }
  // The state lock is free during this remote call, but the exchange lock is still held. An
  // unconfirmed revocation does not stop the local sign-out; it only leaves a warning.
  const bool confirmed = co_await revoke_if_held(manager, start);
  const std::string host_id = disconnect ? providers::chatgpt::new_chatgpt_host_id() : std::string();
  CredentialRecord copy = manager->with_state([&](ChatGptState& s) {
    if (disconnect) {
      s.record.account.reset();
      s.record.host_id = host_id;
      s.last_error.reset();
      s.catalog_error.reset();
    } else if (s.record.account) {
      s.record.account->tokens.reset();
    }
    set_revocation_warning(s, confirmed);
    ++s.revision;
    return s.record;
  });
  // Memory has already changed here, so a failed write is reported but does not bring the tokens
  // back.
  if (co_await persist_subscription_record(manager, std::move(copy))) {
    co_return std::unexpected(chatgpt_storage_refusal(RefusalKind::upstream_failure));
  }
  subscriptions_changed(*services);
  co_return revocation_answer(confirmed);
}

asio::awaitable<std::expected<Json, Refusal>> chatgpt_consent(std::shared_ptr<Services> services, const Json& body) {
  auto manager = services->chatgpt;
  auto allowed_member = body.is_object() ? body.find("allowed") : body.end();
  if (!body.is_object() || allowed_member == body.end() || !allowed_member->is_boolean()) {
    co_return std::unexpected(invalid_input("consent needs allowed: boolean"));
  }
  const bool allowed = allowed_member->get<bool>();
  // Background use stops at once, before this waits for whatever holds the lock.
  if (!allowed) manager->renew_chatgpt_background_epoch();
  {
    auto guard = co_await manager->exchange_lock().lock();
    CredentialRecord copy = manager->with_state([&](ChatGptState& s) {
      // Withdrawing consent takes effect in memory before the write; granting it waits until the
      // write has succeeded. A grant that could not be saved is therefore never in force, while a
      // withdrawal holds even if saving fails.
      if (!allowed) {
        s.record.background_consent = false;
        ++s.revision;
      }
      CredentialRecord out = s.record;
      out.background_consent = allowed;
      return out;
    });
    if (co_await persist_subscription_record(manager, std::move(copy))) {
      co_return std::unexpected(chatgpt_storage_refusal(RefusalKind::store_failure));
    }
    if (allowed) {
      manager->with_state([](ChatGptState& s) {
        s.record.background_consent = true;
        ++s.revision;
      });
    }
  }
  // Runs after the exchange lock is released, so going through the chats does not hold up a
  // refresh or sign-in.
  auto tell_chats = [services, allowed] {
    auto ids = services->chats->list_session_ids();
    if (!ids) return;  // no chat is told; the answer stands
    for (const auto& id : *ids) services->job_registry->apply_background_consent(id, allowed);
  };
  co_await base::run_blocking(std::move(tell_chats));
  subscriptions_changed(*services);
  co_return subscription_ok();
}

}  // namespace

asio::awaitable<void> run_chatgpt_sign_in(std::shared_ptr<Services> services, providers::chatgpt::SignInHooks hooks,
                                          std::chrono::milliseconds limit) {
  auto manager = services->chatgpt;
  // If another attempt is already running, this value stays and is only logged; `last_error` and
  // the other attempt's signal are not touched. An empty outcome means success.
  std::optional<ChatGptErrorKind> outcome = ChatGptErrorKind::Pending;
  if (manager->try_begin_chatgpt_sign_in()) {
    auto deadline = std::make_shared<SignInDeadline>();
    deadline->limit = limit;
    // Lets "cancel" and disconnect reach this attempt.
    manager->set_pending_chatgpt_sign_in(deadline->attempt);
    auto executor = co_await asio::this_coro::executor;
    auto watcher = base::spawn_task(executor, watch_sign_in_deadline(deadline), "ChatGPT sign-in deadline");
    // The attempt ends its own waits when its signal fires; it is never dropped in the middle
    // of writing and installing the account.
    outcome = co_await providers::chatgpt::chatgpt_sign_in(manager, std::move(hooks), deadline->attempt);
    // Wakes the watcher if the limit has not passed. Joining it before `expired` is read makes
    // sure that the flag no longer changes.
    deadline->done.cancel();
    (void)co_await watcher.join();
    // Only a failed attempt becomes a timeout. If the limit passes just as the account is
    // installed, the outcome is empty and the sign-in still counts as successful.
    if (deadline->expired && outcome) outcome = ChatGptErrorKind::Timeout;
    // Cleared while this attempt still holds its place; after end_chatgpt_sign_in a new attempt
    // could begin, and its signal would be the one removed.
    manager->clear_pending_chatgpt_sign_in();
    manager->end_chatgpt_sign_in();
    manager->with_state([&](ChatGptState& s) {
      // A success stores an empty value and so clears the error of an earlier attempt.
      s.last_error = outcome;
      ++s.revision;
    });
  }
  if (outcome) {
    log::info(kSubscriptionsLog, "ChatGPT sign-in did not complete code={}", providers::chatgpt::chatgpt_error_code(*outcome));
  }
  subscriptions_changed(*services);
}

asio::awaitable<std::expected<Json, Refusal>> handle_chatgpt_subscription(std::shared_ptr<Services> services,
                                                                          ChatGptEdge edge, std::string op, Json body) {
  if (!services->chatgpt) co_return std::unexpected(invalid_input("the ChatGPT connection is not configured"));
  if (op == "open") {
    // The edge may supply no callback; that is answered like having no pending step.
    auto id = edge.pending_browser_action ? edge.pending_browser_action() : std::nullopt;
    if (!id) co_return std::unexpected(refuse(RefusalKind::conflict, "not_pending", std::string(kNotPendingText)));
    co_return Json{{"ok", true}, {"browserAction", *id}};
  }
  if (op == "login" || op == "retry") {
    // The sign-in is spawned off this request's strand and not awaited. "pending" is answered even
    // if the task then finds another attempt running.
    auto executor = base::unstranded(co_await asio::this_coro::executor);
    base::spawn(executor, run_chatgpt_sign_in(services, std::move(edge.sign_in), edge.sign_in_limit), "ChatGPT sign-in");
    subscriptions_changed(*services);
    co_return Json{{"ok", true}, {"pending", true}};
  }
  if (op == "cancel") {
    services->chatgpt->cancel_pending_chatgpt_sign_in();
    subscriptions_changed(*services);
    co_return subscription_ok();
  }
  if (op == "consent") co_return co_await chatgpt_consent(std::move(services), body);
  if (op == "logout") co_return co_await chatgpt_sign_out(std::move(services), false);
  if (op == "disconnect") co_return co_await chatgpt_sign_out(std::move(services), true);
  co_return std::unexpected(invalid_input("unknown op " + op));
}

asio::awaitable<std::expected<Json, Refusal>> change_subscription(std::shared_ptr<Services> services, ChatGptEdge edge,
                                                                  bool from_paired_device, Json body) {
  const std::string provider = json_text_member(body, "providerId");
  std::string op = json_text_member(body, "op");
  const bool known_provider = provider == "chatgpt" || provider == "claude";
  // A paired device may still cancel, change consent, log out or disconnect. An unknown provider
  // passes this check, so it gets the "unknown provider" refusal instead of advice to sign in
  // elsewhere.
  if (from_paired_device && known_provider && (op == "open" || op == "login" || op == "retry")) {
    co_return std::unexpected(refuse(RefusalKind::forbidden, "sign_in_on_server",
                                     "sign in on the server machine: open Corvanel there and connect from Settings"));
  }
  if (provider == "chatgpt") {
    co_return co_await handle_chatgpt_subscription(std::move(services), std::move(edge), std::move(op), std::move(body));
  }
  if (provider == "claude") co_return co_await change_claude_subscription(std::move(services), std::move(op));
  co_return std::unexpected(invalid_input("unknown provider " + provider));
}

}  // namespace corvanel::app
