#include "net/tls.h"
#include "server_test_support.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/ssl.hpp>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <memory>

namespace corvanel::net::testing {
namespace {

namespace ssl = asio::ssl;
using TlsClientStream = beast::ssl_stream<beast::tcp_stream>;

// Key material made once with the openssl command: an RSA key in PKCS#8 and PKCS#1 form
// with its certificate, and an EC key in SEC1 form with its certificate.
class TlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new corvanel::testing::TempDir();
    auto sh = [](const std::string& command) {
      ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command;
    };
    std::string d = dir_->path().string();
    sh("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost -keyout " + d + "/rsa8.pem -out " + d +
       "/rsa.crt");
    sh("openssl rsa -traditional -in " + d + "/rsa8.pem -out " + d + "/rsa1.pem");
    sh("openssl ecparam -name prime256v1 -genkey -out " + d + "/ec.pem");
    sh("openssl req -x509 -new -days 2 -subj /CN=localhost -key " + d + "/ec.pem -out " + d + "/ec.crt");
  }
  static void TearDownTestSuite() { delete dir_; }

  static std::filesystem::path file(const std::string& name) { return dir_->path() / name; }

  static std::shared_ptr<TlsConfig> rsa_config() {
    auto config = load_tls_config(file("rsa.crt"), file("rsa8.pem"));
    EXPECT_TRUE(config) << config.error().message();
    return *config;
  }

  static inline corvanel::testing::TempDir* dir_ = nullptr;
};

struct ClientTls {
  int min_version = TLS1_2_VERSION;
  int max_version = TLS1_3_VERSION;
  std::string alpn = std::string("\x02h2\x08http/1.1", 12);
  std::string ciphers;  // TLS 1.2 suites offered, in the client's order; empty: the library's
  // A loopback address of the client's own (any of 127.0.0.0/8); empty: the system's choice.
  std::optional<asio::ip::address> from;
  // How long the client waits between its connect and its hello, as over a slow link.
  std::chrono::milliseconds pause_before_handshake{0};
};

struct TlsOutcome {
  std::string error;  // empty when the handshake succeeded
  std::string version, alpn, cipher, body;
};

// Handshakes with the given client settings and, when that works, sends one GET.
asio::awaitable<TlsOutcome> tls_get(tcp::endpoint endpoint, ClientTls settings) {
  ssl::context ctx(ssl::context::tls_client);
  SSL_CTX_set_security_level(ctx.native_handle(), 0);  // let the client offer old versions
  SSL_CTX_set_min_proto_version(ctx.native_handle(), settings.min_version);
  SSL_CTX_set_max_proto_version(ctx.native_handle(), settings.max_version);
  SSL_CTX_set_alpn_protos(ctx.native_handle(), reinterpret_cast<const unsigned char*>(settings.alpn.data()),
                          static_cast<unsigned>(settings.alpn.size()));
  if (!settings.ciphers.empty()) SSL_CTX_set_cipher_list(ctx.native_handle(), settings.ciphers.c_str());
  ctx.set_verify_mode(ssl::verify_none);
  auto ex = co_await asio::this_coro::executor;
  TlsClientStream stream(ex, ctx);
  if (settings.from) {
    beast::get_lowest_layer(stream).socket().open(endpoint.protocol());
    beast::get_lowest_layer(stream).socket().bind(tcp::endpoint(*settings.from, 0));
  }
  beast::get_lowest_layer(stream).expires_after(kLimit);
  co_await beast::get_lowest_layer(stream).async_connect(endpoint, asio::use_awaitable);
  if (settings.pause_before_handshake.count() > 0) {
    asio::steady_timer pause(ex, settings.pause_before_handshake);
    co_await pause.async_wait(asio::use_awaitable);
  }
  auto [ec] = co_await stream.async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
  TlsOutcome outcome;
  if (ec) {
    outcome.error = ec.message();
    co_return outcome;
  }
  outcome.version = SSL_get_version(stream.native_handle());
  outcome.cipher = SSL_get_cipher_name(stream.native_handle());
  const unsigned char* proto = nullptr;
  unsigned len = 0;
  SSL_get0_alpn_selected(stream.native_handle(), &proto, &len);
  outcome.alpn.assign(reinterpret_cast<const char*>(proto), len);
  // Raw bytes rather than Beast's HTTP reader and writer over TLS, whose templates made this
  // file the slowest of the build to compile. The server closes after this request.
  const std::string request = "GET /hello HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  co_await asio::async_write(stream, asio::buffer(request), asio::use_awaitable);
  std::string response;
  auto [read_error, n] = co_await asio::async_read(stream, asio::dynamic_buffer(response),
                                                   asio::as_tuple(asio::use_awaitable));
  if (read_error != asio::error::eof && read_error != ssl::error::stream_truncated) {
    outcome.error = "reading the response: " + read_error.message();
    co_return outcome;
  }
  const auto head_end = response.find("\r\n\r\n");
  if (!response.starts_with("HTTP/1.1 200 ") || head_end == std::string::npos) {
    outcome.error = "unexpected response: " + response;
    co_return outcome;
  }
  outcome.body = response.substr(head_end + 4);
  co_return outcome;
}

