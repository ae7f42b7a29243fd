#pragma once
// A chat's transcript: each element is a known message chosen by its "role" or any other JSON
// kept unchanged (`RawJson`); the content of assistant and tool-result messages is a list of
// blocks, likewise known by "type" or raw. Known records keep unnamed keys in `extra`, written
// after the named ones.
//
// A tag is a name ("user", "text"); an element whose tag is not one of the names (a tag that
// is not a text, such as a number, included) or that does not read as its known record in full
// is kept whole as raw JSON, so nothing is lost.
#include "base/json.h"
#include "base/json_record.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace corvanel::store::session {

// A transcript element or block this build does not read as a known record.
struct RawJson {
  Json value;
};

struct TextBlock {
  static constexpr std::string_view json_tag = "text";
  std::string text;
  base::JsonExtra extra;

  template <class V>
  void fields(V& v) {
    v("text", text);
    v.extra(extra);
  }
};

// The reasoning text sits under "text", as in a text block. "signature" is the provider's seal
// over it and "redacted" the opaque data of thinking the provider sent encrypted (the text then
// empty): both go back to the provider unchanged within a tool loop. A block stored without them
// (an older build's, another provider's) reads as before, and a build that does not know them
// keeps them as further keys.
struct ThinkingBlock {
  static constexpr std::string_view json_tag = "thinking";
  std::string text;
  std::optional<std::string> signature;
  std::optional<std::string> redacted;
  base::JsonExtra extra;

  template <class V>
  void fields(V& v) {
    v("text", text);
    v("signature", signature);
    v("redacted", redacted);
    v.extra(extra);
  }
};

struct ToolCallBlock {
  static constexpr std::string_view json_tag = "toolCall";
  std::string id;
  std::string name;
  Json arguments;  // as stored; null when absent
  base::JsonExtra extra;

  template <class V>
  void fields(V& v) {
    v("id", id);
    v("name", name);
    v("arguments", arguments, base::Presence::always, base::Reading::defaulted);
    v.extra(extra);
  }
};

using Block = std::variant<TextBlock, ThinkingBlock, ToolCallBlock, RawJson>;

struct UserMessage {
  static constexpr std::string_view json_tag = "user";
  std::string id;
  std::string content;
  std::optional<std::string> timestamp;
  base::JsonExtra extra;  // e.g. "intent", "attachmentIds", "quote"

  template <class V>
  void fields(V& v) {
    v("id", id);
    v("content", content);
    v("timestamp", timestamp);
    v.extra(extra);
  }
};

// What an endpoint's refusal of a request for its context size named, kept on the failed reply
// apart from its usage (which counts only what was served): the window the endpoint said it
// holds and the prompt it counted, each when named, with the model's window as stated when it
// refused and the endpoint's address, which tell whether the window it named still holds.
struct ContextRefusalRecord {
  static constexpr std::string_view json_name = "struct ContextRefusalRecord";  // named in a refusal
  std::optional<std::uint64_t> window;
  std::optional<std::uint64_t> prompt_tokens;
  std::optional<std::uint64_t> stated_window;
  std::optional<std::string> endpoint;
  // The refused request as estimated when it was sent (bytes / 4, its instructions and tools
  // with it): what the prompt it named is measured against.
  std::optional<std::uint64_t> estimated_tokens;
  base::JsonExtra extra;

  template <class V>
  void fields(V& v) {
    v("window", window);
    v("promptTokens", prompt_tokens);
    v("statedWindow", stated_window);
    v("endpoint", endpoint);
    v("estimatedTokens", estimated_tokens);
    v.extra(extra);
  }
};

struct AssistantMessage {
  static constexpr std::string_view json_tag = "assistant";
  std::string id;
  std::vector<Block> content;
  std::optional<std::string> timestamp;
  std::optional<std::string> provider;
  std::optional<std::string> model;
  std::optional<Json> usage;
  std::optional<std::string> stop_reason;
  std::optional<std::string> error_message;
  std::optional<std::uint64_t> context_window;
  // The model's window as stated when the reply was asked for: a window a refusal named under
  // another stated one has lapsed for good (named_context_window).
  std::optional<std::uint64_t> stated_window;
  std::optional<ContextRefusalRecord> context_refusal;
  // A failed reply the learner retried: the retry's request was sent without it, and so is
  // every later one (the model never sees a history it did not act on).
  std::optional<bool> retried;
  base::JsonExtra extra;

  template <class V>
  void fields(V& v) {
    v("id", id);
    v("content", content, base::Presence::always, base::Reading::defaulted);
    v("timestamp", timestamp);
    v("provider", provider);
    v("model", model);
    v("usage", usage);
    v("stopReason", stop_reason);
    v("errorMessage", error_message);
    v("contextWindow", context_window);
    v("statedWindow", stated_window);
    v("contextRefusal", context_refusal);
    v("retried", retried);
    v.extra(extra);
  }
};

struct ToolResultMessage {
  static constexpr std::string_view json_tag = "toolResult";
  std::string id;
  std::string tool_call_id;
  std::string tool_name;
  std::vector<Block> content;
  std::optional<Json> details;
  bool is_error = false;
  std::optional<std::string> timestamp;
  base::JsonExtra extra;

