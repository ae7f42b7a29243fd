#pragma once
// Whether the Claude Code program can be used: its sign-in status record ("auth status
// --json"), and the connection flag the engine source reads. Until the Connect Claude state
// exists, the flag stands in for it: the pinned program reports the pinned version and says
// it is signed in, checked at start and again after a turn failed for want of a sign-in.
#include "bridge/config.h"

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace corvanel::bridge {

struct AuthStatus {
  bool logged_in = false;
  std::optional<std::string> auth_method;
  std::optional<std::string> subscription_type;
  std::optional<std::string> login_expires_at;
};

std::expected<AuthStatus, std::string> parse_cli_auth_status(std::string_view output);

class ClaudeConnection : public std::enable_shared_from_this<ClaudeConnection> {
 public:
  ClaudeConnection(boost::asio::any_io_executor executor, BridgeConfig config);
  bool connected() const { return connected_.load(); }
  // Whether a probe is running now.
  bool probing() const { return probing_.load(); }
  // Probes again in the background; the flag changes when the probe ends.
  void refresh();

 private:
  boost::asio::any_io_executor executor_;
  BridgeConfig config_;
  std::atomic<bool> connected_{false};
  std::atomic<bool> probing_{false};
};

}  // namespace corvanel::bridge
