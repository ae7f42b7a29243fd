// A tiny server for the HTTP load comparison (bench/http_load.sh): GET /hello answers a
// short text. Usage: http_hello <port> <threads>. Prints the bound address, serves until
// SIGINT or SIGTERM.
#include "base/async/runtime.h"
#include "net/router.h"
#include "net/server.h"
#include "serve_until_signal.h"

#include <cstdio>
#include <cstdlib>

using namespace corvanel;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: http_hello <port> <threads>\n");
    return 2;
  }
  auto port = static_cast<unsigned short>(std::atoi(argv[1]));
  base::Runtime rt(static_cast<unsigned>(std::atoi(argv[2])));

  net::Router router;
  router.route("/hello").get([](net::Request&) -> net::asio::awaitable<net::Response> {
    co_return net::Response::text(200, "Hello, World!\n");
  });
  auto server = net::start_server(rt.executor(), {net::asio::ip::make_address("127.0.0.1"), port},
                                  std::move(router).build());
  if (!server) {
    std::fprintf(stderr, "could not listen: %s\n", server.error().message().c_str());
    return 1;
  }
  bench::serve_until_signal(rt, *server);
  return 0;
}
