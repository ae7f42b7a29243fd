#pragma once
// Compaction markers and what is read off a transcript: the latest compaction, the insertion
// of a new one, the context a chat uses, the quote, intent and attachments of a learner's
// message, and a title made from a text. All work on records in memory; none touches a file.
#include "store/session/record.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace corvanel::store::session {

inline constexpr std::string_view kCompactionType = "compaction";

// The margin a reply's room keeps beside the prompt in the endpoint's counts once it has counted
// some: the scale is a median of earlier requests, and the next one may count a little denser
// (a summary's prose in place of the stored messages' JSON counts some 1-2 % more).
inline constexpr double kCountedTokenMargin = 1.03;
// How many of a chat's newest replies with counts its token scale rests on.
inline constexpr std::size_t kMeasuredReplies = 5;
// The token scale before an endpoint has counted anything on the chat: what llama.cpp's server
// counted, with its chat template and tool layout, for the tutor's first request, over its
// estimate, with a margin. Finer tokenizers are then refused or planned on the safe side.
inline constexpr double kUncountedTokenScale = 1.15;
inline constexpr std::string_view kCompactionPreamble =
    "[conversation compacted] A routine context cut happened. The summary below replaces everything before it; "
    "everything after it is the verbatim recent conversation.";

struct LatestCompaction {
  const MarkerMessage* marker;  // points into the record's transcript
  CompactionDetails details;    // every member absent when the marker's details do not read
};

// The last marker of type "compaction" in transcript order.
std::optional<LatestCompaction> latest_compaction_marker(const SessionRecord& record);

struct CompactionRequest {
  std::optional<std::uint64_t> tokens_before;
  std::string marker_id;
  std::string summary;
  std::string first_kept_message_id;
  std::string timestamp;
  std::optional<std::string> model;
};

namespace compaction {
struct Applied {
  std::string marker_id;
};
struct SkippedNoAdvance {};
struct DiscardedEmptySummary {};
struct UnknownKeptId {};
}  // namespace compaction
using CompactionOutcome = std::variant<compaction::Applied, compaction::SkippedNoAdvance,
                                       compaction::DiscardedEmptySummary, compaction::UnknownKeptId>;

// Appends a compaction marker when the summary is not blank, the kept message exists and the
// kept boundary moves forward past the latest marker's. A first kept id equal to the marker's
// own keeps nothing before the marker: the summary replaces the whole live context (a tight
// window, whose newest reply alone can outgrow the room kept verbatim).
CompactionOutcome insert_compaction_marker(SessionRecord& record, CompactionRequest request);

// The tokens the chat's context holds: the last reply's reported usage when it lies after the
// latest compaction's kept message (and, given the window, can be true beside it: see
// reported_context_tokens), else the compact JSON size of the model transcript / 4 plus `extra`.
std::uint64_t context_tokens_in_use(const SessionRecord& record, std::uint64_t extra,
                                    std::optional<std::uint64_t> window = std::nullopt);
// The first half of that: the prompt and reply tokens the endpoint reported for the newest
// reply of the live context, or nothing when it reported none or served nothing (a refusal
// for the context size). Given the window, also nothing when the reported prompt cannot be
// true beside it: larger than the window that served it.
std::optional<std::uint64_t> reported_context_tokens(const SessionRecord& record,
                                                     std::optional<std::uint64_t> window = std::nullopt);
// A message's estimated tokens: its compact stored JSON's bytes / 4, each image of a tool result
// counted as kImagePromptTokens instead of its data (0 when it cannot be written). The bytes are
// counted without writing the JSON out.
std::uint64_t estimated_message_tokens(const StoredMessage& message);
// How many messages estimated_message_tokens has estimated in this process: what a test reads
// to bound the work a measure does by the chat's size.
std::uint64_t messages_estimated();
// Where the live context starts: the index of the latest compaction marker's kept message, or 0.
std::size_t live_context_start(const SessionRecord& record);
// A marker of type "compaction": its summary is sent only as the live context's first turn.
bool is_compaction_marker(const StoredMessage& message);
// Whether the verbatim part of a compaction may begin at this message: any but a tool result,
// so that the kept tail begins where an exchange starts (a learner's message, or the reply
// whose calls the results after it answer). A result sent without the reply holding its call
// is refused by the hosted chat wires.
bool starts_exchange(const StoredMessage& message);
// The estimated tokens of the messages from `begin` up to `end` that are sent as they are
// (compaction markers count nothing).
std::uint64_t estimated_tokens_sent(const SessionRecord& record, std::size_t begin, std::size_t end);

