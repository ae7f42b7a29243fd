// The core's router on a loopback port, for the load scripts: serves the API and the
// user-interface folder given on the command line, prints the port, and runs until its
// standard input closes.
//
//   api_bench_server <ui-dist folder> <threads>
#include "api/core_config.h"
#include "api/router.h"
#include "api/state.h"
#include "base/async/runtime.h"
#include "base/ids.h"
#include "net/server.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
  using namespace corvanel;
  if (argc != 3) {
    std::cerr << "usage: api_bench_server <ui-dist folder> <threads>\n";
    return 2;
  }
  const unsigned threads = static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10));
  char data_template[] = "/tmp/corvanel-bench-XXXXXX";
  if (!::mkdtemp(data_template)) return 1;
  const std::filesystem::path data_dir = data_template;

  base::Runtime runtime(threads);
  api::CoreConfig config = api::core_config(data_dir);
  config.ui_dist = argv[1];
  auto state = api::new_app_state(std::move(config), base::random_hex_token());
  auto running = net::start_server(runtime.executor(),
                                   {boost::asio::ip::make_address("127.0.0.1"), 0}, api::build_router(state));
  if (!running) {
    std::cerr << "could not listen: " << running.error().message() << "\n";
    return 1;
  }
  std::cout << running->local.port() << std::endl;

  std::string line;
  while (std::getline(std::cin, line)) {
  }
  running->shutdown_blocking(std::chrono::seconds(3));
  runtime.shutdown();
  std::filesystem::remove_all(data_dir);
  return 0;
}
