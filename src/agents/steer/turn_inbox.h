#pragma once
// Notes for a running turn: the learner's steering, a background job's result or abort, the
// probe's hand-off. Producers on any task push them into the turn's inbox; the turn's own
// task drains the inbox before each model request, and each drained note becomes a
// transcript message the model reads in that request.
//
//   auto inbox = std::make_shared<TurnInbox>();        // one per running turn
//   push_turn_note(*inbox, job_result_note(job, now));  // any task
//   drain_turn_notes(*inbox, transcript, consumed_ids,  // the turn's task
//                    [&](StoredMessage m) { append_transcript_message(..., std::move(m)); });
//
// A note is delivered once: the inbox refuses an id it already holds, and draining skips a
// note whose id the transcript already holds (a note delivered earlier, or a steer the input
// path saved itself).
#include "store/session/transcript.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace corvanel::agents::steer {

// One note, in the form of the custom transcript message it becomes: id, customType, content,
// display, details and timestamp, and kept keys.
using WakeCargo = store::session::MarkerMessage;

// The queued notes of one running turn, in arrival order, never two with one id. Shared by
// the job registry (which finds it by chat) and the turn; its lock is held only to scan and
// append, or to take the whole list, and no other lock is taken under it.
class TurnInbox {
 public:
  // Appends the note unless a queued note has the same id (the first one's content wins).
  void push(WakeCargo note);
  // Moves every queued note out, leaving the inbox empty.
  std::vector<WakeCargo> take_all();

 private:
  std::mutex mutex_;
  std::vector<WakeCargo> notes_;
};

using TurnInboxHandle = std::shared_ptr<TurnInbox>;

void push_turn_note(TurnInbox& inbox, WakeCargo note);

// Appends one message to the running transcript (the turn's own appender, which also records
// the id and announces the message on the turn's event stream).
using TranscriptAppender = std::function<void(store::session::StoredMessage message)>;

// The transcript message a note becomes: a `learner-steer` note the learner's message (same id,
// text and time), any other its custom message.
store::session::StoredMessage transcript_message_from_note(WakeCargo note);

// Empties the inbox and appends each note, in arrival order, through `append`: a
// `learner-steer` note as the learner's message (same id, text and time), any other as its
// custom message. A note whose id `transcript` already holds is skipped. Every drained note's
// id, skipped or not, is added to `consumed_note_ids`. `transcript` is read only; `append` is
// what writes to it.
void drain_turn_notes(TurnInbox& inbox, const std::vector<store::session::StoredMessage>& transcript,
                      std::vector<std::string>& consumed_note_ids, const TranscriptAppender& append);

}  // namespace corvanel::agents::steer
