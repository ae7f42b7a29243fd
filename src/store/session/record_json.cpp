#include "store/session/record_json.h"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <stdexcept>

namespace corvanel::store::session {
namespace {

template <typename T>
using Result = std::expected<T, std::string>;

// Assigns the value of a Result expression or returns its failure from the enclosing reader.
#define CORVANEL_READ(target, expr)                                                \
  do {                                                                             \
    auto read_result_ = (expr);                                                    \
    if (!read_result_) return std::unexpected(std::move(read_result_.error()));    \
    target = std::move(*read_result_);                                             \
  } while (false)

constexpr int kMaxDepth = 128;
constexpr std::array<std::string_view, 3> kTitleSourceNames = {"prompt", "generated", "user"};
constexpr std::array<std::string_view, 4> kRoleNames = {"user", "assistant", "toolResult", "custom"};
constexpr std::array<std::string_view, 3> kBlockTypeNames = {"text", "thinking", "toolCall"};

std::unexpected<std::string> invalid_type(const Json& value, std::string_view expected) {
  return std::unexpected("invalid type: " + std::string(value.type_name()) + ", expected " + std::string(expected));
}
std::unexpected<std::string> missing_field(std::string_view key) {
  return std::unexpected("missing field `" + std::string(key) + "`");
}

// The members of one JSON object: lookup by key, and the members no reader names (`extra`).
class Fields {
 public:
  Fields(const Json& object, std::initializer_list<std::string_view> named, std::string_view tag = {})
      : object_(object), named_(named), tag_(tag) {}

  const Json* operator[](std::string_view key) const {
    const auto it = object_.find(key);
    return it == object_.end() ? nullptr : &*it;
  }

  Json extra() const {
    Json out = Json::object();
    for (const auto& [key, value] : object_.items()) {
      if (key == tag_ || std::find(named_.begin(), named_.end(), key) != named_.end()) continue;
      out[key] = value;
    }
    return out;
  }

