#include "kb/endpoint_guard.h"

#include "base/async/runtime.h"
#include "kb/endpoint_layer.h"

#include <gtest/gtest.h>

namespace corvanel::kb {
namespace {

using namespace std::chrono_literals;

const std::string kToken = "ckb_" + std::string(64, 'c');
const GuardClock::time_point kStart(10h);

std::optional<std::string_view> bearer(const std::string& token) {
  static thread_local std::string header;
  header = "Bearer " + token;
  return header;
}

TEST(KbGuard, SwitchedOffAnswersNotFoundWithoutSpendingAllowance) {
  KbAccessState state(kToken, kStart);
  state.switch_off();
  for (int i = 0; i < 100; ++i) {
    auto refusal = kb_bearer_check(state, bearer(kToken), kStart);
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->status, 404u);
    EXPECT_EQ(refusal->body, "");
    EXPECT_TRUE(refusal->headers.empty());
  }
}

TEST(KbGuard, BurstOfSixtyThenFivePerSecond) {
  KbAccessState state(kToken, kStart);
  for (int i = 0; i < 60; ++i) EXPECT_FALSE(kb_bearer_check(state, bearer(kToken), kStart)) << i;
  auto limited = kb_bearer_check(state, bearer(kToken), kStart);
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->status, 429u);
  EXPECT_EQ(limited->body, "rate limited");
  std::vector<std::pair<std::string, std::string>> retry{{"Retry-After", "1"}};
  EXPECT_EQ(limited->headers.front(), retry.front());

  EXPECT_TRUE(kb_bearer_check(state, bearer(kToken), kStart + 100ms));  // half an allowance so far
  EXPECT_FALSE(kb_bearer_check(state, bearer(kToken), kStart + 200ms));
  EXPECT_TRUE(kb_bearer_check(state, bearer(kToken), kStart + 200ms));
  // A clock that reads earlier adds nothing.
  EXPECT_TRUE(kb_bearer_check(state, bearer(kToken), kStart));
}

// Anyone on the machine can reach the port: requests refused for their token draw on a budget
// of their own, which slows their flood and leaves the token holder's whole.
TEST(KbGuard, RequestsWithoutTheTokenSpendABudgetOfTheirOwn) {
  using Header = std::optional<std::string>;
  for (const Header& refused : {Header(), Header("Bearer wrong"), Header("Basic " + kToken)}) {
    const std::string label = refused.value_or("(none)");
    KbAccessState state(kToken, kStart);
    std::optional<std::string_view> view;
    if (refused) view = *refused;
    for (int i = 0; i < 60; ++i) {
      auto refusal = kb_bearer_check(state, view, kStart);
      ASSERT_TRUE(refusal) << label;
      EXPECT_EQ(refusal->status, 401u) << label << " " << i;
    }
    for (int i = 0; i < 100; ++i) {
      auto limited = kb_bearer_check(state, view, kStart);
      ASSERT_TRUE(limited) << label;
      ASSERT_EQ(limited->status, 429u) << label << " " << i;
      EXPECT_EQ(limited->body, "rate limited");
      EXPECT_EQ(limited->headers.front(), (std::pair<std::string, std::string>{"Retry-After", "1"}));
    }
    // The holder of the token still has every request of its burst.
    for (int i = 0; i < 60; ++i) EXPECT_FALSE(kb_bearer_check(state, bearer(kToken), kStart)) << label << " " << i;
    EXPECT_EQ(kb_bearer_check(state, bearer(kToken), kStart)->status, 429u) << label;
    // Each budget refills on its own.
    EXPECT_EQ(kb_bearer_check(state, view, kStart + 200ms)->status, 401u) << label;
    EXPECT_EQ(kb_bearer_check(state, view, kStart + 200ms)->status, 429u) << label;
    EXPECT_FALSE(kb_bearer_check(state, bearer(kToken), kStart + 200ms)) << label;
  }
}

TEST(KbGuard, OnlyTheCurrentBearerTokenPasses) {
  KbAccessState state(kToken, kStart);
  using Header = std::optional<std::string>;
  for (const Header& header : {Header(), Header("Bearer"), Header("bearer " + kToken),
                               Header("Bearer " + kToken + "x"), Header("Bearer "), Header("Basic " + kToken)}) {
    std::optional<std::string_view> view;
    if (header) view = *header;
    auto refusal = kb_bearer_check(state, view, kStart);
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->status, 401u);
    EXPECT_EQ(refusal->body, "unauthorized");
    EXPECT_EQ(refusal->headers.front(), (std::pair<std::string, std::string>{"WWW-Authenticate", "Bearer"}));
  }
  EXPECT_FALSE(kb_bearer_check(state, bearer(kToken), kStart));

  std::string rotated = "ckb_" + std::string(64, 'd');
  state.set_token(rotated);
  EXPECT_EQ(kb_bearer_check(state, bearer(kToken), kStart)->status, 401u);
  EXPECT_FALSE(kb_bearer_check(state, bearer(rotated), kStart));
}

// As a layer: refusals never reach the MCP service and carry the fixed answers; a request
// that passes gets the service's response unchanged.
TEST(KbGuardLayer, GuardsTheServiceBehindIt) {
  auto state = std::make_shared<KbAccessState>(kToken, kStart);
  GuardClock::time_point now = kStart;
  int served = 0;
  net::Handler service = [&served](net::Request&) -> net::asio::awaitable<net::Response> {
    ++served;
    co_return net::Response::text(200, "mcp");
  };
  net::Handler guarded = kb_bearer_auth(state, [&now] { return now; })(service);
  base::Runtime runtime{1};
  auto call = [&](std::optional<std::string> authorization) {
    net::Headers headers;
    if (authorization) headers.set("Authorization", *authorization);
    auto request = net::Request::make("POST", "/mcp", std::move(headers));
    return runtime.block_on(guarded(request));
  };

  auto passed = call("Bearer " + kToken);
  EXPECT_EQ(passed.status, 200);
  EXPECT_EQ(passed.body_text(), "mcp");

  auto wrong = call("Bearer wrong");
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.headers.get("WWW-Authenticate"), "Bearer");
  EXPECT_EQ(wrong.body_text(), "unauthorized");
  EXPECT_EQ(call("bearer " + kToken).status, 401);
  EXPECT_EQ(call(std::nullopt).status, 401);

  for (int i = 0; i < 59; ++i) call("Bearer " + kToken);  // the holder's 60 taken; the refused ones had their own
  auto limited = call("Bearer " + kToken);
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.headers.get("Retry-After"), "1");
  EXPECT_EQ(limited.body_text(), "rate limited");
  now += std::chrono::milliseconds(200);
  EXPECT_EQ(call("Bearer " + kToken).status, 200);

  state->switch_off();
  auto off = call("Bearer " + kToken);
  EXPECT_EQ(off.status, 404);
  EXPECT_EQ(off.body_text(), "");
  EXPECT_FALSE(off.headers.contains("WWW-Authenticate"));
  EXPECT_EQ(served, 61);
}

}  // namespace
}  // namespace corvanel::kb
