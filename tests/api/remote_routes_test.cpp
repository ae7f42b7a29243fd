/*
 * Exercises the remote administration routes together with the listener they control: pairing and
 * revoking devices, validating settings, and starting and stopping the server. Most requests go to
 * the router in process through call(), while http_get() opens a real socket to a listener that
 * the test has started. Each test has its own data directory, and the device list and the listener
 * record are files in it that tests read or rewrite directly. A listener left running is stopped
 * in TearDown.
 */
#include "api/remote/listener.h"
#include "api/remote/remote_state.h"
#include "api/router.h"
#include "api/state.h"
#include "base/async/runtime.h"
#include "store/integration_files.h"
#include "support/files.h"
#include "support/launch_token.h"
#include "support/temp_dir.h"
#include "support/test_certificates.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <fstream>

namespace corvanel::api {
namespace {

namespace asio = boost::asio;
using corvanel::testing::kLaunch;
using corvanel::testing::launch_request;

// One plain HTTP/1.1 request over a real socket; answers the whole response text.
std::string http_get(std::uint16_t port, std::string_view target, std::string_view token = {}) {
  // Only synchronous calls are made, so this context is never run.
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  // This overload throws if nothing accepts on the port, which fails the test at once.
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  // Connection: close makes the server end the connection after its answer. The read below goes on
  // until end of stream, so a connection kept alive would leave it waiting.
  std::string request = "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  if (!token.empty()) request += "Authorization: Bearer " + std::string(token) + "\r\n";
  request += "\r\n";
  asio::write(socket, asio::buffer(request));
  std::string response;
  // Asio reports the end of the stream as an error, so an error is the normal outcome here and is
  // not checked. The caller gets whatever arrived, which may be nothing.
  boost::system::error_code ec;
  asio::read(socket, asio::dynamic_buffer(response), ec);
  return response;
}

class RemoteRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    // The data directory is the temporary directory itself, so the tests find remote-devices.json
    // and remote-listener.json directly in it.
    CoreConfig config = core_config(dir.path());
    // A fixed version lets the hello test compare the whole body as text.
    config.version_info = app_version_info("1.0.1");
    state = new_app_state(std::move(config), kLaunch);
    app = build_router(state);
  }
  // Runs after a failed ASSERT too, and while the runtime is still alive to carry out the stop.
  // Tests that start no listener also pass through here.
  void TearDown() override { runtime.block_on(remote::stop_remote_server(*state->remote)); }

  // Without a body no Content-Type is sent either, which the 415 check on the server settings
  // relies on.
  net::Response call(std::string method, std::string target, std::optional<Json> body = std::nullopt) {
    auto request = launch_request(std::move(method), std::move(target), body ? body->dump() : std::string(),
                                  body ? std::optional<std::string>("application/json") : std::nullopt);
    return runtime.block_on(app(request));
  }
  static Json json(const net::Response& r) { return Json::parse(r.body_text()); }

  base::Runtime runtime{2};
  testing::TempDir dir;
  std::shared_ptr<AppState> state;
  net::Handler app;
};

TEST_F(RemoteRoutes, HelloNamesTheSystem) {
  const auto r = call("GET", "/api/remote/hello");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body_text(), R"({"app":"corvanel","version":"1.0.1","apiCompat":1})");
}

TEST_F(RemoteRoutes, PairListAndRevokeDevices) {
  // A number, a missing name and a body that is not an object get the same answer.
  for (Json body : {Json{{"name", 5}}, Json::object(), Json::array()}) {
    const auto r = call("POST", "/api/remote/devices", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.body_text(), R"({"error":"name must be a string","code":"invalid_device_name"})");
  }
  // The blanks around the name are trimmed before it is stored, as the check on "Laptop" shows.
  const auto added = call("POST", "/api/remote/devices", Json{{"name", "  Laptop "}});
  ASSERT_EQ(added.status, 200);
  EXPECT_EQ(json(added)["name"], "Laptop");
  EXPECT_TRUE(json(added)["token"].get<std::string>().starts_with("cvd_"));
  // Differs from the stored name only in case, and that counts as the same device.
  EXPECT_EQ(json(call("POST", "/api/remote/devices", Json{{"name", "laptop"}}))["code"], "device_exists");

  const auto listed = json(call("GET", "/api/remote/devices"));
  ASSERT_EQ(listed["devices"].size(), 1u);
  EXPECT_EQ(listed["devices"][0]["name"], "Laptop");
  // The token is given out once, in the answer to the pairing; the list leaves it out.
  EXPECT_FALSE(listed["devices"][0].contains("token"));

  const auto unknown = call("DELETE", "/api/remote/devices/Phone");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(json(unknown)["code"], "unknown_device");
  const auto revoked = call("DELETE", "/api/remote/devices/LAPTOP");
  EXPECT_EQ(revoked.status, 204);
  EXPECT_TRUE(revoked.body_text().empty());
  EXPECT_TRUE(json(call("GET", "/api/remote/devices"))["devices"].empty());
}