 private:
  const Json& object_;
  std::vector<std::string_view> named_;
  std::string_view tag_;
};

Result<std::string> text(const Json* v, std::string_view key) {
  if (v == nullptr) return missing_field(key);
  if (!v->is_string()) return invalid_type(*v, "a string");
  return v->get<std::string>();
}
Result<std::string> text_or_empty(const Json* v) {
  if (v == nullptr) return std::string();
  if (!v->is_string()) return invalid_type(*v, "a string");
  return v->get<std::string>();
}
Result<std::optional<std::string>> optional_text(const Json* v) {
  if (v == nullptr || v->is_null()) return std::optional<std::string>();
  if (!v->is_string()) return invalid_type(*v, "a string");
  return std::optional<std::string>(v->get<std::string>());
}
Result<std::optional<std::uint64_t>> optional_count(const Json* v) {
  if (v == nullptr || v->is_null()) return std::optional<std::uint64_t>();
  if (!v->is_number_unsigned()) return invalid_type(*v, "u64");
  return std::optional<std::uint64_t>(v->get<std::uint64_t>());
}
Result<std::uint64_t> count_or_zero(const Json* v) {
  if (v == nullptr) return std::uint64_t{0};
  if (!v->is_number_unsigned()) return invalid_type(*v, "u64");
  return v->get<std::uint64_t>();
}
Result<bool> flag_or_false(const Json* v) {
  if (v == nullptr) return false;
  if (!v->is_boolean()) return invalid_type(*v, "a boolean");
  return v->get<bool>();
}
std::optional<Json> optional_json(const Json* v) {
  if (v == nullptr || v->is_null()) return std::nullopt;
  return *v;
}

template <typename Read>
auto list_of(const Json* v, Read read) -> Result<std::vector<typename decltype(read(Json()))::value_type>> {
  using T = typename decltype(read(Json()))::value_type;
  std::vector<T> out;
  if (v == nullptr) return out;
  if (!v->is_array()) return invalid_type(*v, "a sequence");
  for (const Json& element : *v) {
    auto item = read(element);
    if (!item) return std::unexpected(std::move(item.error()));
    out.push_back(std::move(*item));
  }
  return out;
}

template <typename Read>
auto optional_record(const Json* v, Read read) -> Result<std::optional<typename decltype(read(Json()))::value_type>> {
  using T = typename decltype(read(Json()))::value_type;
  if (v == nullptr || v->is_null()) return std::optional<T>();
  auto item = read(*v);
  if (!item) return std::unexpected(std::move(item.error()));
  return std::optional<T>(std::move(*item));
}

template <typename T, typename Read>
std::vector<T> lenient_list(const Json* v, Read read) {
  std::vector<T> out;
  if (v == nullptr || !v->is_array()) return out;
  for (const Json& element : *v) {
    if (auto item = read(element)) out.push_back(std::move(*item));
  }
  return out;
}

template <typename T>
void put_optional(Json& out, const char* key, const std::optional<T>& value) {
  if (value) out[key] = *value;
}
void put_extra(Json& out, const Json& extra) {
  for (const auto& [key, value] : extra.items()) out[key] = value;
}
template <typename T, typename Write>
Json array_of(const std::vector<T>& items, Write write) {
  Json out = Json::array();
  for (const T& item : items) out.push_back(write(item));
  return out;
}

// ---- usage and settings records ----

Result<CallUsage> read_call_usage(const Json& value) {
  if (!value.is_object()) return invalid_type(value, "struct CallUsage");
  Fields f(value, {"inputTokens", "outputTokens", "cacheReadTokens", "cacheWriteTokens", "cacheWrite1hTokens",
                   "reasoningTokens"});
  CallUsage usage;
  CORVANEL_READ(usage.input_tokens, optional_count(f["inputTokens"]));
  CORVANEL_READ(usage.output_tokens, optional_count(f["outputTokens"]));
  CORVANEL_READ(usage.cache_read_tokens, optional_count(f["cacheReadTokens"]));
  CORVANEL_READ(usage.cache_write_tokens, optional_count(f["cacheWriteTokens"]));
  CORVANEL_READ(usage.cache_write_1h_tokens, optional_count(f["cacheWrite1hTokens"]));
  CORVANEL_READ(usage.reasoning_tokens, optional_count(f["reasoningTokens"]));
  usage.extra = f.extra();
  return usage;
}

Result<StageUsage> read_stage_usage(const Json& value) {
  if (!value.is_object()) return invalid_type(value, "struct StageUsage");
  Fields f(value, {"model", "steps"});
  StageUsage usage;
  CORVANEL_READ(usage.model, optional_text(f["model"]));
  CORVANEL_READ(usage.steps, list_of(f["steps"], read_call_usage));
  usage.extra = f.extra();
  return usage;
}

Result<TurnUsage> read_turn_usage(const Json& value) {
  if (!value.is_object()) return invalid_type(value, "struct TurnUsage");
  Fields f(value, {"id", "messageId", "at", "model", "steps"});
  TurnUsage usage;
  CORVANEL_READ(usage.id, text(f["id"], "id"));
  CORVANEL_READ(usage.message_id, optional_text(f["messageId"]));
  CORVANEL_READ(usage.at, optional_text(f["at"]));
  CORVANEL_READ(usage.model, optional_text(f["model"]));
  CORVANEL_READ(usage.steps, list_of(f["steps"], read_call_usage));
  usage.extra = f.extra();
  return usage;
}

Result<Stages> read_stages(const Json& value) {
  if (!value.is_object()) return invalid_type(value, "struct Stages");
  Fields f(value, {"extractor", "auditor"});
  Stages stages;
  CORVANEL_READ(stages.extractor, optional_record(f["extractor"], read_stage_usage));
  CORVANEL_READ(stages.auditor, optional_record(f["auditor"], read_stage_usage));
  stages.extra = f.extra();
  return stages;
}

Result<RunUsage> read_run_usage(const Json& value) {
  if (!value.is_object()) return invalid_type(value, "struct RunUsage");
  Fields f(value, {"startedAt", "at", "durationMs", "stats", "stages"});
  RunUsage usage;
  CORVANEL_READ(usage.started_at, text(f["startedAt"], "startedAt"));
  CORVANEL_READ(usage.at, optional_text(f["at"]));
  CORVANEL_READ(usage.duration_ms, optional_count(f["durationMs"]));
  usage.stats = optional_json(f["stats"]);
  CORVANEL_READ(usage.stages, optional_record(f["stages"], read_stages));
  usage.extra = f.extra();
  return usage;
}

Result<SessionModelSettings> read_model_settings(const Json& value) {
  if (!value.is_object()) return invalid_type(value, "struct SessionModelSettings");
  Fields f(value, {"model", "thinkingLevel"});
  SessionModelSettings settings;
  CORVANEL_READ(settings.model, optional_record(f["model"], model_ref_from_json_value));
  CORVANEL_READ(settings.thinking_level, optional_text(f["thinkingLevel"]));
  settings.extra = f.extra();
  return settings;
}

// ---- transcript ----

// The index of the record a tag selects: one of the names, or its position as an integer.
template <std::size_t N>
std::optional<std::size_t> tag_index(const Json& object, const char* tag, const std::array<std::string_view, N>& names) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(tag);
  if (it == object.end()) return std::nullopt;
  if (it->is_string()) {
    const auto& name = it->get_ref<const std::string&>();
    for (std::size_t i = 0; i < N; ++i) {
      if (names[i] == name) return i;
    }
    return std::nullopt;
  }
  if (it->is_number_unsigned() && it->get<std::uint64_t>() < N) return it->get<std::size_t>();
  return std::nullopt;
}

Result<std::vector<Block>> block_list(const Json* v) {
  std::vector<Block> blocks;
  if (v == nullptr) return blocks;
  if (!v->is_array()) return invalid_type(*v, "a sequence");
  for (const Json& element : *v) blocks.push_back(read_block(element));
  return blocks;
}

Result<Block> read_known_block(const Json& value, std::size_t index) {
  switch (index) {
    case 0: {
      Fields f(value, {"text"}, "type");
      TextBlock block;
      CORVANEL_READ(block.text, text(f["text"], "text"));
      block.extra = f.extra();
      return block;
    }
    case 1: {
      Fields f(value, {"text"}, "type");
      ThinkingBlock block;
      CORVANEL_READ(block.text, text(f["text"], "text"));
      block.extra = f.extra();
      return block;
    }
    default: {
      Fields f(value, {"id", "name", "arguments"}, "type");
      ToolCallBlock block;
      CORVANEL_READ(block.id, text(f["id"], "id"));
      CORVANEL_READ(block.name, text(f["name"], "name"));
      block.arguments = f["arguments"] ? *f["arguments"] : Json(nullptr);
      block.extra = f.extra();
      return block;
    }
  }
}

Result<StoredMessage> read_known_message(const Json& value, std::size_t index) {
  switch (index) {
    case 0: {
      Fields f(value, {"id", "content", "timestamp"}, "role");
      UserMessage m;
      CORVANEL_READ(m.id, text(f["id"], "id"));
      CORVANEL_READ(m.content, text(f["content"], "content"));
      CORVANEL_READ(m.timestamp, optional_text(f["timestamp"]));
      m.extra = f.extra();
      return m;
    }
    case 1: {
      Fields f(value,
               {"id", "content", "timestamp", "provider", "model", "usage", "stopReason", "errorMessage",
                "contextWindow"},
               "role");
      AssistantMessage m;
      CORVANEL_READ(m.id, text(f["id"], "id"));
      CORVANEL_READ(m.content, block_list(f["content"]));
      CORVANEL_READ(m.timestamp, optional_text(f["timestamp"]));
      CORVANEL_READ(m.provider, optional_text(f["provider"]));
      CORVANEL_READ(m.model, optional_text(f["model"]));
      m.usage = optional_json(f["usage"]);
      CORVANEL_READ(m.stop_reason, optional_text(f["stopReason"]));
      CORVANEL_READ(m.error_message, optional_text(f["errorMessage"]));
      CORVANEL_READ(m.context_window, optional_count(f["contextWindow"]));
      m.extra = f.extra();
      return m;
    }
    case 2: {
      Fields f(value, {"id", "toolCallId", "toolName", "content", "details", "isError", "timestamp"}, "role");
      ToolResultMessage m;
      CORVANEL_READ(m.id, text(f["id"], "id"));
      CORVANEL_READ(m.tool_call_id, text(f["toolCallId"], "toolCallId"));
      CORVANEL_READ(m.tool_name, text_or_empty(f["toolName"]));
      CORVANEL_READ(m.content, block_list(f["content"]));
      m.details = optional_json(f["details"]);
      CORVANEL_READ(m.is_error, flag_or_false(f["isError"]));
      CORVANEL_READ(m.timestamp, optional_text(f["timestamp"]));
      m.extra = f.extra();
      return m;
    }
    default: {
      Fields f(value, {"id", "customType", "content", "display", "details", "timestamp"}, "role");
      MarkerMessage m;
      CORVANEL_READ(m.id, text(f["id"], "id"));
      CORVANEL_READ(m.custom_type, text(f["customType"], "customType"));
      CORVANEL_READ(m.content, text_or_empty(f["content"]));
      CORVANEL_READ(m.display, flag_or_false(f["display"]));
      m.details = optional_json(f["details"]);
      CORVANEL_READ(m.timestamp, optional_text(f["timestamp"]));
      m.extra = f.extra();
      return m;
    }
  }
}

Json blocks_to_json(const std::vector<Block>& blocks) { return array_of(blocks, content_block_to_json_value); }

struct MessageWriter {
  Json operator()(const UserMessage& m) const {
    Json out = Json::object();
    out["role"] = "user";
    out["id"] = m.id;
    out["content"] = m.content;
    put_optional(out, "timestamp", m.timestamp);
    put_extra(out, m.extra);
    return out;
  }
  Json operator()(const AssistantMessage& m) const {
    Json out = Json::object();
    out["role"] = "assistant";
    out["id"] = m.id;
    out["content"] = blocks_to_json(m.content);
    put_optional(out, "timestamp", m.timestamp);
    put_optional(out, "provider", m.provider);
    put_optional(out, "model", m.model);
    put_optional(out, "usage", m.usage);
    put_optional(out, "stopReason", m.stop_reason);
    put_optional(out, "errorMessage", m.error_message);
    put_optional(out, "contextWindow", m.context_window);
    put_extra(out, m.extra);
    return out;
  }
  Json operator()(const ToolResultMessage& m) const {
    Json out = Json::object();
    out["role"] = "toolResult";
    out["id"] = m.id;
    out["toolCallId"] = m.tool_call_id;
    out["toolName"] = m.tool_name;
    out["content"] = blocks_to_json(m.content);
    put_optional(out, "details", m.details);
    out["isError"] = m.is_error;
    put_optional(out, "timestamp", m.timestamp);
    put_extra(out, m.extra);
    return out;
  }
  Json operator()(const MarkerMessage& m) const {
    Json out = Json::object();
    out["role"] = "custom";
    out["id"] = m.id;
    out["customType"] = m.custom_type;
    out["content"] = m.content;
    out["display"] = m.display;
    put_optional(out, "details", m.details);
    put_optional(out, "timestamp", m.timestamp);
    put_extra(out, m.extra);
    return out;
  }
  Json operator()(const RawJson& raw) const { return raw.value; }
};

struct BlockWriter {
  Json operator()(const TextBlock& b) const {
    Json out = Json::object();
    out["type"] = "text";
    out["text"] = b.text;
    put_extra(out, b.extra);
    return out;
  }
  Json operator()(const ThinkingBlock& b) const {
    Json out = Json::object();
    out["type"] = "thinking";
    out["text"] = b.text;
    put_extra(out, b.extra);
    return out;
  }
  Json operator()(const ToolCallBlock& b) const {
    Json out = Json::object();
    out["type"] = "toolCall";
    out["id"] = b.id;
    out["name"] = b.name;
    out["arguments"] = b.arguments;
    put_extra(out, b.extra);
    return out;
  }
  Json operator()(const RawJson& raw) const { return raw.value; }
};

TitleSource read_title_source(const Json* v) {
  if (v != nullptr && *v == "user") return TitleSource::user;
  if (v != nullptr && *v == "generated") return TitleSource::generated;
  return TitleSource::prompt;
}

Result<std::optional<std::uint32_t>> optional_version(const Json* v) {
  std::optional<std::uint64_t> count;
  CORVANEL_READ(count, optional_count(v));
  if (count && *count > 0xFFFFFFFFu) {
    return std::unexpected("invalid value: integer `" + std::to_string(*count) + "`, expected u32");
  }
  return count ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(*count)) : std::nullopt;
}

}  // namespace

