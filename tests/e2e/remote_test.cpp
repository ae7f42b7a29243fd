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
#include <unistd.h>

#include <csignal>
#include <cstdlib>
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

}  // namespace
}  // namespace corvanel::e2e