// The retry of a revocation whose flush failed (the list notes the device; see the store's
// tests) is answered as a revocation, not as an unknown device.
TEST_F(RemoteRoutes, ARevocationsRetryIsAnsweredAsDone) {
  // Pairing a device first makes the store write the file that is edited below.
  ASSERT_EQ(call("POST", "/api/remote/devices", Json{{"name", "Phone"}}).status, 200);
  const auto file = dir.path() / "remote-devices.json";
  Json list = Json::parse(testing::read_file(file));
  // "Laptop" was never paired in this test, so nothing but this note can turn the retry into a
  // success.
  list["revokedUnflushed"] = Json::array({"Laptop"});
  // The file changes while the state is live, so the test depends on the list being read from disk
  // again.
  testing::write_file(file, list.dump());
  const auto retried = call("DELETE", "/api/remote/devices/laptop");
  EXPECT_EQ(retried.status, 204) << retried.body_text();
  // The first retry used up the note, so the same request now names an unknown device.
  EXPECT_EQ(call("DELETE", "/api/remote/devices/laptop").status, 404);
  // Phone is still paired: neither retry touched the other entry.
  EXPECT_EQ(json(call("GET", "/api/remote/devices"))["devices"].size(), 1u);
}

TEST_F(RemoteRoutes, ServerSettingsRefuseBadBodies) {
  // A port written as 8700.0 is refused although its value is whole, because the JSON type has to
  // be an integer. -1 and 70000 lie on either side of the range 0 to 65535. Port 0 is valid, so
  // the last case fails on its blank host alone.
  const std::vector<std::pair<Json, std::string>> cases = {
      {Json::object(), "give serving and/or autostart (booleans)"},
      {Json::array(), "give serving and/or autostart (booleans)"},
      {Json{{"serving", "yes"}, {"autostart", true}}, "serving must be a boolean"},
      {Json{{"autostart", 1}}, "autostart must be a boolean"},
      {Json{{"serving", true}, {"port", 8700.0}}, "port must be an integer from 0 to 65535"},
      {Json{{"serving", true}, {"port", -1}}, "port must be an integer from 0 to 65535"},
      {Json{{"serving", true}, {"port", 70000}}, "port must be an integer from 0 to 65535"},
      {Json{{"serving", true}, {"port", 0}, {"host", "   "}}, "host must be a non-empty string"},
  };
  for (const auto& [body, message] : cases) {
    const auto r = call("PUT", "/api/remote/server", body);
    EXPECT_EQ(r.status, 400) << body;
    // Compares the whole object, so a "code" field added to these errors would fail the test.
    EXPECT_EQ(json(r), (Json{{"error", message}})) << body;
  }
  // "serving" was refused before "autostart" was looked at.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "remote-listener.json"));
  // Neither body nor content type is sent, and the answer is 415, not the 400 that a bad JSON body
  // gets.
  const auto plain = call("PUT", "/api/remote/server", std::nullopt);
  EXPECT_EQ(plain.status, 415);
}

TEST_F(RemoteRoutes, AutostartIsSavedWithoutTouchingTheListener) {
  // A null for serving counts as not given, so only autostart is applied.
  const auto r = call("PUT", "/api/remote/server", Json{{"serving", nullptr}, {"autostart", true}});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(json(r)["serving"], false);
  EXPECT_EQ(json(r)["autostart"], true);
  const auto record = store::read_server_record(dir.path() / "remote-listener.json");
  EXPECT_TRUE(record.autostart);
  // No start took place, so the record holds the default host and port beside the saved flag.
  EXPECT_EQ(record.host, "0.0.0.0");
  EXPECT_EQ(record.port, 8700);
}