std::string_view title_source_name(TitleSource source) { return kTitleSourceNames[static_cast<std::size_t>(source)]; }

Json call_usage_to_json_value(const CallUsage& usage) {
  Json out = Json::object();
  put_optional(out, "inputTokens", usage.input_tokens);
  put_optional(out, "outputTokens", usage.output_tokens);
  put_optional(out, "cacheReadTokens", usage.cache_read_tokens);
  put_optional(out, "cacheWriteTokens", usage.cache_write_tokens);
  put_optional(out, "cacheWrite1hTokens", usage.cache_write_1h_tokens);
  put_optional(out, "reasoningTokens", usage.reasoning_tokens);
  put_extra(out, usage.extra);
  return out;
}

Json stage_usage_to_json_value(const StageUsage& usage) {
  Json out = Json::object();
  put_optional(out, "model", usage.model);
  out["steps"] = array_of(usage.steps, call_usage_to_json_value);
  put_extra(out, usage.extra);
  return out;
}

Json turn_usage_to_json_value(const TurnUsage& usage) {
  Json out = Json::object();
  out["id"] = usage.id;
  put_optional(out, "messageId", usage.message_id);
  put_optional(out, "at", usage.at);
  put_optional(out, "model", usage.model);
  out["steps"] = array_of(usage.steps, call_usage_to_json_value);
  put_extra(out, usage.extra);
  return out;
}

