// A notes import over a real connection whose client goes while the upload's LaTeX converts:
// the conversion stops there and no run starts, rather than converting for nobody.
#include "api/router.h"
#include "api/state.h"
#include "base/async/runtime.h"
#include "net/server.h"
#include "notebook/latex/import.h"
#include "support/launch_token.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

namespace corvanel::api {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using corvanel::testing::kLaunch;

// A form of LaTeX files whose conversion takes seconds.
std::string slow_latex_form() {
  std::string body;
  while (body.size() < 4'000'000) body += "\\textbf{bold \\emph{and} more} $x^2$ -- \\cite{k}\n\n";
  std::string form;
  for (int k = 0; k < 4; ++k) {
    form += "--XyZ\r\nContent-Disposition: form-data; name=\"files\"; filename=\"d" + std::to_string(k) +
            ".tex\"\r\n\r\n" + body + "\r\n";
  }
  return form + "--XyZ--\r\n";
}

// Sends the whole request on a socket of its own; false when it could not.
bool send_request(int fd, std::uint16_t port, const std::string& form) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return false;
  std::string bytes = "POST /api/graph/import HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                      "\r\nAuthorization: Bearer " + kLaunch +
                      "\r\nContent-Type: multipart/form-data; boundary=XyZ\r\nContent-Length: " +
                      std::to_string(form.size()) + "\r\n\r\n" + form;
  std::string_view rest = bytes;
  while (!rest.empty()) {
    const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

TEST(GraphImportClient, AClientThatGoesStopsTheConversionOfItsUpload) {
  testing::TempDir dir;
  base::Runtime runtime{2};
  std::shared_ptr<AppState> state = new_app_state(core_config(dir.path()), kLaunch);
  auto started = net::start_server(runtime.executor(), {asio::ip::make_address("127.0.0.1"), 0}, build_router(state));
  ASSERT_TRUE(started.has_value());
  testing::LogCapture log;
  std::promise<void> converting;
  notebook::latex::detail::set_latex_import_hook_for_testing([&converting] { converting.set_value(); });

  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_TRUE(send_request(fd, started->local.port(), slow_latex_form()));
  ASSERT_EQ(converting.get_future().wait_for(60s), std::future_status::ready);
  ::close(fd);

  bool stopped = false;
  for (int i = 0; i < 60'000 && !stopped; ++i) {
    stopped = log.text().find("notes import: stopped before any run") != std::string::npos;
    if (!stopped) std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(stopped) << log.text();
  EXPECT_EQ(log.text().find("notes import: file refused"), std::string::npos);
  notebook::latex::detail::set_latex_import_hook_for_testing({});
  EXPECT_TRUE(started->shutdown_blocking(10s));
}

}  // namespace
}  // namespace corvanel::api
