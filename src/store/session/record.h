#pragma once
// One chat as stored in chats/{id}.json and served by the API. Keys the record does not name
// are kept in `extra` and written after the named ones.
#include "store/attachments/record.h"
#include "store/review.h"
#include "store/session/annotations.h"
#include "store/session/model_settings.h"
#include "store/session/transcript.h"
#include "store/session/usage.h"
#include "store/subject.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvanel::store::session {

enum class TitleSource { prompt, generated, user };

struct SessionRecord {
  std::string id;
  std::string title;
  TitleSource title_source = TitleSource::prompt;
  std::optional<StageUsage> title_usage;
  std::optional<SessionSubject> subject;
  std::optional<StageUsage> subject_usage;
  std::optional<std::string> created_at;
  std::optional<std::string> updated_at;
  std::optional<std::string> kind;  // absent means "teach"
  std::vector<StoredMessage> messages;
  std::optional<Json> tree;  // the lesson plan, held unchecked
  std::vector<TurnUsage> turns;
  std::vector<RunUsage> extractions;
  std::optional<SessionModelSettings> settings;
  std::vector<Annotation> annotations;
  base::LenientList<attachments::AttachmentRecord> attachments;  // unreadable entries kept as JSON
  std::uint64_t attachments_bytes = 0;
  std::optional<ExamSitting> review;
  std::optional<std::uint32_t> version;
  Json extra = Json::object();
};

}  // namespace corvanel::store::session
