/*
 * Feeds raw HTTP request text to the handler of the sign-in redirect and checks the status it
 * answers and the outcome it passes on. A fixture holds the handler's state and the receiving end
 * of its channel, so no socket is needed. An accepted callback uses the state up, which is why
 * most checks start from a new fixture.
 */
#include "providers/chatgpt/sign_in_callback.h"

#include <gtest/gtest.h>

namespace corvanel::providers::chatgpt {
namespace {

constexpr std::string_view kAuthority = "127.0.0.1:1455";

// The whole header line is a parameter, not just its value, so that cases can vary the spelling of
// the header name.
std::string get(std::string_view target, std::string_view host_line = "Host: 127.0.0.1:1455", std::string_view method = "GET") {
  return std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n" + std::string(host_line) + "\r\n\r\n";
}

struct Fixture {
  explicit Fixture(std::string expected = "S") {
    auto [tx, rx] = base::channel<CallbackOutcome>(1);
    receiver = std::move(rx);
    state = std::make_unique<CallbackState>(std::move(expected), std::string(kAuthority), std::move(tx));
  }
  // The status code follows the nine characters of "HTTP/1.1 ", so "HTTP/1.1 200 ..." yields 200.
  int status(std::string_view request) { return std::stoi(serve_oauth_callback(request, *state).substr(9, 3)); }
  base::Receiver<CallbackOutcome> receiver;
  std::unique_ptr<CallbackState> state;
};

TEST(SignInCallback, Pages) {
  EXPECT_TRUE(callback_response(200, "Sign-in received. You can close this tab and return to the app.")
                  .ends_with("Content-Length: 63\r\n\r\nSign-in received. You can close this tab and return to the app."));
  EXPECT_EQ(callback_response(404, "Not found."),
            "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nCache-Control: no-store\r\n"
            "Content-Security-Policy: default-src 'none'\r\nReferrer-Policy: no-referrer\r\nConnection: close\r\n"
            "Content-Length: 10\r\n\r\nNot found.");
  // An empty line ends the head, with CRLF or with bare LF. The end of a header line alone does
  // not.
  EXPECT_TRUE(request_head_complete("GET / HTTP/1.1\r\n\r\n"));
  EXPECT_TRUE(request_head_complete("GET /\n\n"));
  EXPECT_FALSE(request_head_complete("GET / HTTP/1.1\r\nHost: x\r\n"));
}

TEST(SignInCallback, FirstGenuineCallbackWins) {
  Fixture f;
  EXPECT_EQ(f.status(get("/auth/callback?code=abc&state=S")), 200);
  auto outcome = f.receiver.receive_blocking();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->code, "abc");
  EXPECT_FALSE(outcome->client_id);
  EXPECT_FALSE(outcome->error);
  // The same request that was accepted before now finds nothing to answer it.
  EXPECT_EQ(f.status(get("/auth/callback?code=abc&state=S")), 404);
}

TEST(SignInCallback, Checks) {
  struct Case {
    std::string request;
    int status;
  };
  // A wrong method, host or path gives 404. With those right, a missing, wrong or repeated state
  // or a repeated code gives 400. Repeats of an unknown parameter are ignored, and a provider
  // error with the right state is received like a code. A target in absolute form must name the
  // expected authority as well.
  const std::vector<Case> cases = {
      {get("/auth/callback?code=a&state=S", "host: 127.0.0.1:1455"), 200},
      {get("/auth/callback?code=a&state=S", "HOST : 127.0.0.1:1455"), 200},
      {get("/auth/callback?code=a&state=S", "Host: localhost:1455"), 404},
      {"GET /auth/callback?code=a&state=S HTTP/1.1\r\n\r\n", 404},
      {get("/auth/callback?code=a&state=S", "Host: 127.0.0.1:1455", "get"), 404},
      {get("/auth/callback?code=a&state=S", "Host: 127.0.0.1:1455", "POST"), 404},
      {get("/auth/callback/?code=a&state=S"), 404},
      {get("/auth/callbacks?code=a&state=S"), 404},
      {get("/?code=a&state=S"), 404},
      {get("http://127.0.0.1:1455/auth/callback?code=a&state=S"), 200},
      {get("http://localhost:1455/auth/callback?code=a&state=S"), 404},
      {get("http://127.0.0.1:1456/auth/callback?code=a&state=S"), 404},
      {get("/auth/callback?code=a&state=S&state=S"), 400},
      {get("/auth/callback?code=a&code=b&state=S"), 400},
      {get("/auth/callback?x=1&x=2&code=a&state=S"), 200},
      {get("/auth/callback?error=access_denied&state=S"), 200},
      {get("/auth/callback?code=a"), 400},
      {get("/auth/callback"), 400},
      {get("/auth/callback?code=a&state=T"), 400},
      {"\r\n", 404},
  };
  for (const auto& c : cases) {
    Fixture f;
    EXPECT_EQ(f.status(c.request), c.status) << c.request;
  }
}

TEST(SignInCallback, StateDecodingAndRetryAfterAWrongState) {
  // The state is compared after form decoding: "+" becomes a space and "%2B" a plus. Neither
  // request has a code or an error, and the page is still 200.
  Fixture spaced("a b");
  EXPECT_EQ(spaced.status(get("/auth/callback?state=a+b")), 200);
  Fixture plus("a+b");
  EXPECT_EQ(plus.status(get("/auth/callback?state=a%2Bb")), 200);
  // A wrong state does not use the callback up, so the genuine one can still follow.
  Fixture retry;
  EXPECT_EQ(retry.status(get("/auth/callback?code=x&state=wrong")), 400);
  EXPECT_EQ(retry.status(get("/auth/callback?code=x&state=S")), 200);
  Fixture gone;
  gone.receiver = {};  // the sign-in stopped waiting: the outcome is dropped, the page still says received
  EXPECT_EQ(gone.status(get("/auth/callback?code=x&state=S")), 200);
}

}  // namespace
}  // namespace corvanel::providers::chatgpt
