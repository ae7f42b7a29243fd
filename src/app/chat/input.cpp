/*
 * Turns one learner input, given as JSON, into the messages to store, then writes them to the
 * chat's record. Validation works on a record and returns either a refusal or an admission: the
 * messages, whether a turn starts and whether it is a retry. The append step takes the chat's
 * lock, reloads the record and runs the same validation on it. Only then does it settle the turn
 * claim, fill the draft, mark the turn and save. Refusals travel back as values, and nothing is
 * saved until every check and the claim have passed.
 */
#include "app/chat/input.h"

#include "agents/steer/dismissal.h"
#include "agents/steer/notes.h"
#include "app/turns/live_turn.h"
#include "base/ids.h"
#include "base/json_write.h"
#include "base/log.h"
#include "base/unicode.h"
#include "store/learning/transcript_state.h"
#include "store/session/record_json.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <unordered_set>
#include <utility>

namespace corvanel::app {

namespace {

namespace session = store::session;
using session::SessionRecord;
using session::StoredMessage;

// Applied to the quote's text and context separately. Anything longer is cut, not refused.
constexpr std::size_t kQuoteChars = 4000;

Refusal refuse_input(std::string message) { return invalid_input(std::move(message)); }
Refusal refuse_input(std::string_view code, std::string message) {
  return app::refuse(RefusalKind::invalid_input, code, std::move(message));
}

// Absent and JSON null alike count as not given.
const Json* given_member(const Json& value, std::string_view key) {
  const Json* found = find_member(value, key);
  return found == nullptr || found->is_null() ? nullptr : found;
}
// The view points into `value`, so it must not outlive that JSON. A missing member, a non-string
// and an empty string all read as empty, so callers that need to tell them apart must use
// find_member.
std::string_view string_member(const Json& value, std::string_view key) {
  const Json* found = find_member(value, key);
  return found != nullptr && found->is_string() ? std::string_view(found->get_ref<const std::string&>())
                                                : std::string_view();
}

// The text in double quotes, escaped as a JSON string.
std::string json_quoted(std::string_view text) { return base::encode_json_compact(Json(std::string(text))); }

// A record without a kind counts as not practice.
bool is_practice(const SessionRecord& record) { return record.kind && *record.kind == "practice"; }

// The record's messages followed by `extra`, for the checks that look past what is stored.
SessionRecord with_messages(const SessionRecord& record, const std::vector<StoredMessage>& extra) {
  // Works on a full copy, so the checks can look ahead while the caller's record stays as it is.
  SessionRecord copy = record;
  for (const StoredMessage& message : extra) copy.messages.push_back(message);
  return copy;
}

// An empty optional means no quote was given, which is fine for every input type unless the intent
// is "explain". The quote that is returned is rebuilt from three known members, so anything else
// the client put in it is not stored.
std::expected<std::optional<Json>, Refusal> read_quote(const SessionRecord& record, const Json& body,
                                                        std::string_view type, bool explain) {
  const Json* quote = given_member(body, "quote");
  if (quote == nullptr) {
    if (explain) return std::unexpected(refuse_input("bad_quote", "intent \"explain\" needs a quote"));
    return std::nullopt;
  }
  if (type != "text") return std::unexpected(refuse_input("bad_quote", "a quote rides only a text input"));
  const std::string_view message_id = base::trim(string_member(*quote, "messageId"));
  // The quoted message must already be in the record. Messages that this same input is about to
  // add do not count.
  if (message_id.empty() || !session::find_message(record, message_id)) {
    return std::unexpected(refuse_input("unknown_message", "quote.messageId does not name a message in this session"));
  }
  const std::string_view text = base::trim(string_member(*quote, "text"));
  if (text.empty()) return std::unexpected(refuse_input("bad_quote", "quote.text must be non-empty"));
  const std::string_view context = base::trim(string_member(*quote, "context"));
  Json record_quote = Json::object();
  record_quote["messageId"] = std::string(message_id);
  // Trimmed first, then cut: a text of 5000 scalars is kept as its first 4000. The context may be
  // empty and is then stored as an empty string, while an empty text was refused above.
  record_quote["text"] = std::string(base::truncate_scalars(text, kQuoteChars));
  record_quote["context"] = std::string(base::truncate_scalars(context, kQuoteChars));
  return record_quote;
}

// The pretty JSON of the answer, unless it carries its text directly.
std::string answer_text(const Json& answer) {
  if (answer.is_string()) return answer.get<std::string>();
  // `content` wins over `text`: {"content": "a", "text": "b"} gives "a". A member that is not a
  // string is passed over, so {"content": 5, "text": "b"} gives "b".
  if (const Json* content = find_member(answer, "content"); content != nullptr && content->is_string()) {
    return content->get<std::string>();
  }
  if (const Json* text = find_member(answer, "text"); text != nullptr && text->is_string()) return text->get<std::string>();
  return base::encode_json_pretty(answer);
}

// The open-response word cap: 2000 for an essay question, else 400.
std::expected<void, Refusal> check_open_response_answer(const SessionRecord& record, std::string_view call_id,
                                                        const Json& answer) {
  // Only a boolean true counts as dismissed. A dismissed answer skips the type check and the word
  // cap below.
  if (const Json* dismissed = find_member(answer, "dismissed"); dismissed != nullptr && dismissed->is_boolean() &&
                                                            dismissed->get<bool>()) {
    return {};
  }
  // The kind is looked up in the stored call's arguments, not taken from the client's answer, so
  // the client cannot pick the larger cap. If no call matches, the shorter cap applies; if several
  // share the id, the last one decides.
  bool essay = false;
  for (const StoredMessage& message : record.messages) {
    const auto* reply = std::get_if<session::AssistantMessage>(&message);
    if (reply == nullptr) continue;
    for (const session::Block& block : reply->content) {
      const auto* call = std::get_if<session::ToolCallBlock>(&block);
      if (call != nullptr && call->id == call_id) essay = string_member(call->arguments, "kind") == "essay";
    }
  }
  std::size_t words = 0;
  // A missing or null text counts as zero words and passes.
  if (const Json* text = given_member(answer, "text")) {
    if (!text->is_string()) return std::unexpected(refuse_input("bad_answer", "answer.text must be a string"));
    words = base::count_words(text->get_ref<const std::string&>());
  }
  const std::size_t limit = essay ? 2000 : 400;
  // The cap itself is allowed: a short answer of 400 words passes and one of 401 is refused.
  if (words > limit) {
    return std::unexpected(refuse_input("too_long", "the answer is " + std::to_string(words) + " words; a " +
                                                  (essay ? "essay" : "short") + " answer is capped at " +
                                                  std::to_string(limit)));
  }
  return {};
}

// Percent, rounded half away from zero and clamped to 0..100; none when not given.
std::expected<std::optional<std::uint8_t>, Refusal> thinking_confidence(const Json& input) {
  const Json* confidence = given_member(input, "confidence");
  if (confidence == nullptr) return std::nullopt;
  double value = 0;
  // Each JSON number form is read by its own type before it becomes a double, so a huge unsigned
  // value is not misread as negative.
  if (confidence->is_number_unsigned()) {
    value = static_cast<double>(confidence->get<std::uint64_t>());
  } else if (confidence->is_number_integer()) {
    value = static_cast<double>(confidence->get<std::int64_t>());
  } else if (confidence->is_number_float()) {
    value = confidence->get<double>();
  } else {
    // Anything that is not a number becomes NaN, so it meets the same refusal as a non-finite
    // value.
    value = std::numeric_limits<double>::quiet_NaN();
  }
  if (!std::isfinite(value)) return std::unexpected(refuse_input("thinking.confidence must be a number 0–100"));
  // Clamping comes before the cast because converting an out-of-range double to an 8-bit integer
  // is undefined. So 72.5 gives 73, 250 gives 100 and -3 gives 0.
  return static_cast<std::uint8_t>(std::clamp(std::round(value), 0.0, 100.0));
}

// Extras are added only when there is something to say, so a plain text message carries none. The
// intent is stored only beside a quote; read_quote has already refused an "explain" without one.
session::UserMessage text_message(std::string id, std::string_view text, const std::vector<AttachmentChoice>& sent,
                                  const std::optional<Json>& quote, bool explain, const std::string& time) {
  session::UserMessage message;
  message.id = std::move(id);
  message.content = std::string(text);
  message.timestamp = time;
  // Only the ids go into the message, in the order the client sent them. The choice to import to
  // the notes is kept on the attachment itself, by append_learner_input.
  if (!sent.empty()) {
    Json ids = Json::array();
    for (const AttachmentChoice& choice : sent) ids.push_back(choice.id);
    message.extra.emplace("attachmentIds", std::move(ids));
  }
  if (quote) {
    message.extra.emplace("quote", Json(*quote));
    if (explain) message.extra.emplace("intent", "explain");
  }
  return message;
}

// The sign that the stored input started a turn, put down before the input is stored: a crash
// before the turn's reply is saved leaves it for the start to settle. A mark that cannot be
// written costs only that sign.
bool mark_turn_started(const session::ChatStore& chats, std::string_view chat_id, const SessionRecord& record) {
  // Stays empty when the record has no messages.
  std::string_view after;
  if (!record.messages.empty()) after = session::stored_message_id(record.messages.back()).value_or("");
  // A failure is logged and reported as false, which tells the caller there is no mark of its own
  // to clear later.
  if (auto marked = chats.mark_turn_started(chat_id, after); !marked) {
    log::warn("corvanel_api::turns", "a turn's start could not be marked chat={} error={}", chat_id, marked.error().text());
    return false;
  }
  return true;
}

}  // namespace

// Changes nothing; it returns the choices in request order. It runs inside validate_chat_input and
// again in append_learner_input, which needs the choices themselves to update the attachments. One
// bad item refuses the whole list.
std::expected<std::vector<AttachmentChoice>, Refusal> validate_input_attachments(const SessionRecord& record,
                                                                                   const Json& body,
                                                                                   std::string_view input_type) {
  const Json* list = given_member(body, "attachments");
  // Tested before the input type, so a client may send null or an empty list with any input.
  if (list == nullptr || (list->is_array() && list->empty())) return std::vector<AttachmentChoice>{};
  if (!list->is_array()) {
    return std::unexpected(refuse_input("unknown_attachment", "attachments must be a list of {id, importToNotes}"));
  }
  if (input_type != "text") return std::unexpected(refuse_input("unknown_attachment", "attachments ride only a text input"));
  std::vector<AttachmentChoice> choices;
  // Holds views into the strings of `body`, which stays unchanged during the loop.
  std::unordered_set<std::string_view> taken;
  for (const Json& item : *list) {
    const std::string_view id = string_member(item, "id");
    const bool unsent = std::ranges::any_of(record.attachments.items, [&](const auto& attachment) {
      return attachment.id == id && !attachment.sent;
    });
    // Catches unknown ids, attachments already sent and repeats within the list. With ["a", "a"]
    // the first item passes and the second fails on the insert.
    if (!unsent || !taken.insert(id).second) {
      return std::unexpected(refuse_input("unknown_attachment", json_quoted(id) + " is not an unsent attachment of this session"));
    }
    // Only a boolean true asks for the import; a missing member or the string "true" counts as no.
    const Json* import = find_member(item, "importToNotes");
    choices.push_back({std::string(id), import != nullptr && import->is_boolean() && import->get<bool>()});
  }
  return choices;
}

// The intent, quote and attachments are checked first, for every input type; then one branch per
// type adds its own message or flag. The record is only read, so the function can be run early as
// a check and again under the lock. Only the answer branch sets `starts_turn`; the others leave
// its default.
std::expected<ChatInputAdmission, Refusal> validate_chat_input(const SessionRecord& record, const Json& body,
                                                                const Json& input) {
  const Json* type_member = find_member(input, "type");
  if (type_member == nullptr || !type_member->is_string()) return std::unexpected(refuse_input("input.type is required"));
  const std::string& type = type_member->get_ref<const std::string&>();

  bool explain = false;
  if (const Json* intent = given_member(body, "intent")) {
    if (!intent->is_string() || intent->get_ref<const std::string&>() != "explain") {
      return std::unexpected(refuse_input("bad_intent", "intent must be \"explain\" when given"));
    }
    explain = true;
  }
  auto quote = read_quote(record, body, type, explain);
  if (!quote) return std::unexpected(quote.error());
  auto attachments = validate_input_attachments(record, body, type);
  if (!attachments) return std::unexpected(attachments.error());

  // One timestamp is shared by the closing messages and the learner's own message.
  const std::string time = base::now_iso_timestamp();
  ChatInputAdmission admission;
  // The closing messages go in first, so they are stored ahead of the learner's message. They may
  // be empty. Since this happens before the type is looked at, a retry or continue in a practice
  // session can carry them too.
  if (is_practice(record)) {
    admission.messages =
        agents::steer::close_dismissed_problem(record, base::new_id("msg"), base::new_id("msg"), time);
  }
  const std::vector<StoredMessage> closing = admission.messages;

  if (type == "text") {
    const std::string_view text = base::trim(string_member(input, "text"));
    // Text may be empty when at least one attachment goes with it.
    if (text.empty() && attachments->empty()) return std::unexpected(refuse_input("text must be non-empty after trim"));
    admission.messages.emplace_back(text_message(base::new_id("msg"), text, *attachments, *quote, explain, time));
    return admission;
  }
  if (type == "next") {
    if (!is_practice(record)) return std::unexpected(refuse_input("next is a practice-session input"));
    // The problem is judged as it will stand once the closing messages are stored, so one that
    // they close does not block "next". The record is copied only when there are such messages.
    const bool open = closing.empty() ? store::learning::current_practice_problem(record).has_value()
                                      : store::learning::current_practice_problem(with_messages(record, closing)).has_value();
    if (open) return std::unexpected(refuse_input("next is only valid with no active problem"));
    admission.messages.emplace_back(agents::steer::next_problem_note(base::new_id("msg"), time));
    return admission;
  }
  if (type == "retry") {
    // Searches from the end for the latest assistant message, passing over user messages and tool
    // results that follow it. A session with no assistant message has nothing to retry.
    auto last_reply = std::find_if(record.messages.rbegin(), record.messages.rend(), [](const StoredMessage& m) {
      return std::holds_alternative<session::AssistantMessage>(m);
    });
    if (last_reply == record.messages.rend() ||
        store::learning::is_valid_turn(std::get<session::AssistantMessage>(*last_reply))) {
      return std::unexpected(refuse_input("nothing to retry: the last model response did not fail"));
    }
    // A retry adds no message of the learner's; the flag alone tells the caller.
    admission.retry = true;
    return admission;
  }
  if (type == "answer") {
    const Json* call_id = find_member(input, "toolCallId");
    if (call_id == nullptr || !call_id->is_string()) return std::unexpected(refuse_input("answer.toolCallId is required"));
    const Json* answer = find_member(input, "answer");
    if (answer == nullptr) return std::unexpected(refuse_input("answer.answer is required"));
    const std::string& id = call_id->get_ref<const std::string&>();
    // The call must still be open in the record, so an id that names no open call is refused.
    auto open = store::learning::find_open_tool_call(record, id);
    if (!open) return std::unexpected(refuse_input("the answer must target a dangling question call"));
    if (open->tool_name == "open_response") {
      if (auto checked = check_open_response_answer(record, id, *answer); !checked) {
        return std::unexpected(checked.error());
      }
    }
    session::ToolResultMessage result;
    result.id = base::new_id("msg");
    result.tool_call_id = open->call_id;
    result.tool_name = open->tool_name;
    // The answer is kept twice: as readable text in the content and as the full JSON in the
    // details.
    result.content.emplace_back(session::TextBlock{answer_text(*answer), {}});
    result.details = *answer;
    result.is_error = false;
    result.timestamp = time;
    // Added before the check below so that this answer counts. With two questions open, the first
    // answer leaves one pending and starts no turn; the second leaves none and starts it.
    admission.messages.emplace_back(std::move(result));
    // One of several questions of the same step: the turn waits for the last answer.
    admission.starts_turn = !store::learning::pending_learner_question(with_messages(record, admission.messages));
    return admission;
  }
  // Adds nothing of the learner's own; any closing messages from above still go along.
  if (type == "continue") return admission;
  if (type == "thinking") {
    if (!is_practice(record)) return std::unexpected(refuse_input("thinking is a practice-session input"));
    const std::string_view problem_call_id = string_member(input, "problemCallId");
    auto problem = store::learning::current_practice_problem(record);
    // Guards against a stale client: a note written for an earlier problem is refused rather than
    // attached to the current one.
    if (!problem || problem->call_id != problem_call_id) {
      return std::unexpected(refuse_input("thinking must target the ACTIVE problem"));
    }
    const std::string_view text = base::trim(string_member(input, "text"));
    if (text.empty()) return std::unexpected(refuse_input("thinking text must be non-empty"));
    auto confidence = thinking_confidence(input);
    if (!confidence) return std::unexpected(confidence.error());
    admission.messages.emplace_back(agents::steer::practice_thinking_note(base::new_id("msg"), text, *confidence, time));
    return admission;
  }
  // The type comes from the client, so it is escaped before it goes into the message.
  return std::unexpected(refuse_input("unknown input type " + json_quoted(type)));
}

Refusal turn_in_flight_refusal() {
  return refuse(RefusalKind::conflict, "turn_in_flight", "a turn is already running for this session");
}

// Explains a claim that was not granted. It does not check that a turn is running: whatever is not
// held for deletion is reported as a turn in flight. Both cases share kind and code, so only the
// message text differs.
Refusal claim_refusal(const turns::LiveTurnRegistry& turns, std::string_view chat_id) {
  if (turns.held_for_deletion(chat_id)) return refuse(RefusalKind::conflict, "turn_in_flight", "the chat is being deleted");
  return turn_in_flight_refusal();
}

// The order matters: lock, reload, validate, claim, fill the draft, mark, save. Each early return
// before the save leaves the stored record as it was. A claim taken here is not released here,
// even when the save fails, so that stays with the caller.
std::expected<AppendResult, Refusal> append_learner_input(const session::ChatStore& chats, std::string_view chat_id,
                                                           const Json& body, const Json& input,
                                                           const TurnClaim& claim_turn,
                                                           std::optional<session::SessionSnapshot> earlier) {
  auto cannot_save = [](const store::StoreError& error) { return std::unexpected(input_not_saved(error)); };
  // Taken before the reload and held until return, so the record that is checked is the one that
  // is appended to.
  auto guard = chats.lock(chat_id);
  // `earlier` is a snapshot the caller may already have; without one, an empty snapshot is passed.
  auto loaded = chats.reload_to_append(chat_id, earlier ? std::move(*earlier) : session::SessionSnapshot{});
  if (!loaded) {
    // An id that is unsafe as a file name is answered as a session that is gone, not as a failed
    // save.
    if (loaded.error().is<store::StoreError::UnsafeFileId>()) return SessionGone{};
    return cannot_save(loaded.error());
  }
  if (!*loaded) return SessionGone{};
  // Refers into `loaded` and is moved away by the save below, so it must not be used after that.
  session::ChatStore::Append& draft = **loaded;

  auto admission = validate_chat_input(draft.record(), body, input);
  if (!admission) return std::unexpected(admission.error());
  const Json* type = find_member(input, "type");
  // Dereferencing `type` is sound here because validate_chat_input has already refused a missing
  // or non-string type.
  auto attachments = validate_input_attachments(draft.record(), body, type->get_ref<const std::string&>());
  if (!attachments) return std::unexpected(attachments.error());
  // The verdict may have changed since the caller's own check: the claim is settled before
  // anything is written.
  if (admission->starts_turn) {
    // Asked only when a turn will start; an answer that leaves other questions open is stored
    // without a claim.
    if (auto refused = claim_turn()) return std::unexpected(std::move(*refused));
  }

  // Moves the messages out of the admission; after this only its flags are read.
  for (StoredMessage& message : admission->messages) draft.append(std::move(message));
  for (const AttachmentChoice& choice : *attachments) {
    for (auto& attachment : draft.attachments().items) {
      if (attachment.id != choice.id) continue;
      // Once saved, this makes a second use of the same attachment fail validation. It is part of
      // the same draft as the message, so both go into one save.
      attachment.sent = true;
      attachment.import_to_notes = choice.import_to_notes;
    }
  }
  draft.set_updated_at(base::now_iso_timestamp());
  // No mark is put down for input that starts no turn.
  const bool marked = admission->starts_turn && mark_turn_started(chats, chat_id, draft.record());
  auto saved = chats.save_appended(std::move(draft));
  if (!saved) {
    // Without a stored input the mark would point to a turn that never began. It is cleared only
    // if this call managed to write it.
    if (marked) chats.clear_turn_mark(chat_id);
    return cannot_save(saved.error());
  }
  return StoredInput{std::move(*saved), admission->starts_turn, admission->retry, std::move(*attachments)};
}

}  // namespace corvanel::app
