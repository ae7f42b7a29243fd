/*
 * Runs the installed Claude Code program to learn whether it can be used and whether someone is
 * signed in. probe_claude_cli_state checks the version first and goes on to probe_claude_cli_auth
 * when that check raises no objection. The auth probe starts a child process, reads its output
 * under a time limit and hands the text to parse_cli_auth_status, which checks it strictly. The
 * findings travel back as an optional AuthStatus, are written to the shared ConnectClaudeState in
 * one update, and are then published. The update must come before the publishing, which takes no
 * arguments and so depends on what the state holds.
 */
#include "bridge/cli_status.h"

#include "base/async/child_io.h"
#include "base/async/runtime.h"
#include "base/async/timeout.h"
#include "base/json.h"
#include "base/log.h"
#include "bridge/session.h"
#include "platform/child_process.h"
#include "providers/connections/claude_cli_probe.h"
#include "providers/connections/connect_claude_state.h"

#include <set>
#include <variant>

namespace corvanel::bridge {
namespace {

namespace asio = boost::asio;
namespace connections = providers::connections;
using connections::ClaudeSignInSummary;
using connections::ClaudeStatus;
using connections::ConnectClaudeState;
// The status record is a few hundred bytes; more than this is read and dropped.
constexpr std::size_t kMaxStatusOutput = 65'536;

// Keeps three outcomes apart: JSON null is a valid absent value, a string is a present one, and
// any other type is an error that names the field.
std::expected<std::optional<std::string>, std::string> status_text(const Json& value, std::string_view field) {
  if (value.is_null()) return std::optional<std::string>{};
  if (!value.is_string()) return std::unexpected(std::string(field) + " must be a string");
  return std::optional<std::string>(value.get<std::string>());
}

// auth_method is left out here, so the cached summary carries the sign-in flag, the subscription
// type and the expiry text.
ClaudeSignInSummary cached_sign_in_of(const AuthStatus& status) {
  return ClaudeSignInSummary{status.logged_in, status.subscription_type, status.login_expires_at};
}

}  // namespace

// Accepts the record in two shapes: an object with named fields, or an array with the same fields
// by position. loggedIn is required and must be a boolean in both; the three texts may be missing
// or null. Unknown object fields are ignored unless they are repeated.
std::expected<AuthStatus, std::string> parse_cli_auth_status(std::string_view output) {
  const std::string prefix = "auth status output did not parse: ";
  // Keys given twice at the top level are refused (the JSON reader would keep the last).
  int depth = 0;
  std::string duplicate;
  std::set<std::string> seen;
  Json::parser_callback_t track = [&](int, Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) ++depth;
    if (event == Json::parse_event_t::object_end || event == Json::parse_event_t::array_end) --depth;
    // Depth is 1 just inside the outermost object, so {"a":1,"a":2} is refused while
    // {"a":{"b":1},"c":{"b":2}} passes, its two b keys being met at depth 2. An array record
    // raises the depth as well, so keys of objects inside it start at depth 2 and are not tracked.
    if (event == Json::parse_event_t::key && depth == 1 && !seen.insert(parsed.get<std::string>()).second) {
      duplicate = parsed.get<std::string>();
    }
    // Returning true keeps the parsed element; false would make the reader discard it from the
    // result.
    return true;
  };
  Json value;
  try {
    value = Json::parse(output, track);
  } catch (const Json::exception& error) {
    return std::unexpected(prefix + error.what());
  }
  // Looked at after the parse has finished, so a syntax error is reported in preference to a
  // repeated key.
  if (!duplicate.empty()) return std::unexpected(prefix + "duplicate field `" + duplicate + "`");
  AuthStatus status;
  // texts and names run in parallel, and their order is also the array order after loggedIn.
  // Reordering one without the other would store values in the wrong fields.
  std::optional<std::string>* texts[] = {&status.auth_method, &status.subscription_type, &status.login_expires_at};
  const char* names[] = {"authMethod", "subscriptionType", "loginExpiresAt"};
  if (value.is_array()) {
    if (value.empty()) return std::unexpected(prefix + "invalid length 0, expected struct AuthStatus with 4 elements");
    if (value.size() > 4) return std::unexpected(prefix + "trailing characters: more than 4 elements");
    if (!value[0].is_boolean()) return std::unexpected(prefix + "loggedIn must be a boolean");
    status.logged_in = value[0].get<bool>();
    // Element 0 was loggedIn, hence the shift by one: in [true, null, "pro"] the index 2 reads
    // names[1] and sets subscription_type to "pro", while login_expires_at stays absent.
    for (std::size_t i = 1; i < value.size(); ++i) {
      auto text = status_text(value[i], names[i - 1]);
      if (!text) return std::unexpected(prefix + text.error());
      *texts[i - 1] = std::move(*text);
    }
    return status;
  }
  if (!value.is_object()) return std::unexpected(prefix + "expected an object");
  const Json* logged_in = find_member(value, "loggedIn");
  if (logged_in == nullptr) return std::unexpected(prefix + "missing field `loggedIn`");
  if (!logged_in->is_boolean()) return std::unexpected(prefix + "loggedIn must be a boolean");
  status.logged_in = logged_in->get<bool>();
  for (std::size_t i = 0; i < 3; ++i) {
    if (const Json* found = find_member(value, names[i])) {
      auto text = status_text(*found, names[i]);
      if (!text) return std::unexpected(prefix + text.error());
      *texts[i] = std::move(*text);
    }
  }
  return status;
}

