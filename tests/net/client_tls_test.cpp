#include "client_test_support.h"
#include "support/temp_dir.h"
#include "support/test_certificates.h"

namespace corvanel::net {
namespace {

using namespace std::chrono_literals;
using corvanel::testing::CertificateFiles;
using corvanel::testing::FakeTls;
using corvanel::testing::TestCertificateAuthority;

asio::awaitable<void> greet(FakeExchange& ex) {
  if (ex.request().target == "/stream") {
    co_await ex.start_chunks(200);
    co_await ex.chunk("data: one\n\n");
    co_await ex.chunk("data: two\n\n");
    co_await ex.end_chunks();
  } else {
    co_await ex.respond(200, "hello " + ex.request().header("Host").value_or(""));
  }
}

class ClientTlsTest : public ClientTest {
 protected:
  FakeTls tls_of(const CertificateFiles& files) { return {files.certificate_chain, files.private_key}; }

  HttpClient trusting_client() { return make_client({.extra_ca_file = ca_.certificate()}); }

  SendOptions pinned() { return with_resolver(pin_addresses("corvanel.test", {asio::ip::make_address("127.0.0.1")})); }

  std::string named_url(const FakeHttpServer& server, std::string_view path = "/") {
    return "https://corvanel.test:" + std::to_string(server.port()) + std::string(path);
  }

  corvanel::testing::TempDir dir_;
  TestCertificateAuthority ca_{dir_ / "ca"};
  TestCertificateAuthority stranger_{dir_ / "stranger", "Unknown Test CA"};
};

TEST_F(ClientTlsTest, VerifiedConnectionsCarryRequestsAndStreams) {
  FakeHttpServer server(greet, tls_of(ca_.issue("server", {"corvanel.test", "127.0.0.1"})));
  auto client = trusting_client();

  auto by_name = get(client, named_url(server), pinned());
  ASSERT_TRUE(by_name) << by_name.error().text();
  EXPECT_EQ(by_name->body, "hello corvanel.test:" + std::to_string(server.port()));
  auto stream = get(client, named_url(server, "/stream"), pinned());
  ASSERT_TRUE(stream) << stream.error().text();
  EXPECT_EQ(stream->body, "data: one\n\ndata: two\n\n");
  EXPECT_EQ(server.connections(), 1);

  auto by_address = get(client, server.url("/"));
  ASSERT_TRUE(by_address) << by_address.error().text();
  EXPECT_EQ(by_address->status, 200);
}

TEST_F(ClientTlsTest, CertificatesThatDoNotVerifyEndTheHandshake) {
  struct Case {
    std::string name;
    CertificateFiles certificate;
    bool trust_test_ca;
    bool by_address;
    std::string cause;
  };
  const Case cases[] = {
      {"wrong host name", ca_.issue("other", {"other.test"}), true, false, "certificate verify failed: hostname mismatch"},
      {"wrong address", ca_.issue("named", {"corvanel.test"}), true, true, "certificate verify failed: IP address mismatch"},
      {"unknown authority", stranger_.issue("stranger", {"corvanel.test"}), true, false,
       "certificate verify failed: unable to get local issuer certificate"},
      {"expired", ca_.issue("expired", {"corvanel.test"}, -48h, -24h), true, false,
       "certificate verify failed: certificate has expired"},
      {"system roots only", ca_.issue("valid", {"corvanel.test"}), false, false,
       "certificate verify failed: unable to get local issuer certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer server(greet, tls_of(c.certificate));
    auto client = c.trust_test_ca ? trusting_client() : make_client();
    auto answer = c.by_address ? get(client, server.url("/")) : get(client, named_url(server), pinned());
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind, ClientErrorKind::tls);
    auto origin = c.by_address ? server.url("") : named_url(server, "");
    EXPECT_EQ(answer.error().text(), "TLS handshake with " + origin + " failed (" + c.cause + ")");
    EXPECT_TRUE(server.requests().empty());
  }
}

TEST_F(ClientTlsTest, AMissingCaFileFailsTheClientsCreation) {
  auto client = HttpClient::create(asio::system_executor(), {.extra_ca_file = dir_ / "missing.pem"});
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().kind, ClientErrorKind::tls);
  EXPECT_TRUE(client.error().text().starts_with("could not load the CA file " + (dir_ / "missing.pem").string()))
      << client.error().text();
}

}  // namespace
}  // namespace corvanel::net
