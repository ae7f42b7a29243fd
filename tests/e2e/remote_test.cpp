// End-to-end: a device paired from the command line reaches the running server's remote
// listener with its token, over plain HTTP and over TLS; wrong tokens are refused and locked
// out; revoking a device from the command line ends its open event stream.
#include "e2e/http.h"
#include "e2e/process.h"
#include "support/temp_dir.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <regex>
#include <sstream>

namespace corvanel::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

HttpRequest get(std::string target, std::string token = {}) {
  HttpRequest request;
  request.target = std::move(target);
  if (!token.empty()) request.headers.emplace_back("Authorization", "Bearer " + token);
  return request;
}

bool is_event_stream(const HttpResponse& head) {
  return head.header("Content-Type").value_or("").starts_with("text/event-stream");
}

// The program `name` in a folder of $PATH.
std::filesystem::path on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream folders(path != nullptr ? path : "/usr/bin");
  for (std::string folder; std::getline(folders, folder, ':');) {
    auto candidate = std::filesystem::path(folder) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  ADD_FAILURE() << name << " is not on PATH";
  return name;
}

struct SelfSigned {
  std::filesystem::path certificate;
  std::filesystem::path key;
};

// A self-signed certificate for localhost and 127.0.0.1 with its unencrypted key, made by
// the openssl program in `folder`.
SelfSigned self_signed(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  SelfSigned files{folder / "cert.pem", folder / "key.pem"};
  auto made = run(on_path("openssl"), {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                       "-nodes", "-days", "1", "-subj", "/CN=localhost", "-addext",
                                       "subjectAltName=DNS:localhost,IP:127.0.0.1", "-keyout", files.key.string(),
                                       "-out", files.certificate.string()});
  EXPECT_EQ(made.code, 0) << made.err;
  return files;
}

TEST(RemoteListener, APairedDeviceIsAdmittedAndWrongTokensAreLockedOut) {
  testing::TempDir tmp;
  auto data = tmp / "data";
  auto token = pair_device(data, "phone");
  Server server(data);
  ASSERT_TRUE(server.ready()) << server.child().stdout_text() << server.child().stderr_text();

  auto hello = http_request(server.port(), get("/api/remote/hello"));
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->status, 200) << hello->body;

  // The device token passes authentication; the route answers whatever its handler says.
  auto admitted = http_request(server.port(), get("/api/chats", token));
  ASSERT_TRUE(admitted);
  EXPECT_NE(admitted->status, 401) << admitted->body;
  EXPECT_NE(admitted->status, 429) << admitted->body;

  auto wrong = http_request(server.port(), get("/api/chats", "cvd_" + std::string(64, '0')));
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 401) << wrong->body;

  int last = 0;
  for (int i = 0; i < 20 && last != 429; ++i) {
    auto again = http_request(server.port(), get("/api/chats", "cvd_" + std::string(64, '1')));
    ASSERT_TRUE(again);
    last = again->status;
  }
  EXPECT_EQ(last, 429);

  server.child().signal(SIGTERM);
  EXPECT_EQ(server.child().wait_exit(kExitLimit), 0) << server.child().stderr_text();
}

