#pragma once
// The end of the HTTP load comparison's servers (bench/http_load.sh): prints the bound
// address (the script waits for it), serves until SIGINT or SIGTERM, then stops the server.
#include "base/async/runtime.h"
#include "net/server.h"

#include <boost/asio/signal_set.hpp>

#include <chrono>
#include <cstdio>
#include <future>

namespace corvanel::bench {

inline void serve_until_signal(base::Runtime& rt, const net::RunningServer& server) {
  std::printf("listening on 127.0.0.1:%u\n", server.local.port());
  std::fflush(stdout);
  std::promise<void> stopped;
  net::asio::signal_set signals(rt.io(), SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code&, int) { stopped.set_value(); });
  stopped.get_future().wait();
  server.shutdown_blocking(std::chrono::seconds(3));
}

}  // namespace corvanel::bench
