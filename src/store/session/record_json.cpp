#include "store/session/record_json.h"

#include "base/json_read.h"

#include <algorithm>
#include <variant>

namespace corvanel::store::session {

std::string_view title_source_name(TitleSource source) {
  for (const auto& [value, name] : json_enum_names(source)) {
    if (value == source) return name;
  }
  return "prompt";
}

std::expected<SessionRecord, StoreError> parse_session_record(std::string_view bytes) {
  auto record = base::read_json<SessionRecord>(bytes);
  if (!record) return std::unexpected(StoreError::corrupt({}, std::move(record.error().message)));
  return std::move(*record);
}

std::expected<SessionTailRead, StoreError> parse_session_tail(std::string_view bytes) {
  auto document = base::JsonDocument::parse(bytes);
  if (!document) return std::unexpected(StoreError::corrupt({}, std::move(document.error().message)));
  const base::JsonNode root = document->root();
  base::JsonReadContext cx;
  const auto failed = [&](std::string_view key) {
    cx.add_key(key);
    return std::unexpected(StoreError::corrupt({}, document->error_at(cx.message(), cx.path()).message));
  };
  if (root.kind() != base::JsonNode::Kind::object) {
    cx.expected("an object", root);
    return std::unexpected(StoreError::corrupt({}, document->error_at(cx.message(), cx.path()).message));
  }
  SessionTailRead read;
  bool has_id = false;
  std::vector<base::JsonNode> messages;
  for (const auto member : root.members()) {
    if (member.key == "id") {
      has_id = true;
      if (!base::JsonCodec<std::string>::read(member.value, read.id, cx)) return failed("id");
    } else if (member.key == "version") {
      if (!base::JsonCodec<std::optional<std::uint32_t>>::read(member.value, read.version, cx)) return failed("version");
    } else if (member.key == "settings") {
      if (!base::JsonCodec<std::optional<SessionModelSettings>>::read(member.value, read.settings, cx)) {
        return failed("settings");
      }
    } else if (member.key == "messages") {
      if (member.value.kind() != base::JsonNode::Kind::array) {
        cx.expected("an array", member.value);
        return failed("messages");
      }
      messages.reserve(member.value.element_count());
      for (const base::JsonNode element : member.value.elements()) messages.push_back(element);
    }
  }
  if (!has_id) {
    cx.fail("missing field `id`");
    return std::unexpected(StoreError::corrupt({}, document->error_at(cx.message(), cx.path()).message));
  }
  // From the end back to the last assistant message: what the turn state of the chat depends on.
  for (std::size_t index = messages.size(); index-- > 0;) {
    StoredMessage message;
    if (!base::JsonCodec<StoredMessage>::read(messages[index], message, cx)) {
      cx.add_index(index);
      return failed("messages");
    }
    const bool assistant = std::holds_alternative<AssistantMessage>(message);
    read.tail.push_back(std::move(message));
    if (assistant) break;
  }
  std::reverse(read.tail.begin(), read.tail.end());
  return read;
}

std::string encode_session_record(const SessionRecord& record) { return base::encode_json_pretty(record); }

Json call_usage_to_json_value(const CallUsage& usage) { return base::to_json_value(usage); }
Json stage_usage_to_json_value(const StageUsage& usage) { return base::to_json_value(usage); }
Json turn_usage_to_json_value(const TurnUsage& usage) { return base::to_json_value(usage); }
Json stages_to_json_value(const Stages& stages) { return base::to_json_value(stages); }
Json run_usage_to_json_value(const RunUsage& usage) { return base::to_json_value(usage); }
Json model_ref_to_json_value(const std::optional<ModelRef>& model) { return base::to_json_value(model); }
Json serialize_session_model_settings(const std::optional<SessionModelSettings>& settings) {
  return base::to_json_value(settings);
}
Json block_to_json_value(const Block& block) { return base::to_json_value(block); }
Json stored_message_to_json_value(const StoredMessage& message) { return base::to_json_value(message); }
Json session_record_to_json_value(const SessionRecord& record) { return base::to_json_value(record); }
Json compaction_details_to_json_value(const CompactionDetails& details) { return base::to_json_value(details); }

std::optional<CompactionDetails> compaction_details_from_json_value(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  auto details = base::read_json<CompactionDetails>(base::encode_json_compact(value));
  if (!details) return std::nullopt;
  return std::move(*details);
}

std::expected<SessionModelSettings, StoreError> session_model_settings_from_json_value(const Json& value) {
  // A request may name the model in either of model_ref_from_json_value's forms; the record
  // reads the object form only.
  const Json* model = value.is_object() && value.contains("model") ? &value.at("model") : nullptr;
  if (model != nullptr && !model->is_null() && !model->is_object()) {
    auto ref = model_ref_from_json_value(*model);
    if (!ref) return std::unexpected(std::move(ref.error()));
    Json normalized = value;
    normalized["model"] = model_ref_to_json_value(*ref);
    return session_model_settings_from_json_value(normalized);
  }
  auto settings = base::read_json<SessionModelSettings>(base::encode_json_compact(value));
  if (!settings) return std::unexpected(StoreError::message(std::move(settings.error().message)));
  return std::move(*settings);
}

std::expected<ModelRef, StoreError> model_ref_from_json_value(const Json& value) {
  auto refused = [](std::string text) { return std::unexpected(StoreError::message(std::move(text))); };
  auto text_at = [](const Json* v, std::string_view key) -> std::expected<std::string, std::string> {
    if (v == nullptr) return std::unexpected("missing field `" + std::string(key) + "`");
    if (!v->is_string()) return std::unexpected("invalid type: " + std::string(v->type_name()) + ", expected a string");
    return v->get<std::string>();
  };
  auto member = [&](std::string_view key) { return find_member(value, key); };
  const Json* provider = nullptr;
  const Json* id = nullptr;
  if (value.is_object()) {
    provider = member("provider");
    id = member("id");
  } else if (value.is_array()) {
    if (value.size() != 2) {
      return refused("invalid length " + std::to_string(value.size()) + ", expected struct ModelRef with 2 elements");
    }
    provider = &value[0];
    id = &value[1];
  } else {
    return refused("invalid type: " + std::string(value.type_name()) + ", expected struct ModelRef");
  }
  auto p = text_at(provider, "provider");
  if (!p) return refused(std::move(p.error()));
  auto i = text_at(id, "id");
  if (!i) return refused(std::move(i.error()));
  return ModelRef{std::move(*p), std::move(*i)};
}

std::optional<std::string_view> stored_message_id(const StoredMessage& message) {
  return std::visit(
      [](const auto& m) -> std::optional<std::string_view> {
        if constexpr (std::same_as<std::remove_cvref_t<decltype(m)>, RawJson>) {
          if (!m.value.is_object()) return std::nullopt;
          auto it = m.value.find("id");
          if (it == m.value.end() || !it->is_string()) return std::nullopt;
          return std::string_view(it->template get_ref<const std::string&>());
        } else {
          return std::string_view(m.id);
        }
      },
      message);
}

bool find_message(const SessionRecord& record, std::string_view id) { return find_message(record.messages, id); }

bool find_message(std::span<const StoredMessage> messages, std::string_view id) {
  for (const StoredMessage& message : messages) {
    if (stored_message_id(message) == id) return true;
  }
  return false;
}

}  // namespace corvanel::store::session
