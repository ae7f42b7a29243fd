#include "app/turns/turn_task.h"

#include "agents/extraction/registry.h"
#include "agents/steer/notes.h"
#include "agents/turn/step_loop.h"
#include "agents/turn/step_messages.h"
#include "agents/turn/turn_agent.h"
#include "agents/turn/turn_engine_context.h"
#include "app/catalog/book_list.h"
#include "app/review/write_back.h"
#include "app/services.h"
#include "app/sessions/titling.h"
#include "app/subscriptions/turn_preflight.h"
#include "app/turns/chat_stream.h"
#include "app/turns/compaction.h"
#include "app/turns/dismissals.h"
#include "app/turns/post_turn_extraction.h"
#include "app/turns/relay_engine.h"
#include "app/turns/turn_tool_services.h"
#include "base/async/channel.h"
#include "base/async/clock.h"
#include "base/async/runtime.h"
#include "base/async/timeout.h"
#include "base/ids.h"
#include "base/log.h"
#include "providers/connections/connect_claude_state.h"
#include "store/session/chat_write.h"
#include "store/session/store.h"
#include "store/session/transcript_measures.h"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

namespace corvanel::app::turns {

struct PreparedTurn {
  agents::turn::TurnAgent agent;
  agents::turn::PreparedStep first_step;
};

namespace {

namespace asio = boost::asio;
namespace session = store::session;
using agents::turn::TurnOutcome;

constexpr std::string_view kTurnTaskLog = "corvanel_api::turns";

// What a crash tells the learner: "nothing was lost" is said only while every step the turn
// finished reached the disk.
constexpr std::string_view kCrashText =
    "the turn failed unexpectedly before it could finish — nothing was lost from the transcript; send your message "
    "again";
constexpr std::string_view kCrashUnsavedText = kTurnCrashUnsavedText;
constexpr std::string_view kSaveFailedText = "the reply could not be saved";
constexpr std::string_view kDiskFullText =
    "the disk is full — free some space on the disk that holds the data folder, then send your message again";
constexpr auto kSignInCheckLimit = std::chrono::seconds(30);

// Shared by the turn body, its save callback and the crash guard: the working transcript and
// how much of it the last successful save holds, so that a crash can tell whether anything
// the turn produced is missing from the disk.
struct TurnLedger {
  std::mutex mutex;
  session::SessionRecord session;  // the working copy (retry replies set aside)
  std::size_t saved_messages = 0;  // of the working copy, as of the last successful save
  bool save_failed = false;        // any save failed; never cleared
  bool last_save_ok = true;        // the latest save (the settlement's, once the loop ended)
  // The record as the latest save wrote it (merged with what others stored), while that save
  // is the latest and succeeded: the checks after the turn read it instead of the file, which
  // the learner's next message is reading at the same moment.
  std::shared_ptr<const session::SessionRecord> saved;
};
using TurnLedgerPtr = std::shared_ptr<TurnLedger>;

// The learner's next message reads the chat again. Until the file's times have settled after
// the turn's last write, such a read compares the whole file with what the store keeps; checked
// once here when they have, it is answered by the file's stamp alone. A write meanwhile (a
// title, say) moves the moment on, a few times at most.
asio::awaitable<void> trust_chat_once_settled(std::shared_ptr<Services> state, std::string chat_id) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto check = [state, chat_id] { return state->chats->trust_kept_once_settled(chat_id); };
    const std::optional<std::chrono::nanoseconds> wait = co_await base::run_blocking(std::move(check));
    if (!wait) co_return;
    // Past the moment itself, which the wall clock's steps may place a little early.
    const auto until_settled = std::chrono::ceil<std::chrono::milliseconds>(*wait) + std::chrono::milliseconds(1);
    if (!co_await base::real_clock().sleep_for(until_settled, state->background_calls)) co_return;
  }
}

struct RetrySplit {
  std::vector<session::StoredMessage> set_aside;
  std::size_t split_index = 0;
};

bool is_failed_reply(const session::StoredMessage& message) {
  const auto* reply = std::get_if<session::AssistantMessage>(&message);
  // A refusal that another call of the chat (its extraction, a title) met after the failed
  // reply stands for a refused reply too: it must not hide the failed one from the retry.
  if (reply == nullptr) return session::answered_refusal_reply(message).has_value();
  return reply->error_message || (reply->stop_reason && (*reply->stop_reason == "aborted" || *reply->stop_reason == "error"));
}