Json stages_to_json_value(const Stages& stages) {
  Json out = Json::object();
  if (stages.extractor) out["extractor"] = stage_usage_to_json_value(*stages.extractor);
  if (stages.auditor) out["auditor"] = stage_usage_to_json_value(*stages.auditor);
  put_extra(out, stages.extra);
  return out;
}

Json run_usage_to_json_value(const RunUsage& usage) {
  Json out = Json::object();
  out["startedAt"] = usage.started_at;
  put_optional(out, "at", usage.at);
  put_optional(out, "durationMs", usage.duration_ms);
  put_optional(out, "stats", usage.stats);
  if (usage.stages) out["stages"] = stages_to_json_value(*usage.stages);
  put_extra(out, usage.extra);
  return out;
}

Json model_ref_to_json_value(const std::optional<ModelRef>& model) {
  if (!model) return nullptr;
  Json out = Json::object();
  out["provider"] = model->provider;
  out["id"] = model->id;
  return out;
}

Json serialize_session_model_settings(const std::optional<SessionModelSettings>& settings) {
  if (!settings) return nullptr;
  Json out = Json::object();
  if (settings->model) out["model"] = model_ref_to_json_value(settings->model);
  put_optional(out, "thinkingLevel", settings->thinking_level);
  put_extra(out, settings->extra);
  return out;
}

