#include "store/session/record_json.h"

#include "base/json_read.h"
#include "base/json_write.h"
#include "store/jsonio.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cassert>
#include <type_traits>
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

namespace {

// The members of a record in its field walk's order, by address.
struct RecordFieldAddresses {
  std::array<const void*, 32> at{};
  std::size_t count = 0;
  template <class T, class... Rules>
  void operator()(std::string_view, T& field, Rules&&...) {
    assert(count < at.size());
    at[count++] = &field;
  }
  void extra(base::JsonExtra& extra) {
    assert(count < at.size());
    at[count++] = &extra;
  }
};

template <class Record>
RecordFieldAddresses field_addresses(const Record& record) {
  RecordFieldAddresses addresses;
  const_cast<Record&>(record).fields(addresses);  // the walk only takes addresses
  return addresses;
}

// Every member but the transcript, copied from another record of the same type.
struct FrameFieldCopy {
  const RecordFieldAddresses& from;
  std::size_t index = 0;
  template <class T, class... Rules>
  void operator()(std::string_view key, T& field, Rules&&...) {
    const T& source = *static_cast<const T*>(from.at[index++]);
    // Copies go in by move: kept-key maps copy-construct but do not copy-assign.
    if (key != "messages") field = T(source);
  }
  void extra(base::JsonExtra& extra) { extra = base::JsonExtra(*static_cast<const base::JsonExtra*>(from.at[index++])); }
};

bool same_json_text(const Json& a, const Json& b);

bool same_members_text(const Json::object_t& a, const Json::object_t& b) {
  if (a.size() != b.size()) return false;
  for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y) {
    if (x->first != y->first || !same_json_text(x->second, y->second)) return false;
  }
  return true;
}

bool same_json_text(const Json& a, const Json& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Json::value_t::object:
      return same_members_text(*a.get_ptr<const Json::object_t*>(), *b.get_ptr<const Json::object_t*>());
    case Json::value_t::array: {
      const auto& x = *a.get_ptr<const Json::array_t*>();
      const auto& y = *b.get_ptr<const Json::array_t*>();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (!same_json_text(x[i], y[i])) return false;
      }
      return true;
    }
    case Json::value_t::number_float:
      return std::bit_cast<std::uint64_t>(*a.get_ptr<const double*>()) ==
             std::bit_cast<std::uint64_t>(*b.get_ptr<const double*>());
    default:
      return a == b;  // null, boolean, text, integers of the same kind
  }
}

template <class T>
inline constexpr bool is_variant_type = false;
template <class... Ts>
inline constexpr bool is_variant_type<std::variant<Ts...>> = true;
template <class T>
inline constexpr bool is_vector_type = false;
template <class T>
inline constexpr bool is_vector_type<std::vector<T>> = true;
template <class>
inline constexpr bool unhandled_member_type = false;

template <class T>
bool same_value_text(const T& a, const T& b);

// Two records of a type compared member by member through the field walk.
struct FieldTextCompare {
  const RecordFieldAddresses& other;
  std::size_t index = 0;
  bool same = true;
  template <class T, class... Rules>
  void operator()(std::string_view, T& field, Rules&&...) {
    const T& theirs = *static_cast<const T*>(other.at[index++]);
    if (same) same = same_value_text(field, theirs);
  }
  void extra(base::JsonExtra& extra) {
    const auto& theirs = *static_cast<const base::JsonExtra*>(other.at[index++]);
    if (same) same = same_members_text(extra, theirs);
  }
};

template <class T>
bool same_value_text(const T& a, const T& b) {
  if constexpr (std::same_as<T, Json>) {
    return same_json_text(a, b);
  } else if constexpr (std::same_as<T, base::JsonExtra>) {
    return same_members_text(a, b);
  } else if constexpr (std::same_as<T, RawJson>) {
    return same_json_text(a.value, b.value);
  } else if constexpr (base::detail::is_optional<T>) {
    if (a.has_value() != b.has_value()) return false;
    return !a || same_value_text(*a, *b);
  } else if constexpr (is_vector_type<T>) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!same_value_text(a[i], b[i])) return false;
    }
    return true;
  } else if constexpr (is_variant_type<T>) {
    if (a.index() != b.index()) return false;
    return std::visit(
        [&b](const auto& mine) {
          using Alternative = std::remove_cvref_t<decltype(mine)>;
          return same_value_text(mine, std::get<Alternative>(b));
        },
        a);
  } else if constexpr (std::same_as<T, std::string> || std::is_integral_v<T> || std::is_enum_v<T>) {
    return a == b;
  } else if constexpr (requires(T& record, RecordFieldAddresses& walk) { record.fields(walk); }) {
    const RecordFieldAddresses theirs = field_addresses(b);
    FieldTextCompare compare{theirs};
    const_cast<T&>(a).fields(compare);  // the walk only reads
    return compare.same;
  } else {
    static_assert(unhandled_member_type<T>, "a member type the comparison does not know");
    return false;
  }
}

// Only the top level's own member starts a line with two spaces and this key: deeper lines are
// indented further, texts never hold a raw line feed, and kept keys never repeat a named one.
constexpr std::string_view kEmptyMessagesMember = "\n  \"messages\": []";
// What the pretty writer puts before an element of the transcript (two levels deep) and before
// the transcript's closing bracket.
constexpr std::string_view kMessageSeparator = ",\n    ";
constexpr std::string_view kMessagesClose = "\n  ";

}  // namespace

bool same_message_text(const StoredMessage& a, const StoredMessage& b) { return same_value_text(a, b); }

SessionRecord copy_with_room(const SessionRecord& record, std::size_t more) {
  SessionRecord copy;
  const RecordFieldAddresses from = field_addresses(record);
  FrameFieldCopy frame{from};
  copy.fields(frame);
  copy.messages.reserve(record.messages.size() + more);
  for (const StoredMessage& message : record.messages) copy.messages.push_back(message);
  return copy;
}

