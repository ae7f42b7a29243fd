#include "kb/endpoint_guard.h"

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
  KbEndpointState state(kToken, kStart);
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
  KbEndpointState state(kToken, kStart);
  for (int i = 0; i < 60; ++i) {
    auto refusal = kb_bearer_check(state, bearer(i % 2 == 0 ? kToken : "wrong"), kStart);
    if (i % 2 == 0) {
      EXPECT_FALSE(refusal) << i;
    } else {
      ASSERT_TRUE(refusal);
      EXPECT_EQ(refusal->status, 401u) << i;
    }
  }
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

TEST(KbGuard, OnlyTheCurrentBearerTokenPasses) {
  KbEndpointState state(kToken, kStart);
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

}  // namespace
}  // namespace corvanel::kb
