#pragma once
// The application-wide change events. Route handlers, turns, background tasks and the job
// store publish an `AppEvent` on the event bus after they change something; every open
// GET /api/events stream has its own receiver and writes each event as a server-sent event
// whose name says what changed and whose data names the session it concerns, if any. The
// client reloads what it shows, so an event is only a cue.
#include "base/json.h"

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace corvanel::app {

namespace app_event {
struct TurnStarted { std::string chat_id; };
struct TurnSettled { std::string chat_id; };
struct JobsChanged { std::optional<std::string> chat_id; };
struct ActivityChanged {};
struct ChatsChanged {};
struct SubscriptionsChanged {};
struct RecordChanged { std::string chat_id; };
struct CompactionChanged { std::string chat_id; bool running = false; };
struct SettingsChanged {};
struct ReviewChanged {};
}  // namespace app_event

using AppEvent = std::variant<app_event::TurnStarted, app_event::TurnSettled, app_event::JobsChanged,
                              app_event::ActivityChanged, app_event::ChatsChanged,
                              app_event::SubscriptionsChanged, app_event::RecordChanged,
                              app_event::CompactionChanged, app_event::SettingsChanged,
                              app_event::ReviewChanged>;

// The event's wire name ("turn-started", ..., "review-changed").
std::string_view event_name(const AppEvent& event);
// The payload object: {"chatId"} for the session events, {"chatId", "running"} for
// compaction, {} for the others and for "jobs-changed" without a session.
Json event_payload(const AppEvent& event);
// The payload as compact JSON; "{}" should it not serialize.
std::string event_data(const AppEvent& event);

// The data line of any server-sent event of the API: the value as compact JSON, keys in
// their stored order, or "{}" when it cannot be written (a text that is not UTF-8).
std::string event_stream_data(const Json& value);

}  // namespace corvanel::app
