#pragma once
// What a running knowledge-base server holds, for its own sources and for tests that build a
// server around a serve task of their own (the application sees only kb/server.h).
#include "base/async/runtime.h"
#include "kb/server.h"

#include <mutex>
#include <optional>
#include <string>

namespace corvanel::kb {

struct RunningKbServer::Serving {
  KbSocketAddress address;
  std::shared_ptr<KbAccessState> access;
  base::CancelSignal shutdown;  // ends the serve task; the MCP sessions end under a child of it
  base::TaskHandle task;
  std::mutex failure_mutex;
  std::optional<std::string> failure;  // the error the serve task ended with

  // Releasing: serving stops before the task is told to end.
  void release() {
    access->switch_off();
    shutdown.cancel();
  }
};

// The serve task's body around the HTTP server's run: an error it ends with (not an abort) is
// logged as "knowledge-base server error" and kept in `serving`.
boost::asio::awaitable<void> run_kb_server(boost::asio::awaitable<void> serve, std::shared_ptr<RunningKbServer::Serving> serving);

}  // namespace corvanel::kb