Json content_block_to_json_value(const Block& block) { return std::visit(BlockWriter{}, block); }

Json serialize_transcript_message_value(const StoredMessage& message) { return std::visit(MessageWriter{}, message); }

Json session_record_to_json_value(const SessionRecord& record) {
  Json out = Json::object();
  out["id"] = record.id;
  out["title"] = record.title;
  if (record.title_source != TitleSource::prompt) out["titleSource"] = title_source_name(record.title_source);
  if (record.title_usage) out["titleUsage"] = stage_usage_to_json_value(*record.title_usage);
  if (record.subject) out["subject"] = serialize_session_subject(*record.subject);
  if (record.subject_usage) out["subjectUsage"] = stage_usage_to_json_value(*record.subject_usage);
  put_optional(out, "createdAt", record.created_at);
  put_optional(out, "updatedAt", record.updated_at);
  put_optional(out, "kind", record.kind);
  out["messages"] = array_of(record.messages, serialize_transcript_message_value);
  put_optional(out, "tree", record.tree);
  if (!record.turns.empty()) out["turns"] = array_of(record.turns, turn_usage_to_json_value);
  if (!record.extractions.empty()) out["extractions"] = array_of(record.extractions, run_usage_to_json_value);
  if (record.settings) out["settings"] = serialize_session_model_settings(record.settings);
  if (!record.annotations.empty()) out["annotations"] = array_of(record.annotations, annotation_to_json);
  if (!record.attachments.empty()) out["attachments"] = attachments::attachment_list_to_json_value(record.attachments);
  if (record.attachments_bytes != 0) out["attachmentsBytes"] = record.attachments_bytes;
  if (record.review) out["review"] = exam_sitting_to_json(*record.review);
  if (record.version) out["version"] = *record.version;
  put_extra(out, record.extra);
  return out;
}

