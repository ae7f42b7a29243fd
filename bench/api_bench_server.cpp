// The core's router for the HTTP load comparison (bench/http_load.sh): the whole API with its
// user-interface fallback over a throw-away data folder. Usage: api_bench_server <port>
// <threads> <ui-dist folder> [<seed folder>]: the seed folder's files are copied into the data
// folder before the core starts (a saved book list, kb-mcp.json). Prints the bound address and the launch token (which the API
// routes want as a bearer token), serves until SIGINT or SIGTERM.
#include "api/core_config.h"
#include "api/router.h"
#include "api/state.h"
#include "base/async/runtime.h"
#include "base/ids.h"
#include "net/server.h"
#include "serve_until_signal.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

using namespace corvanel;

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: api_bench_server <port> <threads> <ui-dist folder> [<seed folder>]\n");
    return 2;
  }
  auto port = static_cast<unsigned short>(std::atoi(argv[1]));
  char data_template[] = "/tmp/corvanel-bench-XXXXXX";
  if (!::mkdtemp(data_template)) return 1;
  const std::filesystem::path data_dir = data_template;
  if (argc == 5) {
    std::error_code copied;
    std::filesystem::copy(argv[4], data_dir, std::filesystem::copy_options::recursive, copied);
    if (copied) {
      std::fprintf(stderr, "could not copy the seed folder: %s\n", copied.message().c_str());
      return 1;
    }
  }

  base::Runtime rt(static_cast<unsigned>(std::atoi(argv[2])));
  api::CoreConfig config = api::core_config(data_dir);
  config.ui_dist = argv[3];
  const std::string token = base::random_hex_token();
  auto state = api::new_app_state(std::move(config), token);
  auto server = net::start_server(rt.executor(), {net::asio::ip::make_address("127.0.0.1"), port},
                                  api::build_router(state));
  if (!server) {
    std::fprintf(stderr, "could not listen: %s\n", server.error().message().c_str());
    return 1;
  }
  std::printf("token %s\n", token.c_str());
  bench::serve_until_signal(rt, *server);
  std::filesystem::remove_all(data_dir);
  return 0;
}
