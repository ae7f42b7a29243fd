#include "app/turns/compaction.h"

#include "agents/roles/role_model.h"
#include "agents/turn/engine_messages.h"
#include "app/services.h"
#include "base/async/runtime.h"
#include "base/async/timeout.h"
#include "base/ids.h"
#include "base/log.h"
#include "providers/chatgpt/chatgpt_manager.h"
#include "store/session/model_transcript.h"
#include "store/session/record_json.h"
#include "store/session/transcript_measures.h"

#include <expected>
#include <variant>

namespace corvanel::app::turns {

namespace {

namespace asio = boost::asio;
using store::session::SessionRecord;

constexpr std::string_view kCompactionLog = "corvanel_api::turns";
constexpr std::uint64_t kOutsideTranscriptTokens = 4'000;
constexpr std::uint64_t kWindowReserveTokens = 16'000;
constexpr std::uint64_t kVerbatimTailTokens = 20'000;
constexpr std::size_t kBytesPerToken = 4;

constexpr std::string_view kSummarySystemPrompt =
    "You are compacting a long learning conversation so it fits the model's context. Write a dense, factual summary "
    "of everything important so far: what the learner wants, what they already know (with evidence), what has been "
    "taught, quiz results, open questions, plan state, and any unfinished business. Write only the summary text — no "
    "preamble, no headings about being a summary.";
constexpr std::string_view kSummaryAsk = "Compact the conversation now: reply with the summary only.";

using Failure = std::string;

// The newest messages whose estimates reach the verbatim tail, extended back to the nearest
// message with an id: that id is the first message kept as it is.
std::expected<std::string, Failure> choose_boundary(const SessionRecord& session) {
  std::optional<std::string> candidate;
  std::uint64_t total = 0;
  for (auto message = session.messages.rbegin(); message != session.messages.rend(); ++message) {
    std::uint64_t size = 0;
    try {
      size = store::session::stored_message_to_json_value(*message).dump().size() / kBytesPerToken;
    } catch (const std::exception&) {
      size = 0;  // a message that cannot be written adds nothing
    }
    if (auto id = store::session::stored_message_id(*message)) candidate = std::string(*id);
    total += size;
    if (total >= kVerbatimTailTokens && candidate) return *candidate;
  }
  if (candidate) return *candidate;
  return std::unexpected(Failure("no keepable boundary message"));
}

std::string joined_text(const engine::EngineReply& reply) {
  std::string text;
  for (const auto& part : reply.parts) {
    if (const auto* t = std::get_if<engine::TextPart>(&part)) text += t->text;
  }
  return text;
}

// The summary from the stream: the last Done's text (empty when none came), or the failure.
asio::awaitable<std::expected<std::string, Failure>> read_summary(engine::EngineEvents events) {
  std::string summary;
  while (auto event = co_await events.receive()) {
    if (const auto* done = std::get_if<engine::Done>(&event->value)) {
      summary = joined_text(done->reply);
    } else if (const auto* failed = std::get_if<engine::Failed>(&event->value)) {
      co_return std::unexpected(Failure("compaction summary failed: " + failed->error.message));
    }
  }
  co_return summary;
}

// Bounded by the time limit and, during an admission, by the claiming turn's own signal (the
// learner's abort): either cancels the engine's request.
asio::awaitable<std::expected<std::string, Failure>> summarise(const SessionRecord& session, const std::string& chat_id,
                                                              const ResolvedEngine& resolved, base::CancelSignal stop,
                                                              const base::Clock& clock) {
  engine::EngineRequest request;
  request.model = resolved.model.id;
  request.messages = agents::turn::to_engine_messages(store::session::build_model_transcript_default(session));
  request.messages.push_back({{engine::TextPart{std::string(kSummaryAsk)}}, engine::MessageRole::user});
  request.system = std::string(kSummarySystemPrompt);
  request.chat_id = chat_id;
  base::CancelSignal cancel;
  request.cancel = cancel;
  auto reading = read_summary(resolved.engine->run(std::move(request)));
  auto bounded = base::with_timeout(std::move(reading), kSummaryTimeLimit, clock);
  auto summary = co_await base::until_cancelled(std::move(bounded), stop);
  if (!summary || !*summary) cancel.cancel();  // the engine stops its request
  if (!summary) co_return std::unexpected(Failure("compaction summary cancelled"));
  if (!*summary) {
    co_return std::unexpected(Failure("compaction summary timed out after " +
                                      std::to_string(kSummaryTimeLimit.count()) + " s"));
  }
  co_return std::move(**summary);
}

std::string outcome_failure(const store::session::CompactionOutcome& outcome) {
  if (std::holds_alternative<store::session::compaction::SkippedNoAdvance>(outcome)) return "SkippedNoAdvance";
  if (std::holds_alternative<store::session::compaction::DiscardedEmptySummary>(outcome)) {
    return "DiscardedEmptySummary";
  }
  return "UnknownKeptId";
}

// From the chosen boundary to the saved marker; the session is the copy loaded under the gate.
asio::awaitable<std::expected<void, Failure>> compact_session(std::shared_ptr<Services> state, SessionRecord session,
                                                              std::uint64_t estimate, const std::string& chat_id,
                                                              const ResolvedEngine& resolved, base::CancelSignal stop,
                                                              const base::Clock& clock) {
  auto boundary = choose_boundary(session);
  if (!boundary) co_return std::unexpected(boundary.error());
  auto summary = co_await summarise(session, chat_id, resolved, stop, clock);
  if (!summary) co_return std::unexpected(summary.error());

  store::session::CompactionRequest request;
  request.tokens_before = estimate;
  request.marker_id = base::new_id("cmp");
  request.summary = std::move(*summary);
  request.first_kept_message_id = std::move(*boundary);
  request.timestamp = base::now_iso_timestamp();
  request.model = agents::roles::format_model_ref(resolved.model);
  const auto outcome = store::session::insert_compaction_marker(session, std::move(request));
  if (!std::holds_alternative<store::session::compaction::Applied>(outcome)) {
    co_return std::unexpected(outcome_failure(outcome));
  }
  auto save = [chats = state->chats, session = std::move(session)]() mutable { return chats->save_session_merged(session); };
  auto saved = co_await base::run_blocking(std::move(save));
  if (!saved) co_return std::unexpected(saved.error().text());
  if (*saved == store::session::MergedSave::chat_deleted) co_return std::unexpected(Failure("the chat was deleted"));
  if (*saved == store::session::MergedSave::newer_kept) {
    co_return std::unexpected(Failure("a newer build stored the chat meanwhile"));
  }
  co_return std::expected<void, Failure>{};
}

}  // namespace

std::uint64_t compaction_limit(std::optional<std::uint64_t> context_window, std::uint64_t threshold) {
  if (!context_window) return threshold;
  const std::uint64_t window_limit = *context_window > kWindowReserveTokens ? *context_window - kWindowReserveTokens : 1;
  return std::min(window_limit, threshold);
}

bool session_allows_background_use(const Services& state, const SessionRecord& session) {
  return model_allows_background_use(state, agents::roles::model_settings_json(load_settings(state), session.settings));
}

bool model_allows_background_use(const Services& state, const agents::roles::RoleModelChoice& choice) {
  const auto* chosen = std::get_if<agents::roles::ChosenModel>(&choice);
  if (!chosen) return false;
  if (chosen->model.provider != "chatgpt-subscription") return true;
  // The ChatGPT plan runs unattended only on a connected account that needs no new sign-in, and
  // with the learner's consent (a choice never made counts as given).
  if (!state.chatgpt) return false;
  const auto snapshot = state.chatgpt->chatgpt_account_snapshot();
  return providers::chatgpt::chatgpt_account_ready(snapshot) && snapshot.background_consent;
}

asio::awaitable<void> compact_with_engine(std::shared_ptr<Services> state, std::string chat_id,
                                          ResolvedEngine resolved, bool after_turn, const base::Clock& clock) {
  if (!resolved.engine) co_return;
  auto gate = state->live_turns.compaction_gate_for_chat(chat_id);
  auto guard = co_await gate->lock();
  // A turn that started since this was scheduled compacts on its own admission; the after-turn
  // compaction must not rewrite the transcript under it.
  if (after_turn && state->live_turns.is_turn_running(chat_id)) co_return;

  auto load = [state, chat_id] {
    std::optional<std::pair<SessionRecord, std::uint64_t>> found;
    auto loaded = state->chats->load_session(chat_id);
    if (!loaded || !*loaded) return found;
    const std::uint64_t threshold = load_settings(*state).compaction_threshold_tokens;
    found.emplace(std::move(**loaded), threshold);
    return found;
  };
  auto loaded = co_await base::run_blocking(std::move(load));
  if (!loaded) co_return;
  auto& [session, threshold] = *loaded;
  const std::uint64_t estimate = store::session::context_tokens_in_use(session, kOutsideTranscriptTokens);
  if (estimate <= compaction_limit(resolved.engine->capabilities().context_window, threshold)) co_return;

  state->live_turns.set_compacting(chat_id, true);
  publish_event(state->events, app_event::CompactionChanged{chat_id, true});
  // Admission runs under the claim: the learner's abort of that turn stops the summary too.
  base::CancelSignal stop;
  if (!after_turn) {
    if (auto turn = state->live_turns.find_live_turn(chat_id)) stop = (*turn)->cancel;
  }
  auto compacting = compact_session(state, std::move(session), estimate, chat_id, resolved, stop, clock);
  auto compacted = co_await std::move(compacting);
  state->live_turns.set_compacting(chat_id, false);
  publish_event(state->events, app_event::CompactionChanged{chat_id, false});
  if (compacted) {
    publish_event(state->events, app_event::RecordChanged{chat_id});
  } else {
    log::info(kCompactionLog, "compaction skipped chat={} error={}", chat_id, compacted.error());
  }
}

asio::awaitable<void> compact_on_admit(std::shared_ptr<Services> state, std::string chat_id, ResolvedEngine resolved) {
  auto compaction = compact_with_engine(std::move(state), std::move(chat_id), std::move(resolved), false);
  co_await std::move(compaction);
}

}  // namespace corvanel::app::turns
