#pragma once
// A tool's work on the long-work pool: file and PDF work blocks, so it never runs on the
// runtime's own threads, and a model decides how long it takes, so it never holds the pool the
// routes' file work needs (base::run_long_blocking). A body that throws instead of answering answers "{tool} failed: {why}";
// run_blocking_task gives that description to callers that word it themselves.
//
//   auto body = [=] { return list_directory(path, ".", 500); };   // a local (base/async/runtime.h)
//   co_return co_await run_tool_body("ls", std::move(body));
#include "base/async/runtime.h"
#include "tools/registry.h"

#include <fmt/core.h>

#include <exception>
#include <expected>
#include <type_traits>
#include <string>
#include <string_view>

namespace corvanel::tools {

// The work's answer, or the runtime's description of why it ended without one.
template <class Work>
boost::asio::awaitable<std::expected<std::invoke_result_t<Work>, std::string>> run_blocking_task(Work work) {
  std::string failure;
  try {
    co_return co_await base::run_long_blocking(std::move(work));
  } catch (...) {
    failure = base::describe_exception(std::current_exception());
  }
  co_return std::unexpected(std::move(failure));
}

template <class Body>
boost::asio::awaitable<ToolReply> run_tool_body(std::string_view tool, Body body) {
  auto reply = co_await run_blocking_task(std::move(body));
  if (!reply) co_return error_reply(fmt::format("{} failed: {}", tool, reply.error()));
  co_return std::move(*reply);
}

}  // namespace corvanel::tools
