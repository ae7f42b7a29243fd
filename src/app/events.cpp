#include "app/events.h"

namespace corvanel::app {

namespace {

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};

Json chat_payload(const std::string& chat_id) {
  Json payload = Json::object();
  payload["chatId"] = chat_id;
  return payload;
}

}  // namespace

std::string_view event_name(const AppEvent& event) {
  return std::visit(Overloaded{
                        [](const app_event::TurnStarted&) { return std::string_view("turn-started"); },
                        [](const app_event::TurnSettled&) { return std::string_view("turn-settled"); },
                        [](const app_event::JobsChanged&) { return std::string_view("jobs-changed"); },
                        [](const app_event::ActivityChanged&) { return std::string_view("activity-changed"); },
                        [](const app_event::ChatsChanged&) { return std::string_view("chats-changed"); },
                        [](const app_event::SubscriptionsChanged&) { return std::string_view("subscriptions-changed"); },
                        [](const app_event::RecordChanged&) { return std::string_view("record-changed"); },
                        [](const app_event::CompactionChanged&) { return std::string_view("compaction-changed"); },
                        [](const app_event::SettingsChanged&) { return std::string_view("settings-changed"); },
                        [](const app_event::ReviewChanged&) { return std::string_view("review-changed"); },
                    },
                    event);
}

Json event_payload(const AppEvent& event) {
  return std::visit(Overloaded{
                        [](const app_event::TurnStarted& e) { return chat_payload(e.chat_id); },
                        [](const app_event::TurnSettled& e) { return chat_payload(e.chat_id); },
                        [](const app_event::RecordChanged& e) { return chat_payload(e.chat_id); },
                        [](const app_event::JobsChanged& e) {
                          return e.chat_id ? chat_payload(*e.chat_id) : Json::object();
                        },
                        [](const app_event::CompactionChanged& e) {
                          Json payload = chat_payload(e.chat_id);
                          payload["running"] = e.running;
                          return payload;
                        },
                        [](const auto&) { return Json::object(); },
                    },
                    event);
}

std::string event_data(const AppEvent& event) { return event_stream_data(event_payload(event)); }

std::string event_stream_data(const Json& value) {
  try {
    return value.dump();
  } catch (const nlohmann::json::exception&) {
    return "{}";
  }
}

}  // namespace corvanel::app
