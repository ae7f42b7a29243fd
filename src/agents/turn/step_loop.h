#pragma once
// The engine loop of one chat turn. Step by step it takes the turn's inbox into the
// transcript, sends the whole transcript to the model, relays the streamed deltas as turn
// events, post-processes and stores the model's message, runs the message's tool calls one at
// a time, and decides whether another step follows; there is no step limit. When the turn
// ends it settles (settlement.h) and answers how it went.
//
//   TurnOutcome outcome = co_await drive_turn_engine(agent, context, session, save);
//
// The turn ends:
//   completed  a step that stops for any reason but toolUse, or toolUse without calls; a batch
//              after which the probe phase is over and the learner was told something
//   question   a batch in which a learner-interactive tool answered without error
//   failed     the engine failed (the reason is its error's kind), its stream ended without a
//              final event (reason error), or the final save failed
//
// Everything is appended to `session` in memory and announced on the context's sink as it is
// appended. The record is saved through `save` after each step that another step follows and
// once at settlement. Never fails; waits only for the engine's events, tool calls and saves.
#include "agents/turn/turn_agent.h"
#include "agents/turn/turn_engine_context.h"
#include "agents/turn/turn_outcome.h"
#include "store/session/record.h"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace corvanel::agents::turn {

// The failure text of a step whose event stream ended without its final event.
inline constexpr std::string_view kStreamVanishedText = "the engine stream ended without a terminal event";

// The tool calls of one reply that run. A model asks for a few at a time; the calls of a reply
// past these (an endpoint gone wrong asked for thousands) are answered with an error for the
// model, without running, so that one reply cannot hold the turn, its abort and its record.
inline constexpr std::size_t kMaxToolCallsPerReply = 32;
// The answer of such a call: "Not run: this reply asked for {asked} tool calls, and one reply
// may make at most 32 (the first 32 ran). Ask for the rest in your next reply."
std::string too_many_tool_calls_text(std::size_t asked);

// A turn's first request made before the turn started (while the learner's input was being
// answered), with its body encoded by the engine when it encodes ahead. The first step sends it
// while the transcript still has the messages it was made from; a note taken in at the start
// adds messages, and the step builds its own request.
// What the not-sent check reads of the chat for a step's request: measured with the request
// from the same estimate of each message, so that a step walks its chat once.
struct StepChatCounts {
  std::uint64_t fixed = 0;         // the instructions and tools
  std::uint64_t live_context = 0;  // the messages sent, as estimated
  std::optional<double> scale;     // the endpoint's counts over the estimate, refused counts passed over
};

struct PreparedStep {
  std::size_t messages = 0;       // the transcript's length it was made from
  engine::EngineRequest request;  // without its cancel signal
  std::optional<StepChatCounts> counts;  // none: the request names no window
};

// `engine` is the one the turn's context will hold (its relay passes the encoding on).
PreparedStep prepare_first_step(const TurnAgent& agent, const engine::Engine& engine,
                                const store::session::SessionRecord& session,
                                std::optional<store::ThinkingLevel> thinking_level);

boost::asio::awaitable<TurnOutcome> drive_turn_engine(const TurnAgent& agent, const TurnEngineContext& context,
                                                      store::session::SessionRecord& session,
                                                      const TurnSessionSave& save,
                                                      std::optional<PreparedStep> first_step = std::nullopt);

}  // namespace corvanel::agents::turn
