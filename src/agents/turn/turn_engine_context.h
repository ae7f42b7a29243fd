#pragma once
// What the turn body hands the step loop besides the agent and the working session: the
// engine the turn talks to (the relay), the turn's inbox and job dispatcher, the abort signal,
// the sink of the turn's live events, the thinking level, and the callback that saves the
// working session.
//
//   TurnEngineContext context{relay, inbox, dispatcher, turn->cancel, TurnEventSink(std::move(tx)), level};
//   TurnSessionSave save = [=](store::session::SessionRecord& session) -> asio::awaitable<TurnSaveResult> {
//     co_return co_await base::run_blocking([&] { return save_merged(session); });
//   };
//   TurnOutcome outcome = co_await drive_turn_engine(agent, context, session, save);
#include "agents/jobs/dispatch_job.h"
#include "agents/steer/turn_inbox.h"
#include "agents/turn/turn_events.h"
#include "base/async/cancel.h"
#include "base/async/clock.h"
#include "engine/engine.h"
#include "store/session/record.h"
#include "store/thinking_level.h"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <optional>
#include <string>

namespace corvanel::agents::turn {

// What a refit answered: whether the step may be sent once more and, when a summary that was to
// make room failed, why (the refused step's words then say so instead of promising a summary).
struct RefitAnswer {
  bool again = false;
  std::optional<std::string> summary_failure;
  bool summarised = false;  // a summary of the chat's history was kept
};

// Answers a step the endpoint refused for its context size (the refused reply is the working
// session's last message): makes room by summarising the session in place, as the next
// message's admission would, or, when the prompt the refusal counted fits the window it named,
// leaves the session to be sent with its reply's room fitted to that window; and answers
// whether the step may be sent once more. Then the refused reply has given way to the record of
// what it named, out of view (store::session::answered_refusal_marker). Answering no, it leaves
// the refused reply where it was, and the session as it was or holding a summary of part of the
// chat.
using ContextRefusalRefit =
    std::function<boost::asio::awaitable<RefitAnswer>(store::session::SessionRecord& session)>;

struct TurnEngineContext {
  // The relay engine around the session's resolved engine.
  engine::EnginePtr engine;
  // The chat's running-turn inbox; none reads as always empty.
  steer::TurnInboxHandle inbox;
  // Starts background jobs for the job-dispatch tools; none answers that dispatch is unavailable.
  jobs::JobDispatcherPtr job_dispatcher;
  // The live turn's cancellation signal: each model request and tool call gets a child of it.
  base::CancelSignal abort;
  // The sending side of the turn's event channel (or nothing: every event is dropped).
  TurnEventSink events;
  std::optional<store::ThinkingLevel> thinking_level;
  // Times the tool calls' time-outs and grace periods; must outlive the turn.
  const base::Clock* clock = &base::real_clock();
  // None: a refusal for the context size ends the turn, as every failure does.
  ContextRefusalRefit refit_after_refusal;
};

// Success, or the text of the store's failure.
using TurnSaveResult = std::expected<void, std::string>;

// Saves the working session. The step loop calls it after every step that another step
// follows (so that a crash loses at most the running step) and once at settlement, the last
// call; each call passes the whole working record. It must not change the record, and it
// must do its file work off the calling task (base::run_blocking).
using TurnSessionSave = std::function<boost::asio::awaitable<TurnSaveResult>(store::session::SessionRecord& session)>;

}  // namespace corvanel::agents::turn
