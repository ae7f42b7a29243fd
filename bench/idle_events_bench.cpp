// The memory of idle change streams: 1,000 clients open GET /api/events on the real server and
// wait, no event coming. Reports the resident memory the streams hold, per stream, measured
// after they are all open and settled (goal: at most 8 KB each).
//
//   idle_events_bench [streams]
#include "api/router.h"
#include "api/state.h"
#include "base/async/runtime.h"
#include "net/server.h"
#include "stream_clients.h"
#include "support/temp_dir.h"

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

using namespace corvanel;
using namespace std::chrono_literals;
namespace asio = boost::asio;

const std::string kIdleEventsToken(64, 'e');

// Each stream takes a descriptor on both ends.
void raise_descriptor_limit(std::size_t needed) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  if (limit.rlim_cur >= needed) return;
  limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, needed);
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

int main(int argc, char** argv) {
  const int streams = argc > 1 ? std::atoi(argv[1]) : 1000;
  raise_descriptor_limit(2 * static_cast<std::size_t>(streams) + 256);

  base::Runtime rt(4);
  testing::TempDir dir;
  auto state = api::new_app_state(api::core_config(dir.path()), kIdleEventsToken, rt.executor());
  auto server = net::start_server(rt.executor(), {asio::ip::make_address("127.0.0.1"), 0}, api::build_router(state));
  if (!server) return 1;
  const std::uint16_t port = server->local.port();

  // Warm up: a few streams opened and closed, so that the server's own buffers count in idle.
  for (int i = 0; i < 8; ++i) ::close(bench::open_unread_stream(port, "/api/events", kIdleEventsToken));
  std::this_thread::sleep_for(300ms);
  const std::size_t idle = bench::resident_bytes();

  std::vector<int> clients;
  clients.reserve(static_cast<std::size_t>(streams));
  for (int i = 0; i < streams; ++i) clients.push_back(bench::open_unread_stream(port, "/api/events", kIdleEventsToken));
  std::this_thread::sleep_for(500ms);
  const std::size_t open = bench::resident_bytes();

  const double per_stream = open > idle ? static_cast<double>(open - idle) / streams : 0.0;
  std::printf("%d idle GET /api/events streams: idle %.1f MiB, %.1f MiB above idle with them open, "
              "%.1f KB each (goal at most 8 KB)\n",
              streams, static_cast<double>(idle) / (1024.0 * 1024.0),
              static_cast<double>(open - std::min(open, idle)) / (1024.0 * 1024.0), per_stream / 1000.0);
  for (int fd : clients) ::close(fd);
  server->shutdown_blocking(5s);
  return 0;
}
