#pragma once
// Whether the installed Claude Code program is the pinned one, for the learner's page:
// {"state", "version", "minimumVersion"} with the state "not-found", "update-required",
// "version-unchecked" or "meets-minimum". Refused (forbidden, no code) while Connect Claude has
// not connected the program or its file is missing. Changes nothing: no download, no status
// change. Runs the program's "--version" on the blocking pool (at most 5 s).
#include "app/refusal.h"
#include "base/json.h"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <string_view>

namespace corvanel::providers::connections {
class ConnectClaudeState;
}

namespace corvanel::app {

inline constexpr std::string_view kClaudeNotConnected =
    "the Claude integration is not connected \xE2\x80\x94 run Connect Claude first";

boost::asio::awaitable<std::expected<Json, Refusal>> claude_code_status(
    std::shared_ptr<const providers::connections::ConnectClaudeState> claude);

}  // namespace corvanel::app
