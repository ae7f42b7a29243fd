#pragma once
// The engine a turn talks to: a relay around the engine resolved for the turn. It describes
// itself, reports capabilities and pricing as the wrapped engine does, and forwards each
// run's events through a task of its own, making tool-call ids unique within the session on
// the way: a model that reuses an id the transcript holds, that an earlier step gave, or
// that occurs twice in one reply gets a numbered variant ("X_2", "X_3", ...), so that every
// tool result answers exactly one call. An endpoint's refusal of a request for its context
// size reaches the turn in the learner's words, with the counts it named.
//
//   auto engine = new_relay_engine(resolved.engine, working_record, set_aside, executor);
//   auto events = engine->run(std::move(request));   // like any engine
#include "engine/engine.h"
#include "engine/output_budget.h"
#include "store/session/record.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_set>

namespace corvanel::app::turns {

inline constexpr std::size_t kRelayChannelSlots = 64;

// Every tool-call id the session knows, shared by the relay and its forwarding tasks.
struct ToolCallIdSet {
  std::mutex mutex;
  std::unordered_set<std::string> ids;
};

// The ids of the tool calls of assistant messages and the tool-call ids of tool results.
void add_tool_call_ids(ToolCallIdSet& set, std::span<const store::session::StoredMessage> messages);

// Replaces, in the reply's order, every tool-call id the set already holds by its first
// numbered variant the set does not hold; every id kept or given joins the set.
void dedupe_tool_call_ids(ToolCallIdSet& set, engine::EngineReply& reply);

// Seeded from the working record's transcript and from the failed replies a retry set aside
// (they stay in the stored transcript, so their ids stay taken). Forwarding tasks run on
// `executor`.
engine::EnginePtr new_relay_engine(engine::EnginePtr wrapped, const store::session::SessionRecord& working,
                                   std::span<const store::session::StoredMessage> set_aside,
                                   boost::asio::any_io_executor executor);

// A failure by which the endpoint refused the request for its context size, worded for the
// learner: where the prompt it counted and the shortest reply pass the window, the message
// becomes the sentence of a window too small (the window, what the tutor needs, what to
// change). The window: the one the endpoint named, else `stated_window`. The counts stay on
// the error, for the failed reply to keep apart from its usage (the refused request served
// nothing). No change for any other failure.
// `shares`: what the refused request held, in estimated tokens, by what takes the room; the
// endpoint's count is shared out in the same proportions (none when the request held nothing;
// engine::request_shares measures them).
void word_context_refusal(engine::Failed& failed, std::optional<std::uint64_t> stated_window,
                          const engine::RequestShares& shares = {});

// The forwarding task of one run: de-duplicates the terminal event's reply and passes every
// event on in order, until the wrapped stream ends or the consumer drops its receiver. A
// refusal for the context size is worded on the way (word_context_refusal).
boost::asio::awaitable<void> relay_forward_events(engine::EngineEvents wrapped, std::shared_ptr<ToolCallIdSet> ids,
                                                  engine::EngineEventSender out,
                                                  std::optional<std::uint64_t> stated_window,
                                                  engine::RequestShares shares = {});

}  // namespace corvanel::app::turns