namespace {

// The record's frame (every member but the transcript) as the whole record writes it, and where
// the empty transcript's `]` stands in it.
struct FrameText {
  std::string text;
  std::size_t open = 0;
};

FrameText frame_text_of(const SessionRecord& record) {
  SessionRecord frame;
  const RecordFieldAddresses from = field_addresses(record);
  FrameFieldCopy copy{from};
  frame.fields(copy);
  FrameText built{encode_session_record(frame)};
  const std::size_t at = built.text.find(kEmptyMessagesMember);
  assert(at != std::string::npos);
  built.open = at + kEmptyMessagesMember.size() - 1;
  return built;
}

// One message encoded at the end of the text with the writer standing there, after its
// separator (none before the first).
void append_encoded_message(SessionText& built, base::JsonTextWriter& w, const StoredMessage& message, bool first) {
  std::string& text = built.text;
  const std::size_t comma = text.size();
  base::JsonCodec<StoredMessage>::write(w, message);
  if (first) text.erase(comma, 1);
  const std::size_t begin = comma + kMessageSeparator.size() - (first ? 1 : 0);
  const std::string_view written = std::string_view(text).substr(begin);
  // The element sits two levels deep: inside the top object and the transcript.
  built.nesting = std::max(built.nesting, 2 + store::detail::json_nesting(written));
  built.message_spans.emplace_back(begin, written.size());
}

// The transcript's close and the frame's members after it.
void append_frame_end(std::string& text, const FrameText& frame, bool has_messages) {
  if (has_messages) text.append(kMessagesClose);
  text.append(frame.text, frame.open, std::string::npos);
}

}  // namespace

SessionText encode_session_text(const SessionRecord& record, std::string_view old_text,
                                std::span<const std::optional<MessageSpan>> reuse, std::string buffer) {
  // Everything but the transcript, as the whole record writes it, cut where the messages go.
  const FrameText frame = frame_text_of(record);
  SessionText built;
  built.nesting = store::detail::json_nesting(frame.text);
  std::string& text = built.text;
  text = std::move(buffer);
  text.clear();
  std::size_t expected = frame.text.size() + old_text.size() + 64;
  for (std::size_t i = reuse.size(); i < record.messages.size(); ++i) expected += 1024;
  // With room to grow: the buffer may serve a later, longer text of the chat.
  if (text.capacity() < expected) text.reserve(expected + expected / 8);
  text.append(frame.text, 0, frame.open);
  built.message_spans.reserve(record.messages.size());
  if (!record.messages.empty()) {
    // A writer standing where the messages go: an element of an array inside the top object,
    // one element written already (so each comes with its comma).
    base::JsonTextWriter w(text, base::JsonLayout::pretty, {false, true});
    for (std::size_t index = 0; index < record.messages.size(); ++index) {
      const bool first = index == 0;
      const std::optional<MessageSpan>& old = index < reuse.size() ? reuse[index] : std::nullopt;
      if (!old) {
        append_encoded_message(built, w, record.messages[index], first);
        continue;
      }
      text.append(first ? kMessageSeparator.substr(1) : kMessageSeparator);
      const std::size_t begin = text.size();
      text.append(old_text.substr(old->first, old->second));
      built.message_spans.emplace_back(begin, old->second);
    }
  }
  append_frame_end(text, frame, !record.messages.empty());
  return built;
}

std::expected<SessionText, std::string> extend_session_text(const SessionRecord& record, std::string old_text,
                                                            std::span<const std::optional<MessageSpan>> reuse) {
  const std::size_t kept = reuse.size();
  if (kept == 0 || kept > record.messages.size()) return std::unexpected(std::move(old_text));
  const FrameText frame = frame_text_of(record);
  // The old transcript opens where the new frame puts it (so the frame before it keeps its
  // length), and each kept message follows the one before it by this writer's separator. The
  // spans are this writer's, so their places tell it without reading the text between them,
  // which the write reads soon enough.
  if (old_text.size() < frame.open || old_text[frame.open - 1] != '[') return std::unexpected(std::move(old_text));
  std::size_t at = frame.open;
  for (std::size_t index = 0; index < kept; ++index) {
    const std::size_t separator = index == 0 ? kMessageSeparator.size() - 1 : kMessageSeparator.size();
    const std::optional<MessageSpan>& span = reuse[index];
    if (!span || span->first != at + separator || span->first > old_text.size() ||
        span->second > old_text.size() - span->first) {
      return std::unexpected(std::move(old_text));
    }
    at = span->first + span->second;
  }
  SessionText built;
  built.nesting = store::detail::json_nesting(frame.text);
  std::string& text = built.text;
  text = std::move(old_text);
  text.replace(0, frame.open, frame.text, 0, frame.open);  // the same length: in place
  text.resize(at);
  // With room to grow, as a text encoded anew has.
  const std::size_t expected = at + (record.messages.size() - kept) * 1024 + frame.text.size() - frame.open + 64;
  if (text.capacity() < expected) text.reserve(expected + expected / 8);
  built.message_spans.reserve(record.messages.size());
  for (const std::optional<MessageSpan>& span : reuse) built.message_spans.push_back(*span);
  base::JsonTextWriter w(text, base::JsonLayout::pretty, {false, true});
  for (std::size_t index = kept; index < record.messages.size(); ++index) {
    append_encoded_message(built, w, record.messages[index], false);
  }
  append_frame_end(text, frame, true);
  return built;
}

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
std::optional<std::size_t> stored_message_dumped_size(const StoredMessage& message) {
  return base::dumped_size(message);
}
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