TEST(RemoteListener, ServesHttpsWithTheGivenCertificateAndNothingElse) {
  testing::TempDir tmp;
  auto data = tmp / "data";
  auto tls = self_signed(tmp / "tls");
  auto token = pair_device(data, "tablet");
  Server server(data, "corvanel_serve", {"--tls-cert", tls.certificate.string(), "--tls-key", tls.key.string()});
  ASSERT_TRUE(server.ready()) << server.child().stdout_text() << server.child().stderr_text();
  auto banner = server.child().stdout_text();
  EXPECT_NE(banner.find("listening at https://127.0.0.1:" + std::to_string(server.port()) + "\n"), std::string::npos)
      << banner;
  EXPECT_NE(banner.find("  transport: HTTPS (TLS)\n"), std::string::npos) << banner;

  const TlsTrust trust{tls.certificate};
  auto hello = http_request(server.port(), get("/api/remote/hello"), kStartLimit, trust);
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->status, 200) << hello->body;

  // The device token opens the event stream, and is known as a device's (not the launch token).
  auto events = HttpStream::open(server.port(), get("/api/events", token), kStartLimit, trust);
  ASSERT_TRUE(events);
  EXPECT_EQ(events->head().status, 200);
  EXPECT_TRUE(is_event_stream(events->head()));
  auto local_only = http_request(server.port(), get("/api/remote/devices", token), kStartLimit, trust);
  ASSERT_TRUE(local_only);
  EXPECT_EQ(local_only->status, 403);
  EXPECT_EQ(local_only->body,
            R"({"error":"this setting can only be changed on the server machine itself","code":"local_only"})");

  auto wrong = http_request(server.port(), get("/api/chats", "cvd_" + std::string(64, '0')), kStartLimit, trust);
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 401);
  EXPECT_EQ(wrong->body, R"({"error":"missing or invalid bearer token"})");

  // Plain HTTP gets no HTTP answer, and a client that trusts another certificate does not
  // get through the handshake.
  EXPECT_FALSE(http_request(server.port(), get("/api/remote/hello"), kStartLimit));
  auto other = self_signed(tmp / "other");
  EXPECT_FALSE(http_request(server.port(), get("/api/remote/hello"), kStartLimit, TlsTrust{other.certificate}));

  // The listener goes on serving after the failed handshakes, also while a client that
  // connected says nothing.
  int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(server.port());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  auto again = http_request(server.port(), get("/api/remote/hello"), kStartLimit, trust);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
  ::close(silent);

  server.child().signal(SIGTERM);
  EXPECT_EQ(server.child().wait_exit(kExitLimit), 0) << server.child().stderr_text();
}

TEST(RemoteListener, RevokingADeviceFromTheCommandLineEndsItsOpenEventStream) {
  testing::TempDir tmp;
  auto data = tmp / "data";
  auto phone = pair_device(data, "phone");
  auto laptop = pair_device(data, "laptop");
  Server server(data);
  ASSERT_TRUE(server.ready()) << server.child().stdout_text() << server.child().stderr_text();

  auto phone_events = HttpStream::open(server.port(), get("/api/events", phone), kStartLimit);
  auto laptop_events = HttpStream::open(server.port(), get("/api/events", laptop), kStartLimit);
  ASSERT_TRUE(phone_events && laptop_events);
  for (const auto* events : {&*phone_events, &*laptop_events}) {
    EXPECT_EQ(events->head().status, 200);
    EXPECT_TRUE(is_event_stream(events->head()));
  }

  auto revoked = run(program("corvanel_serve"), {"--data-dir", data.string(), "--revoke-device", "phone"});
  EXPECT_EQ(revoked.code, 0) << revoked.out;

  // The server rechecks the device file every second; the limit only guards against a hang.
  EXPECT_TRUE(phone_events->wait_end(std::chrono::seconds(15))) << phone_events->raw_body();
  auto refused = http_request(server.port(), get("/api/events", phone));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
  EXPECT_EQ(refused->body, R"({"error":"missing or invalid bearer token"})");

  // The other device keeps its stream and may open another.
  EXPECT_FALSE(laptop_events->wait_end(std::chrono::milliseconds(500))) << laptop_events->raw_body();
  auto again = HttpStream::open(server.port(), get("/api/events", laptop), kStartLimit);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->head().status, 200);

  server.child().signal(SIGTERM);
  EXPECT_EQ(server.child().wait_exit(kExitLimit), 0) << server.child().stderr_text();
  // The console log tells what happened, without the token.
  auto log = server.child().stdout_text();
  EXPECT_THAT(log, HasSubstr(" INFO corvanel_api::remote::devices: remote device no longer valid; ending its streams "
                             "device=phone\n"));
  EXPECT_THAT(log, HasSubstr(" WARN corvanel_api::auth: remote auth failed peer=127.0.0.1 reason=\"unknown or revoked "
                             "device token\"\n"));
  EXPECT_THAT(log, Not(HasSubstr(phone.substr(4))));
}

