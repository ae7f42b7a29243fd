// A notes import over a real connection whose client goes while the upload's LaTeX converts:
// the conversion stops there and no run starts, rather than converting for nobody. A client
// that has only finished sending (a half-close) is not gone: it gets its import.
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
#include <poll.h>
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
  // Gone for good: a reset, not a FIN.
  const linger reset{1, 0};
  ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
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

// Everything the server sends until it closes the connection; what came when 60 s pass first.
std::string read_until_closed(int fd) {
  std::string received;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd readable{fd, POLLIN, 0};
    if (::poll(&readable, 1, 100) <= 0) continue;
    char chunk[4096];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    received.append(chunk, static_cast<std::size_t>(n));
  }
  return received;
}

TEST(GraphImportClient, AClientThatHalfClosesAfterItsUploadGetsItsImport) {
  testing::TempDir dir;
  base::Runtime runtime{2};
  std::shared_ptr<AppState> state = new_app_state(core_config(dir.path()), kLaunch);
  auto started = net::start_server(runtime.executor(), {asio::ip::make_address("127.0.0.1"), 0}, build_router(state));
  ASSERT_TRUE(started.has_value());
  // The conversion waits until the FIN is in and the server has had time to see it.
  std::promise<void> converting;
  std::promise<void> finished_sending;
  std::shared_future<void> finished = finished_sending.get_future().share();
  notebook::latex::detail::set_latex_import_hook_for_testing([&converting, finished] {
    converting.set_value();
    finished.wait();
    std::this_thread::sleep_for(200ms);
  });

  const std::string form =
      "--XyZ\r\nContent-Disposition: form-data; name=\"files\"; filename=\"cells.tex\"\r\n\r\n"
      "\\section{Cells} \\emph{x}\r\n--XyZ--\r\n";
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_TRUE(send_request(fd, started->local.port(), form));
  ASSERT_EQ(converting.get_future().wait_for(60s), std::future_status::ready);
  ASSERT_EQ(::shutdown(fd, SHUT_WR), 0);
  finished_sending.set_value();

  const std::string answer = read_until_closed(fd);
  ::close(fd);
  notebook::latex::detail::set_latex_import_hook_for_testing({});
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
  EXPECT_NE(answer.find(R"("filePath":"cells.tex")"), std::string::npos) << answer;
  EXPECT_EQ(answer.find("its request went away"), std::string::npos) << answer;
  EXPECT_TRUE(started->shutdown_blocking(10s));
}

}  // namespace
}  // namespace corvanel::api
