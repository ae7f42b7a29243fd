#pragma once
// The engine of kind "claude-cli": each model step runs through the Claude Code program,
// started afresh for the step with the conversation replayed to it; the model calls the
// turn's tools through the session's loopback MCP server, and a step that stops for tools
// ends with those calls for the turn loop to run.
#include "bridge/config.h"
#include "engine/engine.h"

#include <boost/asio/any_io_executor.hpp>

#include <string>

namespace corvanel::bridge {

engine::EnginePtr make_bridge_engine(boost::asio::any_io_executor executor, BridgeConfig config, std::string model);

}  // namespace corvanel::bridge
