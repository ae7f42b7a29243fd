#pragma once
// Runs one tool call to completion on a private io_context, as the turn's runner would drive
// it, and gives the reply rendered as the transcript records it.
#include "tools/registry.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <string>
#include <variant>

namespace corvanel::agents::tools::test {

inline corvanel::tools::ToolOutput call_tool(const corvanel::tools::AgentTool& tool, Json arguments) {
  boost::asio::io_context io;
  auto reply = boost::asio::co_spawn(io, tool.call(std::move(arguments), base::CancelSignal{}), boost::asio::use_future);
  io.run();
  return corvanel::tools::tool_result_output(reply.get());
}

inline std::string output_text(const corvanel::tools::ToolOutput& output) {
  return output.content.empty() ? std::string() : std::get<corvanel::tools::TextContent>(output.content[0]).text;
}

}  // namespace corvanel::agents::tools::test