std::expected<SessionModelSettings, std::string> session_model_settings_from_json_value(const Json& value) {
  return read_model_settings(value);
}

std::expected<ModelRef, std::string> model_ref_from_json_value(const Json& value) {
  if (value.is_object()) {
    Fields f(value, {"provider", "id"});
    ModelRef ref;
    CORVANEL_READ(ref.provider, text(f["provider"], "provider"));
    CORVANEL_READ(ref.id, text(f["id"], "id"));
    return ref;
  }
  if (value.is_array()) {
    if (value.size() != 2) {
      return std::unexpected("invalid length " + std::to_string(value.size()) +
                             ", expected struct ModelRef with 2 elements");
    }
    ModelRef ref;
    CORVANEL_READ(ref.provider, text(&value[0], "provider"));
    CORVANEL_READ(ref.id, text(&value[1], "id"));
    return ref;
  }
  return invalid_type(value, "struct ModelRef");
}

StoredMessage read_stored_message(const Json& value) {
  if (const auto index = tag_index(value, "role", kRoleNames)) {
    if (auto known = read_known_message(value, *index)) return std::move(*known);
  }
  return RawJson{value};
}

Block read_block(const Json& value) {
  if (const auto index = tag_index(value, "type", kBlockTypeNames)) {
    if (auto known = read_known_block(value, *index)) return std::move(*known);
  }
  return RawJson{value};
}

std::expected<SessionRecord, std::string> session_record_from_json_value(const Json& value) {
  if (!value.is_object()) return invalid_type(value, "struct SessionRecord");
  Fields f(value, {"id", "title", "titleSource", "titleUsage", "subject", "subjectUsage", "createdAt", "updatedAt",
                   "kind", "messages", "tree", "turns", "extractions", "settings", "annotations", "attachments",
                   "attachmentsBytes", "review", "version"});
  SessionRecord record;
  CORVANEL_READ(record.id, text(f["id"], "id"));
  CORVANEL_READ(record.title, text_or_empty(f["title"]));
  record.title_source = read_title_source(f["titleSource"]);
  CORVANEL_READ(record.title_usage, optional_record(f["titleUsage"], read_stage_usage));
  if (const Json* subject = f["subject"]) record.subject = read_session_subject(*subject);
  CORVANEL_READ(record.subject_usage, optional_record(f["subjectUsage"], read_stage_usage));
  CORVANEL_READ(record.created_at, optional_text(f["createdAt"]));
  CORVANEL_READ(record.updated_at, optional_text(f["updatedAt"]));
  CORVANEL_READ(record.kind, optional_text(f["kind"]));
  CORVANEL_READ(record.messages,
                list_of(f["messages"], [](const Json& m) { return Result<StoredMessage>(read_stored_message(m)); }));
  record.tree = optional_json(f["tree"]);
  CORVANEL_READ(record.turns, list_of(f["turns"], read_turn_usage));
  CORVANEL_READ(record.extractions, list_of(f["extractions"], read_run_usage));
  CORVANEL_READ(record.settings, optional_record(f["settings"], read_model_settings));
  record.annotations = lenient_list<Annotation>(f["annotations"], read_annotation);
  record.attachments = attachments::read_attachment_list(f["attachments"]);
  CORVANEL_READ(record.attachments_bytes, count_or_zero(f["attachmentsBytes"]));
  if (const Json* review = f["review"]) record.review = read_exam_sitting(*review);
  CORVANEL_READ(record.version, optional_version(f["version"]));
  record.extra = f.extra();
  return record;
}

std::expected<SessionRecord, std::string> parse_session_record(std::string_view bytes) {
  if (bytes.starts_with("\xEF\xBB\xBF")) return std::unexpected("expected value at line 1 column 1");
  Json value;
  try {
    value = Json::parse(bytes, [](int depth, Json::parse_event_t event, Json&) {
      const bool opens = event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start;
      if (opens && depth >= kMaxDepth) throw std::runtime_error("recursion limit exceeded");
      return true;
    });
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  return session_record_from_json_value(value);
}

#undef CORVANEL_READ

}  // namespace corvanel::store::session
