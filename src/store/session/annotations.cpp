#include "store/session/annotations.h"

#include "base/unicode.h"

#include <array>

namespace corvanel::store::session {
namespace {

std::string trimmed(const std::string& text) { return std::string(base::trim(text)); }

constexpr std::array<const char*, 3> kColorNames = {"key", "exam", "confusing"};

std::string text_or_empty(const Json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<std::string> optional_text(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A whole number that is not negative, held signed or unsigned (a value built in memory holds
// small numbers signed); anything else is 0.
std::uint64_t offset_or_zero(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end()) return 0;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return 0;
}

std::optional<AnnotationAnchor> read_anchor(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  AnnotationAnchor anchor;
  anchor.message_id = trimmed(text_or_empty(value, "messageId"));
  if (anchor.message_id.empty()) return std::nullopt;
  anchor.quote = text_or_empty(value, "quote");
  anchor.prefix = text_or_empty(value, "prefix");
  anchor.suffix = text_or_empty(value, "suffix");
  anchor.start = offset_or_zero(value, "start");
  anchor.end = offset_or_zero(value, "end");
  return anchor;
}

Json anchor_to_json(const AnnotationAnchor& anchor) {
  Json out = Json::object();
  out["messageId"] = anchor.message_id;
  out["quote"] = anchor.quote;
  out["prefix"] = anchor.prefix;
  out["suffix"] = anchor.suffix;
  out["start"] = anchor.start;
  out["end"] = anchor.end;
  return out;
}

Json optional_to_json(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

}  // namespace

std::string_view highlight_color_name(HighlightColor color) { return kColorNames[static_cast<std::size_t>(color)]; }

Json annotation_to_json(const Annotation& annotation) {
  Json out = Json::object();
  out["id"] = annotation.id;
  out["kind"] = annotation.kind == AnnotationKind::highlight ? "highlight" : "bookmark";
  out["color"] = annotation.kind == AnnotationKind::highlight && annotation.color
                     ? Json(highlight_color_name(*annotation.color))
                     : Json(nullptr);
  out["anchor"] = anchor_to_json(annotation.anchor);
  out["note"] = optional_to_json(annotation.note);
  out["label"] = optional_to_json(annotation.label);
  out["createdAt"] = annotation.created_at;
  return out;
}

std::optional<Annotation> read_annotation(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  Annotation annotation;
  annotation.id = trimmed(text_or_empty(value, "id"));
  if (annotation.id.empty()) return std::nullopt;
  const std::string kind = text_or_empty(value, "kind");
  if (kind == "bookmark") {
    annotation.kind = AnnotationKind::bookmark;
  } else if (kind == "highlight") {
    annotation.kind = AnnotationKind::highlight;
    const std::string color = text_or_empty(value, "color");
    for (std::size_t i = 0; i < kColorNames.size(); ++i) {
      if (color == kColorNames[i]) annotation.color = static_cast<HighlightColor>(i);
    }
    if (!annotation.color) return std::nullopt;
  } else {
    return std::nullopt;
  }
  const auto anchor_value = value.find("anchor");
  if (anchor_value == value.end()) return std::nullopt;
  auto anchor = read_anchor(*anchor_value);
  if (!anchor) return std::nullopt;
  annotation.anchor = std::move(*anchor);
  annotation.note = optional_text(value, "note");
  annotation.label = optional_text(value, "label");
  annotation.created_at = text_or_empty(value, "createdAt");
  return annotation;
}

}  // namespace corvanel::store::session