TEST_F(RemoteRoutes, StartServeAndStopOnLoopback) {
  // Port 0 asks the system for a free port, which keeps the test from clashing with a listener
  // already on the machine.
  const auto started = call("PUT", "/api/remote/server", Json{{"serving", true}, {"host", " 127.0.0.1 "}, {"port", 0}});
  ASSERT_EQ(started.status, 200) << started.body_text();
  const Json status = json(started);
  EXPECT_EQ(status["serving"], true);
  EXPECT_EQ(status["tls"], false);
  EXPECT_EQ(status["privateOnly"], true);
  EXPECT_EQ(status["host"], "127.0.0.1");
  // The status gives the port really bound, not the 0 that was asked for.
  const auto port = status["port"].get<std::uint16_t>();
  ASSERT_NE(port, 0);
  EXPECT_EQ(status["url"], "http://127.0.0.1:" + std::to_string(port));
  // The record keeps the requested 0, not the port the system assigned.
  EXPECT_EQ(store::read_server_record(dir.path() / "remote-listener.json").port, 0);

  // The remote listener serves the same router, with its layers.
  EXPECT_NE(http_get(port, "/api/remote/hello").find("\"apiCompat\":1"), std::string::npos);
  // The connection comes from loopback and is still refused: being local earns nothing without a
  // token.
  EXPECT_TRUE(http_get(port, "/api/remote/devices").starts_with("HTTP/1.1 401"));
  EXPECT_TRUE(http_get(port, "/api/remote/devices", kLaunch).starts_with("HTTP/1.1 200"));
  EXPECT_EQ(json(call("GET", "/api/remote/server"))["serving"], true);

  const auto stopped = json(call("PUT", "/api/remote/server", Json{{"serving", false}}));
  EXPECT_EQ(stopped["serving"], false);
  // A stop on request is not a failure, so the status carries a null error.
  EXPECT_EQ(stopped["error"], nullptr);
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  boost::system::error_code ec;
  // This overload fills ec and does not throw, since a refused connection is what the test wants.
  socket.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  EXPECT_TRUE(ec) << "the stopped listener still accepts";
}

TEST_F(RemoteRoutes, PlainHttpOnAPublicAddressIsRefused) {
  // The machine need not own this address: the error code shows a refusal by policy, not a failed
  // bind.
  const auto r = call("PUT", "/api/remote/server", Json{{"serving", true}, {"host", "203.0.113.7"}, {"port", 0}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(json(r)["code"], "public_bind_requires_tls");
  const auto status = json(call("GET", "/api/remote/server"));
  EXPECT_EQ(status["serving"], false);
  // The status after a refused start shows the host and port of the attempt, together with the
  // reason.
  EXPECT_EQ(status["host"], "203.0.113.7");
  EXPECT_EQ(status["port"], 0);
  EXPECT_TRUE(status["error"].get<std::string>().starts_with("refusing to serve plain HTTP on 203.0.113.7: "));
}

TEST_F(RemoteRoutes, BadTlsFilesFailTheStart) {
  std::ofstream(dir.path() / "cert.pem") << "not a certificate";
  std::ofstream(dir.path() / "key.pem") << "not a key";
  // Calls the listener function directly, to hand over the two file paths and see the typed error
  // before it is turned into an HTTP answer.
  auto started = runtime.block_on(remote::start_remote_listener(
      *state->remote, state, {"127.0.0.1", remote::TlsFiles{dir.path() / "cert.pem", dir.path() / "key.pem"}, 0, false}));
  ASSERT_FALSE(started.has_value());
  // Both files are bad, and the certificate is the one reported.
  EXPECT_EQ(started.error().kind, remote::ListenerError::Kind::tls_certificate);
  EXPECT_EQ(started.error().message,
            "could not read the TLS certificate " + (dir.path() / "cert.pem").string() + ": no PEM certificate found");
  // Unreadable files count as a bad request, not as a server error.
  EXPECT_EQ(started.error().to_api_error().status_code(), 400);
}

TEST_F(RemoteRoutes, TlsFilesServeHttpsAndAreRemembered) {
  // The authority gets a subdirectory of its own, apart from the data files of the application.
  testing::TestCertificateAuthority ca(dir.path() / "ca");
  const auto files = ca.issue("server", {"localhost"});
  auto started = runtime.block_on(remote::start_remote_listener(
      *state->remote, state, {"127.0.0.1", remote::TlsFiles{files.certificate_chain, files.private_key}, 0, false}));
  ASSERT_TRUE(started.has_value()) << started.error().message;
  EXPECT_EQ((*started)["tls"], true);
  EXPECT_TRUE((*started)["url"].get<std::string>().starts_with("https://127.0.0.1:"));
  // A plain request to the TLS port is not served.
  EXPECT_FALSE(http_get((*started)["port"].get<std::uint16_t>(), "/api/remote/hello").starts_with("HTTP/1.1 200"));
  // A later start without files keeps HTTPS with the remembered pair.
  const auto again = call("PUT", "/api/remote/server", Json{{"serving", true}, {"port", 0}});
  ASSERT_EQ(again.status, 200) << again.body_text();
  EXPECT_EQ(json(again)["tls"], true);
}

}  // namespace
}  // namespace corvanel::api
