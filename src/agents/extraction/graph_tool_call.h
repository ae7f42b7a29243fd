#pragma once
// One call of the audit's graph tools: looked up, its arguments repaired and checked, then run
// against the tool's time-out and the run's cancellation. Every outcome is a ToolOutput for the
// model. (A stand-in until the turn's shared tool call runner is on main; same contract, less
// the grace period after cancellation.)
#include "base/async/cancel.h"
#include "base/json.h"
#include "tools/registry.h"

#include <boost/asio/awaitable.hpp>

#include <string>

namespace corvanel::agents::extraction {

boost::asio::awaitable<corvanel::tools::ToolOutput> run_graph_tool_call(const corvanel::tools::ToolRegistry& registry,
                                                                        std::string name, Json arguments,
                                                                        base::CancelSignal cancel);

}  // namespace corvanel::agents::extraction