  template <class V>
  void fields(V& v) {
    using base::Presence;
    using base::Reading;
    v("id", id);
    v("toolCallId", tool_call_id);
    v("toolName", tool_name, Presence::always, Reading::defaulted);
    v("content", content, Presence::always, Reading::defaulted);
    v("details", details);
    v("isError", is_error, Presence::always, Reading::defaulted);
    v("timestamp", timestamp);
    v.extra(extra);
  }
};

// A marker the system places in the transcript (role "custom").
struct MarkerMessage {
  static constexpr std::string_view json_tag = "custom";
  std::string id;
  std::string custom_type;
  std::string content;
  bool display = false;
  std::optional<Json> details;
  std::optional<std::string> timestamp;
  base::JsonExtra extra;

  template <class V>
  void fields(V& v) {
    using base::Presence;
    using base::Reading;
    v("id", id);
    v("customType", custom_type);
    v("content", content, Presence::always, Reading::defaulted);
    v("display", display, Presence::always, Reading::defaulted);
    v("details", details);
    v("timestamp", timestamp);
    v.extra(extra);
  }
};

using StoredMessage = std::variant<UserMessage, AssistantMessage, ToolResultMessage, MarkerMessage, RawJson>;

// The details of a compaction marker (customType "compaction"). All keys optional.
struct CompactionDetails {
  std::optional<std::string> first_kept_message_id;
  std::optional<std::uint64_t> tokens_before;
  std::optional<std::string> model;
  std::optional<std::string> at;
  base::JsonExtra extra;

  template <class V>
  void fields(V& v) {
    v("firstKeptMessageId", first_kept_message_id);
    v("tokensBefore", tokens_before);
    v("model", model);
    v("at", at);
    v.extra(extra);
  }
};

}  // namespace corvanel::store::session

namespace corvanel::base {

namespace detail {

// A known record picked by its tag name, otherwise the element kept as raw JSON. Alternatives: the known records in tag order, then RawJson.
template <class Variant, class... Known>
struct TaggedOrRawCodec {
  template <class W>
  static void write(W& w, std::string_view tag_key, const Variant& value) {
    std::visit(
        [&](const auto& element) {
          using E = std::remove_cvref_t<decltype(element)>;
          if constexpr (std::same_as<E, store::session::RawJson>) {
            w.value(element.value);
          } else {
            w.begin_object();
            w.key(tag_key);
            w.string(E::json_tag);
            write_fields(w, element, tag_key);
            w.end_object();
          }
        },
        value);
  }

  static std::optional<std::size_t> tag_index(JsonNode node, std::string_view tag_key) {
    if (node.kind() != JsonNode::Kind::object) return std::nullopt;
    for (JsonNode::Member member : node.members()) {
      if (member.key != tag_key) continue;
      if (member.value.kind() == JsonNode::Kind::string) {
        constexpr std::array<std::string_view, sizeof...(Known)> names{Known::json_tag...};
        for (std::size_t i = 0; i < names.size(); ++i) {
          if (names[i] == member.value.get_string()) return i;
        }
        return std::nullopt;
      }
      return std::nullopt;  // a tag that is not a text (a number included) keeps the element raw
    }
    return std::nullopt;
  }

  static bool read(JsonNode node, std::string_view tag_key, Variant& out, JsonReadContext& cx) {
    if (auto index = tag_index(node, tag_key)) {
      bool done = false;
      std::size_t at = 0;
      auto try_known = [&]<class K>(K*) {
        if (done || at++ != *index) return;
        done = true;
        K known{};
        if (read_members(node, known, cx, tag_key)) {
          out = std::move(known);
        } else {
          cx.clear();
          out = store::session::RawJson{node.to_json()};
        }
      };
      (try_known(static_cast<Known*>(nullptr)), ...);
      return true;
    }
    out = store::session::RawJson{node.to_json()};
    return true;
  }
};

using StoredMessageCodec =
    TaggedOrRawCodec<store::session::StoredMessage, store::session::UserMessage, store::session::AssistantMessage,
                     store::session::ToolResultMessage, store::session::MarkerMessage>;
using BlockCodec = TaggedOrRawCodec<store::session::Block, store::session::TextBlock, store::session::ThinkingBlock,
                                    store::session::ToolCallBlock>;

}  // namespace detail

// The readers are defined in transcript.cpp: nearly every file includes this header through the
// session record, and an inline reader made each of them instantiate the whole transcript walk.
template <>
struct JsonCodec<store::session::Block> {
  template <class W>
  static void write(W& w, const store::session::Block& value) { detail::BlockCodec::write(w, "type", value); }
  static bool read(JsonNode node, store::session::Block& out, JsonReadContext& cx);
};

template <>
struct JsonCodec<store::session::StoredMessage> {
  template <class W>
  static void write(W& w, const store::session::StoredMessage& value) {
    detail::StoredMessageCodec::write(w, "role", value);
  }
  static bool read(JsonNode node, store::session::StoredMessage& out, JsonReadContext& cx);
};

}  // namespace corvanel::base
