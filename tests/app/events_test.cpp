/*
 * Pins the wire name and the JSON payload of app events, and what is sent when a payload cannot be
 * written as JSON.
 */
#include "app/events.h"

#include <gtest/gtest.h>

namespace corvanel::app {
namespace {

TEST(AppEvent, WireNamesAndPayloads) {
  struct Case {
    AppEvent event;
    std::string_view name;
    std::string_view data;
  };
  // JobsChanged is listed with and without a chat id: without one the key is left out, not sent as
  // null.
  const std::vector<Case> cases = {
      {app_event::TurnStarted{"c1"}, "turn-started", R"({"chatId":"c1"})"},
      {app_event::TurnSettled{"c1"}, "turn-settled", R"({"chatId":"c1"})"},
      {app_event::JobsChanged{"c1"}, "jobs-changed", R"({"chatId":"c1"})"},
      {app_event::JobsChanged{}, "jobs-changed", "{}"},
      {app_event::ActivityChanged{}, "activity-changed", "{}"},
      {app_event::ChatsChanged{}, "chats-changed", "{}"},
      {app_event::SubscriptionsChanged{}, "subscriptions-changed", "{}"},
      {app_event::RecordChanged{"a\"b"}, "record-changed", R"({"chatId":"a\"b"})"},
      {app_event::CompactionChanged{"abc", true}, "compaction-changed", R"({"chatId":"abc","running":true})"},
      {app_event::CompactionChanged{"abc", false}, "compaction-changed", R"({"chatId":"abc","running":false})"},
      {app_event::SettingsChanged{}, "settings-changed", "{}"},
      {app_event::ReviewChanged{}, "review-changed", "{}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(event_name(c.event), c.name);
    EXPECT_EQ(event_data(c.event), c.data) << c.name;
  }
}

TEST(AppEvent, UnserializablePayloadIsEmptyObject) {
  // The byte ff cannot occur in valid UTF-8, so this id has no JSON form. The caller still gets a
  // valid object instead of an exception.
  EXPECT_EQ(event_data(app_event::RecordChanged{"bad \xff id"}), "{}");
}

TEST(AppEvent, StreamDataIsCompactJsonOrAnEmptyObject) {
  // Keys keep their insertion order, b before a, and no spaces are added.
  EXPECT_EQ(event_stream_data(Json{{"b", 1}, {"a", Json::array({"x"})}}), R"({"b":1,"a":["x"]})");
  EXPECT_EQ(event_stream_data(Json{{"errorText", "bad \xff"}}), "{}");
}

}  // namespace
}  // namespace corvanel::app