// Takes the trailing run of failed replies out of the transcript: the model sees the
// conversation as it stood before them, while the stored transcript keeps them.
RetrySplit split_failed_replies(session::SessionRecord& record) {
  auto& messages = record.messages;
  std::size_t first = messages.size();
  while (first > 0 && is_failed_reply(messages[first - 1])) --first;
  RetrySplit split{{}, first};
  for (std::size_t i = first; i < messages.size(); ++i) {
    // The retry's request leaves them out, and so does every later one: marked where they stay.
    if (auto* reply = std::get_if<session::AssistantMessage>(&messages[i])) reply->retried = true;
    split.set_aside.push_back(std::move(messages[i]));
  }
  while (messages.size() > first) messages.pop_back();
  return split;
}

// What the learner reads of a reply that could not be saved: a full disk said as such (the
// text has streamed already), so that the learner knows what to free before sending again.
std::string reply_save_failure_text(const store::StoreError& error) {
  const auto* io = std::get_if<store::StoreError::Io>(&error.cause);
  if (io != nullptr && (io->code == std::errc::no_space_on_device || io->code.value() == EDQUOT)) {
    return std::string(kSaveFailedText) + ": " + std::string(kDiskFullText);
  }
  return std::string(kSaveFailedText) + ": " + error.reason();
}

std::string merged_save_failure_text(session::MergedSave outcome) {
  switch (outcome) {
    case session::MergedSave::chat_deleted:
      return "the reply could not be saved: the session was deleted";
    case session::MergedSave::newer_kept:
      return "the reply could not be saved: a newer version of Corvanel stored the session meanwhile";
    case session::MergedSave::saved:
      break;
  }
  return std::string(kSaveFailedText);
}

// The turn's save callback: the working record with the set-aside failed replies put back at
// their place, merged with what others stored meanwhile.
agents::turn::TurnSessionSave persist_turn_session(std::vector<session::StoredMessage> set_aside,
                                                   std::shared_ptr<session::ChatStore> chats, TurnLedgerPtr ledger,
                                                   std::size_t split_index) {
  auto shared_aside = std::make_shared<const std::vector<session::StoredMessage>>(std::move(set_aside));
  return [shared_aside, chats, ledger, split_index](
             session::SessionRecord& working) -> asio::awaitable<agents::turn::TurnSaveResult> {
    {
      std::lock_guard hold(ledger->mutex);
      ledger->saved.reset();  // no older record outlives the one this save makes
    }
    auto written = std::make_shared<session::SessionRecord>(working);
    session::SessionRecord& copy = *written;
    if (!shared_aside->empty()) {
      // Stored messages move but do not assign: rebuild the list around the set-aside run.
      std::vector<session::StoredMessage> messages;
      messages.reserve(copy.messages.size() + shared_aside->size());
      const std::size_t at = std::min(split_index, copy.messages.size());
      for (std::size_t i = 0; i < at; ++i) messages.push_back(std::move(copy.messages[i]));
      for (const auto& reply : *shared_aside) messages.push_back(reply);
      for (std::size_t i = at; i < copy.messages.size(); ++i) messages.push_back(std::move(copy.messages[i]));
      copy.messages = std::move(messages);
    }
    const std::size_t working_count = working.messages.size();
    auto save = [chats, written] { return chats->save_session_merged(*written); };
    auto saved = co_await store::session::run_chat_write(chats, working.id, std::move(save));
    std::optional<std::string> failure;
    if (!saved) {
      failure = reply_save_failure_text(saved.error());
      log::warn(kTurnTaskLog, "turn save failed chat={} error={}", working.id, saved.error().text());
    } else if (*saved != session::MergedSave::saved) {
      failure = merged_save_failure_text(*saved);
    }
    std::lock_guard hold(ledger->mutex);
    ledger->last_save_ok = !failure;
    if (failure) {
      ledger->save_failed = true;
      co_return std::unexpected(*failure);
    }
    ledger->saved_messages = working_count;
    ledger->saved = std::move(written);
    co_return agents::turn::TurnSaveResult{};
  };
}

// What a turn reads from the blocking pool before its first step.
struct TurnStartReads {
  store::settings::SettingsView settings;
  agents::steer::TurnInboxHandle inbox;
};