// A TCP connection to 127.0.0.1:`port` from the loopback address `from`; -1 when it failed.
// Non-blocking when `wait` is false: the connect is only begun.
int connect_from(const char* from, std::uint16_t port, bool wait) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (wait ? 0 : SOCK_NONBLOCK), 0);
  if (fd < 0) return -1;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &local.sin_addr);
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &server.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      (::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0 && errno != EINPROGRESS)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A device's kept-alive connection: requests one after another over the one socket, each
// answer read whole by its Content-Length. 0 when the connection broke or the answer took
// longer than 10 seconds.
class KeptConnection {
 public:
  KeptConnection(const char* from, std::uint16_t port) : fd_(connect_from(from, port, true)), port_(port) {}
  ~KeptConnection() {
    if (fd_ >= 0) ::close(fd_);
  }

  int post(const std::string& target, const std::string& token, const std::string& body) {
    std::string request = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                          "\r\nAuthorization: Bearer " + token +
                          "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\n\r\n" + body;
    if (fd_ < 0 || ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
      return 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::string got;
    for (;;) {
      auto head_end = got.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        auto length_at = got.find("Content-Length: ");
        std::size_t length = length_at < head_end ? std::stoul(got.substr(length_at + 16)) : 0;
        if (got.size() >= head_end + 4 + length) {
          last_body = got.substr(head_end + 4, length);
          return got.starts_with("HTTP/1.1 ") ? std::stoi(got.substr(9, 3)) : 0;
        }
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd watched{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&watched, 1, static_cast<int>(left.count())) != 1) return 0;
      char buffer[4096];
      auto n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return 0;
      got.append(buffer, static_cast<std::size_t>(n));
    }
  }

  std::string last_body;

 private:
  int fd_;
  std::uint16_t port_;
};

// A server started with a soft limit of 1,024 open files, a desktop session's usual, or with a
// hard one, under a flood of idle connections from one address beyond that, answers every save
// of a device over a connection opened before the flood: the soft limit is raised to the hard
// one and the listeners' caps are set from it, leaving the store its descriptors, where the
// flood used to take them all and every save failed with "Too many open files".
TEST(RemoteListener, AFloodOfConnectionsBeyondTheOpenFileLimitFailsNoSave) {
  // The flood's sockets are the test's own descriptors too.
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max < 4096) GTEST_SKIP() << "the test's own hard open-file limit is below 4,096";
  if (own.rlim_cur < 4096) {
    rlimit raised{4096, own.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);
  }
  const auto prlimit = on_path("prlimit");
  struct Case {
    std::string name;
    std::string limit;
  } cases[] = {{"a soft limit of 1,024", "--nofile=1024:"}, {"a hard limit of 1,024", "--nofile=1024:1024"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir tmp;
    auto data = tmp / "data";
    auto token = pair_device(data, "phone");
    Server server(data, "corvanel_serve", {}, {}, {prlimit.string(), c.limit, "--"});
    ASSERT_TRUE(server.ready()) << server.child().stdout_text() << server.child().stderr_text();

    KeptConnection device("127.0.0.3", server.port());
    EXPECT_EQ(device.post("/api/chats", token, "{}") / 100, 2) << device.last_body;

    constexpr int kFlood = 1100;
    std::vector<int> flood;
    for (int i = 0; i < kFlood; ++i) {
      int fd = connect_from("127.0.0.2", server.port(), false);
      if (fd >= 0) flood.push_back(fd);
    }
    EXPECT_EQ(flood.size(), std::size_t{kFlood});
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the server takes them in meanwhile

    int saved = 0;
    constexpr int kSaves = 15;
    for (int i = 0; i < kSaves; ++i) {
      const int status = device.post("/api/chats", token, "{}");
      if (status / 100 == 2) ++saved;
      else ADD_FAILURE() << "save " << i << ": " << status << " " << device.last_body;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(saved, kSaves);
    for (int fd : flood) ::close(fd);

    server.child().signal(SIGTERM);
    EXPECT_EQ(server.child().wait_exit(kExitLimit), 0) << server.child().stderr_text();
  }
}

}  // namespace
}  // namespace corvanel::e2e
