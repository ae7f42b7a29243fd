#pragma once
// The conversation a model is given for one chat, built afresh from the stored transcript:
// the latest compaction applied (its summary as a first learner turn, then the kept tail), the
// keys only the interface and the store need taken out, a quoted passage and the note on
// attached files folded into the learner's text, the system's notes for the model turned into
// learner turns, every other marker left out, each tool call that never got a result closed
// (a failed or aborted reply's calls too), and each result whose call is not sent before it
// left out (a kept tail stored beginning at a result). Nothing is stored; the record is not
// changed.
#include "store/session/quotes.h"
#include "store/session/record.h"

#include <functional>
#include <vector>

namespace corvanel::store::session {

inline constexpr std::string_view kInterruptedToolText = "Interrupted — continue without a result for this tool call.";

// The note on the files a learner's message carries (the attachment section of the prompt),
// for the records found, their number being records.size().
using AttachmentNote =
    std::function<std::string(const std::vector<const attachments::AttachmentRecord*>& records, bool pdf_reader_on)>;

// The same conversation as calls, in order, for a reader that builds its own messages
// straight from the record (the turn's engine messages) instead of from the JSON.
class ModelTranscriptSink {
 public:
  virtual ~ModelTranscriptSink() = default;
  // A learner turn the system makes: the compaction summary, a note for the model.
  virtual void learner_turn(std::string text) = 0;
  // Each known message comes typed and as the stored element that holds it.
  // `text`: the message's content with its quote and attachment note folded in.
  virtual void learner_message(const StoredMessage& stored, const UserMessage& message, std::string text) = 0;
  virtual void reply(const StoredMessage& stored, const AssistantMessage& message) = 0;
  virtual void tool_result(const StoredMessage& stored, const ToolResultMessage& message) = 0;
  // The interrupted result of a call that never got one (kInterruptedToolText, no error).
  virtual void closing_result(const ToolCallRef& call) = 0;
  // A stored element this build does not read, as stored.
  virtual void raw(const Json& value) = 0;
};

void walk_model_transcript(const SessionRecord& session, bool pdf_reader_on, const AttachmentNote& note,
                           ModelTranscriptSink& sink);

// `note` may be empty: then attachments add nothing to the learner's text.
std::vector<Json> build_model_transcript(const SessionRecord& session, bool pdf_reader_on,
                                         const AttachmentNote& note = {});
std::vector<Json> build_model_transcript_default(const SessionRecord& session, const AttachmentNote& note = {});

}  // namespace corvanel::store::session
