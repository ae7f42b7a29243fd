#include "agents/steer/turn_inbox.h"

#include "store/session/record_json.h"

#include <algorithm>
#include <utility>

namespace corvanel::agents::steer {

using store::session::StoredMessage;
using store::session::UserMessage;

void TurnInbox::push(WakeCargo note) {
  std::lock_guard lock(mutex_);
  const bool queued =
      std::any_of(notes_.begin(), notes_.end(), [&](const WakeCargo& held) { return held.id == note.id; });
  if (!queued) notes_.push_back(std::move(note));
}

std::vector<WakeCargo> TurnInbox::take_all() {
  std::vector<WakeCargo> taken;
  std::lock_guard lock(mutex_);
  taken.swap(notes_);
  return taken;
}

void push_turn_note(TurnInbox& inbox, WakeCargo note) { inbox.push(std::move(note)); }

// A steer is the learner's own words: it is stored as their message, not as a marker.
StoredMessage transcript_message_from_note(WakeCargo note) {
  if (note.custom_type == "learner-steer") {
    UserMessage message;
    message.id = std::move(note.id);
    message.content = std::move(note.content);
    message.timestamp = std::move(note.timestamp);
    return message;
  }
  return note;
}

void drain_turn_notes(TurnInbox& inbox, const std::vector<StoredMessage>& transcript,
                      std::vector<std::string>& consumed_note_ids, const TranscriptAppender& append) {
  // Taken in one step so that producers never wait on transcript work.
  std::vector<WakeCargo> notes = inbox.take_all();
  for (WakeCargo& note : notes) {
    const bool delivered = store::session::find_message(transcript, note.id);
    consumed_note_ids.push_back(note.id);
    if (delivered) continue;
    append(transcript_message_from_note(std::move(note)));
  }
}

}  // namespace corvanel::agents::steer
