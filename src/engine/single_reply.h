#pragma once
// One model call read to its end, for the background roles that ask a single question
// (titles, subjects): a request of one user text under a system prompt, with no tools and no
// thinking level, and its final message or the failure's text.
//
//   auto reply = co_await run_to_reply(*engine, single_text_request(*engine, system, text, chat_id));
//   if (reply) use(reply_text(*reply));
#include "base/async/cancel.h"
#include "base/async/clock.h"
#include "engine/engine.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <optional>
#include <string>

namespace corvanel::engine {

// The run's terminal event (done or failed), its other events passed over; none when the stream
// closed without one. For the loops that read each step whole (extraction, background jobs).
boost::asio::awaitable<std::optional<EngineEvent>> run_to_terminal(const Engine& engine, EngineRequest request);

// For the engine's own model, with a fresh cancellation signal that nothing cancels.
EngineRequest single_text_request(const Engine& engine, std::string system, std::string user_text, std::string chat_id);

// The done event's message, or the failed event's text; a stream that ends without either
// fails with "the engine stream ended without a terminal event".
boost::asio::awaitable<std::expected<EngineReply, std::string>> run_to_reply(const Engine& engine,
                                                                             EngineRequest request);

// The limits of a call that no learner waits for: it ends after `time_limit` of `clock` time,
// or when `stop` fires (the core's shutdown), whichever comes first. Either cancels the
// request's own signal, so that the engine drops its connection: an endpoint that streams
// keep-alive comments forever cannot hold the call open.
struct ReplyBounds {
  std::chrono::steady_clock::duration time_limit;
  base::CancelSignal stop;
  const base::Clock* clock = &base::real_clock();
};

// run_to_reply within `bounds`; the failure texts "the call timed out after <N> s" and "the
// call was stopped".
boost::asio::awaitable<std::expected<EngineReply, std::string>> run_to_reply(const Engine& engine, EngineRequest request,
                                                                             ReplyBounds bounds);

// A reply's reading (run_to_reply's, or a caller's own reading of the same call) within
// `bounds`, as run_to_reply gives it; `cancel` is the request's signal, cancelled when they end it.
boost::asio::awaitable<std::expected<EngineReply, std::string>> reply_within(
    boost::asio::awaitable<std::expected<EngineReply, std::string>> reading, base::CancelSignal cancel,
    ReplyBounds bounds);

// The message's text parts, joined in order with nothing between them.
std::string reply_text(const EngineReply& reply);

}  // namespace corvanel::engine