// What a request measures of one chat, each message estimated at most once however often the
// measures below ask (the context before each of the newest replies, the live context, a range
// of sent messages): they ask from the newest message back, and the estimates are kept as sums
// from the end, so a measure reaches no further back than it needs. Holds the record by
// reference: made for one state of its messages, and used before they change.
class TranscriptEstimates {
 public:
  explicit TranscriptEstimates(const SessionRecord& record);

  const SessionRecord& record() const { return record_; }
  // estimated_message_tokens of message `index` (a compaction marker's too).
  std::uint64_t message(std::size_t index) const;
  // The estimated tokens of the messages from `begin` up to `end` sent as they are (compaction
  // markers count nothing), as estimated_tokens_sent.
  std::uint64_t sent(std::size_t begin, std::size_t end) const;
  // The estimated tokens of the context the model was given beside its prompt on a request made
  // just before message `end`: the summary of the newest compaction before it and the messages
  // from that compaction's kept one up to `end`.
  std::uint64_t context_before(std::size_t end) const;
  // The live context: context_before the transcript's end (live_context_estimate).
  std::uint64_t live_context() const { return context_before(record_.messages.size()); }

 private:
  // Estimates messages back to `index`.
  void reach(std::size_t index) const;
  // Where the context of a request after compaction marker `marker` starts, and its summary's
  // estimate: the kept message and the summary, or the transcript's start and nothing when
  // the marker names no kept message that exists.
  struct ContextStart {
    std::size_t start = 0;
    std::uint64_t summary = 0;
  };
  const ContextStart& context_start(std::size_t marker_rank) const;

  const SessionRecord& record_;
  mutable std::size_t from_;                       // messages from here on are estimated
  mutable std::vector<std::uint64_t> estimates_;   // estimates_[k]: of the message k places from the newest
  mutable std::vector<std::uint64_t> sent_after_;  // sent_after_[k]: of the newest k messages, those sent
  std::vector<std::size_t> markers_;               // the compaction markers' indices, in order
  mutable std::vector<std::optional<ContextStart>> starts_;  // by marker, once asked for
};

// The endpoint's tokens per estimated one (bytes / 4) that a count may show and be believed:
// no tokenizer counts prose, JSON or code sparser than 8 bytes a token, nor denser than 1.6 (a
// count past these bounds is an endpoint's error or a claim, not a tokenizer's).
inline constexpr double kSparsestTokenScale = 0.5;
inline constexpr double kDensestTokenScale = 2.5;
// Whether an endpoint's count of a prompt estimated at `estimate` lies within those bounds.
constexpr bool believable_count(std::uint64_t counted, std::uint64_t estimate) {
  if (estimate == 0) return false;
  const double ratio = static_cast<double>(counted) / static_cast<double>(estimate);
  return ratio >= kSparsestTokenScale && ratio <= kDensestTokenScale;
}

// Whether a scale takes what refusals for the context size named of the prompts they refused:
// fitting a request's reply takes them (an endpoint that refused a prompt has said how it
// counts it); the up-front refusal of a message does not, so that a claim nothing served can
// correct never bars the chat.
enum class RefusedCounts : bool { passed_over, taken };

// How many tokens the endpoint counted for each estimated one (bytes / 4), as its replies on the
// chat tell it: for each of the newest kMeasuredReplies replies whose counts can be true, its
// counted prompt over the estimate of what that request held, `fixed_tokens` (the system
// prompt and tools, estimated) beside the context of then; the result is their median, below 1
// too. A count cannot be true when its prompt is larger than the window that served it (the
// reply's recorded window, else `window`) or it is no believable_count of its estimate. A
// refusal for the context size served nothing; the prompt it named is taken (its estimate the
// one its record kept, else the context before it) unless `refused` passes it over, and a
// failed reply's usage never is. Nothing when no reply tells.
std::optional<double> counted_token_scale(const SessionRecord& record, std::uint64_t fixed_tokens,
                                          std::optional<std::uint64_t> window = std::nullopt,
                                          RefusedCounts refused = RefusedCounts::taken);
// counted_token_scale, or kUncountedTokenScale when no reply tells: the margin a request keeps
// for the estimate's error until the endpoint has counted something on the chat. A tokenizer
// that counts JSON and prose more finely than the estimate then still gets requests that fit
// its window, and one absurd report decides nothing.
double prompt_token_scale(const SessionRecord& record, std::uint64_t fixed_tokens,
                          std::optional<std::uint64_t> window = std::nullopt,
                          RefusedCounts refused = RefusedCounts::taken);