// Cancels the flusher's stop signal when the turn body ends without stopping it itself.
struct StopOnExit {
  base::CancelSignal signal;
  ~StopOnExit() { signal.cancel(); }
};

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// The pre-flight of a turn on the ChatGPT plan: its tokens refreshed before the first model
// request. It runs while the turn holds the chat, so it is bounded in time and ends with the
// turn's cancellation: one stalled account service must not hold a chat. It never stops the
// turn.
asio::awaitable<void> check_chatgpt_before_turn(Services& state, LiveTurn& turn, std::string_view provider) {
  if (provider != "chatgpt-subscription" || !state.chatgpt) co_return;
  auto check = chatgpt_turn_preflight(state.chatgpt, turn.cancel);
  auto checked = co_await base::with_timeout(std::move(check), kSignInCheckLimit);
  const bool sign_in = checked ? *checked : !chatgpt_turn_ready(*state.chatgpt);
  publish_event(state.events, app_event::SubscriptionsChanged{});
  if (sign_in) publish_reconnect_required(turn, "chatgpt");
}

// The sign-in check after an authentication failure of the Claude command-line program.
asio::awaitable<void> check_sign_in(Services& state, LiveTurn& turn, std::string_view provider) {
  if (provider != "claude-cli") co_return;
  // The cached sign-in no longer holds: the connection reads as signed out until a probe says
  // otherwise, so that the next turn is not offered a program that cannot answer.
  if (state.claude) providers::connections::forget_claude_status(*state.claude);
  publish_event(state.events, app_event::SubscriptionsChanged{});
  publish_reconnect_required(turn, "claude");
}

// The turn's answer to a step refused for the context size: the chat summarised to the window
// the refusal named, in the working record, which is saved (the marker with it) and announced
// as a compaction's record is, before the step goes once more; or, when the prompt it counted
// fits that window, the step sent again with its reply fitted there.
agents::turn::ContextRefusalRefit refit_after_refusal(const TurnStart& start,
                                                      const store::settings::SettingsView& settings,
                                                      const agents::turn::TurnSessionSave& save) {
  ResolvedEngine resolved = start.resolved;
  resolved.settings = settings;
  return [state = start.state, turn = start.turn, resolved = std::move(resolved),
          &save](session::SessionRecord& working) -> asio::awaitable<agents::turn::RefitAnswer> {
    auto compacting = compact_for_refused_step(state, resolved, working, turn->cancel);
    Refit refit = co_await std::move(compacting);
    agents::turn::RefitAnswer answer;
    if (refit.summary == RefitSummary::none) {
      answer.summary_failure = std::move(refit.failure);
      co_return answer;
    }
    working.updated_at = base::now_iso_timestamp();
    auto saving = save(working);
    if (auto saved = co_await std::move(saving); saved) {
      publish_event(state->events, app_event::RecordChanged{turn->chat_id});
    }
    // A summary that reached part of the chat is kept for the next message; the step would
    // meet the same refusal.
    answer.again = refit.summary != RefitSummary::partial;
    answer.summarised = refit.summary == RefitSummary::partial || refit.summary == RefitSummary::whole;
    co_return answer;
  };
}

boost::asio::awaitable<void> run_turn_body(TurnStart start, TurnLedgerPtr ledger, TurnOutcome& outcome);