asio::awaitable<std::expected<AuthStatus, std::string>> probe_claude_cli_auth(std::filesystem::path program,
                                                                             std::vector<std::string> environment,
                                                                             std::chrono::milliseconds limit) {
  platform::ChildOptions options;
  options.arguments = {"auth", "status", "--json"};
  options.environment = std::move(environment);
  // With the null device as input the program reads end of file at once instead of waiting, and
  // discarding its error stream keeps stray messages out of the JSON.
  options.stdin_stream = platform::ChildStream::null_device;
  options.stderr_stream = platform::ChildStream::null_device;
  auto started = platform::ChildProcess::start(program, options);
  if (!started) co_return std::unexpected(std::move(started.error().text));
  // Shared ownership lets this function still kill and await the child after the reading coroutine
  // has been given its own pointer and moved into the timeout.
  std::shared_ptr<platform::ChildProcess> child = std::move(*started);
  auto run = read_program_run(child, kMaxStatusOutput);
  auto timed = co_await base::with_timeout(std::move(run), limit);
  if (!timed) {
    // Killed and reaped now rather than left running past its deadline.
    child->kill();
    co_await base::wait_for_exit(child);
    co_return std::unexpected(std::string("auth status probe timed out"));
  }
  // This is a failure to wait for the child, not a bad exit code; an exit code is not looked at,
  // and the output decides.
  if (timed->exit.wait_failure) {
    co_return std::unexpected("auth status probe failed: " + timed->exit.wait_failure.message());
  }
  co_return parse_cli_auth_status(timed->output);
}

asio::awaitable<void> probe_claude_cli_state(std::shared_ptr<ConnectClaudeState> state) {
  const std::filesystem::path program = state->install_path();
  auto version_probe = connections::probe_claude_cli_version(program, state->pins().version, state->program_environment());
  const connections::CliVersionCheck version = co_await std::move(version_probe);
  bool install_ok = false;
  std::optional<std::string> detail;
  // The three named alternatives each leave a reason in detail; whatever alternative remains
  // counts as a good install and leaves detail empty.
  if (std::holds_alternative<connections::CliNotInstalled>(version)) {
    detail = "not installed";
  } else if (const auto* mismatch = std::get_if<connections::CliVersionMismatch>(&version)) {
    detail = "on-disk version " + mismatch->version + " \u2260 pin";
  } else if (const auto* failed = std::get_if<connections::CliVersionFailed>(&version)) {
    detail = failed->text;
  } else {
    install_ok = true;
  }
  std::optional<AuthStatus> signed_in;
  if (install_ok) {
    auto auth_probe = probe_claude_cli_auth(program, state->program_environment());
    auto auth = co_await std::move(auth_probe);
    if (auth) signed_in = std::move(*auth);  // a failed probe is stored as no status; its text is dropped
  }
  state->update([&](ClaudeStatus& status) {
    status.install_ok = install_ok;
    status.install_detail = detail;
    // A failed or skipped auth probe leaves signed_in empty, which gives connected = false and
    // clears any earlier sign-in summary.
    status.connected = signed_in && signed_in->logged_in;
    status.sign_in = signed_in ? std::optional<ClaudeSignInSummary>(cached_sign_in_of(*signed_in)) : std::nullopt;
  });
  state->publish_connected();
}

}  // namespace corvanel::bridge
