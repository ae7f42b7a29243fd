#include "store/session/model_transcript.h"

#include "base/unicode.h"
#include "store/session/quotes.h"
#include "store/session/record_json.h"
#include "store/session/transcript_measures.h"

#include <array>
#include <unordered_set>

namespace corvanel::store::session {
namespace {

constexpr std::array<std::string_view, 6> kModelNoteTypes = {"graph-context", "probe-handoff",   "practice-next",
                                                             "practice-thinking", "subagent-steer", "subagent-abort"};

void remove_keys(Json& object, std::initializer_list<const char*> keys) {
  if (!object.is_object()) return;
  for (const char* key : keys) object.erase(key);
}

Json user_turn(std::string_view content) { return Json{{"role", "user"}, {"content", std::string(content)}}; }

std::string learner_text(const UserMessage& message, const SessionRecord& session, bool pdf_reader_on,
                         const AttachmentNote& note) {
  std::string text = message.content;
  if (auto quote = message_quote(message)) {
    std::string block;
    for (const std::string& line : quote_lines(quote->text)) {
      if (!block.empty()) block += '\n';
      block += line;
    }
    text = block + "\n\n" + text;
  }
  if (!note) return text;
  const auto ids = message_attachment_ids(message);
  if (ids.empty() || session.attachments.items.empty()) return text;
  std::vector<const attachments::AttachmentRecord*> records;
  for (std::string_view id : ids) {
    for (const auto& record : session.attachments.items) {
      if (record.id == id) {
        records.push_back(&record);
        break;
      }
    }
  }
  if (records.empty()) return text;
  std::string attached = note(records, pdf_reader_on);
  return base::trim(text).empty() ? attached : text + "\n\n" + attached;
}

// The tool call ids a reply sends, typed or kept as raw JSON.
void add_sent_calls(const AssistantMessage& reply, std::unordered_set<std::string_view>& sent) {
  for (const Block& block : reply.content) {
    if (const auto* call = std::get_if<ToolCallBlock>(&block)) {
      sent.insert(call->id);
    } else if (const auto* raw = std::get_if<RawJson>(&block); raw != nullptr && raw->value.is_object()) {
      const Json* type = find_member(raw->value, "type");
      const Json* id = find_member(raw->value, "id");
      if (type != nullptr && *type == "toolCall" && id != nullptr && id->is_string()) {
        sent.insert(id->get_ref<const std::string&>());
      }
    }
  }
}

void add_sent_calls(const Json& raw, std::unordered_set<std::string_view>& sent) {
  if (!raw.is_object()) return;
  const Json* role = find_member(raw, "role");
  const Json* content = find_member(raw, "content");
  if (role == nullptr || *role != "assistant" || content == nullptr || !content->is_array()) return;
  for (const Json& block : *content) {
    if (!block.is_object()) continue;
    const Json* type = find_member(block, "type");
    const Json* id = find_member(block, "id");
    if (type != nullptr && *type == "toolCall" && id != nullptr && id->is_string()) {
      sent.insert(id->get_ref<const std::string&>());
    }
  }
}

// A raw element that is a tool result: the id of the call it answers (empty when it names none).
std::optional<std::string_view> raw_result_call(const Json& raw) {
  if (!raw.is_object()) return std::nullopt;
  const Json* role = find_member(raw, "role");
  if (role == nullptr || *role != "toolResult") return std::nullopt;
  const Json* id = find_member(raw, "toolCallId");
  return id != nullptr && id->is_string() ? std::string_view(id->get_ref<const std::string&>()) : std::string_view();
}

Json closing_result_json(const ToolCallRef& call) {
  return Json{{"role", "toolResult"},
              {"toolCallId", std::string(call.id)},
              {"toolName", std::string(call.name)},
              {"content", Json::array({Json{{"type", "text"}, {"text", std::string(kInterruptedToolText)}}})},
              {"isError", false}};
}

}  // namespace

void walk_model_transcript(const SessionRecord& session, bool pdf_reader_on, const AttachmentNote& note,
                           ModelTranscriptSink& sink) {
  const auto& messages = session.messages;
  std::size_t first = 0;
  const MarkerMessage* summary = nullptr;
  if (auto latest = latest_compaction_marker(session); latest && latest->details.first_kept_message_id) {
    if (auto kept = message_index(session, *latest->details.first_kept_message_id)) {
      first = *kept;
      summary = latest->marker;
    }
  }
  std::unordered_set<std::string_view> answered;
  for (std::size_t i = first; i < messages.size(); ++i) {
    if (const auto* result = std::get_if<ToolResultMessage>(&messages[i])) answered.insert(result->tool_call_id);
  }

  // A result goes only after the reply that holds its call: the wires refuse one whose call is
  // not sent (a kept tail that an older build began at a tool result, its call summarised).
  std::unordered_set<std::string_view> sent_calls;

  if (summary != nullptr) sink.learner_turn(summary->content);
  for (std::size_t i = first; i < messages.size(); ++i) {
    const StoredMessage& message = messages[i];
    if (const auto* raw = std::get_if<RawJson>(&message)) {
      if (auto call = raw_result_call(raw->value); call && !sent_calls.contains(*call)) continue;
      add_sent_calls(raw->value, sent_calls);
      sink.raw(raw->value);
    } else if (const auto* user = std::get_if<UserMessage>(&message)) {
      sink.learner_message(message, *user, learner_text(*user, session, pdf_reader_on, note));
    } else if (const auto* reply = std::get_if<AssistantMessage>(&message)) {
      if (reply->retried.value_or(false)) continue;
      add_sent_calls(*reply, sent_calls);
      sink.reply(message, *reply);
      // A failed or aborted reply's calls are closed like any other: its complete calls are
      // stored and sent, and every wire refuses a call sent without its result.
      const auto open = unanswered_tool_calls(reply->content, answered);
      if (open.empty()) continue;
      while (i + 1 < messages.size() && std::holds_alternative<ToolResultMessage>(messages[i + 1])) {
        ++i;
        sink.tool_result(messages[i], std::get<ToolResultMessage>(messages[i]));
      }
      for (const ToolCallRef& call : open) sink.closing_result(call);
    } else if (const auto* result = std::get_if<ToolResultMessage>(&message)) {
      if (sent_calls.contains(result->tool_call_id)) sink.tool_result(message, *result);
    } else if (const auto* marker = std::get_if<MarkerMessage>(&message)) {
      if (std::ranges::find(kModelNoteTypes, marker->custom_type) != kModelNoteTypes.end()) {
        sink.learner_turn(marker->content);
      }
    }
  }
}

std::vector<Json> build_model_transcript(const SessionRecord& session, bool pdf_reader_on, const AttachmentNote& note) {
  class JsonSink final : public ModelTranscriptSink {
   public:
    std::vector<Json> out;
    void learner_turn(std::string text) override { out.push_back(user_turn(text)); }
    void learner_message(const StoredMessage& stored, const UserMessage& message, std::string text) override {
      Json value = stored_message_to_json_value(stored);
      remove_keys(value, {"id", "quote", "intent", "attachmentIds"});
      if (text != message.content) value["content"] = std::move(text);
      out.push_back(std::move(value));
    }
    void reply(const StoredMessage& stored, const AssistantMessage&) override {
      Json value = stored_message_to_json_value(stored);
      remove_keys(value, {"id", "contextWindow", "statedWindow", "contextRefusal"});
      out.push_back(std::move(value));
    }
    void tool_result(const StoredMessage& stored, const ToolResultMessage&) override {
      Json value = stored_message_to_json_value(stored);
      remove_keys(value, {"id", "details"});
      out.push_back(std::move(value));
    }
    void closing_result(const ToolCallRef& call) override { out.push_back(closing_result_json(call)); }
    void raw(const Json& value) override { out.push_back(value); }
  } sink;
  sink.out.reserve(session.messages.size() + 1);
  walk_model_transcript(session, pdf_reader_on, note, sink);
  return std::move(sink.out);
}

std::vector<Json> build_model_transcript_default(const SessionRecord& session, const AttachmentNote& note) {
  return build_model_transcript(session, true, note);
}

}  // namespace corvanel::store::session