boost::asio::awaitable<void> run_turn_body(TurnStart start, TurnLedgerPtr ledger, TurnOutcome& outcome) {
  Services& state = *start.state;
  LiveTurn& turn = *start.turn;
  const std::string chat_id = turn.chat_id;
  publish_event(state.events, app_event::TurnStarted{chat_id});
  state.live_turns.clear_turn_failure(chat_id);

  RetrySplit split{{}, 0};
  {
    std::lock_guard hold(ledger->mutex);
    ledger->session = std::move(start.session);
    if (start.retry) split = split_failed_replies(ledger->session);
    split.split_index = start.retry ? split.split_index : ledger->session.messages.size();
    ledger->saved_messages = ledger->session.messages.size();
  }
  session::SessionRecord& working = ledger->session;

  auto executor = base::unstranded(co_await asio::this_coro::executor);
  auto relay = new_relay_engine(start.resolved.engine, working, split.set_aside, executor);
  // The settings the engine was chosen from, and the turn's inbox: a trip to the blocking pool
  // wakes a thread while the learner waits for this turn's first words, so it is made only
  // when the settings are not in hand or a queued note needs the registry's hooks, and then
  // once for both.
  auto registry = state.job_registry;
  std::optional<TurnStartReads> reads;
  if (start.resolved.settings) {
    if (auto registered = registry->register_turn_inbox_now(chat_id)) {
      reads.emplace(TurnStartReads{std::move(*start.resolved.settings), std::move(*registered)});
    }
  }
  if (!reads) {
    auto read_settings = [state = start.state, registry, chat_id, known = std::move(start.resolved.settings)] {
      return TurnStartReads{known ? *known : load_settings(*state), registry->register_turn_inbox(chat_id)};
    };
    auto read = co_await base::run_blocking(std::move(read_settings));
    reads.emplace(std::move(read));
  }
  const store::settings::SettingsView& settings = reads->settings;
  agents::steer::TurnInboxHandle inbox = std::move(reads->inbox);
  const engine::EngineDescriptor descriptor = relay->describe();
  // The prompt names the session's book by the list's title; a list still missing is fetched
  // for the next turns.
  spawn_book_list_warmup(start.state, working, executor);
  // A prepared turn was made from this record, engine and settings; a retry sets replies aside.
  std::shared_ptr<PreparedTurn> prepared = start.retry ? nullptr : std::move(start.prepared);
  const agents::turn::TurnAgent agent =
      prepared ? std::move(prepared->agent)
               : agents::turn::build_turn_agent(working, settings, turn_tool_services(state), start.resolved.model,
                                                agents::turn::model_takes_images(working, *relay));
  std::optional<agents::turn::PreparedStep> first_step;
  if (prepared) first_step = std::move(prepared->first_step);
  prepared.reset();

  // The pump and the flusher hand every text on to each other: on the turn's own thread.
  auto [sender, receiver] = base::unbounded_channel<agents::turn::TurnEvent>();
  base::TaskHandle pump = base::spawn_task_on_strand(
      base::strand_beside(executor), run_turn_event_pump(std::move(receiver), start.turn), "turn event pump");
  StopOnExit flusher_stop;
  base::TaskHandle flusher = base::spawn_task_on_strand(
      base::strand_beside(executor), run_message_update_flusher(flusher_stop.signal, start.turn), "turn message flusher");

  auto save = persist_turn_session(std::move(split.set_aside), state.chats, ledger, split.split_index);
  co_await check_chatgpt_before_turn(state, turn, start.resolved.model.provider);
  {
    agents::turn::TurnEngineContext context{relay, inbox, turn_job_dispatcher(state), turn.cancel,
                                            agents::turn::TurnEventSink(std::move(sender)),
                                            start.resolved.thinking_level};
    // A retry's set-aside replies go back at their place in the working record: a marker put
    // before the learner's message would move that place, so a retry's refusal ends it as before.
    if (!start.retry) context.refit_after_refusal = refit_after_refusal(start, settings, save);
    outcome = co_await agents::turn::drive_turn_engine(agent, context, working, save, std::move(first_step));
  }  // the context holds the last event sender: the pump ends once it has applied every event

  const auto settle_start = std::chrono::steady_clock::now();
  (void)co_await pump.join();
  flusher_stop.signal.cancel();
  (void)co_await flusher.join();

  bool save_failed = false;
  bool final_save_ok = false;
  std::shared_ptr<const session::SessionRecord> saved;
  {
    std::lock_guard hold(ledger->mutex);
    save_failed = ledger->save_failed;
    final_save_ok = ledger->last_save_ok;
    saved = std::move(ledger->saved);
  }
  if (save_failed) {
    std::string text = outcome.failure_text.value_or(std::string(kSaveFailedText));
    state.live_turns.record_turn_failure(chat_id, text);
    publish_chat_error(turn, text);
  }
  if (outcome.failure_text && outcome.failure_reason == agents::turn::TurnFinishReason::auth_failed) {
    co_await check_sign_in(state, turn, start.resolved.model.provider);
  }
  log::debug(log::kTimingTarget, "turn.settled chat={} settle_ms={} probe_concluded_now={}", chat_id,
             elapsed_ms(settle_start), outcome.probe_concluded);

  // The planning turn after a concluded probe needs the probe's conclusion on disk.
  if (outcome.probe_concluded && final_save_ok) {
    auto note = agents::steer::probe_handoff_note(chat_id, base::now_iso_timestamp());
    auto enqueue = [registry, chat_id, note = std::move(note)]() mutable {
      registry->enqueue_job_wake(chat_id, std::move(note));
    };
    co_await base::run_blocking(std::move(enqueue));
  }
  if (!save_failed && state.extraction) {
    base::spawn(executor, run_post_turn_extraction(chat_id, state.extraction, saved), "post-turn extraction");
  }
  if (!save_failed) {
    auto titling = [state = start.state, chat_id, executor] { spawn_session_titling(state, chat_id, executor); };
    co_await base::run_blocking(std::move(titling));
    // The reply is saved: the mark of the turn's start goes (a turn whose save failed keeps it,
    // for the start after a crash to settle). A review session's grades reach its schedule
    // after every turn; ordinary sessions pass.
    auto write_back = [state = start.state, chat_id] {
      state->chats->clear_turn_mark(chat_id);
      (void)write_back_review_results(*state, chat_id);
    };
    co_await store::session::run_chat_write(start.state->chats, chat_id, std::move(write_back));
  }
  if (auto dismissals = state.live_turns.take_dismissals(chat_id); !dismissals.empty()) {
    auto apply = [state = start.state, chat_id, dismissals = std::move(dismissals)]() mutable {
      apply_pending_dismissals(*state, chat_id, std::move(dismissals));
    };
    co_await store::session::run_chat_write(start.state->chats, chat_id, std::move(apply));
  }
  // The claim goes first: a learner who sees the turn settle may send the next message at once.
  state.live_turns.end_live_turn(chat_id);
  publish_event(state.events, app_event::TurnSettled{chat_id});
  publish_chat_event(turn, "done", Json::object());
  // Job notes a stopped turn did not take wait for the chat's next turn, not for a wake turn.
  const bool aborted = save_failed || turn.cancel.is_cancelled();
  auto drain = [registry, chat_id, ids = outcome.acknowledged_note_ids, aborted] {
    registry->drain_pending_wakes(chat_id, ids, aborted);
  };
  co_await base::run_blocking(std::move(drain));
  if (!save_failed) {
    base::spawn(executor, compact_conversation(start.state, chat_id, std::move(saved), turn.summary_requests.load()),
                "post-turn compaction");
    base::spawn(executor, trust_chat_once_settled(start.state, chat_id), "post-turn chat check");
  }
}

}  // namespace