Handler hello() {
  return [](Request& req) -> asio::awaitable<Response> {
    co_return Response::text(200, "hello from " + req.peer->address().to_string());
  };
}

ServerOptions tls_options(std::shared_ptr<TlsConfig> config) {
  ServerOptions options;
  options.tls = std::move(config);
  return options;
}

TEST_F(TlsTest, ServesHttpsWithEveryKeyForm) {
  struct Case {
    std::string cert, key;
  } cases[] = {{"rsa.crt", "rsa8.pem"}, {"rsa.crt", "rsa1.pem"}, {"ec.crt", "ec.pem"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto config = load_tls_config(file(c.cert), file(c.key));
    ASSERT_TRUE(config) << config.error().message();
    TestServer server(hello(), tls_options(*config));
    auto outcome = server.run(tls_get(server.endpoint, {}));
    EXPECT_EQ(outcome.error, "");
    EXPECT_EQ(outcome.version, "TLSv1.3");
    EXPECT_EQ(outcome.alpn, "http/1.1");
    EXPECT_EQ(outcome.body, "hello from 127.0.0.1");
  }
}

TEST_F(TlsTest, OffersTls12And13OnlyAndHttp11Only) {
  TestServer server(hello(), tls_options(rsa_config()));
  struct Case {
    std::string name;
    ClientTls client;
    bool ok;
    std::string version;
  } cases[] = {
      {"tls 1.2", {TLS1_2_VERSION, TLS1_2_VERSION}, true, "TLSv1.2"},
      {"tls 1.3", {TLS1_3_VERSION, TLS1_3_VERSION}, true, "TLSv1.3"},
      {"tls 1.1", {TLS1_1_VERSION, TLS1_1_VERSION}, false, ""},
      {"tls 1.0", {TLS1_VERSION, TLS1_VERSION}, false, ""},
      {"h2 only", {TLS1_2_VERSION, TLS1_3_VERSION, std::string("\x02h2", 3)}, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto outcome = server.run(tls_get(server.endpoint, c.client));
    EXPECT_EQ(outcome.error.empty(), c.ok) << outcome.error;
    EXPECT_EQ(outcome.version, c.version);
  }
  // The listener keeps serving after refused handshakes.
  EXPECT_EQ(server.run(tls_get(server.endpoint, {})).body, "hello from 127.0.0.1");
}

// TLS 1.2 only with a forward-secret key exchange and authenticated encryption, in the
// server's order: a client that offers nothing else (static RSA, CBC, finite-field DHE) is
// refused, one that offers several suites gets the server's first.
TEST_F(TlsTest, Tls12TakesOnlyForwardSecretAeadSuitesInTheServersOrder) {
  struct Case {
    std::string cert, key, offered, chosen;  // chosen: empty when refused
  } cases[] = {
      {"rsa.crt", "rsa8.pem", "AES128-SHA", ""},
      {"rsa.crt", "rsa8.pem", "AES256-SHA", ""},
      {"rsa.crt", "rsa8.pem", "AES128-SHA256", ""},
      {"rsa.crt", "rsa8.pem", "AES128-GCM-SHA256", ""},
      {"rsa.crt", "rsa8.pem", "AES256-GCM-SHA384", ""},
      {"rsa.crt", "rsa8.pem", "ECDHE-RSA-AES128-SHA", ""},
      {"rsa.crt", "rsa8.pem", "ECDHE-RSA-AES256-SHA384", ""},
      {"rsa.crt", "rsa8.pem", "DHE-RSA-AES128-GCM-SHA256", ""},
      {"rsa.crt", "rsa8.pem", "ECDHE-RSA-AES256-GCM-SHA384", "ECDHE-RSA-AES256-GCM-SHA384"},
      {"rsa.crt", "rsa8.pem", "ECDHE-RSA-CHACHA20-POLY1305", "ECDHE-RSA-CHACHA20-POLY1305"},
      {"rsa.crt", "rsa8.pem",
       "AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256",
       "ECDHE-RSA-AES128-GCM-SHA256"},
      {"ec.crt", "ec.pem", "ECDHE-ECDSA-AES128-SHA", ""},
      {"ec.crt", "ec.pem", "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES256-GCM-SHA384",
       "ECDHE-ECDSA-AES256-GCM-SHA384"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cert + " " + c.offered);
    auto config = load_tls_config(file(c.cert), file(c.key));
    ASSERT_TRUE(config) << config.error().message();
    TestServer server(hello(), tls_options(*config));
    ClientTls client{TLS1_2_VERSION, TLS1_2_VERSION};
    client.ciphers = c.offered;
    auto outcome = server.run(tls_get(server.endpoint, client));
    EXPECT_EQ(outcome.error.empty(), !c.chosen.empty()) << outcome.error;
    EXPECT_EQ(outcome.cipher, c.chosen);
    if (!c.chosen.empty()) {
      EXPECT_EQ(outcome.body, "hello from 127.0.0.1");
    }
  }
}

TEST_F(TlsTest, SilentAndPlainClientsAreDroppedWithoutHoldingUpOthers) {
  auto options = tls_options(rsa_config());
  options.tls_handshake_timeout = std::chrono::milliseconds(300);
  TestServer server(hello(), options);
  auto silent = server.run(Client::connect(server.endpoint));
  EXPECT_EQ(server.run(tls_get(server.endpoint, {})).body, "hello from 127.0.0.1");
  // The silent client is cut off when its handshake time runs out.
  EXPECT_EQ(server.run(silent.read_until_closed()), "");

  auto plain = server.run(Client::connect(server.endpoint));
  EXPECT_THROW(server.run(plain.request(http::verb::get, "/hello")), boost::system::system_error);
  EXPECT_EQ(server.run(tls_get(server.endpoint, {})).body, "hello from 127.0.0.1");
}

// A client from `from` that never finishes its handshake, silent or sending its hello a byte at
// a time, and that connects again `again` after the server drops it, until `done` fires. Counts
// its drops.
asio::awaitable<void> hold_a_handshake(tcp::endpoint endpoint, asio::ip::address from, bool trickle,
                                       std::chrono::milliseconds again, base::CancelSignal done,
                                       std::atomic<int>& drops) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer pause(ex);
  while (!done.is_cancelled()) {
    auto client = co_await Client::connect_from(from, endpoint);
    auto send_slowly = [&]() -> asio::awaitable<void> {
      // A TLS record header announcing a 512-byte ClientHello, then its bytes one by one.
      std::string hello = std::string("\x16\x03\x01\x02\x00", 5) + std::string(512, '\x01');
      for (std::size_t i = 0; trickle && i < hello.size(); ++i) {
        auto [ec, n] = co_await asio::async_write(client.stream, asio::buffer(&hello[i], 1),
                                                  asio::as_tuple(asio::use_awaitable));
        if (ec) break;
        pause.expires_after(std::chrono::milliseconds(50));
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      co_await done.wait();
    };
    auto ended = co_await (send_slowly() || client.read_until_closed() || done.wait());
    if (ended.index() != 1) break;
    ++drops;
    pause.expires_after(again);
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

// Clients that hold more unfinished handshakes than the bound, and reconnect when dropped,
// keep no device from its answers: each new connection pushes out the oldest unfinished
// handshake (of its own address, or of the group holding the most), where a connection beyond
// the bound used to be closed at once. (Every client here has the same address, so each bound
// is tried alone.)
TEST_F(TlsTest, HandshakesThatNeverFinishGiveWayToNewConnections) {
  struct Case {
    std::string name;
    std::size_t global, per_address;
  } cases[] = {{"all handshakes", 3, 16}, {"one address", 256, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    corvanel::testing::LogCapture logs;
    auto options = tls_options(rsa_config());
    options.max_tls_handshakes = c.global;
    options.max_tls_handshakes_per_address = c.per_address;
    options.log_target = "test::tls";
    base::CancelSignal done;
    std::atomic<int> drops{0};
    TestServer server(hello(), options);
    // A return after 500 ms: quicker ones would push out a device's own handshake on a slow
    // build, such as a sanitizer's, before it finished (every client here shares its address).
    for (int i = 0; i < 5; ++i) {
      base::spawn(server.rt.executor(),
                  hold_a_handshake(server.endpoint, asio::ip::make_address("127.0.0.1"), i % 2 == 1,
                                   std::chrono::milliseconds(500), done, drops),
                  "holder");
    }
    server.run(wait_until([&] { return drops >= 2; }));
    EXPECT_GE(drops, 2);  // the two beyond the bound pushed out the two oldest

    // A device opening a fresh connection for each request is answered every time.
    for (int i = 0; i < 8; ++i) EXPECT_EQ(server.run(tls_get(server.endpoint, {})).body, "hello from 127.0.0.1") << i;
    EXPECT_NE(logs.text().find("test::tls debug TLS handshake closed to make room peer=127.0.0.1:"), std::string::npos)
        << logs.text();
    done.cancel();
    server.stop();
  }
}

// Unfinished handshakes from 64 addresses, more than the global bound holds and pushing each
// other out, keep a slow device on an address of its own from none of its handshakes: a newcomer
// pushes out the oldest of a group holding more than the device's one, where it used to push out
// the oldest of all, which a handshake slower than the flood always was.
TEST_F(TlsTest, HandshakesFromManyAddressesAtTheGlobalBoundLeaveASlowDeviceItsHandshake) {
  auto options = tls_options(rsa_config());
  options.max_tls_handshakes = 128;
  options.max_tls_handshakes_per_address = 16;
  base::CancelSignal done;
  std::atomic<int> drops{0};
  TestServer server(hello(), options);
  for (int i = 0; i < 64 * 3; ++i) {
    auto from = asio::ip::make_address_v4("127.0.2." + std::to_string(1 + i % 64));
    base::spawn(server.rt.executor(),
                hold_a_handshake(server.endpoint, from, false, std::chrono::milliseconds(20), done, drops), "holder");
  }
  server.run(wait_until([&] { return drops >= 64; }));  // at the bound, pushing each other out

  ClientTls slow;
  slow.from = asio::ip::make_address("127.0.0.3");
  slow.pause_before_handshake = std::chrono::milliseconds(300);
  const int drops_before = drops;
  for (int i = 0; i < 3; ++i) {
    auto outcome = server.run(tls_get(server.endpoint, slow));
    EXPECT_EQ(outcome.body, "hello from 127.0.0.3") << i << ": " << outcome.error;
  }
  EXPECT_GT(drops - drops_before, 64);  // the flood went on meanwhile
  done.cancel();
  server.stop();
}

// At the cap, a connection that finished its handshake and then sends nothing gives way to a
// new client at once.
TEST_F(TlsTest, AtTheCapASilentConnectionGivesWayToANewClient) {
  auto options = tls_options(rsa_config());
  options.max_connections = 1;
  options.header_timeout = std::chrono::hours(1);
  TestServer server(hello(), options);
  ssl::context ctx(ssl::context::tls_client);
  ctx.set_verify_mode(ssl::verify_none);
  auto silent = server.run([&]() -> asio::awaitable<std::unique_ptr<TlsClientStream>> {
    auto stream = std::make_unique<TlsClientStream>(co_await asio::this_coro::executor, ctx);
    beast::get_lowest_layer(*stream).expires_after(kLimit);
    co_await beast::get_lowest_layer(*stream).async_connect(server.endpoint, asio::use_awaitable);
    co_await stream->async_handshake(ssl::stream_base::client, asio::use_awaitable);
    co_return stream;
  }());

  EXPECT_EQ(server.run(tls_get(server.endpoint, {})).body, "hello from 127.0.0.1");
  auto closed = server.run([&]() -> asio::awaitable<bool> {
    char byte;
    auto [ec, n] = co_await silent->async_read_some(asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
    co_return ec.failed();
  }());
  EXPECT_TRUE(closed);
}

// At the cap, unfinished handshakes, which hold a slot but no token, give way to a new client
// too: they used to hold their slots until their handshake time ran out.
TEST_F(TlsTest, AtTheCapUnfinishedHandshakesGiveWayToANewClient) {
  auto options = tls_options(rsa_config());
  options.max_connections = 2;
  options.tls_handshake_timeout = std::chrono::hours(1);
  base::CancelSignal done;
  std::atomic<int> drops{0};
  TestServer server(hello(), options);
  for (int i = 0; i < 2; ++i) {
    base::spawn(server.rt.executor(),
                hold_a_handshake(server.endpoint, asio::ip::make_address("127.0.0.2"), false,
                                 std::chrono::milliseconds(500), done, drops),
                "holder");
  }
  server.run(wait_until([&] { return server.server.open_connections() == 2; }));
  ClientTls device;
  device.from = asio::ip::make_address("127.0.0.3");
  auto outcome = server.run(tls_get(server.endpoint, device));
  EXPECT_EQ(outcome.body, "hello from 127.0.0.3") << outcome.error;
  EXPECT_GE(drops, 1);
  done.cancel();
  server.stop();
}

// At the cap, a connection that never carried a token and whose answer waits for its client
// (it pipelined requests and reads none of the answers) gives way to a new client, though it
// is writing, not waiting for a head.
TEST_F(TlsTest, AtTheCapAClientThatReadsNoAnswersGivesWayToANewClient) {
  auto options = tls_options(rsa_config());
  options.max_connections = 1;
  options.header_timeout = std::chrono::hours(1);
  options.io_timeout = std::chrono::hours(1);
  options.tokenless_io_timeout = std::chrono::hours(1);
  std::atomic<int> served{0};
  TestServer server(
      [&served](Request& req) -> asio::awaitable<Response> {
        ++served;
        if (req.path == "/big") co_return Response::text(200, std::string(64 * 1024, 'b'));
        co_return Response::text(200, "hello from " + req.peer->address().to_string());
      },
      options);
  ssl::context ctx(ssl::context::tls_client);
  ctx.set_verify_mode(ssl::verify_none);
  auto reader = server.run([&]() -> asio::awaitable<std::unique_ptr<TlsClientStream>> {
    auto stream = std::make_unique<TlsClientStream>(co_await asio::this_coro::executor, ctx);
    auto& socket = beast::get_lowest_layer(*stream).socket();
    socket.open(tcp::v4());
    socket.set_option(asio::socket_base::receive_buffer_size(4096));
    beast::get_lowest_layer(*stream).expires_never();
    co_await beast::get_lowest_layer(*stream).async_connect(server.endpoint, asio::use_awaitable);
    co_await stream->async_handshake(ssl::stream_base::client, asio::use_awaitable);
    co_return stream;
  }());
  std::string pipeline;
  for (int i = 0; i < 400; ++i) pipeline += "GET /big HTTP/1.1\r\nHost: localhost\r\n\r\n";
  std::atomic<bool> asked{false};
  asio::co_spawn(
      server.rt.executor(),
      [&]() -> asio::awaitable<void> {
        co_await asio::async_write(*reader, asio::buffer(pipeline), asio::as_tuple(asio::use_awaitable));
        asked = true;
      },
      asio::detached);
  // Its answers fill the socket's buffers, then its write waits.
  server.run([&]() -> asio::awaitable<void> {
    asio::steady_timer pause(co_await asio::this_coro::executor);
    for (int seen = -1, quiet = 0; quiet < 5; seen = served.load()) {
      pause.expires_after(std::chrono::milliseconds(100));
      co_await pause.async_wait(asio::use_awaitable);
      quiet = served.load() == seen && seen > 0 ? quiet + 1 : 0;
    }
  }());
  ClientTls device;
  device.from = asio::ip::make_address("127.0.0.3");
  auto outcome = server.run(tls_get(server.endpoint, device));
  EXPECT_EQ(outcome.body, "hello from 127.0.0.3") << outcome.error;
  beast::get_lowest_layer(*reader).close();
  server.run(wait_until([&] { return asked.load(); }));
  EXPECT_TRUE(asked);
  server.stop();
}

TEST_F(TlsTest, BadFilesAreReportedWithTheirPaths) {
  std::ofstream(file("garbled.crt")) << "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n";
  auto error_of = [](const std::filesystem::path& cert, const std::filesystem::path& key) {
    auto config = load_tls_config(cert, key);
    return config ? std::string("loaded") : config.error().message();
  };
  EXPECT_EQ(error_of(file("rsa8.pem"), file("rsa8.pem")),
            "could not read the TLS certificate " + file("rsa8.pem").string() + ": no PEM certificate found");
  EXPECT_EQ(error_of(file("rsa.crt"), file("rsa.crt")),
            "could not read the TLS private key " + file("rsa.crt").string() + ": no items found");
  EXPECT_TRUE(error_of(file("rsa.crt"), file("ec.pem")).starts_with("the TLS certificate and key do not form a usable pair: "));
  EXPECT_TRUE(error_of(file("missing.crt"), file("rsa8.pem"))
                  .starts_with("could not read the TLS certificate " + file("missing.crt").string() + ": "));
  EXPECT_TRUE(error_of(file("rsa.crt"), file("missing.pem"))
                  .starts_with("could not read the TLS private key " + file("missing.pem").string() + ": "));
  auto garbled = error_of(file("garbled.crt"), file("rsa8.pem"));
  EXPECT_TRUE(garbled.starts_with("could not read the TLS certificate " + file("garbled.crt").string() + ": ")) << garbled;
  EXPECT_NE(garbled, "could not read the TLS certificate " + file("garbled.crt").string() + ": no PEM certificate found");
}

}  // namespace
}  // namespace corvanel::net::testing
