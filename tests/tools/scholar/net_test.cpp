// Pacing, retries, error texts and the response cache of scholarly requests, in virtual time:
// the transport is scripted and the client's clock is a ManualClock.
#include "tools/scholar/net.h"

#include "base/async/runtime.h"

#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>

#include <deque>
#include <mutex>

namespace corvanel::tools::scholar {
namespace {

using namespace std::chrono_literals;
using Outcome = std::expected<ScholarHttpAnswer, ScholarTransportError>;

// Answers in order (the last one repeats) and the virtual time of every request.
struct ScriptedTransport {
  // Requests run on the runtime's threads while the test thread reads the record, so the transport
  // and `requests()` lock this. Tests read `sent_at` directly only after the futures they wait for
  // have delivered their results.
  std::mutex mutex;
  std::deque<Outcome> answers;
  std::vector<base::Clock::duration> sent_at;
  std::vector<std::string> urls;
};

// The parameters are not in the order of the struct's fields: `retry_after` comes last here but is
// the second field, so that most calls can leave it out.
ScholarHttpAnswer answer(int status, std::string body = "", std::optional<std::string> retry_after = std::nullopt) {
  return ScholarHttpAnswer{status, std::move(retry_after), std::move(body), std::nullopt};
}

// Member order matters. `client` is built from `transport()`, which copies `script` and captures
// `this`, and the lambda later reads `clock` and `start`, so these are declared before it. The
// captured `this` also means a fixture must stay where it was built while its client is in use.
struct NetFixture {
  base::Runtime runtime{2, 1};
  base::ManualClock clock;
  base::Clock::time_point start = clock.now();
  std::shared_ptr<ScriptedTransport> script = std::make_shared<ScriptedTransport>();
  ScholarClient client{ScholarBases{}, transport(), clock};

  ScholarTransport transport() {
    return [script = script, this](std::string url) -> boost::asio::awaitable<Outcome> {
      std::lock_guard lock(script->mutex);
      script->sent_at.push_back(clock.now() - start);
      script->urls.push_back(std::move(url));
      // The answer is copied and then popped only if another follows, so a single scripted 429
      // serves every attempt. `front()` needs a non-empty deque: a test must fill `answers` before
      // its first request goes out.
      Outcome next = script->answers.front();
      if (script->answers.size() > 1) script->answers.pop_front();
      co_return next;
    };
  }

  // The coroutine starts on the runtime at once and holds a reference to `client`, so several
  // calls can be pending together and the fixture must outlive them. The future carries either the
  // body or the error text.
  std::future<std::expected<std::string, std::string>> get(ScholarBackend backend, std::string url) {
    return boost::asio::co_spawn(runtime.executor(), scholar_get_with_retry(client, backend, std::move(url)),
                                 boost::asio::use_future);
  }

  // Advances virtual time in steps until the request is done.
  std::expected<std::string, std::string> finish(std::future<std::expected<std::string, std::string>>& pending,
                                                 base::Clock::duration step = 100ms) {
    // Each round waits up to 1 ms of real time for the result, which lets the runtime's threads
    // get on with the work between steps of the clock.
    for (int i = 0; i < 1000 && pending.wait_for(1ms) != std::future_status::ready; ++i) {
      // Time moves only while something sleeps on the clock. Advancing it during other work would
      // add virtual time that no wait asked for and spoil the upper bounds in the tests. A wake-up
      // can still be noticed up to about one step late, hence the smaller steps where spacing is
      // measured.
      if (clock.sleepers() > 0) clock.advance(step);
    }
    return pending.get();
  }

