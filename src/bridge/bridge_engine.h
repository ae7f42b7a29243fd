#pragma once
// The engine of kind "claude-cli": each model step runs through the Claude Code program; the
// model calls the turn's tools through the session's loopback MCP server, and a step that
// stops for tools ends with those calls for the turn loop to run while the program waits on
// them, held in the reuse pool (bridge/reuse_pool.h). The next step of the chat answers the
// waiting calls with the results and reads the same program on; a step that cannot continue
// a held program starts a fresh one and replays the conversation to it.
#include "bridge/config.h"
#include "engine/engine.h"

#include <boost/asio/any_io_executor.hpp>

#include <string>

namespace corvanel::bridge {

engine::EnginePtr make_bridge_engine(boost::asio::any_io_executor executor, BridgeConfig config, std::string model);

}  // namespace corvanel::bridge
