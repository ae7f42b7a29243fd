/*
 * Pins how a request's Origin and Host headers decide its treatment. The table checks the
 * classification by itself, and the later tests pass whole requests to cors_decide. A decision
 * either lets the request pass, answers it with a finished reply, or has the later reply decorated
 * with the headers from cors_response_headers. The tests share no state and need no server.
 */
#include "api/remote/cors.h"

#include <gtest/gtest.h>

namespace corvanel::api::remote {
namespace {

// An unset optional means the header is missing, which the table treats differently from a header
// that is present but empty.
struct OriginCase {
  std::optional<std::string> origin;
  std::optional<std::string> host;
  OriginClass expected;
};

// GoogleTest finds this by argument lookup and prints it for a failing case instead of raw bytes.
void PrintTo(const OriginCase& c, std::ostream* os) {
  *os << "origin=" << c.origin.value_or("(none)") << " host=" << c.host.value_or("(none)");
}

class OriginClasses : public ::testing::TestWithParam<OriginCase> {};

TEST_P(OriginClasses, Classify) {
  // The views point into the test parameter, which outlives the call, and stay unset when the
  // header is missing.
  std::optional<std::string_view> origin, host;
  if (GetParam().origin) origin = *GetParam().origin;
  if (GetParam().host) host = *GetParam().host;
  EXPECT_EQ(check_allowed_origin(origin, host), GetParam().expected);
}

using O = std::optional<std::string>;

INSTANTIATE_TEST_SUITE_P(
    Table, OriginClasses,
    ::testing::Values(OriginCase{O(), O("192.168.1.2:8700"), OriginClass::absent},
                      OriginCase{O(), O(), OriginClass::absent},
                      OriginCase{O("http://192.168.1.2:8700"), O("192.168.1.2:8700"), OriginClass::same_origin},
                      OriginCase{O("https://MyHost.Local:8700"), O("myhost.local:8700"), OriginClass::same_origin},
                      OriginCase{O("HTTPS://myhost.local:8700"), O("myhost.local:8700"), OriginClass::forbidden},
                      OriginCase{O("https://myhost.local:8700/"), O("myhost.local:8700"), OriginClass::forbidden},
                      OriginCase{O("https://myhost.local"), O("myhost.local:8700"), OriginClass::forbidden},
                      OriginCase{O("http://"), O(""), OriginClass::forbidden},
                      OriginCase{O("null"), O("myhost.local:8700"), OriginClass::forbidden},
                      OriginCase{O(""), O("myhost.local:8700"), OriginClass::forbidden},
                      OriginCase{O("http://evil.example"), O("myhost.local:8700"), OriginClass::forbidden},
                      OriginCase{O("http://myhost.local:8700"), O(), OriginClass::forbidden},
                      OriginCase{O("http://h\x01"), O("h\x01"), OriginClass::forbidden},
                      OriginCase{O("corvanel://localhost"), O(), OriginClass::web_view},
                      OriginCase{O("corvanel://localhost"), O("127.0.0.1:41234"), OriginClass::web_view},
                      OriginCase{O("CORVANEL://localhost"), O("127.0.0.1:41234"), OriginClass::forbidden},
                      OriginCase{O("corvanel://localhost/"), O("127.0.0.1:41234"), OriginClass::forbidden},
                      OriginCase{O("tauri://localhost"), O("127.0.0.1:41234"), OriginClass::forbidden}));

TEST(CorsLayer, PassesRequestsWithoutOriginUntouchedEvenPreflights) {
  auto decision = cors_decide({"OPTIONS", std::nullopt, "h:1", true});
  EXPECT_EQ(decision.kind, CorsDecision::Kind::pass);
  // Here the origin does match the host, so even a same-origin preflight is left to the ordinary
  // handlers.
  EXPECT_EQ(cors_decide({"OPTIONS", "http://h:1", "h:1", true}).kind, CorsDecision::Kind::pass);
}

TEST(CorsLayer, RefusesForeignOriginsWhateverTheMethod) {
  for (const char* method : {"GET", "POST", "OPTIONS"}) {
    auto decision = cors_decide({method, "http://evil.example", "h:1", true});
    // The reply is an optional that is dereferenced next, so a wrong kind has to end the test
    // here.
    ASSERT_EQ(decision.kind, CorsDecision::Kind::answer);
    const Reply& reply = *decision.reply;
    EXPECT_EQ(reply.status, 403u);
    EXPECT_EQ(reply.body, R"({"error":"this origin may not call the Corvanel server","code":"origin_not_allowed"})");
    // Vary tells caches that the answer depends on the Origin, so a refusal is not reused for
    // another page.
    EXPECT_EQ(reply.header("Vary"), "Origin");
    EXPECT_FALSE(reply.header("Access-Control-Allow-Origin"));
  }
}

TEST(CorsLayer, AnswersTheDesktopPagesPreflight) {
  auto decision = cors_decide({"OPTIONS", "corvanel://localhost", "127.0.0.1:4000", true});
  ASSERT_EQ(decision.kind, CorsDecision::Kind::answer);
  const Reply& reply = *decision.reply;
  EXPECT_EQ(reply.status, 204u);
  EXPECT_EQ(reply.body, "");
  std::vector<std::pair<std::string, std::string>> expected{
      {"Access-Control-Allow-Origin", "corvanel://localhost"},
      {"Access-Control-Allow-Methods", "GET, POST, PUT, PATCH, DELETE"},
      {"Access-Control-Allow-Headers", "authorization, content-type, if-match"},
      {"Access-Control-Max-Age", "600"},
      {"Vary", "Origin"}};
  // The whole list is compared, so an added, missing or reordered header fails the test.
  EXPECT_EQ(reply.headers, expected);
}

TEST(CorsLayer, DecoratesTheDesktopPagesOtherRequests) {
  // OPTIONS with the last field false is not taken as a preflight, so it is decorated like a GET.
  // The second request also shows that a missing host does not matter for this origin.
  for (auto request : {CorsRequest{"GET", "corvanel://localhost", "127.0.0.1:4000", false},
                       CorsRequest{"OPTIONS", "corvanel://localhost", std::nullopt, false}}) {
    auto decision = cors_decide(request);
    ASSERT_EQ(decision.kind, CorsDecision::Kind::decorate);
    EXPECT_EQ(decision.origin, "corvanel://localhost");
  }
  auto edits = cors_response_headers("corvanel://localhost");
  ASSERT_EQ(edits.size(), 3u);
  EXPECT_EQ(edits[0].name, "Access-Control-Allow-Origin");
  EXPECT_EQ(edits[0].value, "corvanel://localhost");
  EXPECT_FALSE(edits[0].append);
  EXPECT_EQ(edits[1].name, "Access-Control-Expose-Headers");
  EXPECT_EQ(edits[1].value, "etag, content-disposition, retry-after");
  EXPECT_FALSE(edits[1].append);
  EXPECT_EQ(edits[2].name, "Vary");
  EXPECT_EQ(edits[2].value, "Origin");
  // Vary is a list that a reply may already carry, so it is appended, whereas the other two are
  // not.
  EXPECT_TRUE(edits[2].append);
}

}  // namespace
}  // namespace corvanel::api::remote
