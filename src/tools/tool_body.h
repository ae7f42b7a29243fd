#pragma once
// A tool's work on the blocking pool: file and PDF work blocks, so it never runs on the
// runtime's own threads. A body that throws instead of answering answers "{tool} failed: {why}".
//
//   co_return co_await run_tool_body("ls", [=] { return list_directory(path, ".", 500); });
#include "base/async/runtime.h"
#include "tools/registry.h"

#include <fmt/core.h>

#include <exception>
#include <string>
#include <string_view>

namespace corvanel::tools {

template <class Body>
boost::asio::awaitable<ToolReply> run_tool_body(std::string_view tool, Body body) {
  std::string failure;
  try {
    co_return co_await base::run_blocking(std::move(body));
  } catch (...) {
    failure = base::describe_exception(std::current_exception());
  }
  co_return error_reply(fmt::format("{} failed: {}", tool, failure));
}

}  // namespace corvanel::tools