// The same over estimates made for the record (one request's measures share them).
std::optional<double> counted_token_scale(const TranscriptEstimates& estimates, std::uint64_t fixed_tokens,
                                          std::optional<std::uint64_t> window = std::nullopt,
                                          RefusedCounts refused = RefusedCounts::taken);
double prompt_token_scale(const TranscriptEstimates& estimates, std::uint64_t fixed_tokens,
                          std::optional<std::uint64_t> window = std::nullopt,
                          RefusedCounts refused = RefusedCounts::taken);
// The scale a request's reply is fitted at once the endpoint has counted a prompt on the chat:
// counted_token_scale, or, when the newest count is a refusal's, that refusal's own when it is
// more (the request it refused, sent again, must fit the window by its count, not by older
// ones), with kCountedTokenMargin. Nothing while nothing is counted.
std::optional<double> fitting_token_scale(const SessionRecord& record, std::uint64_t fixed_tokens);
std::optional<double> fitting_token_scale(const TranscriptEstimates& estimates, std::uint64_t fixed_tokens);
// The model a chat is served by now, as a refusal's window is matched against it.
struct ServingModel {
  std::string_view provider;
  std::string_view model;
  std::string_view endpoint;  // empty for an engine whose address is fixed
  std::optional<std::uint64_t> stated_window;
};

// How many turns the endpoint serves a chat in a window one of its refusals named before that
// window lapses and the chat is planned in the model's stated window again (an endpoint that
// still holds less then says so once more); each older refusal that named the same window
// doubles it, up to kNamedWindowRenamings times, so that a server that holds less for good
// meets the chat's full context ever more rarely.
inline constexpr std::size_t kNamedWindowServedTurns = 24;
inline constexpr std::size_t kNamedWindowRenamings = 3;
// How many of the model's steps refused since without a window named (not sent for passing the
// window, the turn's summary not mending it) lapse the window: the chat is planned in the
// stated window again, and an endpoint that still holds less names its window once more.
inline constexpr std::size_t kNamedWindowUnnamedRefusals = 2;

// A refusal for the context size that its turn answered (the chat summarised to the window it
// named, the step sent again): kept in place of the failed reply as a marker out of view, so
// that the learner sees no error for a step the turn answered while planning still reads the
// window it named (named_context_window). Same id and time as the reply.
inline constexpr std::string_view kAnsweredRefusalType = "context-refusal";
MarkerMessage answered_refusal_marker(const AssistantMessage& refused);
// The refused reply such a marker stands for (its provider, model, stated window and refusal
// record, stop reason "error", no content), or nothing for any other message.
std::optional<AssistantMessage> answered_refusal_reply(const StoredMessage& message);

// The window the newest refusal for the context size of this provider and model named, while
// it holds: it came from the same endpoint, under the model's window stated as it is now and
// as it was for every reply of the model since, the model has been served no prompt larger
// than that window since, and it has ended fewer turns since than the window's life
// (kNamedWindowServedTurns), nor failed kNamedWindowUnnamedRefusals steps refused without a
// window named. Nothing otherwise: a window one endpoint named stays with its
// model, and lapses when the learner changes the model's window (for good: setting it back
// does not bring it back once a reply was asked for under another), when the endpoint shows it
// holds more, or with time. A refusal that named no window names none itself.
std::optional<std::uint64_t> named_context_window(const SessionRecord& record, const ServingModel& serving);

// The live context as that estimate counts it: the latest compaction's summary and the
// messages from its kept one on, in estimated tokens.
std::uint64_t live_context_estimate(const SessionRecord& record);

// The index of the first message with this id (as stored_message_id gives it).
std::optional<std::size_t> message_index(const SessionRecord& record, std::string_view id);

struct MessageQuote {
  std::string message_id;
  std::string text;
  std::string context;
};

// The learner message's "quote": a non-empty messageId and text (context optional).
std::optional<MessageQuote> message_quote(const UserMessage& message);
bool quote_intent_is_explain(const UserMessage& message);
// The string elements of "attachmentIds", in order; none when it is not an array.
std::vector<std::string_view> message_attachment_ids(const UserMessage& message);

// The words of a text joined by single spaces, cut to whole words within 72 characters (the
// first 72 characters when the first word alone is longer).
std::string title_from_text(std::string_view text);

}  // namespace corvanel::store::session
