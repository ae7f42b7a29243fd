#pragma once
// One chat as stored in chats/{id}.json and served by the API. Keys the record does not name
// are kept in `extra` and written after the named ones.
//
// The subject, the review sitting, annotations and attachments are read leniently: a value
// that does not convert is kept as the JSON it was (and written back at its place), so that a
// save by this build never erases what a newer or hand-edited file held there. An `attachments`
// member that is not an array (an object, null) reads as no attachment but is kept whole
// (`attachments.unread`): its copies are not given up for it (attachment_keep_set).
#include "base/json_record.h"
#include "store/attachments/record.h"
#include "store/review/sitting.h"
#include "store/session/annotations.h"
#include "store/session/model_settings.h"
#include "store/session/transcript.h"
#include "store/session/usage.h"
#include "store/subject.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvanel::store::session {

enum class TitleSource { prompt, generated, user };

constexpr std::array<std::pair<TitleSource, std::string_view>, 3> json_enum_names(TitleSource) {
  return {{{TitleSource::prompt, "prompt"}, {TitleSource::generated, "generated"}, {TitleSource::user, "user"}}};
}

// The format version this build writes; a record stamped higher reads as absent.
inline constexpr std::uint32_t kSessionRecordVersion = 1;

struct SessionRecord {
  static constexpr std::string_view json_name = "struct SessionRecord";  // named in a refusal
  std::string id;
  std::string title;
  TitleSource title_source = TitleSource::prompt;
  std::optional<StageUsage> title_usage;
  std::optional<base::KnownOrRaw<SessionSubject>> subject;
  std::optional<StageUsage> subject_usage;
  std::optional<std::string> created_at;
  std::optional<std::string> updated_at;
  std::optional<std::string> kind;  // absent means "teach"
  std::vector<StoredMessage> messages;
  std::optional<Json> tree;  // the lesson plan, held unchecked
  std::vector<TurnUsage> turns;
  std::vector<RunUsage> extractions;
  std::optional<SessionModelSettings> settings;
  base::LenientList<Annotation> annotations;
  base::LenientListOrRaw<attachments::AttachmentRecord> attachments;
  std::uint64_t attachments_bytes = 0;
  std::optional<base::KnownOrRaw<store::review::ExamSitting>> review;
  std::optional<std::uint32_t> version;
  base::JsonExtra extra;

  template <class V>
  void fields(V& v) {
    using base::Presence;
    using base::Reading;
    v("id", id, Presence::always, Reading::required);
    v("title", title, Presence::always, Reading::defaulted);
    v("titleSource", title_source, Presence::omit_when_default, Reading::tolerant);
    v("titleUsage", title_usage);
    v("subject", subject);
    v("subjectUsage", subject_usage);
    v("createdAt", created_at);
    v("updatedAt", updated_at);
    v("kind", kind);
    v("messages", messages, Presence::always, Reading::defaulted);
    v("tree", tree);
    v("turns", turns, Presence::omit_when_empty, Reading::defaulted);
    v("extractions", extractions, Presence::omit_when_empty, Reading::defaulted);
    v("settings", settings);
    v("annotations", annotations, Presence::omit_when_empty, Reading::defaulted);
    v("attachments", attachments, Presence::omit_when_empty, Reading::defaulted);
    v("attachmentsBytes", attachments_bytes, Presence::omit_when_default, Reading::defaulted);
    v("review", review);
    v("version", version);
    v.extra(extra);
  }
};

// The converted value of a lenient member; null when absent or kept as unconverted JSON.
template <class T>
const T* known_value(const std::optional<base::KnownOrRaw<T>>& member) {
  return member ? std::get_if<T>(&*member) : nullptr;
}
template <class T>
T* known_value(std::optional<base::KnownOrRaw<T>>& member) {
  return member ? std::get_if<T>(&*member) : nullptr;
}

}  // namespace corvanel::store::session

namespace corvanel::base {

namespace detail {

// A record owned by another module that reads and writes itself as a JSON value.
template <class T, Json (*to_json)(const T&), std::optional<T> (*from_json)(const Json&)>
struct JsonValueRecordCodec {
  template <class W>
  static void write(W& w, const T& value) { w.value(to_json(value)); }
  static bool read(JsonNode node, T& out, JsonReadContext& cx) {
    auto value = from_json(node.to_json());
    if (!value) return cx.fail("value does not convert");
    out = std::move(*value);
    return true;
  }
};

}  // namespace detail

template <>
struct JsonCodec<store::SessionSubject>
    : detail::JsonValueRecordCodec<store::SessionSubject, store::serialize_session_subject,
                                   store::session_subject_from_json> {};
template <>
struct JsonCodec<store::session::Annotation>
    : detail::JsonValueRecordCodec<store::session::Annotation, store::session::annotation_to_json,
                                   store::session::read_annotation> {};

}  // namespace corvanel::base
