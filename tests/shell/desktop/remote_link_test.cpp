/*
 * Checks how the shell judges a remote server, picks the core its requests go to, and turns
 * failures into sentences for the user. The first tests call the sorting functions directly with
 * tables of input. The probe and request tests then run the client against local fake servers,
 * where a probe asks for the hello first and goes on to the security path if the hello fits and a
 * token is given. The servers' request logs show what was sent, above all where the token went and
 * where it did not.
 */
#include "shell/desktop/remote_link.h"

#include "base/async/runtime.h"
#include "support/fake_http_server.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "support/test_certificates.h"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <mutex>

namespace corvanel::shell::desktop {
namespace {

namespace asio = boost::asio;

// The app name is judged before the interface level, so a wrong or missing name gives not_corvanel
// even with level 1. The number 1 and the text "1" both match, while 1.0, true and a missing level
// are a mismatch. The version does not affect the outcome: 101 as a number is reported as no
// version, yet the answer is still ok.
TEST(HelloCheck, NamesThisSystemAndItsInterfaceLevel) {
  struct Case {
    std::string body;
    std::string outcome;
    std::optional<std::string> version;
  };
  const Case cases[] = {
      {R"({"app": "corvanel", "version": "1.0.1", "apiCompat": 1})", "ok", "1.0.1"},
      {R"({"app": "corvanel", "version": "1.0.1", "apiCompat": "1"})", "ok", "1.0.1"},
      {R"({"app": "corvanel", "version": "2.0.0", "apiCompat": 2})", "mismatch", "2.0.0"},
      {R"({"app": "corvanel", "version": "1.0.1", "apiCompat": 1.0})", "mismatch", "1.0.1"},
      {R"({"app": "corvanel", "version": "1.0.1"})", "mismatch", "1.0.1"},
      {R"({"app": "corvanel", "apiCompat": true})", "mismatch", std::nullopt},
      {R"({"app": "Corvanel", "version": "1.0.1", "apiCompat": 1})", "not_corvanel", "1.0.1"},
      {R"({"version": "1.0.1", "apiCompat": 1})", "not_corvanel", "1.0.1"},
      {R"({"app": "corvanel", "version": 101, "apiCompat": 1})", "ok", std::nullopt},
      {"null", "not_corvanel", std::nullopt},
      {"[1]", "not_corvanel", std::nullopt},
  };
  for (const auto& c : cases) {
    auto check = check_hello_answer(Json::parse(c.body));
    EXPECT_EQ(check.outcome, c.outcome) << c.body;
    EXPECT_EQ(check.server_version, c.version) << c.body;
    EXPECT_EQ(check.client_version, "1.0.1");
  }
}

TEST(ConnectionErrorText, SortsTheClientsFailures) {
  using Kind = net::ClientErrorKind;
  struct Case {
    net::ClientError error;
    std::string sentence;
  };
  const std::string refused = "Couldn't connect \u2014 the server may be off, or the address or port is wrong.";
  const std::string other = "The connection failed (check https certificates and the address).";
  // The kind alone does not settle the sentence: a connect failure whose detail is "Connection
  // timed out" reads like a timeout, while "Connection refused" shares its sentence with a name
  // that does not resolve. The tls and network kinds share the general one.
  const Case cases[] = {
      {{Kind::timeout, "request timed out"}, "The server didn't answer in time."},
      {{Kind::connect, "could not connect to http://10.0.0.1:8700", "Connection timed out"}, "The server didn't answer in time."},
      {{Kind::connect, "could not connect to http://127.0.0.1:1", "Connection refused"}, refused},
      {{Kind::resolve, "no addresses for nowhere.invalid"}, refused},
      {{Kind::redirect_refused, "redirect refused"}, "The server tried to redirect \u2014 enter its final address."},
      {{Kind::tls, "certificate verify failed"}, other},
      {{Kind::network, "connection reset"}, other},
  };
  for (const auto& c : cases) EXPECT_EQ(connection_error_text(c.error), c.sentence) << c.error.text();
}

TEST(CoreTarget, TheEndpointInUseWinsAndABlockedOneGivesNone) {
  // The fields are the address, the host, whether it is https, the device name, the token and the
  // reason for a block. The token is empty here, and the endpoint is still chosen over the local
  // core.
  const RemoteEndpoint endpoint{"https://s.example", "s.example", true, "p", "", std::nullopt};
  EXPECT_EQ(choose_core_target(endpoint, LocalCoreAccess{51234, "launch"}), (CoreTarget{"https://s.example", "", true}));
  auto blocked = endpoint;
  // A blocked endpoint gives no target although a local core is on offer, so a request meant for
  // the server does not quietly go to this computer's data instead.
  blocked.blocked = "refused";
  EXPECT_FALSE(choose_core_target(blocked, LocalCoreAccess{51234, "launch"}));
  EXPECT_EQ(choose_core_target(std::nullopt, LocalCoreAccess{51234, "launch"}),
            (CoreTarget{"http://127.0.0.1:51234", "launch", false}));
  EXPECT_FALSE(choose_core_target(std::nullopt, std::nullopt));
}

// A server whose answers the test scripts per path.
struct ScriptedServer {
  struct Answer {
    int status = 200;
    std::string body;
    std::chrono::milliseconds delay{0};  // before the head is sent
  };
  // The handler keeps a pointer to this object, so the object must stay where it was built for as
  // long as the server runs.
  ScriptedServer() : server([this](testing::FakeExchange& ex) { return answer(ex); }) {}
  // Replaces any earlier answer for the path, which lets one server serve a whole table of cases.
  // The lock is needed because the handler reads the same map while serving a request.
  void set(const std::string& path, Answer answer) {
    std::lock_guard hold(mutex);
    answers[path] = std::move(answer);
  }
  asio::awaitable<void> answer(testing::FakeExchange& ex) {
    // A path the test has not scripted gets 404 with an empty JSON object.
    Answer chosen{404, "{}"};
    {
      // The answer is copied out and the lock released before the first co_await. A coroutine may
      // resume on another thread, and a std::mutex must be unlocked by the thread that locked it.
      // A held lock would also block set() for the whole delay.
      std::lock_guard hold(mutex);
      if (auto found = answers.find(ex.request().target); found != answers.end()) chosen = found->second;
    }
    if (chosen.delay.count() > 0) {
      asio::steady_timer wait(co_await asio::this_coro::executor, chosen.delay);
      co_await wait.async_wait(asio::use_awaitable);
    }
    // The header goes out with each answer, but it has a meaning only for a redirect status such
    // as the 301 of the "moved" case. The client is expected to report that status, not to follow
    // the address.
    testing::FakeHeaders headers{{"Location", "https://elsewhere.example/"}};
    co_await ex.respond(chosen.status, chosen.body, std::move(headers));
  }
  // The mutex and the map are declared before the server so that they are built first and
  // destroyed last: the handler uses both for as long as the server lives.
  std::mutex mutex;
  std::map<std::string, Answer> answers;
  testing::FakeHttpServer server;
};

constexpr const char* kGoodHello = R"({"app": "corvanel", "version": "1.0.1", "apiCompat": 1})";

// Builds the whole answer a probe should give. A missing version or error stands as an explicit
// null, because the comparison covers the full object and an absent key would not be equal.
Json outcome(std::string code, std::optional<std::string> version, std::optional<std::string> error) {
  return Json{{"outcome", code},
              {"serverVersion", version ? Json(*version) : Json(nullptr)},
              {"clientVersion", "1.0.1"},
              {"error", error ? Json(*error) : Json(nullptr)}};
}

TEST(RemoteProbe, AnswersEveryOutcomeOfTheTable) {
  base::Runtime rt{1, 1};
  ScriptedServer remote;
  const auto base = remote.server.url("");
  const std::string token = "cvd_" + std::string(64, 'c');
  struct Case {
    std::string name;
    ScriptedServer::Answer hello;
    ScriptedServer::Answer security;
    std::optional<std::string> token;
    Json expected;
  };
  const Case cases[] = {
      {"ok", {200, kGoodHello}, {200, "{}"}, token, outcome("ok", "1.0.1", std::nullopt)},
      {"moved", {301, ""}, {200, "{}"}, token,
       outcome("not_corvanel", std::nullopt, "The server answered HTTP 301 to the hello.")},
      {"not json", {200, "<html>"}, {200, "{}"}, token, outcome("not_corvanel", std::nullopt, std::nullopt)},
      {"other level", {200, R"({"app": "corvanel", "version": "2.0.0", "apiCompat": 2})"}, {200, "{}"}, std::nullopt,
       outcome("mismatch", "2.0.0", std::nullopt)},
      {"no token", {200, kGoodHello}, {200, "{}"}, std::nullopt,
       outcome("unauthorized", "1.0.1", "No device token is saved yet.")},
      {"revoked", {200, kGoodHello}, {401, R"({"error": "unauthorized"})"}, token,
       outcome("unauthorized", "1.0.1", std::nullopt)},
      {"locked out", {200, kGoodHello}, {429, "{}"}, token,
       outcome("unreachable", "1.0.1", "The server answered HTTP 429.")},
  };
  for (const auto& c : cases) {
    remote.set("/api/remote/hello", c.hello);
    remote.set("/api/security", c.security);
    // The server's log grows over all the cases, so the count taken here marks where this one
    // begins. The first case leaves two requests, so the second starts at 2 and drops those two
    // before looking at requests[0].
    const auto before = remote.server.requests().size();
    auto answer = rt.block_on(probe_remote_server(base, c.token));
    EXPECT_EQ(answer, c.expected) << c.name << ": " << answer.dump();
    auto requests = remote.server.requests();
    requests.erase(requests.begin(), requests.begin() + static_cast<std::ptrdiff_t>(before));
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0].target, "/api/remote/hello");
    EXPECT_FALSE(requests[0].header("Authorization")) << "the hello carries no credential";
    const bool asked_security = requests.size() > 1;
    // The second request is due only when there is a token, the hello came with 200 and its
    // version was read as 1.0.1. "moved" fails on the status, "not json" on the null version and
    // "no token" on the token, while "revoked" meets all three and is asked.
    EXPECT_EQ(asked_security, c.token && c.hello.status == 200 && c.expected["serverVersion"] == "1.0.1") << c.name;
    if (asked_security) {
      EXPECT_EQ(requests[1].header("Authorization"), "Bearer " + token);
    }
  }
}

