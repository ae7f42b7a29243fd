#include "app/subscriptions/claude.h"

#include "app/events.h"
#include "app/services.h"
#include "app/subscriptions/chatgpt.h"
#include "base/async/child_io.h"
#include "base/async/runtime.h"
#include "base/async/timeout.h"
#include "base/log.h"
#include "bridge/cli_status.h"
#include "platform/child_process.h"
#include "providers/connections/claude_install.h"
#include "providers/connections/connect_claude_state.h"
#include "store/atomic.h"
#include "store/paths.h"

#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

namespace corvanel::app {

namespace asio = boost::asio;
using providers::connections::ClaudeStatus;
using providers::connections::ConnectClaudeState;

namespace {

// In place of a system error text when the blocking worker itself failed.
const std::string kBackgroundTaskFailed = "background task failed";

std::atomic<std::shared_ptr<const ClaudeFolderCheck>> claude_folder_check;

void check_claude_folder_job(const std::filesystem::path& folder) {
  if (auto check = claude_folder_check.load()) (*check)(folder);
}

void claude_subscriptions_changed(const EventBus& events) { publish_event(events, app_event::SubscriptionsChanged{}); }

void log_connect_failure(const std::string& text) {
  log::info(kSubscriptionsLog, "Connect Claude did not complete error={}", text);
}

// Whether the program now reports the learner signed in (a failed probe: not yet).
asio::awaitable<bool> claude_signed_in(const std::filesystem::path& program, const ConnectClaudeState& state) {
  auto probe = bridge::probe_claude_cli_auth(program, state.program_environment());
  auto status = co_await std::move(probe);
  co_return status && status->logged_in;
}

// Starts "auth login" without a window (every stream on the null device) and waits until the
// learner is signed in, the run is cancelled or the program ends. The empty text: signed in.
asio::awaitable<std::optional<std::string>> wait_for_claude_sign_in(const std::filesystem::path& program,
                                                                    const ConnectClaudeState& state,
                                                                    base::CancelSignal handle,
                                                                    ConnectClaudeTiming timing) {
  platform::ChildOptions options;
  options.arguments = {"auth", "login"};
  options.environment = state.program_environment();
  options.stdin_stream = platform::ChildStream::null_device;
  options.stdout_stream = platform::ChildStream::null_device;
  options.stderr_stream = platform::ChildStream::null_device;
  auto started = platform::ChildProcess::start(program, options);
  if (!started) co_return "could not start sign-in: " + started.error().text;
  std::shared_ptr<platform::ChildProcess> child = std::move(*started);
  for (;;) {
    auto exit_wait = base::wait_for_exit(child);
    auto timed = base::with_timeout(std::move(exit_wait), timing.probe_interval);
    auto pass = co_await base::until_cancelled(std::move(timed), handle);
    if (!pass) {
      child->kill();
      co_await base::wait_for_exit(child);
      co_return "sign-in cancelled";
    }
    if (pass->has_value()) {  // the program ended; its exit status tells nothing
      const bool signed_in = co_await claude_signed_in(program, state);
      if (signed_in) co_return std::nullopt;
      co_return "sign-in did not complete";
    }
    const bool signed_in = co_await claude_signed_in(program, state);
    if (signed_in) {
      // The program may go on showing its page; the sign-in it stored is what counts.
      child->kill();
      co_await base::wait_for_exit(child);
      co_return std::nullopt;
    }
  }
}

}  // namespace

void set_claude_folder_check_for_tests(ClaudeFolderCheck check) {
  claude_folder_check.store(check ? std::make_shared<const ClaudeFolderCheck>(std::move(check)) : nullptr);
}

asio::awaitable<void> run_connect_claude(std::shared_ptr<ConnectClaudeState> state, EventBus events,
                                         ConnectClaudeTiming timing) {
  // Only the wait for the learner watches the run's handle: "cancel" during the install finds
  // the slot empty, the download goes on and the run proceeds to the sign-in. The install is
  // still bounded by its own time-outs.
  const std::uint64_t run = state->begin_sign_in_run();
  auto install = providers::connections::install_claude_cli(*state);
  auto installed = co_await std::move(install);
  if (!installed) {  // the install has stored its text as lastError
    log_connect_failure(installed.error());
    claude_subscriptions_changed(events);
    co_return;
  }
  auto prepare = [dir = state->config_dir()]() -> std::optional<std::string> {
    check_claude_folder_job(dir);
    std::error_code error;
    std::filesystem::create_directories(dir, error);
    if (error) return error.message();
    return std::nullopt;
  };
  auto prepared = co_await base::run_blocking_caught(std::move(prepare));
  if (!prepared || *prepared) {
    log_connect_failure("could not prepare the config dir: " + (prepared ? **prepared : kBackgroundTaskFailed));
    claude_subscriptions_changed(events);
    co_return;
  }
  // The handle goes in the slot now; one that was there (an older run's wait) is cancelled.
  base::CancelSignal handle;
  state->set_sign_in_handle(handle);
  state->update([&](ClaudeStatus& status) {
    if (!state->is_current_run(run)) return;
    status.phase = providers::connections::PhaseWaitingForSignIn{};
    status.last_error.reset();
  });
  auto wait = wait_for_claude_sign_in(*installed, *state, handle, timing);
  const std::optional<std::string> failure = co_await std::move(wait);
  state->clear_sign_in_handle(handle);
  state->update([&](ClaudeStatus& status) {
    if (!state->is_current_run(run)) return;  // a newer run owns the phase now
    status.phase.reset();
    if (failure) status.last_error = *failure;
  });
  auto probe = bridge::probe_claude_cli_state(state);
  co_await std::move(probe);
  if (failure) log_connect_failure(*failure);
  claude_subscriptions_changed(events);
}

asio::awaitable<std::expected<Json, Refusal>> change_claude_subscription(std::shared_ptr<Services> services,
                                                                         std::string op) {
  const Json ok = Json{{"ok", true}};
  auto claude = services->claude;
  if (op == "login" || op == "retry") {
    // Without a runtime at start there is no connection state to connect.
    if (!claude) {
      co_return std::unexpected(refuse(RefusalKind::unavailable, "claude_unavailable",
                                       "Connect Claude is not available in this build"));
    }
    auto executor = base::unstranded(co_await asio::this_coro::executor);
    base::spawn(executor, run_connect_claude(claude, services->events), "Connect Claude");
    claude_subscriptions_changed(services->events);
    co_return Json{{"ok", true}, {"pending", true}};
  }
  if (op == "cancel") {
    if (claude) providers::connections::cancel_claude_sign_in(*claude);
    claude_subscriptions_changed(services->events);
    co_return ok;
  }
  if (op == "disconnect") {
    if (claude) providers::connections::cancel_claude_sign_in(*claude);
    auto remove = [dir = store::claude_config_dir(services->data_dir)]() -> std::optional<std::string> {
      check_claude_folder_job(dir);
      std::error_code error;
      std::filesystem::remove_all(dir, error);
      if (error && error != std::errc::no_such_file_or_directory) return error.message();
      // Out of the data folder on the disk before the answer says the sign-in is gone.
      store::flush_folder_after_change(dir.parent_path());
      return std::nullopt;
    };
    auto removed = co_await base::run_blocking_caught(std::move(remove));
    if (!removed || *removed) {
      co_return std::unexpected(refuse_plain(RefusalKind::store_failure, "could not remove the sign-in data: " +
                                                                             (removed ? **removed : kBackgroundTaskFailed)));
    }
    if (claude) {
      claude->update([](ClaudeStatus& status) {
        status.connected = false;
        status.sign_in.reset();
      });
      providers::connections::publish_claude_connected(*claude);
    }
    claude_subscriptions_changed(services->events);
    co_return ok;
  }
  co_return std::unexpected(invalid_input("unknown op " + op + " for the Claude connection"));
}

}  // namespace corvanel::app
