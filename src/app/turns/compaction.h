#pragma once
// Conversation compaction: when a chat's estimated context passes its limit, the chat's own
// model summarises the older part and a compaction marker is appended, so the model
// transcript starts from the marker. It runs only when the summary can shrink what is sent
// (the rule is stated at plan_compaction in compaction.cpp): a short chat on a small window
// makes no summary call. Every summary request fits the window the plan saw: a part to fold
// larger than that goes in pieces, oldest first, each carrying the summary so far, so that a
// long chat that meets a smaller window (a server restarted smaller, a smaller model, a
// window the learner lowered) is summarised to fit it. Every compaction of a chat holds the chat's gate for its
// whole length, the model call and the save included.
//
//   co_await compact_on_admit(state, chat_id, resolved);  // after claiming the chat's turn
//   co_spawn(ex, compact_conversation(state, chat_id), detached);  // after a saved turn
//
// The summary call is bounded: after kSummaryTimeLimit, when the turn that claimed the chat
// for an admission is cancelled (the learner's abort), or after a turn when the core stops, it
// is cancelled and the compaction is skipped, so a stalled model never holds the chat's gate (and the next turn) for long.

#include "agents/roles/role_model.h"
#include "app/turns/turn_engine.h"
#include "base/async/cancel.h"
#include "base/async/clock.h"
#include "store/session/record.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <string>

namespace corvanel::app {
struct Services;
}
namespace corvanel::store::session {
struct SessionSnapshot;
}

namespace corvanel::app::turns {

inline constexpr std::chrono::seconds kSummaryTimeLimit{120};
// The summary requests one turn may make (its admission's compaction, its refit and the
// compaction after it, together): some 300,000 tokens to fold into an 8,192-token window. A run
// that stops at the bound keeps its summary so far in a marker at the end of its last piece, so
// that the chat's next message goes on from there.
inline constexpr std::size_t kMostSummaryRequests = 64;

// Whether the chat, as read, is over the limit at which a compaction is planned. False holds
// until the input is stored (a compaction only shrinks the transcript, and the claim keeps
// turns out); true leaves the verdict to compact_on_admit's plan. Reads the settings unless
// `resolved` holds them: store work.
bool compaction_may_be_due(Services& state, const store::session::SessionRecord& session,
                           const ResolvedEngine& resolved);
// The refusal of a message that the model's window cannot serve: the tutor's prompt (its
// instructions and tools), the message (`message_tokens`, estimated) and the shortest reply
// (kReplyFloorTokens) do not fit. Nothing when they do, or the model states no window. Builds
// the turn's agent only when the window is small.
std::optional<Refusal> window_refusal(const Services& state, const store::session::SessionRecord& session,
                                      const ResolvedEngine& resolved, std::uint64_t message_tokens);
// Called by the holder of the chat's turn claim, before the input is stored. `earlier`: the
// chat as the admission read it (may be null), taken instead of a second read while the file
// still holds it. With `may_be_due` false (compaction_may_be_due's verdict on `earlier`) it
// only waits for a compaction of the chat that is running to end.
boost::asio::awaitable<void> compact_on_admit(std::shared_ptr<Services> state, std::string chat_id,
                                              ResolvedEngine resolved,
                                              std::shared_ptr<const store::session::SessionSnapshot> earlier = nullptr,
                                              bool may_be_due = true);
// The detached compaction after a turn; does nothing while another turn of the chat runs.
// `saved`: the chat as the turn's last save wrote it (may be null), taken for the first check
// instead of reading the file again; the compaction itself still plans from the file.
// `spent`: the summary requests the turn made (LiveTurn::summary_requests).
boost::asio::awaitable<void> compact_conversation(std::shared_ptr<Services> state, std::string chat_id,
                                                  std::shared_ptr<const store::session::SessionRecord> saved = nullptr,
                                                  std::size_t spent = 0);
// What both run with the engine chosen: under the chat's gate, checks the estimate against
// the limit and, past it, summarises and appends the marker. `after_turn`: does nothing when a
// turn of the chat holds its claim (checked under the gate); `spent` is then what the turn made
// of its kMostSummaryRequests (during an admission, the claim counts them).
boost::asio::awaitable<void> compact_with_engine(std::shared_ptr<Services> state, std::string chat_id,
                                                 ResolvedEngine resolved, bool after_turn,
                                                 const base::Clock& clock = base::real_clock(), std::size_t spent = 0);
// What a refused step's refit did: nothing (`working` as it was); a marker for the part of the
// chat its requests reached (the turn's kMostSummaryRequests ran out, or a piece failed: the
// step is not worth sending again); or the whole; or no summary, since the prompt the refusal
// counted fits the window it named with the shortest reply (only the reply's room passed it:
// the step goes again, its reply fitted to that window).
enum class RefitSummary { none, partial, whole, fitted };
struct Refit {
  RefitSummary summary = RefitSummary::none;
  // Why the summary that was to make room failed (the summary request's own failure), when it did.
  std::optional<std::string> failure;
};
// A turn's answer to a step its endpoint refused for the context size (the refused reply is
// `working`'s newest message; a step not sent for passing the window is one too): under the
// chat's gate, the chat before the turn's newest learner message is planned and summarised in
// the window planning now uses (the one the refusal named, or the stated one), as the next
// message's admission would, and the marker goes in `working` before that message. When nothing
// is summarised and the refusal counted a prompt that fits the window it named beside the
// shortest reply, `fitted`: the step goes again as it was. None when the instructions, tools,
// the message and what the turn added pass the window with the shortest reply on their own,
// when nothing is worth summarising, when the turn's summary requests are spent, or when the
// summary failed (`stop`, the turn's abort, cancels it). A summary refused for the context size
// in a smaller window it names leaves that window in the refused step's record (the chat plans
// in it from then on) and is planned once more there. The caller saves `working` unless none.
boost::asio::awaitable<Refit> compact_for_refused_step(std::shared_ptr<Services> state, ResolvedEngine resolved,
                                                       store::session::SessionRecord& working, base::CancelSignal stop,
                                                       const base::Clock& clock = base::real_clock());
// The newest messages kept verbatim, in estimated tokens: 20,000, or half of what the window
// leaves beside the system prompt and tools when that is less (a quarter on a tight window).
std::uint64_t verbatim_tail_tokens(std::optional<std::uint64_t> context_window, std::uint64_t prompt_tokens);
// The smaller of the threshold and the context window less its reserve: 16,000, or half the
// window when that is less (at least 1). The admission's first look: the plan's own limit on a
// tight window (tight_compaction_limit) is never below it.
std::uint64_t compaction_limit(std::optional<std::uint64_t> context_window, std::uint64_t threshold);
// The room the window leaves beside the prompt when it is tight (under 32,000 tokens, twice the
// reserve), else nothing: the rules of a large window hold.
std::optional<std::uint64_t> tight_room(std::optional<std::uint64_t> context_window, std::uint64_t prompt_tokens);
// A tight window's limit: the reserve is half the room beside the prompt, room for the next
// message and its reply.
std::uint64_t tight_compaction_limit(std::uint64_t context_window, std::uint64_t room, std::uint64_t threshold);
// What goes to the model beside the transcript on every request of the chat's turn: its system
// prompt and tool definitions, in estimated tokens (bytes / 4). Builds the turn's agent.
std::uint64_t turn_prompt_tokens(const Services& state, const store::session::SessionRecord& session,
                                 const ResolvedEngine& resolved, const store::settings::SettingsView& settings);

}  // namespace corvanel::app::turns