TEST(RemoteProbe, AStoppedServerIsUnreachable) {
  base::Runtime rt{1, 1};
  std::string base;
  {
    // The server lives just long enough to give an address. Once the block ends nothing answers
    // there, so the probe meets a refused connection and not a name that fails to resolve.
    ScriptedServer gone;
    base = gone.server.url("");
  }
  auto answer = rt.block_on(probe_remote_server(base, "cvd_" + std::string(64, 'd')));
  EXPECT_EQ(answer, outcome("unreachable", std::nullopt,
                            "Couldn't connect \u2014 the server may be off, or the address or port is wrong."));
}

TEST(RemoteProbe, ReachesAnHttpsServerWhoseCertificateIsTrusted) {
  testing::TempDir dir;
  testing::TestCertificateAuthority ca(dir.path() / "ca");
  auto issued = ca.issue("server", {"127.0.0.1"});
  testing::FakeHttpServer remote(
      [](testing::FakeExchange& ex) -> asio::awaitable<void> {
        co_await ex.respond(200, ex.request().target == "/api/remote/hello" ? kGoodHello : "{}");
      },
      testing::FakeTls{issued.certificate_chain, issued.private_key});
  base::Runtime rt{1, 1};
  const std::string token = "cvd_" + std::string(64, 'e');
  // The third argument hands the probe the test authority's certificate, without which the
  // handshake with this server fails.
  EXPECT_EQ(rt.block_on(probe_remote_server(remote.url(""), token, ca.certificate())),
            outcome("ok", "1.0.1", std::nullopt));
  // Without the test's trust the certificate is refused, and no token was sent.
  auto untrusted = rt.block_on(probe_remote_server(remote.url(""), token));
  EXPECT_EQ(untrusted, outcome("unreachable", std::nullopt,
                               "The connection failed (check https certificates and the address)."));
  // Both requests, the hello and the security check, belong to the first probe. The second one
  // failed during the handshake, before any request, and so before its token, could be sent.
  EXPECT_EQ(remote.requests().size(), 2u);
}