  std::size_t requests() {
    std::lock_guard lock(script->mutex);
    return script->urls.size();
  }
};

// All three requests are pending before the clock first moves, so they compete for start slots: 0
// ms, then 1100 ms, then 2200 ms. The 100 ms windows leave room for the 10 ms steps. Entries in
// `sent_at` are in sending order, which need not be the order of the URLs.
TEST(ScholarNet, RequestsToOneServiceAreSpacedByItsInterval) {
  NetFixture f;
  f.script->answers = {answer(200, "ok")};
  std::vector<std::future<std::expected<std::string, std::string>>> pending;
  for (int i = 0; i < 3; ++i) pending.push_back(f.get(ScholarBackend::semantic_scholar, "u" + std::to_string(i)));
  for (auto& p : pending) EXPECT_EQ(f.finish(p, 10ms), "ok");
  ASSERT_EQ(f.script->sent_at.size(), 3u);
  EXPECT_EQ(f.script->sent_at[0], 0ms);
  EXPECT_GE(f.script->sent_at[1], 1100ms);
  EXPECT_LT(f.script->sent_at[1], 1200ms);
  EXPECT_GE(f.script->sent_at[2], 2200ms);
  EXPECT_LT(f.script->sent_at[2], 2300ms);
}

// Without a Retry-After value the wait doubles, 500 ms and then 1000 ms, and the third 429 ends
// the request with no further wait. The error text is that of the last answer.
TEST(ScholarNet, RateLimitedThreeTimesBacksOffThenFails) {
  NetFixture f;
  f.script->answers = {answer(429)};
  auto pending = f.get(ScholarBackend::openalex, "u");
  EXPECT_EQ(f.finish(pending, 50ms), std::unexpected(std::string("HTTP 429 (rate-limited)")));
  ASSERT_EQ(f.script->sent_at.size(), 3u);
  EXPECT_GE(f.script->sent_at[1] - f.script->sent_at[0], 500ms);
  EXPECT_LT(f.script->sent_at[1] - f.script->sent_at[0], 600ms);
  EXPECT_GE(f.script->sent_at[2] - f.script->sent_at[1], 1000ms);
  EXPECT_LT(f.script->sent_at[2] - f.script->sent_at[1], 1100ms);
}

TEST(ScholarNet, RetryAfterIsHonouredUpToFiveSeconds) {
  struct Case {
    std::string retry_after;
    base::Clock::duration wait;
  };
  // A whole number of seconds replaces the backoff, with 5 still accepted. "3.5" and the date form
  // do not parse as whole seconds, so they fall back to the first backoff of 500 ms.
  const Case cases[] = {{"2", 2s}, {"5", 5s}, {"+3", 3s}, {" 3 ", 3s}, {"3.5", 500ms}, {"Wed, 21 Oct 2015 07:28:00 GMT", 500ms}};
  for (const Case& c : cases) {
    // A new fixture for each case gives a fresh pacing state and a clock at its start, so the
    // first request goes out at 0 and `sent_at[1]` is the wait itself.
    NetFixture f;
    f.script->answers = {answer(503, "", c.retry_after), answer(200, "second")};
    auto pending = f.get(ScholarBackend::crossref, "u");
    EXPECT_EQ(f.finish(pending, 50ms), "second") << c.retry_after;
    ASSERT_EQ(f.script->sent_at.size(), 2u);
    EXPECT_GE(f.script->sent_at[1], c.wait) << c.retry_after;
    EXPECT_LT(f.script->sent_at[1], c.wait + 100ms) << c.retry_after;
  }
}

// 6 s is past the 5 s limit, so the client neither sleeps nor tries again: the one request is the
// whole exchange, and the error passes on the wait that was asked for.
TEST(ScholarNet, LongRetryAfterEndsAtOnce) {
  NetFixture f;
  f.script->answers = {answer(429, "", "6")};
  auto pending = f.get(ScholarBackend::pubmed, "u");
  EXPECT_EQ(f.finish(pending),
            std::unexpected(std::string("HTTP 429 (rate-limited; the service asked to wait 6 s)")));
  EXPECT_EQ(f.requests(), 1u);
}

TEST(ScholarNet, StatusAndTransportTexts) {
  struct Case {
    std::deque<Outcome> answers;
    std::string text;
    std::size_t requests;
  };
  // The status is 200, yet a set `body_error` turns the answer into a failure.
  ScholarHttpAnswer unreadable = answer(200);
  unreadable.body_error = "the body passed the size cap";
  // The last column shows what is retried: of these only the 500 is, up to three requests. In a
  // transport error the flag picks the text: true gives the fixed timeout wording and drops the
  // message, false puts the message after "request failed: ".
  const Case cases[] = {
      {{answer(404)}, "HTTP 404", 1},
      {{answer(500)}, "HTTP 500", 3},
      {{answer(301)}, "HTTP 301", 1},
      {{std::unexpected(ScholarTransportError{true, "deadline"})}, "timed out after 15 s", 1},
      {{std::unexpected(ScholarTransportError{false, "could not connect to http://x"})},
       "request failed: could not connect to http://x", 1},
      {{unreadable}, "unreadable response: the body passed the size cap", 1},
  };
  for (const Case& c : cases) {
    NetFixture f;
    f.script->answers = c.answers;
    auto pending = f.get(ScholarBackend::openalex, "u");
    EXPECT_EQ(f.finish(pending), std::unexpected(c.text));
    EXPECT_EQ(f.requests(), c.requests) << c.text;
  }
}

TEST(ScholarNet, OnlyRememberedAnswersAreServedFromTheCache) {
  NetFixture f;
  f.script->answers = {answer(200, "fresh")};
  remember_scholar_answer(f.client, "kept-url", "kept");
  auto cached = f.get(ScholarBackend::openalex, "kept-url");
  EXPECT_EQ(f.finish(cached), "kept");
  EXPECT_EQ(f.requests(), 0u);
  // The cache hit took no pacing slot: the next request starts without waiting.
  EXPECT_EQ(f.client.reserve_start(ScholarBackend::openalex), f.clock.now());

  // Fetching does not store anything by itself; only `remember_scholar_answer` does. Both requests
  // for "u" therefore reach the transport, and since the cached one did not, the count is 2.
  auto first = f.get(ScholarBackend::crossref, "u");
  EXPECT_EQ(f.finish(first), "fresh");
  auto again = f.get(ScholarBackend::crossref, "u");
  EXPECT_EQ(f.finish(again), "fresh");
  EXPECT_EQ(f.requests(), 2u) << "an answer no reader accepted is asked again";
}

// Filling the cache to exactly `kScholarCacheEntries` still keeps "u0". One more entry drops it
// but is itself found afterwards, so the clearing has to come before the insert.
TEST(ScholarNet, FullCacheEmptiesBeforeStoring) {
  NetFixture f;
  for (std::size_t i = 0; i < kScholarCacheEntries; ++i) f.client.remember("u" + std::to_string(i), "b");
  EXPECT_TRUE(f.client.cached("u0").has_value());
  f.client.remember("next", "b");
  EXPECT_FALSE(f.client.cached("u0").has_value());
  EXPECT_TRUE(f.client.cached("next").has_value());
}

TEST(RetryAfterSeconds, Table) {
  EXPECT_EQ(retry_after_seconds("3"), 3u);
  EXPECT_EQ(retry_after_seconds("+3"), 3u);
  EXPECT_EQ(retry_after_seconds(" \t3 "), 3u);
  // This is the largest 64-bit unsigned value; the list below has the next number up, which must
  // be refused rather than wrap to 0.
  EXPECT_EQ(retry_after_seconds("18446744073709551615"), 18446744073709551615u);
  // Spaces and tabs around the number are trimmed, but a control character or a UTF-8 no-break
  // space is not. The last literal is split in two because a hex escape takes every hex digit that
  // follows, so a joined "3" would become part of it.
  for (std::string_view bad : {"", "+", "-1", "3.5", "18446744073709551616", "Wed, 21 Oct 2015 07:28:00 GMT", "3\x01",
                               "\xc2\xa0" "3"}) {
    EXPECT_EQ(retry_after_seconds(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace corvanel::tools::scholar
