#pragma once
// A session's generated title: once the teacher has answered the learner's opening message,
// a background model is asked (up to once per retry pause, plus one) for a short title naming
// the subject, which replaces the title taken from the first message unless the learner
// renamed the session meanwhile. Nothing here reaches the learner; outcomes are logged.
//
//   spawn_session_titling(state, chat_id, executor);   // after every turn; does nothing when
//                                                       // the session needs no title
#include "agents/titles/title_input.h"
#include "engine/single_reply.h"
#include "store/session/store.h"
#include "store/session/usage.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace corvanel::app {

struct Services;

// Claims the chat's titling slot and starts the titling task when the session calls for a
// title (titling on, title from the prompt, a first exchange, no round in flight).
// Reads the chat: call it off the I/O threads.
void spawn_session_titling(const std::shared_ptr<Services>& state, std::string_view chat_id,
                           const boost::asio::any_io_executor& executor);

// The bounds of a model call that no learner waits for (a title, a subject): like the
// compaction's summary, at most 120 s, and ended with the core (`background_calls`).
inline constexpr std::chrono::seconds kBackgroundCallLimit{120};
engine::ReplyBounds background_call_bounds(const Services& state);

// The titling task of a claimed chat.
boost::asio::awaitable<void> generate_session_title(std::shared_ptr<Services> state, std::string chat_id,
                                                   agents::titles::TitleInput input);

struct TitleRound {
  std::string model_label;  // "<provider>:<model>"
  std::vector<store::session::CallUsage> steps;
  std::optional<std::string> title;
};
enum class TitleApplied { applied, not_applied, session_gone };

// Under the chat's write lock: stores the round's usage and, unless the learner renamed the
// session, its title ("generated"). `updatedAt` stays.
std::expected<TitleApplied, store::StoreError> apply_generated_title(const store::session::ChatStore& chats,
                                                                     std::string_view chat_id, const TitleRound& round);

}  // namespace corvanel::app
