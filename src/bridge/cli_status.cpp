#include "bridge/cli_status.h"

#include "base/async/child_io.h"
#include "base/async/runtime.h"
#include "base/async/timeout.h"
#include "base/json.h"
#include "base/log.h"
#include "bridge/launch_spec.h"
#include "bridge/session.h"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>

#include <unistd.h>

#include <set>

namespace corvanel::bridge {
namespace {

namespace asio = boost::asio;
constexpr std::size_t kMaxStatusOutput = 65'536;

std::expected<std::optional<std::string>, std::string> status_text(const Json& value, std::string_view field) {
  if (value.is_null()) return std::optional<std::string>{};
  if (!value.is_string()) return std::unexpected(std::string(field) + " must be a string");
  return std::optional<std::string>(value.get<std::string>());
}

// The probe: the version gate, then "auth status --json" within 5 s.
asio::awaitable<bool> probe_claude_signed_in(BridgeConfig config) {
  auto gate = co_await check_cli_version(config);
  if (!gate) co_return false;
  std::vector<std::string> arguments = {"auth", "status", "--json"};
  auto probe = run_program_briefly(config, std::move(arguments), kMaxStatusOutput);
  auto run = co_await std::move(probe);
  if (!run || !*run) co_return false;
  auto status = parse_cli_auth_status((*run)->output);
  co_return status && status->logged_in;
}

}  // namespace

std::expected<AuthStatus, std::string> parse_cli_auth_status(std::string_view output) {
  const std::string prefix = "auth status output did not parse: ";
  // Keys given twice at the top level are refused (the JSON reader would keep the last).
  int depth = 0;
  std::string duplicate;
  std::set<std::string> seen;
  Json::parser_callback_t track = [&](int, Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) ++depth;
    if (event == Json::parse_event_t::object_end || event == Json::parse_event_t::array_end) --depth;
    if (event == Json::parse_event_t::key && depth == 1 && !seen.insert(parsed.get<std::string>()).second) {
      duplicate = parsed.get<std::string>();
    }
    return true;
  };
  Json value;
  try {
    value = Json::parse(output, track);
  } catch (const Json::exception& error) {
    return std::unexpected(prefix + error.what());
  }
  if (!duplicate.empty()) return std::unexpected(prefix + "duplicate field `" + duplicate + "`");
  AuthStatus status;
  std::optional<std::string>* texts[] = {&status.auth_method, &status.subscription_type, &status.login_expires_at};
  const char* names[] = {"authMethod", "subscriptionType", "loginExpiresAt"};
  if (value.is_array()) {
    if (value.empty()) return std::unexpected(prefix + "invalid length 0, expected struct AuthStatus with 4 elements");
    if (value.size() > 4) return std::unexpected(prefix + "trailing characters: more than 4 elements");
    if (!value[0].is_boolean()) return std::unexpected(prefix + "loggedIn must be a boolean");
    status.logged_in = value[0].get<bool>();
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

ClaudeConnection::ClaudeConnection(asio::any_io_executor executor, BridgeConfig config)
    : executor_(std::move(executor)), config_(std::move(config)) {}

void ClaudeConnection::refresh() {
  if (probing_.exchange(true)) return;
  auto self = shared_from_this();
  auto probe = [](std::shared_ptr<ClaudeConnection> connection) -> asio::awaitable<void> {
    const bool signed_in = co_await probe_claude_signed_in(connection->config_);
    connection->connected_.store(signed_in);
    connection->probing_.store(false);
    log::debug("corvanel_bridge::turn", "claude connection probed connected={}", signed_in);
  };
  base::spawn(executor_, probe(std::move(self)), "claude connection probe");
}

}  // namespace corvanel::bridge