std::shared_ptr<PreparedTurn> prepare_turn(const Services& state, const ResolvedEngine& resolved,
                                           const session::SessionRecord& record) {
  if (!resolved.settings || !resolved.engine) return nullptr;
  auto agent = agents::turn::build_turn_agent(record, *resolved.settings, turn_tool_services(state), resolved.model,
                                              agents::turn::model_takes_images(record, *resolved.engine));
  auto first_step = agents::turn::prepare_first_step(agent, *resolved.engine, record, resolved.thinking_level);
  return std::make_shared<PreparedTurn>(PreparedTurn{std::move(agent), std::move(first_step)});
}

boost::asio::awaitable<TurnOutcome> run_turn(TurnStart start) {
  TurnOutcome outcome;
  co_await run_turn_body(std::move(start), std::make_shared<TurnLedger>(), outcome);
  co_return outcome;
}

boost::asio::awaitable<std::optional<TurnOutcome>> run_turn_task(TurnStart start) {
  // Queued behind what its spawner still has to do: a turn started on the admitting request's
  // own thread would otherwise run up to its model request before that request is answered.
  auto own = co_await asio::this_coro::executor;
  co_await asio::post(own, asio::use_awaitable);
  const std::string chat_id = start.turn->chat_id;
  auto state = start.state;
  auto turn = start.turn;
  auto ledger = std::make_shared<TurnLedger>();
  TurnOutcome outcome;
  std::exception_ptr crash;
  try {
    co_await run_turn_body(std::move(start), ledger, outcome);
  } catch (...) {
    crash = std::current_exception();
  }
  if (!crash) co_return outcome;

  log::error(kTurnTaskLog, "turn task crashed chat={} error={}", chat_id, base::describe_exception(crash));
  bool unsaved = false;
  {
    std::lock_guard hold(ledger->mutex);
    unsaved = ledger->session.messages.size() != ledger->saved_messages || !ledger->last_save_ok;
  }
  const std::string text(unsaved ? kCrashUnsavedText : kCrashText);
  state->live_turns.record_turn_failure(chat_id, text);
  publish_chat_error(*turn, text);
  state->live_turns.end_live_turn(chat_id);
  publish_event(state->events, app_event::TurnSettled{chat_id});
  publish_chat_event(*turn, "done", Json::object());
  auto registry = state->job_registry;
  auto drain = [registry, chat_id] { registry->drain_pending_wakes(chat_id, {}, true); };
  co_await base::run_blocking(std::move(drain));
  co_return std::nullopt;
}

}  // namespace corvanel::app::turns
