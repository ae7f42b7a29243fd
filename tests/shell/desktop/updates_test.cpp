#include "shell/desktop/updates.h"

#include <gtest/gtest.h>

namespace corvanel::shell::desktop {
namespace {

TEST(RebaseUpdateCheck, SpeaksOfThisProgramsVersion) {
  struct Case {
    std::string reply;
    std::string own;
    std::string expected;
  };
  const Case cases[] = {
      // A server of 1.0.0 that knows of 1.0.1, seen by a program of 1.0.1: nothing newer.
      {R"({"current":"1.0.0","latest":"1.0.1","updateAvailable":true,"url":"u"})", "1.0.1",
       R"({"current":"1.0.1","latest":"1.0.1","updateAvailable":false,"url":"u"})"},
      {R"({"latest":"v1.0.2","updateAvailable":false})", "1.0.1", R"({"latest":"v1.0.2","updateAvailable":true,"current":"1.0.1"})"},
      {R"({"latest":"1.0.2-beta.1"})", "1.0.1", R"({"latest":"1.0.2-beta.1","current":"1.0.1","updateAvailable":true})"},
      {R"({"latest":"1.0.1-rc.1"})", "1.0.1", R"({"latest":"1.0.1-rc.1","current":"1.0.1","updateAvailable":false})"},
      {R"({"latest":"not a version","updateAvailable":true})", "1.0.1",
       R"({"latest":"not a version","updateAvailable":false,"current":"1.0.1"})"},
      {R"({"latest":" 1.0.2"})", "1.0.1", R"({"latest":" 1.0.2","current":"1.0.1","updateAvailable":false})"},
      {R"({"latest":2})", "v1.0.1", R"({"latest":2,"current":"v1.0.1","updateAvailable":false})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(rebase_update_check(Json::parse(c.reply), c.own), Json::parse(c.expected)) << c.reply;
}

TEST(UpdateOffer, IsCurrentUnlessAnUpdateIsReallyAvailable) {
  EXPECT_EQ(update_offer(Json::parse(R"({})")), "current");
  EXPECT_EQ(update_offer(Json::parse(R"({"updateAvailable":"true"})")), "current");
  EXPECT_EQ(update_offer(Json::parse(R"({"updateAvailable":false})")), "current");
  EXPECT_EQ(update_offer(Json::parse(R"({"updateAvailable":true})")), "manual");
  EXPECT_EQ(update_offer(Json(nullptr)), "current");
}

TEST(TurnRunning, ReadsTheBusyFlagsOfTheSessionList) {
  EXPECT_TRUE(any_turn_running(Json::parse(R"({"chats":[{"id":"a","busy":false},{"id":"b","busy":true}]})")));
  EXPECT_FALSE(any_turn_running(Json::parse(R"({"chats":[{"id":"a","busy":"true"},{"id":"b"}]})")));
  EXPECT_FALSE(any_turn_running(Json::parse(R"({"sessions":[{"busy":true}]})")));
  EXPECT_FALSE(any_turn_running(Json::parse(R"([{"busy":true}])")));
}

}  // namespace
}  // namespace corvanel::shell::desktop
