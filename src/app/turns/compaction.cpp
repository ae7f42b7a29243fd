#include "app/turns/compaction.h"

#include "agents/refusal/refusal.h"
#include "agents/roles/role_model.h"
#include "agents/turn/engine_messages.h"
#include "agents/turn/step_messages.h"
#include "agents/turn/turn_agent.h"
#include "app/services.h"
#include "app/turns/turn_tool_services.h"
#include "base/async/runtime.h"
#include "base/async/timeout.h"
#include "base/ids.h"
#include "base/log.h"
#include "base/unicode.h"
#include "engine/output_budget.h"
#include "store/session/model_transcript.h"
#include "store/session/record_json.h"
#include "store/session/chat_write.h"
#include "store/session/store.h"
#include "store/session/transcript_measures.h"

#include <fmt/format.h>

#include <algorithm>
#include <expected>
#include <variant>

namespace corvanel::app::turns {

namespace {

namespace asio = boost::asio;
using store::session::SessionRecord;
using store::session::SessionSnapshot;
using agents::turn::planning_window;

constexpr std::string_view kCompactionLog = "corvanel_api::turns";
constexpr std::uint64_t kOutsideTranscriptTokens = 4'000;
constexpr std::uint64_t kWindowReserveTokens = 16'000;
constexpr std::uint64_t kVerbatimTailTokens = 20'000;
// A dense summary of a learning conversation runs to one or two thousand tokens: folding less
// than this would shrink what is sent by little, or even grow it.
constexpr std::uint64_t kMinimumFoldedTokens = 4'000;

constexpr std::string_view kSummarySystemPrompt =
    "You are compacting a long learning conversation so it fits the model's context. Write a dense, factual summary "
    "of everything important so far: what the learner wants, what they already know (with evidence), what has been "
    "taught, quiz results, open questions, plan state, and any unfinished business. Write only the summary text — no "
    "preamble, no headings about being a summary.";
constexpr std::string_view kSummaryAsk = "Compact the conversation now: reply with the summary only.";
// The ask's words of the room a capped summary has (about three words for four tokens), so
// that the summariser writes a whole summary within it rather than one cut at the cap.
constexpr std::string_view kSummaryRoomAsk = " Keep it under {} words: it must fit in {} tokens.";
std::string summary_ask(std::optional<std::uint64_t> summary_tokens) {
  std::string ask(kSummaryAsk);
  if (summary_tokens) ask += fmt::format(fmt::runtime(kSummaryRoomAsk), *summary_tokens * 3 / 5, *summary_tokens);
  return ask;
}
// What a summary request holds beside its messages, in estimated tokens: its system prompt,
// the ask with its room and the wire's framing.
constexpr std::uint64_t kSummaryFrameTokens =
    (kSummarySystemPrompt.size() + kSummaryAsk.size() + kSummaryRoomAsk.size() + 16) / 4 + 64;
// The room a summary is given on a window whose plan set it no cap, when the part to fold must
// go in pieces: a dense summary runs to one or two thousand tokens.
constexpr std::uint64_t kPieceSummaryTokens = 4'000;

using Failure = std::string;
constexpr std::string_view kSummaryFailed = "compaction summary failed: ";

using store::session::estimated_message_tokens;
using store::session::TranscriptEstimates;

// The id of a message the kept tail may begin at: one that starts an exchange and has an id.
std::optional<std::string> keepable_id(const store::session::StoredMessage& message) {
  if (!store::session::starts_exchange(message)) return std::nullopt;
  auto id = store::session::stored_message_id(message);
  return id ? std::optional<std::string>(std::string(*id)) : std::nullopt;
}

// The newest messages whose estimates reach `tail_tokens`, from the message that reaches it
// when it has an id and starts an exchange, else from the oldest of the newer ones that does
// (a tool exchange the total ends in is folded whole, never cut from its call): that id is the
// first message kept as it is.
std::expected<std::string, Failure> choose_boundary(const TranscriptEstimates& estimates, std::uint64_t tail_tokens) {
  const SessionRecord& session = estimates.record();
  std::optional<std::string> candidate;
  std::uint64_t total = 0;
  for (std::size_t i = session.messages.size(); i-- > 0;) {
    if (auto id = keepable_id(session.messages[i])) candidate = std::move(id);
    total += estimates.message(i);
    if (total >= tail_tokens && candidate) return *candidate;
  }
  if (candidate) return *candidate;
  return std::unexpected(Failure("no keepable boundary message"));
}

// The newest messages of the live context whose estimates stay within `tail_tokens`, from the
// oldest of them with an id that starts an exchange: that id is the first message kept as it is. Nothing when not even
// the newest message fits: the summary then replaces the whole live context. A tight window
// keeps its tail this way, since its room is too small to keep a tail larger than asked.
std::optional<std::string> boundary_within(const TranscriptEstimates& estimates, std::uint64_t tail_tokens) {
  const SessionRecord& session = estimates.record();
  std::optional<std::string> boundary;
  std::uint64_t total = 0;
  const std::size_t start = store::session::live_context_start(session);
  for (std::size_t i = session.messages.size(); i-- > start;) {
    const auto& message = session.messages[i];
    if (!store::session::is_compaction_marker(message)) total += estimates.message(i);
    if (total > tail_tokens) break;
    if (auto id = keepable_id(message)) boundary = std::move(id);
  }
  return boundary;
}

// The estimated tokens of the messages a summary would take out of what is sent: those from
// where the model transcript starts now (the latest marker's kept message) up to `end`, the
// new boundary's index. Compaction markers are not counted: their summaries are not sent verbatim.
std::uint64_t folded_tokens(const TranscriptEstimates& estimates, std::size_t end) {
  return estimates.sent(store::session::live_context_start(estimates.record()), end);
}

std::uint64_t folded_tokens(const TranscriptEstimates& estimates, std::string_view boundary) {
  return folded_tokens(estimates, store::session::message_index(estimates.record(), boundary).value_or(0));
}

std::string joined_text(const engine::EngineReply& reply) {
  std::string text;
  for (const auto& part : reply.parts) {
    if (const auto* t = std::get_if<engine::TextPart>(&part)) text += t->text;
  }
  return text;
}

// The summary from the stream: the last Done's text (empty when none came), or the failure;
// `named`: the window a refusal for the context size named; `images_refused`: whether the model
// refused the images the request carried.
asio::awaitable<std::expected<std::string, Failure>> read_summary(engine::EngineEvents events,
                                                                 std::optional<std::uint64_t>& named,
                                                                 bool& images_refused) {
  std::string summary;
  while (auto event = co_await events.receive()) {
    if (const auto* done = std::get_if<engine::Done>(&event->value)) {
      // A summary cut at its cap stands for less than it was asked to: never kept as if whole.
      if (done->stop_reason == engine::StopReason::length) {
        co_return std::unexpected(Failure(std::string(kSummaryFailed) + "the summary was cut at its length limit"));
      }
      summary = joined_text(done->reply);
    } else if (const auto* failed = std::get_if<engine::Failed>(&event->value)) {
      if (failed->error.context_refusal && failed->error.context_refusal->window) {
        named = failed->error.context_refusal->window;
      }
      images_refused = failed->error.images_refused;
      co_return std::unexpected(Failure(std::string(kSummaryFailed) + failed->error.message));
    }
  }
  co_return summary;
}

// One summary request of `messages` (the ask is added), bounded by the time limit and, during
// an admission, by the claiming turn's own signal (the learner's abort): either cancels the
// engine's request. `named`: the window a refusal of it for the context size named;
// `images_refused`: whether the model refused its images.
asio::awaitable<std::expected<std::string, Failure>> request_summary(std::vector<engine::EngineMessage> messages,
                                                                    const std::string& chat_id,
                                                                    const ResolvedEngine& resolved,
                                                                    std::optional<std::uint64_t> summary_tokens,
                                                                    std::optional<std::uint64_t> window,
                                                                    base::CancelSignal stop, const base::Clock& clock,
                                                                    std::optional<std::uint64_t>& named,
                                                                    bool& images_refused) {
  // A summary given less room than the shortest reply says nothing worth keeping: not asked.
  if (summary_tokens && *summary_tokens < engine::kReplyFloorTokens) {
    co_return std::unexpected(Failure(std::string(kSummaryFailed) + "the window leaves a summary too little room"));
  }
  engine::EngineRequest request;
  request.max_output_tokens = summary_tokens;
  request.context_window = window;
  request.model = resolved.model.id;
  request.messages = std::move(messages);
  request.messages.push_back({{engine::TextPart{summary_ask(summary_tokens)}}, engine::MessageRole::user});
  request.system = std::string(kSummarySystemPrompt);
  request.chat_id = chat_id;
  base::CancelSignal cancel;
  request.cancel = cancel;
  auto reading = read_summary(resolved.engine->run(std::move(request)), named, images_refused);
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

// The window the summary requests must fit, as the plan saw it.
struct SummaryFit {
  std::optional<std::uint64_t> window;          // none: no window bounds them
  double scale = 1.0;                           // the endpoint's tokens per estimated one
  std::optional<std::uint64_t> summary_tokens;  // the summary's cap, when the plan set one
};

// A summary run's requests against what the turn may still make: a turn (its admission's
// compaction, its refit and the compaction after it) makes at most kMostSummaryRequests.
struct SummaryRequests {
  std::size_t spent = 0;  // by the turn before this run
  std::size_t made = 0;   // by this run
  // The window a refusal of this run's request for the context size named.
  std::optional<std::uint64_t> named_window;
  // Whether the requests carry the images the chat's tool results hold: not once the chat
  // learned that its model takes none, nor after the model refused them in this run.
  bool images = true;
  std::size_t allowed() const { return spent < kMostSummaryRequests ? kMostSummaryRequests - spent : 0; }
};

// One summary of `part`'s transcript, after the summary so far when there is one, counted in
// `requests`: a model that refuses the images the request carries (a text-only server) is asked
// once more with each image as the note `read` gives in omit mode, as a turn's step is, so that
// a chat whose history holds a photo can still be summarised.
asio::awaitable<std::expected<std::string, Failure>> summary_of(const SessionRecord& part,
                                                               const std::optional<std::string>& so_far,
                                                               const std::string& chat_id,
                                                               const ResolvedEngine& resolved,
                                                               std::optional<std::uint64_t> summary_tokens,
                                                               std::optional<std::uint64_t> window,
                                                               SummaryRequests& requests, base::CancelSignal stop,
                                                               const base::Clock& clock) {
  const std::size_t allowed = requests.allowed();
  for (;;) {
    std::vector<engine::EngineMessage> messages;
    if (so_far) messages.push_back({{engine::TextPart{*so_far}}, engine::MessageRole::user});
    agents::turn::TranscriptFor to;
    to.images = requests.images;
    for (auto& message : agents::turn::engine_transcript(part, true, {}, to)) messages.push_back(std::move(message));
    ++requests.made;
    bool images_refused = false;
    auto summary = co_await request_summary(std::move(messages), chat_id, resolved, summary_tokens, window, stop, clock,
                                            requests.named_window, images_refused);
    if (summary || !images_refused || !requests.images || requests.made >= allowed) co_return summary;
    requests.images = false;
    log::info(kCompactionLog, "compaction: the model refused the summary's images; asked once more with notes chat={}",
              chat_id);
  }
}

constexpr std::string_view kRequestsSpent = "the turn's summary requests are spent";

// A marker appended; `stopped`: why its run stopped before the planned boundary (the marker
// then names where its last piece ended).
struct Marked {
  std::optional<Failure> stopped;
};

// The estimated tokens a summary request may hold in its messages: the window less the
// summary's room, a twentieth for what the wire adds beside the estimate, and the request's
// frame, in estimated tokens. Nothing when no window bounds it.
std::optional<std::uint64_t> summary_message_budget(const SummaryFit& fit, std::uint64_t reply_tokens) {
  if (!fit.window) return std::nullopt;
  const std::uint64_t taken = reply_tokens + *fit.window / 20;
  if (taken >= *fit.window) return 0;
  const auto budget = static_cast<std::uint64_t>(static_cast<double>(*fit.window - taken) / fit.scale);
  return budget > kSummaryFrameTokens ? budget - kSummaryFrameTokens : 0;
}

// `text` cut to at most `bytes` bytes at a UTF-8 boundary, marked as cut; whether it was cut.
bool cut_text_to(std::string& text, std::size_t bytes) {
  constexpr std::string_view kCut = " [...]";
  if (text.size() <= bytes) return false;
  std::size_t keep = bytes > kCut.size() ? bytes - kCut.size() : 0;
  while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
  text.resize(keep);
  text += kCut;
  return true;
}

// A message's texts (the learner's, the replies', the tool results') cut to `bytes` each.
void cut_message_texts(store::session::StoredMessage& message, std::size_t bytes) {
  auto cut_blocks = [bytes](std::vector<store::session::Block>& blocks) {
    for (auto& block : blocks) {
      if (auto* text = std::get_if<store::session::TextBlock>(&block)) cut_text_to(text->text, bytes);
      // Cut thinking no longer matches its seal, which the provider would refuse.
      auto* thinking = std::get_if<store::session::ThinkingBlock>(&block);
      if (thinking != nullptr && cut_text_to(thinking->text, bytes)) thinking->signature.reset();
    }
  };
  if (auto* user = std::get_if<store::session::UserMessage>(&message)) cut_text_to(user->content, bytes);
  if (auto* reply = std::get_if<store::session::AssistantMessage>(&message)) cut_blocks(reply->content);
  if (auto* result = std::get_if<store::session::ToolResultMessage>(&message)) cut_blocks(result->content);
}

// The texts a learner's message or a reply says (no thinking, no calls).
std::string said_text(const store::session::StoredMessage& message) {
  if (const auto* user = std::get_if<store::session::UserMessage>(&message)) return user->content;
  std::string text;
  if (const auto* reply = std::get_if<store::session::AssistantMessage>(&message)) {
    for (const auto& block : reply->content) {
      if (const auto* part = std::get_if<store::session::TextBlock>(&block)) {
        if (!text.empty()) text += '\n';
        text += part->text;
      }
    }
  }
  return text;
}

// What the learner and the tutor said of the tool exchange at [from, to): the learner's newest
// message before it and the tutor's first words after it. Empty when neither said anything.
std::string said_of_exchange(const SessionRecord& session, std::size_t from, std::size_t to) {
  const auto& messages = session.messages;
  std::string learner;
  for (std::size_t i = std::min(from, messages.size()); i-- > 0;) {
    if (std::holds_alternative<store::session::UserMessage>(messages[i])) {
      learner = said_text(messages[i]);
      break;
    }
  }
  std::string tutor;
  for (std::size_t i = to; i < messages.size() && tutor.empty(); ++i) {
    if (std::holds_alternative<store::session::UserMessage>(messages[i])) break;
    tutor = said_text(messages[i]);
  }
  if (base::trim(learner).empty() && base::trim(tutor).empty()) return {};
  std::string said = "What the learner and the tutor said of this result, before its raw text (cut to fit):";
  if (!base::trim(learner).empty()) said += "\nThe learner: " + learner;
  if (!base::trim(tutor).empty()) said += "\nThe tutor: " + tutor;
  return said;
}

// The next piece of the part to fold, from `at` (before `end`): the most messages whose
// estimates stay within `budget`, ending where a piece may end (never between a tool call and
// its results, which must go together). When not even the first such run fits, that run, its
// texts cut to share the budget: an oversized pasted text is summarised from its start. A run
// that folds a tool result so cut carries, before the result's raw text, what the learner and
// the tutor said of it (their words around the exchange, up to a quarter of the piece), so that
// the summary keeps what mattered of a result it reads only in part.
SessionRecord next_summary_piece(const SessionRecord& session, std::size_t& at, std::size_t end, std::uint64_t budget) {
  const auto& messages = session.messages;
  auto may_end_before = [&](std::size_t j) { return j >= end || store::session::starts_exchange(messages[j]); };
  std::size_t cut = at;
  std::uint64_t total = 0;
  for (std::size_t j = at; j < end; ++j) {
    if (!store::session::is_compaction_marker(messages[j])) total += estimated_message_tokens(messages[j]);
    if (total > budget) break;
    if (may_end_before(j + 1)) cut = j + 1;
  }
  bool cut_texts = false;
  if (cut == at) {
    cut = at + 1;
    while (!may_end_before(cut)) ++cut;
    cut_texts = true;
  }
  // What the learner's messages read beside their own text (their model's settings, their
  // attachments), without the rest of the chat.
  SessionRecord piece{.id = session.id, .kind = session.kind, .settings = session.settings,
                      .attachments = session.attachments};
  for (std::size_t j = at; j < cut; ++j) {
    // The summary so far stands for the markers: the piece holds none.
    if (!store::session::is_compaction_marker(messages[j])) piece.messages.push_back(messages[j]);
  }
  if (cut_texts && !piece.messages.empty()) {
    std::size_t room = budget * 4 / 2;  // the piece's text, in bytes: half its budget
    auto result = std::ranges::find_if(piece.messages, [](const store::session::StoredMessage& message) {
      return std::holds_alternative<store::session::ToolResultMessage>(message);
    });
    std::string said =
        result == piece.messages.end() ? std::string() : said_of_exchange(session, at, cut);
    if (!said.empty()) {
      cut_text_to(said, room / 4);
      room -= std::min(room, said.size());
    }
    const std::size_t share = std::max<std::size_t>(room / piece.messages.size(), 64);
    for (auto& message : piece.messages) cut_message_texts(message, share);
    if (!said.empty()) {
      auto& content = std::get<store::session::ToolResultMessage>(*result).content;
      content.insert(content.begin(), store::session::TextBlock{std::move(said) + "\n\n", {}});
    }
  }
  at = cut;
  return piece;
}

// What a summary run gave: the summary of the messages up to `folded_to` (the first message it
// does not cover: the run's end, or where its last piece ended when it stopped short), and why
// it stopped short.
struct Summary {
  std::string text;
  std::size_t folded_to = 0;
  std::optional<Failure> stopped;
};

// The summary of the part to fold, in requests that each fit the window the plan saw. When the
// whole live context fits beside the summary's room (always, when no window bounds it), one
// request of the model transcript. Otherwise the messages from the live context's start up to
// `end` (the first message kept, or the transcript's end) go in pieces, oldest first, each
// request carrying the summary so far (at first the latest compaction's), so that no request
// outgrows the window a long chat now meets. At most `allowed` requests (`made` counts them):
// a run that stops short after a piece keeps the summary so far, up to where that piece ended
// (a message that starts an exchange), so that the next run goes on from there instead of
// starting again. A failure only when no piece was summarised.
asio::awaitable<std::expected<Summary, Failure>> summarise(const SessionRecord& session, std::size_t end,
                                                           const std::string& chat_id, const ResolvedEngine& resolved,
                                                           const SummaryFit& fit, SummaryRequests& requests,
                                                           base::CancelSignal stop, const base::Clock& clock) {
  const std::size_t allowed = requests.allowed();
  if (allowed == 0) co_return std::unexpected(Failure(kRequestsSpent));
  requests.images = requests.images && agents::turn::model_takes_images(session, *resolved.engine);
  const std::uint64_t reply_tokens = fit.summary_tokens.value_or(kPieceSummaryTokens);
  const auto budget = summary_message_budget(fit, reply_tokens);
  if (!budget || store::session::live_context_estimate(session) <= *budget) {
    auto whole = co_await summary_of(session, std::nullopt, chat_id, resolved, fit.summary_tokens, fit.window,
                                     requests, stop, clock);
    if (!whole) co_return std::unexpected(whole.error());
    co_return Summary{std::move(*whole), end, std::nullopt};
  }
  std::optional<std::string> so_far;
  if (auto latest = store::session::latest_compaction_marker(session);
      latest && latest->details.first_kept_message_id &&
      store::session::message_index(session, *latest->details.first_kept_message_id)) {
    so_far = latest->marker->content;
  }
  // The newest summary whose end a marker can name: the end of the run, or a message with an id.
  std::optional<Summary> kept;
  std::size_t at = store::session::live_context_start(session);
  auto stopped_short = [&](Failure why) -> std::expected<Summary, Failure> {
    if (!kept) return std::unexpected(std::move(why));
    kept->stopped = std::move(why);
    return std::move(*kept);
  };
  while (at < end) {
    if (requests.made >= allowed) {
      co_return stopped_short(allowed == kMostSummaryRequests
                                  ? "the part to fold needs more than " + std::to_string(kMostSummaryRequests) +
                                        " summary requests"
                                  : Failure(kRequestsSpent));
    }
    const std::uint64_t carried = so_far ? so_far->size() / engine::kBytesPerEstimatedToken : 0;
    if (carried >= *budget) co_return stopped_short("the summary so far fills the window");
    const SessionRecord piece = next_summary_piece(session, at, end, *budget - carried);
    auto folded =
        co_await summary_of(piece, so_far, chat_id, resolved, reply_tokens, fit.window, requests, stop, clock);
    if (!folded) co_return stopped_short(folded.error());
    // A blank piece summary would lose what came before it.
    if (base::trim(*folded).empty()) co_return stopped_short("DiscardedEmptySummary");
    so_far = std::string(store::session::kCompactionPreamble) + "\n\n" + *folded;
    if (at >= end || store::session::stored_message_id(session.messages[at])) {
      kept = Summary{std::move(*folded), at, std::nullopt};
    }
  }
  if (!kept) co_return std::unexpected(Failure("DiscardedEmptySummary"));  // nothing to fold
  co_return std::move(*kept);
}

std::string outcome_failure(const store::session::CompactionOutcome& outcome) {
  if (std::holds_alternative<store::session::compaction::SkippedNoAdvance>(outcome)) return "SkippedNoAdvance";
  if (std::holds_alternative<store::session::compaction::DiscardedEmptySummary>(outcome)) {
    return "DiscardedEmptySummary";
  }
  return "UnknownKeptId";
}

// From the chosen boundary to the marker appended to `session`. No boundary: the summary
// replaces the whole live context (the marker names itself as kept). A run that stopped short
// names where its last piece ended instead, and says why it stopped (`Marked::stopped`).
asio::awaitable<std::expected<Marked, Failure>> summarise_into_marker(SessionRecord& session, std::uint64_t estimate,
                                                                     std::optional<std::string> boundary,
                                                                     SummaryFit fit, const std::string& chat_id,
                                                                     const ResolvedEngine& resolved,
                                                                     SummaryRequests& requests,
                                                                     base::CancelSignal stop,
                                                                     const base::Clock& clock) {
  const std::size_t end = boundary ? store::session::message_index(session, *boundary).value_or(session.messages.size())
                                   : session.messages.size();
  auto summary =
      co_await summarise(session, end, chat_id, resolved, fit, requests, stop, clock);
  if (!summary) co_return std::unexpected(summary.error());
  if (summary->folded_to < end) {
    boundary = std::string(*store::session::stored_message_id(session.messages[summary->folded_to]));
  }

  store::session::CompactionRequest request;
  request.tokens_before = estimate;
  request.marker_id = base::new_id("cmp");
  request.summary = std::move(summary->text);
  request.first_kept_message_id = boundary ? std::move(*boundary) : request.marker_id;
  request.timestamp = base::now_iso_timestamp();
  request.model = agents::roles::format_model_ref(resolved.model);
  const auto outcome = store::session::insert_compaction_marker(session, std::move(request));
  if (!std::holds_alternative<store::session::compaction::Applied>(outcome)) {
    co_return std::unexpected(outcome_failure(outcome));
  }
  co_return Marked{std::move(summary->stopped)};
}

// From the chosen boundary to the saved marker; the session is the copy loaded under the gate.
asio::awaitable<std::expected<Marked, Failure>> compact_session(std::shared_ptr<Services> state, SessionRecord session,
                                                                std::uint64_t estimate,
                                                                std::optional<std::string> boundary, SummaryFit fit,
                                                                const std::string& chat_id,
                                                                const ResolvedEngine& resolved,
                                                                SummaryRequests& requests, base::CancelSignal stop,
                                                                const base::Clock& clock) {
  auto marking =
      summarise_into_marker(session, estimate, std::move(boundary), fit, chat_id, resolved, requests, stop, clock);
  auto marked = co_await std::move(marking);
  if (!marked) co_return std::unexpected(marked.error());
  auto save = [chats = state->chats, session = std::move(session)]() mutable { return chats->save_session_merged(session); };
  auto saved = co_await store::session::run_chat_write(state->chats, chat_id, std::move(save));
  if (!saved) co_return std::unexpected(saved.error().text());
  if (*saved == store::session::MergedSave::chat_deleted) co_return std::unexpected(Failure("the chat was deleted"));
  if (*saved == store::session::MergedSave::newer_kept) {
    co_return std::unexpected(Failure("a newer build stored the chat meanwhile"));
  }
  co_return std::move(*marked);
}


// Once per chat and run: a prompt that fills the window leaves nothing a summary could win.
void log_prompt_over_window(Services& state, const std::string& chat_id, std::uint64_t prompt, std::uint64_t window) {
  {
    std::lock_guard hold(state.prompt_over_window_logged.mutex);
    if (!state.prompt_over_window_logged.value.insert(chat_id).second) return;
  }
  log::info(kCompactionLog,
            "compaction not attempted: the system prompt alone exceeds the model's context window chat={} "
            "prompt_tokens={} window={}",
            chat_id, prompt, window);
}

struct PlannedCompaction {
  SessionRecord session;   // as loaded under the gate
  std::uint64_t estimate;  // the context estimate that passed the limit
  // The first message kept; none: the summary replaces the whole live context.
  std::expected<std::optional<std::string>, Failure> boundary;
  std::optional<std::uint64_t> summary_tokens;  // the summary's cap on a tight window
  std::optional<std::uint64_t> window;          // the window planned in, which summary requests fit
  double scale = 1.0;                           // the endpoint's tokens per estimated one
};

std::uint64_t scaled_tokens(std::uint64_t estimate, double scale) {
  return static_cast<std::uint64_t>(static_cast<double>(estimate) * scale);
}

struct TightPlan {
  std::optional<std::string> boundary;  // none: the summary replaces the whole live context
  std::uint64_t summary_tokens;
};

// A tight window's plan, in the endpoint's own counts (the estimates scaled by what it counted
// before): the reserve is half the room beside the prompt, the kept tail at most a quarter
// (none when the newest message alone is more), the smallest fold and the summary an eighth
// (never less than the shortest reply: none is planned when the room cannot hold that twice).
// The summary and the tail then leave at least five eighths of the room for the next message
// and its reply: a custom model's 8,192 tokens leave some 900 beside a tutor prompt of 7,300.
std::optional<TightPlan> plan_tight_compaction(const TranscriptEstimates& estimates, std::uint64_t window,
                                               std::uint64_t prompt, std::uint64_t room, double scale,
                                               std::uint64_t in_use, std::uint64_t threshold) {
  if (in_use <= tight_compaction_limit(window, room, threshold)) return std::nullopt;
  const SessionRecord& session = estimates.record();
  // The summary has at least a reply's floor: a room that cannot hold that beside the next
  // message's shortest reply has nothing a summary could win, and no summary is asked for (the
  // step's words say the window is too small).
  const std::uint64_t summary_tokens = std::max(room / 8, engine::kReplyFloorTokens);
  if (room < summary_tokens + engine::kReplyFloorTokens) return std::nullopt;
  // The summary and the tail take three eighths of the room at most, whatever the summary's
  // floor takes of it: the tail gives way.
  const std::uint64_t kept = std::min(verbatim_tail_tokens(window, prompt),
                                      room * 3 / 8 > summary_tokens ? room * 3 / 8 - summary_tokens : 0);
  const auto tail = static_cast<double>(kept) / scale;
  auto boundary = boundary_within(estimates, static_cast<std::uint64_t>(tail));
  const std::size_t end =
      boundary ? store::session::message_index(session, *boundary).value_or(0) : session.messages.size();
  if (scaled_tokens(folded_tokens(estimates, end), scale) < summary_tokens) return std::nullopt;
  return TightPlan{std::move(boundary), summary_tokens};
}

std::optional<PlannedCompaction> plan_in_window(Services& state, const std::string& chat_id,
                                                const ResolvedEngine& resolved, const SessionRecord& session,
                                                std::optional<SessionRecord>& read, std::optional<std::uint64_t> window,
                                                const store::settings::SettingsView& settings);

// Whether to compact, read under the gate: nothing when summarising cannot shrink what is sent.
//
// The rule: the context estimate passes the limit; the window (when the model states one)
// holds more than the system prompt and tools alone; and the messages that the summary would
// take out of what is sent (from the transcript's current start up to the new boundary)
// estimate at least 4,000 tokens. The verbatim tail is 20,000 tokens, or half of the room
// the window leaves beside the prompt when that is less, so that on a small window the kept
// part still fits. A short chat on a small window is therefore never summarised, while one
// whose transcript outgrows the window is. A tight window, where the room beside the prompt
// is under twice the reserve (32,000 tokens), is planned by plan_tight_compaction.
//
// `earlier`: the chat as its admission read it; while the file still holds that text, its
// record is taken and the file is not parsed again (a long chat's parse is most of the work).
std::optional<PlannedCompaction> plan_compaction(Services& state, const std::string& chat_id,
                                                 const ResolvedEngine& resolved, const SessionSnapshot* earlier) {
  std::optional<SessionRecord> read;
  if (auto current = earlier != nullptr ? state.chats->snapshot_current(chat_id, *earlier) : false;
      !current || !*current) {
    auto loaded = state.chats->load_session(chat_id);
    if (!loaded || !*loaded) return std::nullopt;
    read = std::move(**loaded);
  }
  const SessionRecord& session = read ? *read : *earlier->record;
  const store::settings::SettingsView settings = load_settings(state);
  return plan_in_window(state, chat_id, resolved, session, read, planning_window(session, *resolved.engine),
                        settings);
}

// plan_compaction's rule on `session` in `window`; `read`, when it holds a record, holds
// `session` itself, which the plan then takes instead of a copy.
std::optional<PlannedCompaction> plan_in_window(Services& state, const std::string& chat_id,
                                                const ResolvedEngine& resolved, const SessionRecord& session,
                                                std::optional<SessionRecord>& read, std::optional<std::uint64_t> window,
                                                const store::settings::SettingsView& settings) {
  const std::uint64_t estimate = store::session::context_tokens_in_use(session, kOutsideTranscriptTokens, window);
  if (estimate <= compaction_limit(window, settings.compaction_threshold_tokens)) return std::nullopt;

  const std::uint64_t estimated_prompt = turn_prompt_tokens(state, session, resolved, settings);
  // The plan's measures share one estimate of each message.
  const TranscriptEstimates estimates(session);
  const double scale = tight_room(window, estimated_prompt)
                           ? store::session::prompt_token_scale(estimates, estimated_prompt, window)
                           : 1.0;
  const std::uint64_t prompt = scaled_tokens(estimated_prompt, scale);
  if (window && prompt >= *window) {
    log_prompt_over_window(state, chat_id, prompt, *window);
    return std::nullopt;
  }
  if (const auto room = tight_room(window, prompt)) {
    const auto reported = store::session::reported_context_tokens(session, window);
    const std::uint64_t in_use =
        reported ? *reported : prompt + scaled_tokens(estimate - kOutsideTranscriptTokens, scale);
    auto tight =
        plan_tight_compaction(estimates, *window, prompt, *room, scale, in_use, settings.compaction_threshold_tokens);
    if (!tight) return std::nullopt;
    return PlannedCompaction{read ? std::move(*read) : session, in_use, std::move(tight->boundary),
                             tight->summary_tokens, window, scale};
  }
  std::expected<std::optional<std::string>, Failure> boundary =
      choose_boundary(estimates, verbatim_tail_tokens(window, prompt));
  if (boundary && folded_tokens(estimates, **boundary) < kMinimumFoldedTokens) return std::nullopt;
  // The summary requests fit the window in the endpoint's counts as well.
  const double counted_scale = window ? store::session::prompt_token_scale(estimates, estimated_prompt, window) : 1.0;
  return PlannedCompaction{read ? std::move(*read) : session, estimate, std::move(boundary), std::nullopt, window,
                           counted_scale};
}

}  // namespace

std::uint64_t turn_prompt_tokens(const Services& state, const SessionRecord& session, const ResolvedEngine& resolved,
                                 const store::settings::SettingsView& settings) {
  const auto agent = agents::turn::build_turn_agent(session, settings, turn_tool_services(state), resolved.model,
                                                    agents::turn::model_takes_images(session, *resolved.engine));
  return agents::turn::fixed_prompt_tokens(agent);
}

std::optional<std::uint64_t> tight_room(std::optional<std::uint64_t> context_window, std::uint64_t prompt_tokens) {
  if (!context_window || *context_window <= prompt_tokens) return std::nullopt;
  const std::uint64_t room = *context_window - prompt_tokens;
  static_assert(engine::kTightRoomTokens == 2 * kWindowReserveTokens);
  if (room >= engine::kTightRoomTokens) return std::nullopt;
  return room;
}

std::uint64_t tight_compaction_limit(std::uint64_t context_window, std::uint64_t room, std::uint64_t threshold) {
  const std::uint64_t reserve = std::min(kWindowReserveTokens, room / 2);
  return std::min(std::max<std::uint64_t>(context_window - reserve, 1), threshold);
}

std::optional<Refusal> window_refusal(const Services& state, const SessionRecord& session, const ResolvedEngine& resolved,
                                      std::uint64_t message_tokens) {
  if (!resolved.engine) return std::nullopt;
  const auto window = resolved.engine->capabilities().context_window;
  // The tutor's prompt stays far below 32,000 tokens (some 6,500 with its fifteen tools): a
  // window with that much room beside the message and a reply needs no count.
  if (!window || *window >= message_tokens + engine::kReplyFloorTokens + 2 * kWindowReserveTokens) return std::nullopt;
  const std::uint64_t prompt = turn_prompt_tokens(
      state, session, resolved, resolved.settings ? *resolved.settings : load_settings(state));
  // In the endpoint's counts, as far as what it served on this chat tells them: a refused
  // request's count is none, so that a claim nothing served can correct bars no message.
  const double scale =
      store::session::prompt_token_scale(session, prompt, window, store::session::RefusedCounts::passed_over);
  const std::uint64_t needed = scaled_tokens(prompt + message_tokens, scale) + engine::kReplyFloorTokens;
  if (needed <= *window) return std::nullopt;
  // The history is not counted here: a summary folds it before the message is sent.
  return turn_refusal(agents::refusal::ContextWindowTooSmall{*window, needed, scaled_tokens(prompt, scale)});
}

bool compaction_may_be_due(Services& state, const SessionRecord& session, const ResolvedEngine& resolved) {
  if (!resolved.engine) return false;
  const std::uint64_t threshold =
      resolved.settings ? resolved.settings->compaction_threshold_tokens : load_settings(state).compaction_threshold_tokens;
  const auto window = planning_window(session, *resolved.engine);
  const std::uint64_t estimate = store::session::context_tokens_in_use(session, kOutsideTranscriptTokens, window);
  return estimate > compaction_limit(window, threshold);
}

std::uint64_t verbatim_tail_tokens(std::optional<std::uint64_t> context_window, std::uint64_t prompt_tokens) {
  if (!context_window || *context_window <= prompt_tokens) return kVerbatimTailTokens;
  // A tight window keeps less: the summary, the tail and the next exchange share its room.
  if (auto room = tight_room(context_window, prompt_tokens)) return *room / 4;
  return std::min(kVerbatimTailTokens, (*context_window - prompt_tokens) / 2);
}

// Up to twice the reserve, the reserve is half the window: a fixed 16,000 would leave a small
// window no limit at all (every chat past it) and a compaction that can fold nothing.
std::uint64_t compaction_limit(std::optional<std::uint64_t> context_window, std::uint64_t threshold) {
  if (!context_window) return threshold;
  const std::uint64_t reserve = std::min(kWindowReserveTokens, *context_window / 2);
  return std::min(std::max<std::uint64_t>(*context_window - reserve, 1), threshold);
}

namespace {

// compact_with_engine, planning from `earlier` (may be null) while it is current. `spent`: the
// summary requests the turn made before, after a turn; during an admission its claim counts them.
asio::awaitable<void> compact_chat(std::shared_ptr<Services> state, std::string chat_id, ResolvedEngine resolved,
                                   bool after_turn, const base::Clock& clock,
                                   std::shared_ptr<const SessionSnapshot> earlier, bool may_be_due = true,
                                   std::size_t spent = 0) {
  if (!resolved.engine) co_return;
  auto gate = state->live_turns.compaction_gate_for_chat(chat_id);
  auto guard = co_await gate->lock();
  // A compaction that held the gate has ended; one that is not due is not planned.
  if (!may_be_due) co_return;
  // A turn that started since this was scheduled compacts on its own admission; the after-turn
  // compaction must not rewrite the transcript under it.
  if (after_turn && state->live_turns.is_turn_running(chat_id)) co_return;

  auto plan = [state, chat_id, resolved, earlier] { return plan_compaction(*state, chat_id, resolved, earlier.get()); };
  auto planned = co_await base::run_blocking(std::move(plan));
  if (!planned) co_return;

  // Admission runs under the claim: the learner's abort of that turn stops the summary too, and
  // the claim counts the turn's summary requests. After a turn, the core's stop ends it.
  const std::optional<LiveTurnPtr> turn = after_turn ? std::nullopt : state->live_turns.find_live_turn(chat_id);
  SummaryRequests requests{turn ? (*turn)->summary_requests.load() : spent};
  if (requests.allowed() == 0) {
    log::info(kCompactionLog, "compaction skipped chat={} error={}", chat_id, kRequestsSpent);
    co_return;
  }
  const base::CancelSignal stop = turn ? (*turn)->cancel : state->background_calls;

  state->live_turns.set_compacting(chat_id, true);
  publish_event(state->events, app_event::CompactionChanged{chat_id, true});
  std::expected<Marked, Failure> compacted;
  if (planned->boundary) {
    const SummaryFit fit{planned->window, planned->scale, planned->summary_tokens};
    auto compacting = compact_session(state, std::move(planned->session), planned->estimate,
                                      std::move(*planned->boundary), fit, chat_id, resolved, requests, stop, clock);
    compacted = co_await std::move(compacting);
  } else {
    compacted = std::unexpected(planned->boundary.error());
  }
  if (turn) (*turn)->summary_requests += requests.made;
  state->live_turns.set_compacting(chat_id, false);
  publish_event(state->events, app_event::CompactionChanged{chat_id, false});
  if (compacted) {
    publish_event(state->events, app_event::RecordChanged{chat_id});
    if (compacted->stopped) {
      log::info(kCompactionLog, "compaction stopped short, its summary so far kept chat={} error={}", chat_id,
                *compacted->stopped);
    }
  } else {
    log::info(kCompactionLog, "compaction skipped chat={} error={}", chat_id, compacted.error());
  }
}

}  // namespace

asio::awaitable<void> compact_with_engine(std::shared_ptr<Services> state, std::string chat_id,
                                          ResolvedEngine resolved, bool after_turn, const base::Clock& clock,
                                          std::size_t spent) {
  auto compaction =
      compact_chat(std::move(state), std::move(chat_id), std::move(resolved), after_turn, clock, nullptr, true, spent);
  co_await std::move(compaction);
}

asio::awaitable<void> compact_on_admit(std::shared_ptr<Services> state, std::string chat_id, ResolvedEngine resolved,
                                       std::shared_ptr<const SessionSnapshot> earlier, bool may_be_due) {
  auto compaction = compact_chat(std::move(state), std::move(chat_id), std::move(resolved), false, base::real_clock(),
                                 std::move(earlier), may_be_due);
  co_await std::move(compaction);
}

namespace {

// Where the turn's own messages start: its newest learner message (the turn's steps, notes and
// the refused reply follow it). Nothing when the transcript holds no learner message.
std::optional<std::size_t> turn_messages_start(const SessionRecord& session) {
  for (std::size_t i = session.messages.size(); i-- > 0;) {
    if (std::holds_alternative<store::session::UserMessage>(session.messages[i])) return i;
  }
  return std::nullopt;
}

}  // namespace

namespace {

// The refused reply gives way to the record of what it named, out of view: the learner sees no
// error for a step the turn answers, while planning still reads the window it named.
void answer_refused_reply(SessionRecord& working) {
  auto answered =
      store::session::answered_refusal_marker(std::get<store::session::AssistantMessage>(working.messages.back()));
  working.messages.pop_back();
  working.messages.emplace_back(std::move(answered));
}

// Whether the prompt a refusal counted fits the window it named beside the shortest reply:
// only the reply's room passed the window (vLLM and OpenAI count it in), and the step fits once
// its reply is fitted there.
// A refit's answer, built outside the coroutine (g++ 12 may destroy a braced aggregate in a
// co_return twice).
Refit refit_of(RefitSummary summary, std::optional<std::string> failure = std::nullopt) {
  return Refit{summary, std::move(failure)};
}

bool prompt_fits_named_window(const store::session::ContextRefusalRecord& refusal) {
  return refusal.window && refusal.prompt_tokens && *refusal.prompt_tokens + engine::kReplyFloorTokens <= *refusal.window;
}

// What the refused step, the newest message of `working`, named.
const store::session::ContextRefusalRecord* refused_record(const SessionRecord& working) {
  return &*std::get<store::session::AssistantMessage>(working.messages.back()).context_refusal;
}

// A summary request refused for the context size, naming a window smaller than the one it was
// planned in: the refused step's record (the newest message, which the turn saves) names that
// window, so that the chat plans in it from now on as a turn's refusal teaches. The prompt it
// counted stays the step's: the summary's measured another request. Whether it was learned.
bool learn_summary_window(SessionRecord& working, std::optional<std::uint64_t> named,
                          std::optional<std::uint64_t> planned) {
  auto* refused = std::get_if<store::session::AssistantMessage>(&working.messages.back());
  if (!named || refused == nullptr || !refused->context_refusal) return false;
  if (planned && *named >= *planned) return false;
  refused->context_refusal->window = *named;
  return true;
}

}  // namespace

asio::awaitable<Refit> compact_for_refused_step(std::shared_ptr<Services> state, ResolvedEngine resolved,
                                                SessionRecord& working, base::CancelSignal stop,
                                                const base::Clock& clock) {
  if (!resolved.engine || working.messages.empty()) co_return refit_of(RefitSummary::none);
  const auto* refused = std::get_if<store::session::AssistantMessage>(&working.messages.back());
  if (refused == nullptr || !refused->context_refusal) co_return refit_of(RefitSummary::none);
  // Nothing summarised: the step goes again as it was when only its reply's room passed (the
  // refused record read when it is answered: a refused summary may have taught it a window).
  auto unsummarised = [&working](std::optional<std::string> failure = std::nullopt) {
    if (!prompt_fits_named_window(*refused_record(working))) return refit_of(RefitSummary::none, std::move(failure));
    answer_refused_reply(working);
    return refit_of(RefitSummary::fitted);
  };
  const auto from = turn_messages_start(working);
  if (!from || *from == 0) co_return unsummarised();
  const std::string chat_id = working.id;
  // The turn's claim counts its summary requests: what its admission made is not made again.
  const std::optional<LiveTurnPtr> turn = state->live_turns.find_live_turn(chat_id);
  SummaryRequests requests{turn ? (*turn)->summary_requests.load() : 0};
  if (requests.allowed() == 0) {
    log::info(kCompactionLog, "compaction skipped chat={} error={}", chat_id, kRequestsSpent);
    co_return unsummarised();
  }
  auto gate = state->live_turns.compaction_gate_for_chat(chat_id);
  auto guard = co_await gate->lock();

  // The chat before the turn's message, as the admission of the next message would fold it;
  // the turn's own messages stay as they are after the marker.
  auto plan = [state, resolved, &working, at = *from]() -> std::optional<PlannedCompaction> {
    const store::settings::SettingsView settings = resolved.settings ? *resolved.settings : load_settings(*state);
    // The refused reply is the newest: the window it named is the one planned in.
    const auto window = planning_window(working, *resolved.engine);
    if (!window) return std::nullopt;
    // A summary cannot meet a window that the instructions, tools, the message and what the
    // turn added, with the shortest reply, pass on their own.
    const std::uint64_t estimated_prompt = turn_prompt_tokens(*state, working, resolved, settings);
    const TranscriptEstimates estimates(working);
    const double scale = store::session::prompt_token_scale(estimates, estimated_prompt, window);
    const std::uint64_t own = estimates.sent(at, working.messages.size());
    if (scaled_tokens(estimated_prompt + own, scale) + engine::kReplyFloorTokens > *window) return std::nullopt;
    std::optional<SessionRecord> before(working);
    while (before->messages.size() > at) before->messages.pop_back();
    const SessionRecord& record = *before;
    return plan_in_window(*state, working.id, resolved, record, before, window, settings);
  };
  auto planning = plan;
  std::optional<PlannedCompaction> planned = co_await base::run_blocking(std::move(planning));
  if (!planned || !planned->boundary) co_return unsummarised();

  state->live_turns.set_compacting(chat_id, true);
  publish_event(state->events, app_event::CompactionChanged{chat_id, true});
  std::expected<Marked, Failure> marked = std::unexpected(Failure(kRequestsSpent));
  std::size_t made = 0;
  // A summary refused for the context size in a window it names is planned once more in that
  // window: the record that names it is the step's, which planning now reads.
  for (int run = 0; run < 2; ++run) {
    const SummaryFit fit{planned->window, planned->scale, planned->summary_tokens};
    auto marking = summarise_into_marker(planned->session, planned->estimate, std::move(*planned->boundary), fit,
                                         chat_id, resolved, requests, stop, clock);
    auto result = co_await std::move(marking);
    marked = std::move(result);
    made += requests.made;
    const bool learned = learn_summary_window(working, requests.named_window, planned->window);
    if (!learned || marked || run == 1) break;
    log::info(kCompactionLog, "compaction summary refused for the context size, planned again chat={} window={}",
              chat_id, *requests.named_window);
    const bool images = requests.images;
    requests = SummaryRequests{requests.spent + requests.made};
    requests.images = images;
    auto replanning = plan;
    planned = co_await base::run_blocking(std::move(replanning));
    if (!planned || !planned->boundary) break;
  }
  if (turn) (*turn)->summary_requests += made;
  state->live_turns.set_compacting(chat_id, false);
  publish_event(state->events, app_event::CompactionChanged{chat_id, false});
  if (!marked) {
    log::info(kCompactionLog, "compaction skipped chat={} error={}", chat_id, marked.error());
    // A summary request that failed is told; a run that found nothing to fold tells nothing.
    std::optional<std::string> failure;
    if (marked.error().starts_with("compaction summary ")) failure = marked.error();
    co_return unsummarised(std::move(failure));
  }
  if (marked->stopped) {
    log::info(kCompactionLog, "compaction stopped short, its summary so far kept chat={} error={}", chat_id,
              *marked->stopped);
  }
  // The marker goes before the turn's message; stored messages move but do not assign.
  std::vector<store::session::StoredMessage> messages = std::move(planned->session.messages);
  messages.reserve(messages.size() + working.messages.size() - *from);
  for (std::size_t i = *from; i < working.messages.size(); ++i) messages.push_back(std::move(working.messages[i]));
  working.messages = std::move(messages);
  // A summary that stopped short leaves the step as refused, unless its prompt fit already.
  if (marked->stopped && !prompt_fits_named_window(*refused_record(working))) co_return refit_of(RefitSummary::partial);
  answer_refused_reply(working);
  co_return refit_of(RefitSummary::whole);
}

}  // namespace corvanel::app::turns