TEST(CoreGetJson, AnswersTheJsonOrTheSentenceOfTheFailure) {
  base::Runtime rt{1, 1};
  ScriptedServer core;
  core.set("/ok", {200, R"({"a": 1})"});
  // A 200 with no body counts as a JSON null and not as a parse failure.
  core.set("/empty", {200, ""});
  core.set("/missing", {404, R"({"error": "not found"})"});
  // This body is not JSON, so there is no "error" text to pass on as with the 404 above, and the
  // fixed sentence takes its place. The page's markup must not reach the user.
  core.set("/broken", {500, "<html>oops</html>"});
  const CoreTarget target{core.server.url(""), "launch-token", false};
  EXPECT_EQ(rt.block_on(core_get_json(target, "/ok")), Json({{"a", 1}}));
  EXPECT_EQ(core.server.requests().back().header("Authorization"), "Bearer launch-token");
  EXPECT_EQ(rt.block_on(core_get_json(target, "/empty")), Json(nullptr));
  EXPECT_EQ(rt.block_on(core_get_json(target, "/missing")).error(), "not found");
  EXPECT_EQ(rt.block_on(core_get_json(target, "/broken")).error(), "the update check failed");

  CoreTarget remote_target{core.server.url(""), "", true};
  EXPECT_EQ(rt.block_on(core_get_json(remote_target, "/ok")), Json({{"a", 1}}));
  // Sent as "Bearer " with nothing after it; the trailing space is white space a reader drops.
  EXPECT_EQ(core.server.requests().back().header("Authorization"), "Bearer");
  std::string gone_base;
  {
    ScriptedServer gone;
    gone_base = gone.server.url("");
  }
  // Both calls fail in the same way. The last field of the target, which says whether it is
  // remote, decides whether the sentence speaks of the user's server or of Corvanel's own core.
  EXPECT_EQ(rt.block_on(core_get_json(CoreTarget{gone_base, "t", true}, "/ok")).error(),
            "Corvanel couldn't reach your server.");
  EXPECT_EQ(rt.block_on(core_get_json(CoreTarget{gone_base, "t", false}, "/ok")).error(),
            "Corvanel couldn't reach its own core.");
}

// The core asks the release feed for up to its own time-out before it answers the check: the
// window waits for that answer (here the feed's time-out, after longer than any other request
// of the window may take) rather than giving up first with a sentence of its own.
TEST(CoreGetJson, TheUpdateCheckWaitsForTheCoresOwnAnswer) {
  base::Runtime rt{1, 1};
  ScriptedServer core;
  const std::string feed_timed_out = "the release feed is unreachable: the request timed out";
  // The answer comes one second after the usual limit has passed, so the test passes only if the
  // wait given to the call replaces that limit. It runs in real time, and kUpdateCheckWait has to
  // stay longer than kCoreRequestTimeout plus that second. The sentence is pasted into the JSON
  // unescaped, so it must not contain a quote or a backslash.
  core.set("/api/updates/check", {502, R"({"error": ")" + feed_timed_out + R"("})", kCoreRequestTimeout + std::chrono::seconds(1)});
  const CoreTarget target{core.server.url(""), "launch-token", false};
  EXPECT_EQ(rt.block_on(core_get_json(target, "/api/updates/check", kUpdateCheckWait)).error(), feed_timed_out);
}

}  // namespace
}  // namespace corvanel::shell::desktop
